/*
 * Emulates a USB Video Class camera in software: it answers control transfers with prepared
 * descriptors and control values, and produces synthetic video frames. The constructor builds the
 * descriptors and control tables once; control() then decodes each setup packet and hands it to
 * the standard, streaming, unit or extension-unit handler. A commit on the streaming interface
 * fixes the format, size and interval in commit_, which frame() and frame_interval() read
 * afterwards. Test switches, counters and the status text are guarded by switch_mutex_, whereas
 * control values and the probe and commit blocks are not, so callers must serialise control(),
 * reset() and frame() themselves.
 */
#include "usbcam_device.h"

#include "jpeg_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbcam {

namespace {

// Entities of the video function.
constexpr uint8_t CAMERA = 1, PROCESSING = 2, XU_PAN_TILT_FOCUS = 3, XU_VIDEO_PROCESSING = 4, XU_LED = 5, OUTPUT = 6;
// Class-specific requests.
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84, GET_LEN = 0x85,
                  GET_INFO = 0x86, GET_DEF = 0x87;
// Request error codes.
constexpr uint8_t ERR_NONE = 0, ERR_WRONG_STATE = 2, ERR_OUT_OF_RANGE = 4, ERR_INVALID_CONTROL = 6,
                  ERR_INVALID_REQUEST = 7;
// These are the format indexes in the streaming descriptors, so a host sends them back in byte 2
// of a probe or commit block.
constexpr uint8_t FORMAT_MJPEG = 1, FORMAT_YUYV = 2;
// Bits 0-10 hold the transaction size, 0x400 = 1024, and bits 11-12 the additional transactions,
// here 2. PAYLOAD_SIZE must describe the same three transactions.
constexpr uint16_t PACKET_SIZE = 0x1400;  // three transactions of 1024 bytes per microframe
constexpr uint32_t PAYLOAD_SIZE = 3 * 1024;
constexpr size_t PROBE_SIZE = 26;  // UVC 1.0

// Position matters: a frame index on the wire is the position here plus one, so index 2 is
// 640x480. Descriptors, normalise() and frame() all depend on that.
const FrameSize SIZES[] = {{320, 240}, {640, 480}, {1280, 720}};
// Must stay in ascending order, because normalise() keeps the last entry that fits and falls back
// to the first. The descriptor code writes the count 3 as a literal, so a new entry needs changes
// there too.
const uint32_t INTERVALS[] = {333333, 666666, 1000000};  // 30, 15 and 10 frames a second, 100 ns units
constexpr unsigned VARIANTS = 4;                         // distinct frames per format and size

const uint8_t GUID_PAN_TILT_FOCUS[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                         0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x56};
const uint8_t GUID_VIDEO_PROCESSING[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                           0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x50};
const uint8_t GUID_LED[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                              0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1F};
const uint8_t GUID_YUY2[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Builds descriptors in USB's little-endian byte order. Appending calls return the object itself
// so that a descriptor reads as one chain; values wider than the field lose their upper bits.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u8(unsigned v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Bytes &u16(unsigned v) { return u8(v & 0xff).u8(v >> 8); }
    Bytes &u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    Bytes &raw(const uint8_t *p, size_t n) {
        b.insert(b.end(), p, p + n);
        return *this;
    }
    Bytes &add(const Bytes &o) { return raw(o.b.data(), o.b.size()); }
    size_t size() const { return b.size(); }
};

// Going through uint32_t makes the shifts well defined for negative values: -64 in two bytes
// becomes C0 FF. The size must not exceed 4, or the shift would reach the width of the type.
std::vector<uint8_t> le(int32_t v, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(uint32_t(v) >> (8 * i));
    return out;
}
int32_t from_le(const std::vector<uint8_t> &d, bool is_signed) {
    uint32_t v = 0;
    for (size_t i = 0; i < d.size() && i < 4; ++i) v |= uint32_t(d[i]) << (8 * i);
    // Copies the sign bit into the missing upper bytes: C0 FF gives 0xFFC0, then 0xFFFFFFC0, which
    // is -64. Four-byte values skip this because a shift by 32 is undefined. Signed input must not
    // be empty, since back() is read; unit_request() checks the length first.
    if (is_signed && d.size() < 4 && (d.back() & 0x80)) v |= ~0u << (8 * d.size());
    return int32_t(v);
}

std::vector<uint8_t> string_descriptor(const std::string &s) {
    // The length byte counts the two header bytes plus two per character, so six characters give
    // 14 and 126 characters is the limit. Each character gets a zero high byte, which is correct
    // UTF-16LE for ASCII only.
    std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 3};
    for (char c : s) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

// One extension unit: its descriptor, bmControls bit (selector - 1) for each control.
Bytes extension_unit(uint8_t id, uint8_t source, const uint8_t *guid, std::initializer_list<uint8_t> selectors) {
    uint8_t bits = 0;
    // A single byte holds the bitmap, so selectors must lie in 1 to 8. For {5, 8} the bits are
    // 0x10 and 0x80, together 0x90.
    for (uint8_t s : selectors) bits |= uint8_t(1u << (s - 1));
    Bytes d;
    // The 26 bytes are 24 fixed ones plus one source id and one bitmap byte; a second source or a
    // wider bitmap would change the length.
    d.u8(24 + 1 + 1).u8(0x24).u8(0x06).u8(id).raw(guid, 16).u8(uint8_t(selectors.size())).u8(1).u8(source);
    d.u8(1).u8(bits).u8(0);
    return d;
}

// MJPEG and uncompressed frame descriptors share one layout, so only the subtype differs between
// the two callers.
Bytes frame_descriptors(uint8_t subtype) {
    Bytes all;
    uint8_t index = 1;
    for (const auto &s : SIZES) {
        const uint32_t bytes = uint32_t(s.width) * s.height * 2;
        Bytes d;
        d.u8(26 + 4 * 3).u8(0x24).u8(subtype).u8(index++).u8(0).u16(s.width).u16(s.height);
        // The bit rates span the slowest and fastest intervals, 10 and 30 frames a second. For
        // 640x480 the frame is 614400 bytes, giving 49152000 and 147456000 bits a second.
        d.u32(bytes * 8 * 10).u32(bytes * 8 * 30).u32(bytes).u32(INTERVALS[0]).u8(3);
        for (uint32_t i : INTERVALS) d.u32(i);
        all.add(d);
    }
    return all;
}

}  // namespace

// The argument is a path; log_set() opens it anew for each line, so nothing is opened here.
Device::Device(std::string set_log) : set_log_(std::move(set_log)) {
    Bytes dev;
    // The class triple EF/02/01 tells the host that the configuration groups interfaces with an
    // association descriptor, which body starts with below.
    dev.u8(18).u8(1).u16(0x0200).u8(0xEF).u8(0x02).u8(0x01).u8(64);
    // The 1, 2, 3 near the end are string indexes and must match the cases in standard_request();
    // the final 1 is the number of configurations.
    dev.u16(0x1209).u16(0x7e57).u16(0x0100).u8(1).u8(2).u8(3).u8(1);
    device_ = dev.b;

    // VideoControl: header, camera terminal, processing unit, three extension
    // units and the output terminal, in one chain.
    Bytes vc_units;
    vc_units.u8(18).u8(0x24).u8(0x02).u8(CAMERA).u16(0x0201).u8(0).u8(0).u16(0).u16(0).u16(0);
    // 0x0A sets bits 1 and 3. Each control advertised in these bitmaps needs a row in controls_,
    // otherwise unit_request() answers it with ERR_INVALID_CONTROL.
    vc_units.u8(3).u8(0x0A).u8(0).u8(0);  // auto exposure mode, exposure time (absolute)
    // Brightness, contrast, saturation, sharpness, white balance temperature; gain,
    // power line frequency, white balance temperature auto.
    vc_units.u8(11).u8(0x24).u8(0x05).u8(PROCESSING).u8(CAMERA).u16(0).u8(2).u8(0x5B).u8(0x16).u8(0);
    // The second argument names the preceding entity in the chain. Inserting or removing a unit
    // means relinking its successor, ending with the output terminal's source.
    vc_units.add(extension_unit(XU_PAN_TILT_FOCUS, PROCESSING, GUID_PAN_TILT_FOCUS, {1, 2, 3}));
    vc_units.add(extension_unit(XU_VIDEO_PROCESSING, XU_PAN_TILT_FOCUS, GUID_VIDEO_PROCESSING, {5, 8}));
    vc_units.add(extension_unit(XU_LED, XU_VIDEO_PROCESSING, GUID_LED, {1}));
    vc_units.u8(9).u8(0x24).u8(0x03).u8(OUTPUT).u16(0x0101).u8(0).u8(XU_LED).u8(0);
    Bytes vc;
    // The total length covers this 13-byte header and all units, so vc_units has to be complete
    // first. The last two bytes say that one streaming interface belongs here, number 1.
    vc.u8(13).u8(0x24).u8(0x01).u16(0x0100).u16(uint16_t(13 + vc_units.size())).u32(48000000).u8(1).u8(1);
    vc.add(vc_units);

    Bytes vs_formats;
    vs_formats.u8(11).u8(0x24).u8(0x06).u8(FORMAT_MJPEG).u8(3).u8(1).u8(1).u8(0).u8(0).u8(0).u8(0);
    vs_formats.add(frame_descriptors(0x07));
    vs_formats.u8(27).u8(0x24).u8(0x04).u8(FORMAT_YUYV).u8(3).raw(GUID_YUY2, 16).u8(16).u8(1).u8(0).u8(0).u8(0).u8(0);
    vs_formats.add(frame_descriptors(0x05));
    Bytes vs;
    // As with VideoControl, the total includes the header: 13 bytes plus one control byte for each
    // of the two formats. 0x81 must equal the endpoint address given below.
    vs.u8(15).u8(0x24).u8(0x01).u8(2).u16(uint16_t(15 + vs_formats.size())).u8(0x81).u8(0).u8(OUTPUT);
    vs.u8(0).u8(0).u8(0).u8(1).u8(0).u8(0);
    vs.add(vs_formats);

    Bytes body;
    body.u8(8).u8(0x0B).u8(0).u8(2).u8(0x0E).u8(0x03).u8(0).u8(2);     // interface association
    body.u8(9).u8(4).u8(0).u8(0).u8(0).u8(0x0E).u8(0x01).u8(0).u8(0);  // VideoControl
    body.add(vc);
    // Alternate setting 0 has no endpoint, so an idle camera reserves no isochronous bandwidth;
    // the host starts streaming by selecting setting 1.
    body.u8(9).u8(4).u8(1).u8(0).u8(0).u8(0x0E).u8(0x02).u8(0).u8(0);  // VideoStreaming, no bandwidth
    body.add(vs);
    body.u8(9).u8(4).u8(1).u8(1).u8(1).u8(0x0E).u8(0x02).u8(0).u8(0);  // VideoStreaming, streaming
    body.u8(7).u8(5).u8(0x81).u8(0x05).u16(PACKET_SIZE).u8(1);         // isochronous IN, asynchronous
    Bytes config;
    // Written last because the total length needs the finished body. 250 is in units of 2 mA, that
    // is 500 mA.
    config.u8(9).u8(2).u16(uint16_t(9 + body.size())).u8(2).u8(1).u8(0).u8(0x80).u8(250);
    config.add(body);
    configuration_ = config.b;

    // The last two numbers in a governed row are the governor's index in this table and the value
    // it must have for manual control. Exposure time points at row 0 and needs 1; white balance
    // temperature points at row 9 and needs 0. Reordering rows therefore means updating these
    // indexes.
    controls_ = {
        {"auto_exposure", CAMERA, 0x02, 1, false, 1, 8, 0x09, 8},  // bitmap: manual and aperture priority
        {"exposure_time_absolute", CAMERA, 0x04, 4, false, 3, 2047, 1, 250, 0, 1},
        {"brightness", PROCESSING, 0x02, 2, true, -64, 64, 1, 0},
        {"contrast", PROCESSING, 0x03, 2, false, 0, 64, 1, 32},
        {"saturation", PROCESSING, 0x07, 2, false, 0, 128, 1, 64},
        {"sharpness", PROCESSING, 0x08, 2, false, 0, 6, 1, 3},
        {"gain", PROCESSING, 0x04, 2, false, 0, 100, 1, 0},
        {"white_balance_temperature", PROCESSING, 0x0A, 2, false, 2800, 6500, 10, 4600, 9, 0},
        {"power_line_frequency", PROCESSING, 0x05, 1, false, 0, 2, 1, 1},
        {"white_balance_automatic", PROCESSING, 0x0B, 1, false, 0, 1, 1, 1},
    };
    // The extension units' controls, with the sizes and capabilities their rows give.
    const auto bytes = [](std::initializer_list<uint8_t> l) { return std::vector<uint8_t>(l); };
    // The fourth value is the GET_INFO byte, whose bit 0 permits GET_CUR. The last member, the
    // current value, starts empty and takes its content and length from the default in reset().
    xu_ = {
        // pan and tilt (relative), signed 16-bit each; no GET_CUR
        {"ptf",
         XU_PAN_TILT_FOCUS,
         1,
         0x0A,
         bytes({0x80, 0xFF, 0x80, 0xFF}),
         bytes({0x7F, 0, 0x7F, 0}),
         bytes({1, 0, 1, 0}),
         bytes({0, 0, 0, 0}),
         {}},
        // pan reset (bit 0), tilt reset (bit 1), both as one byte
        {"ptf", XU_PAN_TILT_FOCUS, 2, 0x0A, bytes({0}), bytes({3}), bytes({1}), bytes({0}), {}},
        // focus (absolute) in the first byte
        {"ptf",
         XU_PAN_TILT_FOCUS,
         3,
         0x0B,
         bytes({0, 0, 0, 0, 0, 0}),
         bytes({255, 0, 0, 0, 0, 0}),
         bytes({1, 0, 0, 0, 0, 0}),
         bytes({128, 0, 0, 0, 0, 0}),
         {}},
        {"vproc", XU_VIDEO_PROCESSING, 5, 0x0B, bytes({0}), bytes({1}), bytes({1}), bytes({0}), {}},
        {"vproc", XU_VIDEO_PROCESSING, 8, 0x0B, bytes({8}), bytes({12}), bytes({2}), bytes({8}), {}},
        // LED1 mode in the first byte, its frequency in the third
        {"led", XU_LED, 1, 0x0B, bytes({0, 0, 0}), bytes({3, 0, 255}), bytes({1, 0, 1}), bytes({1, 0, 10}), {}},
    };
    // Must follow both tables, since it copies their defaults. It also increments imports_, which
    // is then set back to 0 so that only later resets count.
    reset();
    std::lock_guard lock(switch_mutex_);
    imports_ = 0;
}

// Restores the state a host can change. The stall switch, pending error frames, frame counters and
// cached pictures survive.
void Device::reset() {
    for (auto &c : controls_) c.cur = c.def;
    for (auto &x : xu_) x.cur = x.def;
    probe_.assign(PROBE_SIZE, 0);
    probe_[2] = FORMAT_MJPEG;
    probe_[3] = 1;
    // The requested interval is still zero here, so this selects the shortest one, 333333, and
    // fills in the size fields.
    normalise(probe_);
    commit_ = probe_;
    alt_setting_ = 0;
    request_error_ = ERR_NONE;
    std::lock_guard lock(switch_mutex_);
    ++imports_;
    stream_state_ = "streaming=0";
}

// Handles one control transfer: setup points to the 8-byte setup packet, out holds the host's data
// and in receives the reply. False means the request was refused.
bool Device::control(const uint8_t *setup, const std::vector<uint8_t> &out, std::vector<uint8_t> &in) {
    const uint8_t type = setup[0], request = setup[1];
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8),
                   length = uint16_t(setup[6] | setup[7] << 8);
    bool ok;
    // Bits 5-6 of the first byte give the request type, 0 for standard and 0x20 for class; the low
    // five bits give the recipient, 1 being an interface.
    if ((type & 0x60) == 0) {
        ok = standard_request(setup, in);
    } else if ((type & 0x60) == 0x20 && (type & 0x1f) == 1) {
        // For a class request the low byte of wIndex is the interface and the high byte the
        // entity: 0x0200 addresses entity 2 on interface 0. The selector is in the high byte of
        // wValue.
        const uint8_t interface = uint8_t(index), entity = uint8_t(index >> 8), selector = uint8_t(value >> 8);
        if (interface == 1)
            ok = streaming_request(request, selector, out, in);
        else if (entity == 0 && selector == 0x02 && request == GET_CUR) {  // the request error code
            in = {request_error_};
            // Returns before the reset of request_error_ below, so reading the code does not clear
            // it. A failing handler has already stored its own code.
            return true;
        } else if (entity >= XU_PAN_TILT_FOCUS && entity <= XU_LED)
            ok = xu_request(request, entity, selector, out, in);
        else
            ok = unit_request(request, entity, selector, out, in);
        if (ok) request_error_ = ERR_NONE;
    } else {
        ok = false;
    }
    // A host may ask for less than the full reply, typically the first 9 bytes of the
    // configuration to learn its total length.
    if (in.size() > length) in.resize(length);
    return ok;
}

bool Device::standard_request(const uint8_t *setup, std::vector<uint8_t> &in) {
    const uint8_t request = setup[1];
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8);
    switch (request) {
    case 0x00:  // GET_STATUS
        in = {0, 0};
        return true;
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
    // There is a single configuration, so the choice is accepted without being stored and
    // GET_CONFIGURATION answers 1.
    case 0x09:  // SET_CONFIGURATION
        return true;
    case 0x06:  // GET_DESCRIPTOR
        // The high byte of wValue selects the descriptor type, the low byte the index within it.
        switch (value >> 8) {
        case 1:
            in = device_;
            return true;
        case 2:
            in = configuration_;
            return true;
        case 3:
            switch (value & 0xff) {
            // String 0 is the list of language ids, here the single id 0x0409, US English.
            case 0:
                in = {4, 3, 0x09, 0x04};
                return true;
            case 1:
                in = string_descriptor("Tessik");
                return true;
            case 2:
                in = string_descriptor("Tessik USB Camera");
                return true;
            case 3:
                in = string_descriptor("TSK0001");
                return true;
            }
            return false;
        case 6:  // device qualifier
            in = {10, 6, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0};
            return true;
        }
        return false;
    case 0x08:  // GET_CONFIGURATION
        in = {1};
        return true;
    case 0x0A:  // GET_INTERFACE
        in = {uint8_t((index & 0xff) == 1 ? alt_setting_ : 0)};
        return true;
    case 0x0B:  // SET_INTERFACE
        // Only the streaming interface has alternate settings. The status text is rebuilt after
        // alt_setting_ changes because it reports streaming from that field.
        if ((index & 0xff) == 1) {
            if (value > 1) return false;
            alt_setting_ = uint8_t(value);
            update_stream_state();
        }
        return true;
    }
    return false;
}

bool Device::unit_request(uint8_t request, uint8_t entity, uint8_t selector, const std::vector<uint8_t> &out,
                          std::vector<uint8_t> &in) {
    auto it = std::find_if(controls_.begin(), controls_.end(),
                           [&](const Control &c) { return c.entity == entity && c.selector == selector; });
    if (it == controls_.end()) {
        request_error_ = ERR_INVALID_CONTROL;
        return false;
    }
    Control &c = *it;
    // A negative governor means the control stands alone. After reset auto_exposure is 8 rather
    // than 1, so exposure time is governed and cannot be set until the host selects mode 1.
    const bool governed = c.governor >= 0 && controls_[size_t(c.governor)].cur != c.manual_value;
    switch (request) {
    case GET_CUR:
        in = le(c.cur, c.size);
        return true;
    case GET_MIN:
        in = le(c.min, c.size);
        return true;
    case GET_MAX:
        in = le(c.max, c.size);
        return true;
    case GET_RES:
        in = le(c.res, c.size);
        return true;
    case GET_DEF:
        in = le(c.def, c.size);
        return true;
    case GET_LEN:
        in = le(c.size, 2);
        return true;
    case GET_INFO:
        // get and set; auto-update and "disabled by its auto mode" for governed ones
        in = {uint8_t(0x03 | (c.governor >= 0 ? 0x08 : 0) | (governed ? 0x04 : 0))};
        return true;
    case SET_CUR: {
        // Checked before decoding, because from_le() relies on the size. No value can be printed,
        // hence the question mark in the log.
        if (out.size() != c.size) {
            log_set("set " + std::string(c.name) + " ? bad-length");
            request_error_ = ERR_INVALID_REQUEST;
            return false;
        }
        const int32_t v = from_le(out, c.is_signed);
        const bool bitmap = c.entity == CAMERA && c.selector == 0x02;
        // For the exposure mode, res is a mask of supported modes and exactly one bit must be set:
        // 1 and 8 pass, 9 has two bits, and 2 is not in the mask 0x09. Other controls use an
        // inclusive range.
        const bool in_range = bitmap ? (v != 0 && (v & (v - 1)) == 0 && (v & c.res) != 0) : v >= c.min && v <= c.max;
        const std::string line = "set " + std::string(c.name) + " " + std::to_string(v);
        // Comes before the range result, so a governed control reports the wrong state even when
        // the value is also out of range. Refused attempts are logged with their value too.
        if (governed) {
            log_set(line + " wrong-state");
            request_error_ = ERR_WRONG_STATE;
            return false;
        }
        if (!in_range) {
            log_set(line + " out-of-range");
            request_error_ = ERR_OUT_OF_RANGE;
            return false;
        }
        c.cur = v;
        log_set(line + " ok");
        return true;
    }
    }
    // Reached by request codes that no case handles.
    request_error_ = ERR_INVALID_REQUEST;
    return false;
}

bool Device::xu_request(uint8_t request, uint8_t entity, uint8_t selector, const std::vector<uint8_t> &out,
                        std::vector<uint8_t> &in) {
    auto it = std::find_if(xu_.begin(), xu_.end(),
                           [&](const XuControl &x) { return x.entity == entity && x.selector == selector; });
    if (it == xu_.end()) {
        request_error_ = ERR_INVALID_CONTROL;
        return false;
    }
    XuControl &x = *it;
    switch (request) {
    case GET_CUR:
        // Rows with info 0x0A, the relative movement and reset controls, have no readable current
        // value; the break leads to ERR_INVALID_REQUEST.
        if (!(x.info & 0x01)) break;
        in = x.cur;
        return true;
    case GET_MIN:
        in = x.min;
        return true;
    case GET_MAX:
        in = x.max;
        return true;
    case GET_RES:
        in = x.res;
        return true;
    case GET_DEF:
        in = x.def;
        return true;
    case GET_LEN:
        in = le(int32_t(x.cur.size()), 2);
        return true;
    case GET_INFO:
        in = {x.info};
        return true;
    case SET_CUR: {
        // The current value always has the control's full length, so it doubles as the expected
        // size.
        if (out.size() != x.cur.size()) break;
        std::string line = "set " + std::string(x.unit_name) + "." + std::to_string(selector);
        // Room for a space, two hex digits and the terminator. Bytes 01 00 ff for the LED control
        // give the line "set led.1 01 00 ff ok".
        char hex[4];
        for (uint8_t b : out) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            line += hex;
        }
        x.cur = out;
        log_set(line + " ok");
        return true;
    }
    }
    request_error_ = ERR_INVALID_REQUEST;
    return false;
}

// Turns whatever a host proposes into a block the device can serve. Afterwards byte 2 is a known
// format and byte 3 is 1 to 3, which frame() and update_stream_state() need to index SIZES without
// checks of their own.
void Device::normalise(std::vector<uint8_t> &p) const {
    // Short or empty input is padded with zeros and longer blocks are cut to 26 bytes, so the
    // fixed offsets below exist.
    p.resize(PROBE_SIZE, 0);
    if (p[2] != FORMAT_MJPEG && p[2] != FORMAT_YUYV) p[2] = FORMAT_MJPEG;
    if (p[3] < 1 || p[3] > std::size(SIZES)) p[3] = 1;
    const uint32_t asked = uint32_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24);
    // Requests below the shortest interval keep this value. Otherwise the loop rounds down: 700000
    // becomes 666666 and 500000 becomes 333333.
    uint32_t interval = INTERVALS[0];
    for (uint32_t i : INTERVALS)  // the longest supported interval that is not longer than asked
        if (i <= asked) interval = i;
    const FrameSize &s = SIZES[p[3] - 1];
    const uint32_t frame_bytes = uint32_t(s.width) * s.height * 2;
    auto put = [&](size_t at, uint32_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) p[at + i] = uint8_t(v >> (8 * i));
    };
    // Offset 4 is the frame interval, 18 the maximum frame size and 22 the maximum payload, whose
    // four bytes end the block.
    put(4, interval, 4);
    put(18, frame_bytes, 4);
    put(22, PAYLOAD_SIZE, 4);
}

bool Device::streaming_request(uint8_t request, uint8_t selector, const std::vector<uint8_t> &out,
                               std::vector<uint8_t> &in) {
    if (selector != 1 && selector != 2) {
        request_error_ = ERR_INVALID_CONTROL;
        return false;
    }
    // Probe and commit are separate blocks. A commit does not copy the probe, so the host has to
    // send the complete settings again.
    std::vector<uint8_t> &state = selector == 1 ? probe_ : commit_;
    switch (request) {
    case SET_CUR:
        state = out;
        normalise(state);
        // A probe is only a negotiation; the status text follows committed settings.
        if (selector == 2) update_stream_state();
        return true;
    // The stored block is already normalised, so it serves as current, minimum, maximum and
    // default alike.
    case GET_CUR:
    case GET_MIN:
    case GET_MAX:
    case GET_DEF:
        in = state;
        return true;
    case GET_LEN:
        in = {PROBE_SIZE, 0};
        return true;
    case GET_INFO:
        in = {0x03};
        return true;
    }
    request_error_ = ERR_INVALID_REQUEST;
    return false;
}

std::chrono::nanoseconds Device::frame_interval() const {
    // Widening the top byte before the shift avoids overflowing a signed int. An interval of
    // 333333 units of 100 ns gives 33333300 ns.
    const uint32_t interval = uint32_t(commit_[4] | commit_[5] << 8 | commit_[6] << 16 | uint32_t(commit_[7]) << 24);
    return std::chrono::nanoseconds(int64_t(interval) * 100);
}

// Returns the next picture for the committed format and size. Pictures are generated on the first
// request for a combination and reused, so that first call does much more work than later ones.
const std::vector<uint8_t> &Device::frame(bool error) {
    const uint8_t format = commit_[2], index = commit_[3];
    const FrameSize &s = SIZES[index - 1];
    // The key stays unique because the index is at most 3: a 640x480 YUYV error frame has 2 * 100
    // + 2 * 10 + 1 = 221.
    auto &variants = frames_[format * 100 + index * 10 + (error ? 1 : 0)];
    if (variants.empty()) {
        for (unsigned v = 0; v < VARIANTS; ++v) {
            // A grey ramp with a bright bar that moves from frame to frame; error frames are solid red.
            std::vector<uint8_t> rgb(size_t(s.width) * s.height * 3);
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) {
                    uint8_t *px = &rgb[(size_t(y) * s.width + x) * 3];
                    if (error) {
                        px[0] = 220, px[1] = 20, px[2] = 20;
                        continue;
                    }
                    // Bars are 16 pixels wide and repeat every 64. Variant 1 lights columns 16-31,
                    // 80-95 and so on, one bar to the right of variant 0.
                    const bool bar = (x / 16) % int(VARIANTS) == int(v);
                    // The ramp runs from 60 in the top row to 159 in the bottom row, so the bar at
                    // 230 stands out everywhere.
                    const uint8_t g = bar ? 230 : uint8_t(60 + 100 * y / s.height);
                    px[0] = px[1] = px[2] = g;
                }
            if (format == FORMAT_MJPEG) {
                variants.push_back(testjpeg::without_huffman_tables(testjpeg::plain_rgb_encode(
                    s.width, s.height, rgb, 80, {.camera_sampling = true, .comment = ""})));
                continue;
            }
            std::vector<uint8_t> yuyv(size_t(s.width) * s.height * 2);
            // Two neighbouring pixels share four bytes in the order Y, U, Y, V. All supported
            // widths are even, so a pair never spans two rows.
            for (size_t p = 0; p < size_t(s.width) * s.height; p += 2) {
                const uint8_t *a = &rgb[p * 3], *b = &rgb[(p + 1) * 3];
                // The weights add up to 256, so white stays 255 after the shift.
                auto luma = [](const uint8_t *c) { return uint8_t((77 * c[0] + 150 * c[1] + 29 * c[2]) >> 8); };
                const int r = (a[0] + b[0]) / 2, g = (a[1] + b[1]) / 2, bl = (a[2] + b[2]) / 2;
                yuyv[p * 2] = luma(a);
                // The chroma weights add up to zero, so any grey gives exactly 128, the neutral
                // value. Both chroma values use the average of the pair.
                yuyv[p * 2 + 1] = uint8_t(std::clamp((-43 * r - 85 * g + 128 * bl) / 256 + 128, 0, 255));
                yuyv[p * 2 + 2] = luma(b);
                yuyv[p * 2 + 3] = uint8_t(std::clamp((128 * r - 107 * g - 21 * bl) / 256 + 128, 0, 255));
            }
            variants.push_back(std::move(yuyv));
        }
    }
    // One counter serves all formats and error frames, so a format change continues the cycle
    // instead of restarting it.
    return variants[next_variant_++ % VARIANTS];
}

// Opening and closing the file for each line lets another reader see an entry as soon as the call
// returns. If the file cannot be opened, the line is dropped and the request still proceeds.
void Device::log_set(const std::string &line) const {
    if (FILE *f = std::fopen(set_log_.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Formats the text before taking the lock, so status() waits only for the assignment. A typical
// result is "streaming=1 format=mjpeg width=640 height=480 interval=333333".
void Device::update_stream_state() {
    const uint8_t index = commit_[3];
    const std::string state =
        "streaming=" + std::to_string(alt_setting_ != 0) +
        " format=" + (commit_[2] == FORMAT_MJPEG ? "mjpeg" : "yuyv") +
        " width=" + std::to_string(SIZES[index - 1].width) + " height=" + std::to_string(SIZES[index - 1].height) +
        " interval=" + std::to_string(commit_[4] | commit_[5] << 8 | commit_[6] << 16 | commit_[7] << 24);
    std::lock_guard lock(switch_mutex_);
    stream_state_ = state;
}

bool Device::stalled() {
    std::lock_guard lock(switch_mutex_);
    return stalled_;
}
void Device::set_stalled(bool on) {
    std::lock_guard lock(switch_mutex_);
    stalled_ = on;
}
// Replaces any remaining count instead of adding to it; zero or a negative number stops error
// frames.
void Device::set_error_frames(int n) {
    std::lock_guard lock(switch_mutex_);
    error_frames_left_ = n;
}
// Test and decrement share one lock, so concurrent callers cannot both take the last error frame.
bool Device::take_error_frame() {
    std::lock_guard lock(switch_mutex_);
    if (error_frames_left_ <= 0) return false;
    --error_frames_left_;
    return true;
}
void Device::count_frame(bool error) {
    std::lock_guard lock(switch_mutex_);
    // Error frames count in both totals, so frames_sent_ includes them.
    ++frames_sent_;
    if (error) ++error_frames_sent_;
}
// Reads all fields under one lock, giving a consistent snapshot in a single line.
std::string Device::status() {
    std::lock_guard lock(switch_mutex_);
    return stream_state_ + " frames=" + std::to_string(frames_sent_) +
           " error_frames=" + std::to_string(error_frames_sent_) + " imports=" + std::to_string(imports_) +
           " stalled=" + std::to_string(stalled_);
}
int Device::imports() {
    std::lock_guard lock(switch_mutex_);
    return imports_;
}

}  // namespace usbcam
