/*
 * Registers vendor extension-unit controls with the UVC driver on an open camera descriptor. Two
 * tables, filled in at compile time, drive the work: control rows say which selectors a unit has,
 * and mapping rows tie bit fields of those selectors to V4L2 control ids. initDynCtrls sends the
 * control rows, then the mapping rows, through the driver's first interface and counts the ENOTTY
 * answers. Only when that is the answer to every request are the mapping rows sent again through
 * map_xu_control. Failures are reported, not returned.
 */
#include "dynctrl.h"

#include "diagnostics.h"
#include "xu_mapping.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr uint8_t GUID_PAN_TILT_FOCUS[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                             0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x56};
// The three unit identifiers share their first fifteen bytes, so the last byte alone decides which
// unit a row addresses.
constexpr uint8_t GUID_VIDEO_PROCESSING[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                               0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x50};
constexpr uint8_t GUID_LED[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                  0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1F};

// Bit positions are the driver's; bit 6 is skipped here, so AUTO_UPDATE is 128, not 64.
enum : uint32_t {
    UVC_CONTROL_SET_CUR = 1 << 0,
    UVC_CONTROL_GET_CUR = 1 << 1,
    UVC_CONTROL_GET_MIN = 1 << 2,
    UVC_CONTROL_GET_MAX = 1 << 3,
    UVC_CONTROL_GET_RES = 1 << 4,
    UVC_CONTROL_GET_DEF = 1 << 5,
    UVC_CONTROL_AUTO_UPDATE = 1 << 7,
};
// Comes to 4 + 8 + 32 = 44. GET_CUR and GET_RES are left out, so a row whose control answers them
// adds them itself.
constexpr uint32_t GET_RANGE = UVC_CONTROL_GET_MIN | UVC_CONTROL_GET_MAX | UVC_CONTROL_GET_DEF;

enum : uint32_t { UVC_CTRL_DATA_TYPE_SIGNED = 1, UVC_CTRL_DATA_TYPE_UNSIGNED = 2, UVC_CTRL_DATA_TYPE_BOOLEAN = 3 };

// Taking the identifier as a reference to 16 bytes makes an array of another length a compile
// error.
constexpr uvc_xu_control_info control(const uint8_t (&guid)[16], uint8_t index, uint8_t selector, uint16_t size,
                                      uint32_t flags) {
    uvc_xu_control_info info{};
    for (int i = 0; i < 16; ++i) info.entity[i] = guid[i];
    info.index = index;
    info.selector = selector;
    info.size = size;
    info.flags = flags;
    return info;
}

// N is deduced from the string literal and includes its terminator: "Pan Reset" gives N = 10.
template <size_t N>
constexpr uvc_xu_control_mapping mapping(uint32_t id, const char (&name)[N], const uint8_t (&guid)[16],
                                         uint8_t selector, uint8_t size, uint8_t offset, uint32_t v4l2_type,
                                         uint32_t data_type) {
    // With the terminator counted, a name may have 31 characters at most and still end in a zero
    // byte.
    static_assert(N <= 32, "mapping name too long");
    // Zeroes the record first, which covers the tail of the name and the alignment field, set
    // nowhere below.
    uvc_xu_control_mapping map{};
    map.id = id;
    // Copies the terminator too; initDynCtrls prints the field as a C string.
    for (size_t i = 0; i < N; ++i) map.name[i] = uint8_t(name[i]);
    for (int i = 0; i < 16; ++i) map.entity[i] = guid[i];
    map.selector = selector;
    map.size = size;
    map.offset = offset;
    map.v4l2_type = v4l2_type;
    map.data_type = data_type;
    return map;
}

}  // namespace

// Sizes are in bytes. In each row the selector is the index plus one. A mapping finds its control
// by unit and selector, so a change to either must be made in both tables.
uvc_xu_control_info xu_ctrls[XU_CONTROL_COUNT] = {
    control(GUID_PAN_TILT_FOCUS, 0, 1, 4, UVC_CONTROL_SET_CUR | GET_RANGE | UVC_CONTROL_AUTO_UPDATE),
    control(GUID_PAN_TILT_FOCUS, 1, 2, 1,
            UVC_CONTROL_SET_CUR | GET_RANGE | UVC_CONTROL_GET_RES | UVC_CONTROL_AUTO_UPDATE),
    control(GUID_PAN_TILT_FOCUS, 2, 3, 6,
            UVC_CONTROL_SET_CUR | UVC_CONTROL_GET_CUR | GET_RANGE | UVC_CONTROL_AUTO_UPDATE),
    control(GUID_VIDEO_PROCESSING, 4, 5, 1,
            UVC_CONTROL_SET_CUR | UVC_CONTROL_GET_CUR | GET_RANGE | UVC_CONTROL_GET_RES | UVC_CONTROL_AUTO_UPDATE),
    control(GUID_VIDEO_PROCESSING, 7, 8, 1,
            UVC_CONTROL_SET_CUR | UVC_CONTROL_GET_CUR | GET_RANGE | UVC_CONTROL_GET_RES | UVC_CONTROL_AUTO_UPDATE),
    control(GUID_LED, 0, 1, 3,
            UVC_CONTROL_SET_CUR | UVC_CONTROL_GET_CUR | GET_RANGE | UVC_CONTROL_GET_RES | UVC_CONTROL_AUTO_UPDATE),
};

// Sizes and offsets are in bits. Selector 1 of the first unit has 4 bytes, or 32 bits: pan takes
// bits 0 to 15 and tilt bits 16 to 31. Mappings may overlap: on selector 2, bit 0 and bit 1 have
// rows of their own and a third row covers all 8 bits.
uvc_xu_control_mapping xu_mappings[XU_MAPPING_COUNT] = {
    mapping(V4L2_CID_PAN_RELATIVE, "Pan (relative)", GUID_PAN_TILT_FOCUS, 1, 16, 0, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_SIGNED),
    mapping(V4L2_CID_TILT_RELATIVE, "Tilt (relative)", GUID_PAN_TILT_FOCUS, 1, 16, 16, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_SIGNED),
    mapping(V4L2_CID_PAN_RESET, "Pan Reset", GUID_PAN_TILT_FOCUS, 2, 1, 0, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_UNSIGNED),
    mapping(V4L2_CID_TILT_RESET, "Tilt Reset", GUID_PAN_TILT_FOCUS, 2, 1, 1, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_UNSIGNED),
    mapping(0x0A046D03, "Pan/tilt Reset", GUID_PAN_TILT_FOCUS, 2, 8, 0, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_UNSIGNED),
    mapping(0x0A046D04, "Focus (absolute)", GUID_PAN_TILT_FOCUS, 3, 8, 0, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_UNSIGNED),
    mapping(0x0A046D05, "LED1 Mode", GUID_LED, 1, 8, 0, V4L2_CTRL_TYPE_INTEGER, UVC_CTRL_DATA_TYPE_UNSIGNED),
    mapping(0x0A046D06, "LED1 Frequency", GUID_LED, 1, 8, 16, V4L2_CTRL_TYPE_INTEGER, UVC_CTRL_DATA_TYPE_UNSIGNED),
    mapping(0x0A046D71, "Disable video processing", GUID_VIDEO_PROCESSING, 5, 8, 0, V4L2_CTRL_TYPE_BOOLEAN,
            UVC_CTRL_DATA_TYPE_BOOLEAN),
    mapping(0x0A046D72, "Raw bits per pixel", GUID_VIDEO_PROCESSING, 8, 8, 0, V4L2_CTRL_TYPE_INTEGER,
            UVC_CTRL_DATA_TYPE_UNSIGNED),
};

namespace {

// Sends one request of the first interface with its lines; true when the driver lacks the
// interface (ENOTTY).
bool first_interface_request(int fd, unsigned long request, void *record, const char *exists, const char *failed) {
    if (xioctl(fd, request, record) == 0) return false;
    // A row that is already registered differs only in the message; it does not count as a missing
    // interface.
    report_system_error(errno == EEXIST ? exists : failed, fd, request);
    return errno == ENOTTY;
}

// Current kernels have only the mapping request of linux/uvcvideo.h, and read the unit's
// controls from the camera themselves: each row is mapped, one line says how many are.
void map_with_current_interface(int fd) {
    int mapped = 0;
    for (const uvc_xu_control_mapping &row : xu_mappings) {
        // Filled by position, so the order here must follow the members of xu_mapping_fields.
        const xu_mapping_fields fields{row.id,   row.name,   row.entity,    row.selector,
                                       row.size, row.offset, row.v4l2_type, row.data_type};
        // EEXIST: mapped by an earlier start on this camera.
        if (map_xu_control(fd, fields) == 0 || errno == EEXIST) ++mapped;
    }
    report_error(text::XU_MAPPED, mapped, XU_MAPPING_COUNT);
}

}  // namespace

int initDynCtrls(int fd) {
    int unanswered = 0;  // requests answered ENOTTY
    // Controls go first because the mappings refer to them. Using this index on the mapping names
    // stays in range while there are no more controls than mappings, now 6 against 10.
    for (int i = 0; i < XU_CONTROL_COUNT; ++i) {
        // Announced with the mapping table's name of the same row.
        report_error(text::ADDING_CONTROL, reinterpret_cast<const char *>(xu_mappings[i].name));
        // The bool adds 1 for a request answered ENOTTY and 0 for any other outcome.
        unanswered +=
            first_interface_request(fd, UVCIOC_CTRL_ADD, &xu_ctrls[i], text::CONTROL_EXISTS, text::CTRL_ADD_FAILED);
    }
    for (int i = 0; i < XU_MAPPING_COUNT; ++i) {
        report_error(text::MAPPING_CONTROL, reinterpret_cast<const char *>(xu_mappings[i].name));
        unanswered += first_interface_request(fd, UVCIOC_CTRL_MAP, &xu_mappings[i], text::MAPPING_EXISTS,
                                              text::CTRL_MAP_FAILED);
    }
    // All 6 + 10 = 16 requests must have gone unanswered. A single success or different error
    // shows that the first interface exists, and the rows are not sent a second time.
    if (unanswered == XU_CONTROL_COUNT + XU_MAPPING_COUNT) map_with_current_interface(fd);
    return 0;
}
