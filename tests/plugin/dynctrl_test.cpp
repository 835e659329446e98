// Extension-unit registration: the 16 requests in order with the bytes of
// each record, and the lines printed for a driver that accepts, one that
// already knows the controls and one without the interface.
#include "controls.h"
#include "device_fixture.h"
#include "dynctrl.h"
#include "input_tessik.h"
#include "xu_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the registration of extension-unit controls byte by byte. control_record and
// mapping_record build the expected argument of each request, and the tables made from them hold
// the rows in the order they must be sent. RegistrationTest calls initDynCtrls against a driver
// with a chosen answer and compares both the printed lines and the recorded requests with those
// tables. The last two tests follow the effect further: accepted mappings turn up in
// enumerateControls, and input_init has to register them before it discovers.
constexpr unsigned long kCtrlAdd = 0x40185501;
// A Linux request code carries the size of its argument: 0x40 here is the 64 bytes of a mapping
// record, and 0x18 in kCtrlAdd the 24 of a control record.
constexpr unsigned long kCtrlMap = 0xC0405502;

using Bytes = std::vector<uint8_t>;

// The three guids differ only in their last byte, so a row with the wrong one is off by a single
// byte in the comparison.
const Bytes kPanTiltFocus = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                             0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x56};
const Bytes kVideoProcessing = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x50};
const Bytes kLed = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49, 0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1F};

// Lowest byte first: 0x0A046D03 with width 4 gives 03 6D 04 0A. Width may be at most 4, as a
// 32-bit value cannot be shifted further; a smaller one drops the upper bytes.
void put_le(Bytes &out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// The 24 bytes of one control record, in the driver's little-endian layout.
Bytes control_record(const Bytes &guid, uint8_t index, uint8_t selector, uint16_t size, uint32_t flags) {
    // Starts as a copy of the 16 guid bytes; 1 + 1 + 2 + 4 more make 24.
    Bytes out = guid;
    out.push_back(index);
    out.push_back(selector);
    put_le(out, size, 2);
    put_le(out, flags, 4);
    return out;
}

// The 64 bytes of one mapping record.
Bytes mapping_record(uint32_t id, const char *name, const Bytes &guid, uint8_t selector, uint8_t bits, uint8_t offset,
                     uint32_t v4l2_type, uint32_t data_type) {
    Bytes out;
    put_le(out, id, 4);
    // The name field is 32 bytes, filled up with zeros. The name is copied without a length check,
    // so it must fit; the longest one here has 24 characters.
    Bytes text(32, 0);
    memcpy(text.data(), name, strlen(name));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), guid.begin(), guid.end());
    out.push_back(selector);
    out.push_back(bits);
    out.push_back(offset);
    // A padding byte: it brings the 32-bit type that follows to offset 56, a multiple of 4.
    out.push_back(0);
    put_le(out, v4l2_type, 4);
    put_le(out, data_type, 4);
    return out;
}

// Built at start-up from the guids. Objects in one source file are initialised in the order they
// are defined, so these tables must stay below the guids they copy.
const std::vector<Bytes> kControls = {
    control_record(kPanTiltFocus, 0, 1, 4, 0xAD),    control_record(kPanTiltFocus, 1, 2, 1, 0xBD),
    control_record(kPanTiltFocus, 2, 3, 6, 0xAF),    control_record(kVideoProcessing, 4, 5, 1, 0xBF),
    control_record(kVideoProcessing, 7, 8, 1, 0xBF), control_record(kLed, 0, 1, 3, 0xBF),
};

// Rows may share a control and differ in where they look: the first two both use selector 1 and
// take 16 bits each, at offsets 0 and 16, which together fill the 4 bytes of the first control
// row.
const std::vector<Bytes> kMappings = {
    mapping_record(0x009A0904, "Pan (relative)", kPanTiltFocus, 1, 16, 0, 1, 1),
    mapping_record(0x009A0905, "Tilt (relative)", kPanTiltFocus, 1, 16, 16, 1, 1),
    mapping_record(0x009A0906, "Pan Reset", kPanTiltFocus, 2, 1, 0, 1, 2),
    mapping_record(0x009A0907, "Tilt Reset", kPanTiltFocus, 2, 1, 1, 1, 2),
    mapping_record(0x0A046D03, "Pan/tilt Reset", kPanTiltFocus, 2, 8, 0, 1, 2),
    mapping_record(0x0A046D04, "Focus (absolute)", kPanTiltFocus, 3, 8, 0, 1, 2),
    mapping_record(0x0A046D05, "LED1 Mode", kLed, 1, 8, 0, 1, 2),
    mapping_record(0x0A046D06, "LED1 Frequency", kLed, 1, 8, 16, 1, 2),
    mapping_record(0x0A046D71, "Disable video processing", kVideoProcessing, 5, 8, 0, 2, 3),
    mapping_record(0x0A046D72, "Raw bits per pixel", kVideoProcessing, 8, 8, 0, 1, 2),
};

// Same order as kMappings, whose names it repeats; a change to one table has to be made in both.
const char *const kNames[] = {"Pan (relative)",           "Tilt (relative)",   "Pan Reset", "Tilt Reset",
                              "Pan/tilt Reset",           "Focus (absolute)",  "LED1 Mode", "LED1 Frequency",
                              "Disable video processing", "Raw bits per pixel"};

// One way a driver can answer, with the text that starts the error line after a refused addition
// or mapping.
struct RegistrationCase {
    const char *name;
    int driver_errno;  // answer to every request; 0 accepts
    const char *add_failure;
    const char *map_failure;
};

// The line after each failed request.
std::string failed(const char *request, int error) { return unit::request_failed("/dev/video0", request, error); }

class RegistrationTest : public DeviceTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, SixControlsThenTenMappings) {
    const RegistrationCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    camera.xu_errno = c.driver_errno;
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    simcam::clear_requests();
    unit::StderrCapture capture;
    EXPECT_EQ(initDynCtrls(vd.fd), 0);
    const std::string output = capture.text();

    std::string expected;
    const std::string reason = c.driver_errno ? std::string(": ") + strerror(c.driver_errno) + "\n" : "";
    // Each addition is announced with the mapping table's name of the same row.
    for (int i = 0; i < 6; ++i) {
        expected += std::string("Adding control for ") + kNames[i] + "\n";
        if (c.driver_errno) expected += c.add_failure + reason + failed("UVCIOC_CTRL_ADD", c.driver_errno);
    }
    for (int i = 0; i < 10; ++i) {
        expected += std::string("mapping control for ") + kNames[i] + "\n";
        if (c.driver_errno) expected += c.map_failure + reason + failed("UVCIOC_CTRL_MAP", c.driver_errno);
    }
    // A driver without the first interface gets the current mapping requests: this camera
    // has none of the units.
    const bool current = c.driver_errno == ENOTTY;
    if (current) expected += "Mapped 0 of 10 extension-unit controls\n";
    EXPECT_EQ(output, expected);

    const auto sent = simcam::requests();
    ASSERT_EQ(sent.size(), current ? 26u : 16u);
    for (size_t i = 16; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].code, XU_CURRENT_CTRL_MAP) << i;
        EXPECT_EQ(sent[i].error, ENOENT) << i;
    }
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(sent[i].fd, vd.fd);
        if (i < 6) {
            EXPECT_EQ(sent[i].code, kCtrlAdd) << i;
            EXPECT_EQ(sent[i].arg, kControls[i]) << "control row " << i;
        } else {
            EXPECT_EQ(sent[i].code, kCtrlMap) << i;
            EXPECT_EQ(sent[i].arg, kMappings[i - 6]) << "mapping row " << i - 6;
        }
    }
}

// EEXIST is reported as already present, in words of its own; ENOTTY gets the general error text
// that names the request.
INSTANTIATE_TEST_SUITE_P(
    Drivers, RegistrationTest,
    ::testing::Values(RegistrationCase{"Accepts", 0, "", ""},
                      RegistrationCase{"AlreadyKnown", EEXIST, "Control exists", "Mapping exists"},
                      RegistrationCase{"NoInterface", ENOTTY, "UVCIOC_CTRL_ADD - Error", "UVCIOC_CTRL_MAP - Error"}),
    unit::CaseName());

// A driver that accepted the mappings lists them as controls afterwards.
TEST_F(DeviceTest, RegisteredMappingsAreDiscovered) {
    simcam::camera_config camera = unit::fast_webcam();
    camera.xu_errno = 0;
    // With the camera's own controls gone, the list can only hold what the registration added.
    camera.controls.clear();
    camera.jpegcomp_errno = EINVAL;  // no pseudo-control after the mappings
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    {
        // Keeps the registration lines out of the test output; the block ends the capture before
        // discovery runs.
        unit::StderrCapture quiet;
        initDynCtrls(vd.fd);
    }
    enumerateControls(&vd, host.get(), 0);
    ASSERT_EQ(host.slot(0).control_count, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_STREQ(reinterpret_cast<const char *>(host.slot(0).controls[i].query.name), kNames[i]);
    // The last mapping has id 0x0A046D72, whose upper half is the class 0x0A040000.
    EXPECT_EQ(host.slot(0).controls[9].ctrl_class, 0x0A040000u);
}

// Start-up registers before it discovers, so the new controls are listed.
TEST(StartUp, RegistersBeforeDiscovering) {
    simcam::camera_config camera = unit::fast_webcam();
    camera.xu_errno = 0;
    simcam::configure({camera});
    dynctrls = 1;
    unit::HostRecord host;
    char program[] = "input_tessik.so";
    input_params params{};
    // Only the program name is passed, so input_init works without any options.
    params.argc = 1;
    params.argv[0] = program;
    params.host = host.get();
    {
        unit::StderrCapture quiet;
        ASSERT_EQ(input_init(&params, 0), 0);
    }
    const auto codes = unit::request_codes();
    const auto first_add = std::find(codes.begin(), codes.end(), kCtrlAdd);
    const auto first_query = std::find(codes.begin(), codes.end(), VIDIOC_QUERYCTRL);
    ASSERT_NE(first_add, codes.end());
    // Both iterators point into the same vector, so the smaller one is the earlier request. This
    // would also hold if no query had been sent at all; the search for a listed control below
    // rules that out.
    EXPECT_LT(first_add, first_query);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kCtrlAdd), 6);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kCtrlMap), 10);

    bool listed = false;
    // The id of the last mapping row: finding it shows that discovery ran after the whole table
    // was registered.
    for (int i = 0; i < host.slot(0).control_count; ++i) listed |= host.slot(0).controls[i].query.id == 0x0A046D72;
    EXPECT_TRUE(listed);
    // This test has no fixture to close the device, so it releases what input_init set up itself.
    unit::release_cam(0);
}

// ---------------------------------------------------------------------------
// Current kernels: when every request of the first interface is answered ENOTTY, each
// mapping row goes out once more in the current request of linux/uvcvideo.h.

struct CurrentCase {
    const char *name;
    const char *driver;
    bool units;         // the camera has the three extension units
    bool mapped_twice;  // a second start on the same camera
    int answer;         // the driver's answer to each current request
    int mapped;         // the count in the closing line
};

class CurrentMapping : public DeviceTest, public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(CurrentMapping, MapsEachRowAndSaysHowManyAreMapped) {
    const CurrentCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    camera.driver = c.driver;
    if (c.units) camera.xu_units = simcam::extension_units();
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    if (c.mapped_twice) {
        unit::StderrCapture quiet;
        initDynCtrls(vd.fd);
    }
    simcam::clear_requests();
    unit::StderrCapture capture;
    EXPECT_EQ(initDynCtrls(vd.fd), 0);
    const auto said = unit::lines(capture.text());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "Mapped " + std::to_string(c.mapped) + " of 10 extension-unit controls\n");
    // The sixteen first-interface requests and their lines stay as they were.
    EXPECT_EQ(said.size(), 16u * 3 + 1);

    const auto sent = unit::requests_of(XU_CURRENT_CTRL_MAP);
    ASSERT_EQ(sent.size(), 10u);
    const size_t record = sizeof(void *) == 8 ? 96 : 88;  // with a menu pointer and its count
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(sent[i].error, c.answer) << i;
        ASSERT_EQ(sent[i].arg.size(), record) << i;
        // The first 64 bytes carry the row as the first interface has it; no menu, reserved zero.
        EXPECT_EQ(Bytes(sent[i].arg.begin(), sent[i].arg.begin() + 64), kMappings[i]) << "mapping row " << i;
        EXPECT_EQ(Bytes(sent[i].arg.begin() + 64, sent[i].arg.end()), Bytes(record - 64, 0)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CurrentMapping,
                         ::testing::Values(CurrentCase{"UvcCameraWithTheUnits", "uvcvideo", true, false, 0, 10},
                                           CurrentCase{"MappedByAnEarlierStart", "uvcvideo", true, true, EEXIST, 10},
                                           CurrentCase{"UvcCameraWithoutTheUnits", "uvcvideo", false, false, ENOENT,
                                                       0},
                                           CurrentCase{"NotAUvcCamera", "vivid", true, false, ENOTTY, 0}),
                         unit::CaseName());

// The driver lists what it mapped: discovery finds the ten controls.
TEST_F(DeviceTest, CurrentMappingsAreDiscovered) {
    simcam::camera_config camera = unit::fast_webcam();
    camera.xu_units = simcam::extension_units();
    camera.controls.clear();
    camera.jpegcomp_errno = EINVAL;
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    {
        unit::StderrCapture quiet;
        initDynCtrls(vd.fd);
    }
    enumerateControls(&vd, host.get(), 0);
    ASSERT_EQ(host.slot(0).control_count, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_STREQ(reinterpret_cast<const char *>(host.slot(0).controls[i].query.name), kNames[i]);
    // "Pan (relative)" is a signed 16-bit field.
    EXPECT_EQ(host.slot(0).controls[0].query.minimum, -32768);
    EXPECT_EQ(host.slot(0).controls[0].query.maximum, 32767);
}

}  // namespace
