// Controls as the kernel's control framework answers them.
#include "cam.h"
#include "test_cases.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace simcam_test;

namespace {

constexpr uint32_t kPrivate = V4L2_CID_PRIVATE_BASE;

// One control of every type, classes and private ids included.
simcam::camera_config every_type() {
    // The extra controls are added to the webcam's own, so tests can use both the ordinary ones,
    // such as brightness, and the odd types.
    auto cfg = simcam::webcam();
    using C = simcam::control_config;
    C user_class{V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls"};
    C button{V4L2_CID_DO_WHITE_BALANCE, V4L2_CTRL_TYPE_BUTTON, "Do White Balance"};
    // The default and the current value are both 5, which is what the refused write in
    // SetCtrlClampsAndValidates must leave in place.
    C ro{V4L2_CID_GAMMA, V4L2_CTRL_TYPE_INTEGER, "Gamma", 0, 10, 1, 5, V4L2_CTRL_FLAG_READ_ONLY, 5};
    C disabled{V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 10, 1, 0, V4L2_CTRL_FLAG_DISABLED};
    // No flag is given here; the closing false makes the control unreadable, and the tests expect
    // the simulation to derive WRITE_ONLY from it and to refuse reads with EACCES.
    C wo{V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 1, 0, 0, 0, false};
    C cam_class{V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls"};
    C i64{kPrivate, V4L2_CTRL_TYPE_INTEGER64, "Counter"};
    i64.minimum64 = -(int64_t(1) << 40);
    i64.maximum64 = int64_t(1) << 40;
    // The shift binds tighter than the bitwise or, so this is 2^33 + 7 = 8589934599. It does not
    // fit in 32 bits: code that cut it short would return 7 and fail the comparison in the
    // extended request test.
    i64.value = int64_t(1) << 33 | 7;
    // The range 2 to 8 counts characters: "cam" and "studio" fit, "x" is too short.
    C str{kPrivate + 1, V4L2_CTRL_TYPE_STRING, "Label", 2, 8, 1};
    str.string_value = "cam";
    C bits{kPrivate + 2, V4L2_CTRL_TYPE_BITMASK, "Bits", 0, 0x0f, 0, 0};
    C imenu{kPrivate + 3, V4L2_CTRL_TYPE_INTEGER_MENU, "Rates", 0, 2, 1, 0};
    // Index 1 lies inside the range 0 to 2 but has no entry, so it is a hole. The entries carry
    // numbers in place of names.
    imenu.menu = {{0, "", 100}, {2, "", 300}};
    // The minimum is 1, so index 0 is refused for being below the range and not for being a hole.
    C menu1{kPrivate + 4, V4L2_CTRL_TYPE_MENU, "Modes", 1, 3, 1, 1};
    menu1.menu = {{1, "One"}, {2, "Two"}, {3, "Three"}};
    menu1.value = 1;
    // This order is not id order: the user class has the lowest id but is appended after the
    // webcam's controls. The sorted walk in NextCtrlWalksAllClassesInIdOrder therefore has to come
    // from the simulation.
    for (auto c : {user_class, button, ro, disabled, wo, cam_class, i64, str, bits, imenu, menu1})
        cfg.controls.push_back(c);
    return cfg;
}

// Fixture that runs each test against the every_type() camera through one open handle. Its SetUp
// replaces the base's, so it does not reset first; the inherited TearDown still resets after each
// test. Helpers return 0 or the errno, like req().
class Controls : public SimcamTest {
  protected:
    void SetUp() override { use(every_type()); }
    // Handles belong to the device they were opened on: reopen after configuring.
    void use(const simcam::camera_config &cfg) {
        // Closing comes before configure() replaces the device. Relying on the assignment below
        // would open the new handle first and close the old one only afterwards.
        cam_.reset();
        simcam::configure({cfg});
        cam_ = std::make_unique<Cam>();
    }
    int g_ctrl(uint32_t id, int32_t *value = nullptr) {
        v4l2_control c{id, 0};
        int err = cam(VIDIOC_G_CTRL, &c);
        // The value is handed back on failure too, so callers check the returned errno before
        // trusting it.
        if (value) *value = c.value;
        return err;
    }
    int s_ctrl(uint32_t id, int32_t value, int32_t *answer = nullptr) {
        v4l2_control c{id, value};
        int err = cam(VIDIOC_S_CTRL, &c);
        if (answer) *answer = c.value;
        return err;
    }
    // The request points straight at the caller's control, so answers such as value, size or
    // value64 appear in c after the call. With which left at 0 the control may belong to any
    // class.
    int ext(unsigned long code, v4l2_ext_control &c, uint32_t which = 0) {
        v4l2_ext_controls cs{};
        cs.which = which;
        cs.count = 1;
        cs.controls = &c;
        return cam(code, &cs);
    }
    int cam(unsigned long code, void *arg) { return (*cam_)(code, arg); }
    std::unique_ptr<Cam> cam_;
};

TEST_F(Controls, NextCtrlWalksAllClassesInIdOrder) {
    std::vector<uint32_t> ids;
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (cam(VIDIOC_QUERYCTRL, &q) == 0) {
        ids.push_back(q.id);
        // The answer holds the plain id, so the flag has to be added again to ask for the next
        // higher one; without it the same control would be returned for ever.
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    ASSERT_EQ(ids.size(), every_type().controls.size());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.front(), uint32_t(V4L2_CID_USER_CLASS));
    EXPECT_EQ(ids.back(), kPrivate + 4);
    // The loop stops on any error; asking once more with the same id pins that error to EINVAL,
    // the end of the list.
    EXPECT_EQ(cam(VIDIOC_QUERYCTRL, &q), EINVAL);
}

TEST_F(Controls, WithoutNextCtrlOnlyPlainIdsAnswer) {
    auto cfg = every_type();
    // This stands for a driver without enumeration support: a flagged id is refused while a plain
    // id is still answered.
    cfg.next_ctrl = false;
    use(cfg);
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    EXPECT_EQ(cam(VIDIOC_QUERYCTRL, &q), EINVAL);
    q.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(cam(VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(q.name), "Brightness");
    EXPECT_EQ(q.maximum, 255);
    EXPECT_EQ(q.default_value, 128);
}

TEST_F(Controls, QueryReportsTheFrameworksFlagsAndRanges) {
    // The configuration sets no flags for the button, the class or the write-only control; the
    // flags expected here are derived from the type and from readability. Only the gain's DISABLED
    // flag is passed through as given.
    struct {
        uint32_t id;
        uint32_t flags;
        int32_t maximum;
    } cases[] = {{V4L2_CID_DO_WHITE_BALANCE, V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE, 0},
                 {V4L2_CID_USER_CLASS, V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY, 0},
                 {V4L2_CID_HFLIP, V4L2_CTRL_FLAG_WRITE_ONLY, 1},
                 {V4L2_CID_GAIN, V4L2_CTRL_FLAG_DISABLED, 10},
                 {kPrivate, 0, 0}};  // 64-bit: no range in the 32-bit query
    for (auto &c : cases) {
        v4l2_queryctrl q{};
        q.id = c.id;
        ASSERT_EQ(cam(VIDIOC_QUERYCTRL, &q), 0) << std::hex << c.id;
        EXPECT_EQ(q.flags, c.flags) << std::hex << c.id;
        EXPECT_EQ(q.maximum, c.maximum) << std::hex << c.id;
    }
}

TEST_F(Controls, MenusWithHolesAndNonZeroMinimum) {
    // A hole, an index outside the range and a control that is no menu at all (the brightness row)
    // give the same EINVAL, so a caller scanning a menu must go on past errors up to the maximum.
    struct {
        uint32_t id, index;
        int err;
        const char *name;
        int64_t value;
    } cases[] = {
        {V4L2_CID_EXPOSURE_AUTO, 0, EINVAL, "", 0}, {V4L2_CID_EXPOSURE_AUTO, 1, 0, "Manual Mode", 0},
        {V4L2_CID_EXPOSURE_AUTO, 2, EINVAL, "", 0}, {V4L2_CID_EXPOSURE_AUTO, 3, 0, "Aperture Priority Mode", 0},
        {V4L2_CID_EXPOSURE_AUTO, 4, EINVAL, "", 0}, {V4L2_CID_POWER_LINE_FREQUENCY, 1, 0, "50 Hz", 0},
        {kPrivate + 3, 1, EINVAL, "", 0},           {kPrivate + 3, 2, 0, "", 300},
        {kPrivate + 4, 0, EINVAL, "", 0},           {V4L2_CID_BRIGHTNESS, 0, EINVAL, "", 0}};
    for (auto &c : cases) {
        v4l2_querymenu m{};
        m.id = c.id;
        m.index = c.index;
        ASSERT_EQ(cam(VIDIOC_QUERYMENU, &m), c.err) << std::hex << c.id << " " << c.index;
        if (c.err) continue;
        // Name and value share a union in v4l2_querymenu, so only one can be checked. A non-zero
        // value in the table marks the integer menu, whose entry 2 answers 300.
        if (c.value) {
            EXPECT_EQ(m.value, c.value);
        } else {
            EXPECT_STREQ(reinterpret_cast<char *>(m.name), c.name);
        }
    }
}

TEST_F(Controls, SetCtrlClampsAndValidates) {
    // The rows run in order on one device, and a refused write must leave what an earlier row
    // stored: index 2 of the exposure mode expects 1 because the row before wrote 1. Integers are
    // clamped and rounded to the step, so pan 1000 goes to 0 and 2000 to 3600, since half a step
    // is 1800. Menus and bitmasks are refused instead of adjusted.
    struct {
        uint32_t id;
        int32_t value;
        int err;
        int32_t stored;
    } cases[] = {
        {V4L2_CID_BRIGHTNESS, 255, 0, 255},
        {V4L2_CID_BRIGHTNESS, 300, 0, 255},
        {V4L2_CID_BRIGHTNESS, -5, 0, 0},
        {V4L2_CID_PAN_ABSOLUTE, 1000, 0, 0},  // step 3600
        {V4L2_CID_PAN_ABSOLUTE, 2000, 0, 3600},
        {V4L2_CID_PAN_ABSOLUTE, 40000, 0, 36000},
        {V4L2_CID_AUTO_WHITE_BALANCE, 5, 0, 1},
        {V4L2_CID_EXPOSURE_AUTO, 1, 0, 1},
        {V4L2_CID_EXPOSURE_AUTO, 2, EINVAL, 1},  // hole
        {V4L2_CID_EXPOSURE_AUTO, 4, ERANGE, 1},  // out of range
        {V4L2_CID_POWER_LINE_FREQUENCY, -1, ERANGE, 2},
        {V4L2_CID_GAMMA, 3, EACCES, 5},   // read-only
        {kPrivate + 2, 0x10, ERANGE, 0},  // bit outside the mask
        {kPrivate + 2, 0x05, 0, 5},
        {kPrivate, 1, EINVAL, 0},  // 64-bit: extended requests only
        {0x00980999, 1, EINVAL, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << std::dec << c.value);
        int32_t answer = 0;
        ASSERT_EQ(s_ctrl(c.id, c.value, &answer), c.err);
        // The stored column does not apply to these two: the 64-bit control keeps a value that the
        // int32_t column cannot hold, and the other id names no control.
        if (c.id == kPrivate || c.id == 0x00980999) continue;
        if (!c.err) {
            EXPECT_EQ(answer, c.stored);
        }
        EXPECT_EQ(simcam::control_value("/dev/video0", c.id), c.stored);
    }
}

TEST_F(Controls, GetCtrlAccess) {
    int32_t v = 0;
    EXPECT_EQ(g_ctrl(V4L2_CID_BRIGHTNESS, &v), 0);
    EXPECT_EQ(v, 128);
    EXPECT_EQ(g_ctrl(V4L2_CID_DO_WHITE_BALANCE), EACCES);
    EXPECT_EQ(g_ctrl(V4L2_CID_HFLIP), EACCES);
    EXPECT_EQ(g_ctrl(V4L2_CID_USER_CLASS), EACCES);
    // Types that do not fit the 32-bit record get EINVAL, as if unknown, whereas a control that
    // fits but cannot be read gets EACCES.
    EXPECT_EQ(g_ctrl(kPrivate), EINVAL);      // 64-bit
    EXPECT_EQ(g_ctrl(kPrivate + 1), EINVAL);  // string
    EXPECT_EQ(s_ctrl(V4L2_CID_DO_WHITE_BALANCE, 1), 0);
}

// Takes one control after another through the extended requests: a camera class one, a user class
// one, the 64-bit one, then the refusals. Each block clears c first, because the union and the
// size would otherwise carry over.
TEST_F(Controls, ExtendedRequestsWithClassZeroReachEveryClass) {
    v4l2_ext_control c{};
    c.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    ASSERT_EQ(ext(VIDIOC_G_EXT_CTRLS, c), 0);
    EXPECT_EQ(c.value, 250);
    c.value = 100;
    // The camera starts in an automatic exposure mode, where the write below would be refused with
    // EACCES. s_ctrl() uses a record of its own, so the 100 already in c survives.
    ASSERT_EQ(s_ctrl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0) << "exposure time is set in manual mode";
    ASSERT_EQ(ext(VIDIOC_S_EXT_CTRLS, c), 0);
    EXPECT_EQ(simcam::control_value("/dev/video0", V4L2_CID_EXPOSURE_ABSOLUTE), 100);
    EXPECT_EQ(ext(VIDIOC_G_EXT_CTRLS, c, V4L2_CTRL_CLASS_USER), EINVAL) << "class mismatch";
    EXPECT_EQ(ext(VIDIOC_G_EXT_CTRLS, c, V4L2_CTRL_CLASS_CAMERA), 0);

    c = {};
    c.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(ext(VIDIOC_G_EXT_CTRLS, c), 0);
    EXPECT_EQ(c.value, 128);

    c = {};
    c.id = kPrivate;
    ASSERT_EQ(ext(VIDIOC_G_EXT_CTRLS, c), 0);
    EXPECT_EQ(c.value64, int64_t(1) << 33 | 7);
    c.value64 = -5;
    ASSERT_EQ(ext(VIDIOC_S_EXT_CTRLS, c), 0);
    EXPECT_EQ(simcam::control_value("/dev/video0", kPrivate), -5);
    // 2^50 is above the configured maximum, so the write succeeds and 2^40 is stored.
    c.value64 = int64_t(1) << 50;
    ASSERT_EQ(ext(VIDIOC_S_EXT_CTRLS, c), 0);
    EXPECT_EQ(simcam::control_value("/dev/video0", kPrivate), int64_t(1) << 40);

    c = {};
    c.id = V4L2_CID_GAIN;
    EXPECT_EQ(ext(VIDIOC_G_EXT_CTRLS, c), EINVAL) << "disabled";
    c.id = V4L2_CID_GAMMA;
    c.value = 1;
    EXPECT_EQ(ext(VIDIOC_S_EXT_CTRLS, c), EACCES);
    // The value 2 is a valid entry, so TRY accepts it, yet the stored value remains the configured
    // 1.
    c.id = kPrivate + 4;
    c.value = 2;
    EXPECT_EQ(ext(VIDIOC_TRY_EXT_CTRLS, c), 0);
    EXPECT_EQ(simcam::control_value("/dev/video0", kPrivate + 4), 1) << "TRY changes nothing";
}

// A manual control and the automatic mode that governs it, as the webcam has them.
struct GovernedCase {
    const char *name;
    uint32_t mode, automatic, manual;  // the automatic mode's id, an automatic value and the manual one
    uint32_t governed;
    int32_t start, wanted;  // the governed control's default and a value to write
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one inherited through Controls.
class Governed : public Controls, public testing::WithParamInterface<GovernedCase> {
  protected:
    uint32_t flags(uint32_t id) {
        v4l2_queryctrl q{};
        q.id = id;
        EXPECT_EQ(cam(VIDIOC_QUERYCTRL, &q), 0);
        return q.flags;
    }
    int64_t stored(uint32_t id) { return simcam::control_value("/dev/video0", id).value(); }
    // One S_EXT_CTRLS or TRY_EXT_CTRLS of these controls, in this order; the error index in `error_idx`.
    int ext_all(unsigned long code, std::vector<v4l2_ext_control> controls, uint32_t *error_idx = nullptr) {
        // The vector is taken by value because the request needs writable controls and may store
        // answers in them; the constant controls of the callers stay as they were.
        v4l2_ext_controls cs{};
        cs.count = uint32_t(controls.size());
        cs.controls = controls.data();
        int err = cam(code, &cs);
        if (error_idx) *error_idx = cs.error_idx;
        return err;
    }
};

// While the automatic mode is on (as the camera starts), the manual control is flagged inactive and
// every write of it is refused with EACCES, as uvcvideo refuses it; TRY and reading still work.
// In manual mode it is written; back in automatic mode it keeps that value and is refused again.
TEST_P(Governed, ManualControlRefusesWritesWhileItsAutomaticModeIsOn) {
    const GovernedCase &c = GetParam();
    ASSERT_EQ(stored(c.mode), c.automatic);
    EXPECT_EQ(flags(c.governed), uint32_t(V4L2_CTRL_FLAG_INACTIVE));
    EXPECT_EQ(flags(c.mode), 0u);
    EXPECT_EQ(s_ctrl(c.governed, c.wanted), EACCES);
    // 99 is an index this request cannot produce, so reading 0 afterwards proves that the driver
    // wrote it.
    uint32_t error_idx = 99;
    EXPECT_EQ(ext_all(VIDIOC_S_EXT_CTRLS, {{c.governed, 0, {}, {c.wanted}}}, &error_idx), EACCES);
    EXPECT_EQ(error_idx, 0u);
    EXPECT_EQ(s_ctrl(c.governed, -100000), EACCES) << "refused before the value is looked at";
    EXPECT_EQ(ext_all(VIDIOC_TRY_EXT_CTRLS, {{c.governed, 0, {}, {c.wanted}}}), 0);
    int32_t read = 0;
    EXPECT_EQ(g_ctrl(c.governed, &read), 0);
    EXPECT_EQ(read, c.start);
    EXPECT_EQ(stored(c.governed), c.start);

    ASSERT_EQ(s_ctrl(c.mode, int32_t(c.manual)), 0);
    EXPECT_EQ(flags(c.governed), 0u);
    EXPECT_EQ(s_ctrl(c.governed, c.wanted), 0);
    EXPECT_EQ(stored(c.governed), c.wanted);

    ASSERT_EQ(s_ctrl(c.mode, int32_t(c.automatic)), 0);
    EXPECT_EQ(flags(c.governed), uint32_t(V4L2_CTRL_FLAG_INACTIVE));
    EXPECT_EQ(stored(c.governed), c.wanted);
    EXPECT_EQ(s_ctrl(c.governed, c.start), EACCES);
}

// In one extended request the automatic mode's last value in the request decides, wherever it
// stands; the request is refused whole, and the device keeps what it had.
TEST_P(Governed, ExtendedRequestDecidesByTheModeItWrites) {
    const GovernedCase &c = GetParam();
    const v4l2_ext_control to_manual{c.mode, 0, {}, {int32_t(c.manual)}};
    const v4l2_ext_control to_automatic{c.mode, 0, {}, {int32_t(c.automatic)}};
    const v4l2_ext_control value{c.governed, 0, {}, {c.wanted}};
    uint32_t error_idx = 99;
    EXPECT_EQ(ext_all(VIDIOC_S_EXT_CTRLS, {to_manual, to_automatic, value}, &error_idx), EACCES);
    EXPECT_EQ(error_idx, 2u);
    EXPECT_EQ(stored(c.mode), c.automatic);
    EXPECT_EQ(ext_all(VIDIOC_S_EXT_CTRLS, {value, to_manual}), 0) << "the mode after the value";
    EXPECT_EQ(stored(c.mode), c.manual);
    EXPECT_EQ(stored(c.governed), c.wanted);
    // The value sent is the default, which differs from the wanted value stored just before, so a
    // partly applied request would show up in the two checks that follow.
    EXPECT_EQ(ext_all(VIDIOC_S_EXT_CTRLS, {{c.governed, 0, {}, {c.start}}, to_automatic}), EACCES)
        << "manual on the device, automatic in the request";
    EXPECT_EQ(stored(c.mode), c.manual);
    EXPECT_EQ(stored(c.governed), c.wanted);
}

// The two rows number their modes differently: for exposure, manual is 1 and automatic 3, for
// white balance 0 and 1. Code that took any non-zero mode for automatic would pass only the
// second.
INSTANTIATE_TEST_SUITE_P(Webcam, Governed,
                         testing::Values(GovernedCase{"Exposure", V4L2_CID_EXPOSURE_AUTO,
                                                      V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_MANUAL,
                                                      V4L2_CID_EXPOSURE_ABSOLUTE, 250, 600},
                                         GovernedCase{"WhiteBalance", V4L2_CID_AUTO_WHITE_BALANCE, 1, 0,
                                                      V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4000, 5000}),
                         testsupport::CaseName{});

TEST_F(Controls, StringControlsThroughExtendedRequests) {
    char buf[16] = {};
    v4l2_ext_control c{};
    c.id = kPrivate + 1;
    // "cam" needs four bytes with its terminator, so a size of 2 is refused and the needed size,
    // 4, is written back for a second try.
    c.size = 2;
    c.string = buf;
    EXPECT_EQ(ext(VIDIOC_G_EXT_CTRLS, c), ENOSPC);
    EXPECT_EQ(c.size, 4u);
    c.size = sizeof buf;
    ASSERT_EQ(ext(VIDIOC_G_EXT_CTRLS, c), 0);
    EXPECT_STREQ(buf, "cam");
    strcpy(buf, "x");
    EXPECT_EQ(ext(VIDIOC_S_EXT_CTRLS, c), ERANGE) << "shorter than the minimum";
    strcpy(buf, "studio");
    EXPECT_EQ(ext(VIDIOC_S_EXT_CTRLS, c), 0);
}

}  // namespace
