// The plugin on uvcvideo, driving the USB camera of tests/vm/usbcam over
// vhci-hcd: whole MJPEG frames with the Huffman tables the camera leaves out,
// size switches, YUYV, the controls as the descriptors give them, writes that
// reach the camera with their value, the driver's and the camera's refusals,
// and frames the camera marks with the error bit.
#include "jpeg_check.h"
#include "usbcam_support.h"

#include <gtest/gtest.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The plugin started on the camera's capture node.
class UsbCam : public ::testing::Test {
  protected:
    void SetUp() override {
        node_ = usbcam::attach();
        ASSERT_FALSE(node_.path.empty()) << "the USB camera is not attached: " << usbcam::read_text("/tmp/usbip.out");
        log_from_ = usbcam::set_log_size();
    }
    // input_init and input_run with these options after -d NODE, up to the first frame.
    void start(std::vector<std::string> options) {
        options.insert(options.begin(), {"-d", node_.path});
        ASSERT_EQ(host_.init(kSlot, options), 0);
        ASSERT_EQ(host_.run(kSlot), 0);
        ASSERT_TRUE(host_.next_frame(kSlot, kGuestBound)) << "no first frame";
    }
    // The next frame, decoded, checked whole and with its Huffman tables.
    testjpeg::Decoded next_whole_frame(int n) {
        const auto f = host_.next_frame(kSlot, kGuestBound);
        if (!f) {
            ADD_FAILURE() << "no frame " << n;
            return {};
        }
        EXPECT_EQ(testjpeg::stream_length(f->jpeg), f->jpeg.size()) << "frame " << n << " is not one whole JPEG";
        EXPECT_GE(testjpeg::find_marker(f->jpeg, 0xC4), 0) << "frame " << n << " has no Huffman table";
        const auto d = testjpeg::decode(f->jpeg);
        EXPECT_TRUE(d.ok) << "frame " << n << ": " << d.error;
        return d;
    }
    int set(uint32_t id, int32_t value) { return host_.cmd(kSlot, id, GROUP_V4L2_CONTROL, value); }
    std::string new_log() { return usbcam::set_log_since(log_from_); }

    TestHost host_;
    usbcam::NodeInfo node_;
    size_t log_from_ = 0;
};

// Grey frames with a bright bar; the camera's error frames are solid red.
bool looks_red(const testjpeg::Decoded &d) {
    const Rgb m = mean_rgb(d, 0, 0, d.width, d.height);
    return m.r > m.g + 80 && m.r > m.b + 80;
}

TEST_F(UsbCam, MjpegFramesArriveWholeWithHuffmanTablesAcrossSizeSwitches) {
    start({"-r", "320x240", "-f", "30"});
    const format_entry &fmt = host_.current_format(kSlot);
    ASSERT_EQ(fmt.desc.pixelformat, V4L2_PIX_FMT_MJPEG);
    // The descriptors' three sizes, in their order.
    ASSERT_EQ(fmt.resolution_count, 3);
    const std::pair<uint32_t, uint32_t> sizes[] = {{320, 240}, {640, 480}, {1280, 720}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fmt.resolutions[i].width, sizes[i].first);
        EXPECT_EQ(fmt.resolutions[i].height, sizes[i].second);
    }
    for (int n = 0; n < 10; ++n) {
        const auto d = next_whole_frame(n);
        EXPECT_EQ(d.width, 320);
        EXPECT_EQ(d.height, 240);
    }
    // There and back: each switch renegotiates with the camera.
    for (const int index : {1, 0}) {
        ASSERT_EQ(host_.cmd(kSlot, 0, GROUP_RESOLUTION, index), 0);
        // Frames taken before the switch may still be published.
        for (int n = 0; n < 30; ++n) {
            const auto f = host_.next_frame(kSlot, kGuestBound);
            ASSERT_TRUE(f);
            const auto size = testhost::decode_jpeg(f->jpeg);
            if (size && size->width == int(sizes[index].first)) break;
        }
        for (int n = 0; n < 3; ++n) {
            const auto d = next_whole_frame(n);
            EXPECT_EQ(d.width, int(sizes[index].first)) << "after the switch to size " << index;
            EXPECT_EQ(d.height, int(sizes[index].second));
        }
        EXPECT_NE(usbcam::command("status").find("width=" + std::to_string(sizes[index].first)), std::string::npos)
            << usbcam::command("status");
    }
}

TEST_F(UsbCam, YuyvIsCompressedByThePlugin) {
    start({"-r", "320x240", "-f", "15", "-y"});
    // The camera streams YUYV, whatever the plugin was granted through libv4l2,
    // at the second of its frame intervals.
    const std::string status = usbcam::command("status");
    EXPECT_NE(status.find("format=yuyv"), std::string::npos) << status;
    EXPECT_NE(status.find("interval=666666 "), std::string::npos) << status;
    for (int n = 0; n < 5; ++n) {
        const auto d = next_whole_frame(n);
        EXPECT_EQ(d.width, 320);
        EXPECT_EQ(d.height, 240);
        const Rgb m = mean_rgb(d, 0, 0, 320, 240);  // grey: the colour planes kept their place
        EXPECT_NEAR(m.r, m.g, 12) << "frame " << n;
        EXPECT_NEAR(m.b, m.g, 12) << "frame " << n;
    }
}

TEST_F(UsbCam, FramesWithTheErrorBitAreNeverPublished) {
    start({"-r", "320x240", "-f", "30"});
    ASSERT_FALSE(looks_red(next_whole_frame(0)));
    const long before = usbcam::status_number("error_frames");
    ASSERT_EQ(usbcam::command("error 6"), "ok");
    // Frames published while the camera sends its six, and after them.
    int n = 1;
    for (; usbcam::status_number("error_frames") < before + 6 && n < 600; ++n)
        EXPECT_FALSE(looks_red(next_whole_frame(n))) << "frame " << n << " carried the error bit";
    EXPECT_EQ(usbcam::status_number("error_frames"), before + 6);
    for (int k = 0; k < 5; ++k, ++n) EXPECT_FALSE(looks_red(next_whole_frame(n))) << "frame " << n;
    std::printf("TESSIK-MEASURE usbcam-error-bit: %d frames published while the camera sent 6 with the error bit\n",
                n - 6);
}

struct Expected {
    uint32_t id;
    uint32_t type;
    int32_t minimum, maximum, step, default_value;
};

// Every control of the camera terminal and the processing unit, as its
// GET_MIN/MAX/RES/DEF answers give it; menus by their items.
TEST_F(UsbCam, ControlsListFollowsTheDescriptors) {
    start({"-r", "320x240", "-f", "30", "-n"});
    const Expected table[] = {
        {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0},
        {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, 0, 64, 1, 32},
        {V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, 0, 128, 1, 64},
        {V4L2_CID_SHARPNESS, V4L2_CTRL_TYPE_INTEGER, 0, 6, 1, 3},
        {V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 0},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 10, 4600},
        {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1},
        {V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, 0, 2, 1, 1},
        {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, 3, 2047, 1, 250},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, 0, 3, 1, V4L2_EXPOSURE_APERTURE_PRIORITY},
    };
    for (const auto &e : table) {
        const control_entry *c = host_.find_control(kSlot, e.id);
        ASSERT_NE(c, nullptr) << "no control " << std::hex << e.id;
        const auto &q = c->query;
        const std::string name = reinterpret_cast<const char *>(q.name);
        EXPECT_EQ(q.type, e.type) << name;
        if (e.id != V4L2_CID_EXPOSURE_AUTO) {
            EXPECT_EQ(q.minimum, e.minimum) << name;
        }
        EXPECT_EQ(q.maximum, e.maximum) << name;
        if (e.type != V4L2_CTRL_TYPE_MENU) {
            EXPECT_EQ(q.step, e.step) << name;
        }
        EXPECT_EQ(q.default_value, e.default_value) << name;
    }
    auto item = [&](uint32_t id, int index) {
        const control_entry *c = host_.find_control(kSlot, id);
        return c && c->menu ? std::string(reinterpret_cast<const char *>(c->menu[index].name)) : std::string("?");
    };
    EXPECT_EQ(item(V4L2_CID_POWER_LINE_FREQUENCY, 0), "Disabled");
    EXPECT_EQ(item(V4L2_CID_POWER_LINE_FREQUENCY, 1), "50 Hz");
    EXPECT_EQ(item(V4L2_CID_POWER_LINE_FREQUENCY, 2), "60 Hz");
    // The camera offers manual and aperture priority (GET_RES 0x09); the others are no items.
    EXPECT_EQ(item(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), "Manual Mode");
    EXPECT_EQ(item(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY), "Aperture Priority Mode");
    EXPECT_EQ(item(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_SHUTTER_PRIORITY), "");
}

// A write through the plugin lands in the camera's SET_CUR log with the value
// sent (signed, menu and boolean values included), and the list keeps it.
TEST_F(UsbCam, WritesReachTheCameraWithTheirValue) {
    start({"-r", "320x240", "-f", "30", "-n"});
    const struct {
        uint32_t id;
        int32_t value;
        const char *line;
    } writes[] = {
        {V4L2_CID_BRIGHTNESS, -37, "set brightness -37 ok"},
        {V4L2_CID_BRIGHTNESS, 64, "set brightness 64 ok"},
        {V4L2_CID_CONTRAST, 40, "set contrast 40 ok"},
        {V4L2_CID_SATURATION, 0, "set saturation 0 ok"},
        {V4L2_CID_SHARPNESS, 6, "set sharpness 6 ok"},
        {V4L2_CID_GAIN, 77, "set gain 77 ok"},
        {V4L2_CID_POWER_LINE_FREQUENCY, 2, "set power_line_frequency 2 ok"},
        {V4L2_CID_POWER_LINE_FREQUENCY, 0, "set power_line_frequency 0 ok"},
        {V4L2_CID_AUTO_WHITE_BALANCE, 0, "set white_balance_automatic 0 ok"},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 3210, "set white_balance_temperature 3210 ok"},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, "set auto_exposure 1 ok"},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 1500, "set exposure_time_absolute 1500 ok"},
    };
    for (const auto &w : writes) {
        const size_t from = usbcam::set_log_size();
        EXPECT_EQ(set(w.id, w.value), 0) << w.line;
        EXPECT_EQ(usbcam::set_log_since(from), std::string(w.line) + "\n");
        const control_entry *c = host_.find_control(kSlot, w.id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->value, w.value) << w.line;
    }
    // Still streaming after the writes.
    next_whole_frame(0);
}

// Out-of-range values never reach the camera; a control its auto mode governs
// is refused (the camera stalls with "wrong state", the driver says EACCES)
// until the auto mode is switched off, and again once it is back on.
TEST_F(UsbCam, RefusalsAndAutoModesGoverningManualControls) {
    start({"-r", "320x240", "-f", "30", "-n"});
    EXPECT_NE(set(V4L2_CID_BRIGHTNESS, 65), 0);
    EXPECT_NE(set(V4L2_CID_BRIGHTNESS, -65), 0);
    EXPECT_NE(set(V4L2_CID_POWER_LINE_FREQUENCY, 3), 0);
    EXPECT_EQ(new_log(), "") << "an out-of-range value reached the camera";

    const struct {
        uint32_t auto_id, manual_id;
        int32_t auto_on, auto_off, value;
        const char *name;
    } governed[] = {
        {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 1, 0, 5000, "white_balance_temperature"},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_MANUAL,
         600, "exposure_time_absolute"},
    };
    for (const auto &g : governed) {
        const std::string ok = std::string("set ") + g.name + " " + std::to_string(g.value) + " ok";
        ASSERT_EQ(set(g.auto_id, g.auto_on), 0) << g.name;  // an earlier case may have left it off
        size_t from = usbcam::set_log_size();
        EXPECT_NE(set(g.manual_id, g.value), 0) << g.name << " written while its auto mode is on";
        EXPECT_EQ(usbcam::set_log_since(from).find(" ok"), std::string::npos) << usbcam::set_log_since(from);
        ASSERT_EQ(set(g.auto_id, g.auto_off), 0) << g.name;
        from = usbcam::set_log_size();
        EXPECT_EQ(set(g.manual_id, g.value), 0) << g.name << " refused in manual mode";
        EXPECT_EQ(usbcam::set_log_since(from), ok + "\n");
        ASSERT_EQ(set(g.auto_id, g.auto_on), 0) << g.name;
        from = usbcam::set_log_size();
        EXPECT_NE(set(g.manual_id, g.value + 100), 0) << g.name << " written after its auto mode came back";
        EXPECT_EQ(usbcam::set_log_since(from).find(" ok"), std::string::npos) << usbcam::set_log_since(from);
    }
    std::printf("the camera's SET_CUR log of this case:\n%s", new_log().c_str());
}

// The extension units as uvcvideo sees them, asked directly (UVCIOC_CTRL_QUERY):
// each row's size and capabilities, and data of that size both ways.
TEST_F(UsbCam, ExtensionUnitsAnswerWithTheirRowsSizes) {
    const int fd = open(node_.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const struct {
        uint8_t unit, selector;
        uint16_t size;
        uint8_t info;
        const char *name;
    } rows[] = {{3, 1, 4, 0x0A, "ptf.1"},   {3, 2, 1, 0x0A, "ptf.2"},   {3, 3, 6, 0x0B, "ptf.3"},
                {4, 5, 1, 0x0B, "vproc.5"}, {4, 8, 1, 0x0B, "vproc.8"}, {5, 1, 3, 0x0B, "led.1"}};
    auto query = [&](uint8_t unit, uint8_t selector, uint8_t request, std::vector<uint8_t> &data) {
        uvc_xu_control_query q{};
        q.unit = unit;
        q.selector = selector;
        q.query = request;
        q.size = uint16_t(data.size());
        q.data = data.data();
        return ioctl(fd, UVCIOC_CTRL_QUERY, &q);
    };
    for (const auto &r : rows) {
        std::vector<uint8_t> len(2), info(1), data(r.size);
        ASSERT_EQ(query(r.unit, r.selector, UVC_GET_LEN, len), 0) << r.name << ": " << std::strerror(errno);
        EXPECT_EQ(len[0] | len[1] << 8, r.size) << r.name;
        ASSERT_EQ(query(r.unit, r.selector, UVC_GET_INFO, info), 0) << r.name;
        EXPECT_EQ(info[0], r.info) << r.name;
        for (const uint8_t request : {UVC_GET_MIN, UVC_GET_MAX, UVC_GET_RES, UVC_GET_DEF})
            EXPECT_EQ(query(r.unit, r.selector, request, data), 0) << r.name << " request " << int(request);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
        const size_t from = usbcam::set_log_size();
        EXPECT_EQ(query(r.unit, r.selector, UVC_SET_CUR, data), 0) << r.name << ": " << std::strerror(errno);
        std::string line = std::string("set ") + r.name;
        for (size_t i = 0; i < data.size(); ++i) line += " 0" + std::to_string(i + 1);
        EXPECT_EQ(usbcam::set_log_since(from), line + " ok\n");
        if (r.info & 0x01) {
            std::vector<uint8_t> back(r.size);
            EXPECT_EQ(query(r.unit, r.selector, UVC_GET_CUR, back), 0) << r.name;
            EXPECT_EQ(back, data) << r.name;
        }
    }
    // No unit has a selector beyond its rows.
    std::vector<uint8_t> one(1);
    EXPECT_NE(query(5, 2, UVC_GET_INFO, one), 0);
    close(fd);
}

}  // namespace
