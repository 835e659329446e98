// Control access: writing a listed control (range rule for user-class
// controls, extended requests for the others), classifying, reading and
// resetting single controls.
#include "control_camera.h"
#include "controls.h"
#include "device_fixture.h"

#include <gtest/gtest.h>

namespace {

using unit::arg_as;
using unit::requests_of;

// Starts each test with the control camera open and its controls listed in the slot. The helpers
// look at a control from two sides: stored() reads the plugin's list, on_device() asks the
// simulated camera directly, so a test can tell a value that was only recorded from one that
// arrived.
class AccessTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        simcam::configure({unit::control_camera()});
        ASSERT_EQ(open(), 0);
        enumerateControls(&vd, host.get(), 0);
        // Opening and enumerating send requests of their own; dropping them here lets tests count
        // requests from zero.
        simcam::clear_requests();
    }
    // An unlisted id fails the test but does not stop it: the caller goes on with 0.
    int32_t stored(uint32_t id) {
        for (int i = 0; i < slot().control_count; ++i)
            if (slot().controls[i].query.id == id) return slot().controls[i].value;
        ADD_FAILURE() << "not listed: " << std::hex << id;
        return 0;
    }
    int64_t on_device(uint32_t id) { return simcam::control_value("/dev/video0", id).value(); }
    int set(uint32_t id, int32_t value) { return v4l2SetControl(&vd, int(id), value, 0, host.get()); }
};

struct RangeCase {
    uint32_t id;
    int32_t value;
    bool accepted;
};

class UserRangeTest : public AccessTest, public ::testing::WithParamInterface<RangeCase> {};

// In range (both bounds included): sent and recorded. Outside: refused, nothing sent.
TEST_P(UserRangeTest, OnlyValuesInRangeAreSentAndStored) {
    const RangeCase &c = GetParam();
    // Read before the write, so the refused branch can show that the list did not move.
    const int32_t before = stored(c.id);
    EXPECT_EQ(set(c.id, c.value), c.accepted ? 0 : -1);
    if (c.accepted) {
        auto sent = requests_of(VIDIOC_S_CTRL);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(arg_as<v4l2_control>(sent[0]).id, c.id);
        EXPECT_EQ(arg_as<v4l2_control>(sent[0]).value, c.value);
        EXPECT_EQ(stored(c.id), c.value);
        EXPECT_EQ(on_device(c.id), c.value);
    } else {
        // The whole log is empty, not just the write requests: a refusal is decided from the list
        // without asking the device.
        EXPECT_TRUE(simcam::requests().empty());
        EXPECT_EQ(stored(c.id), before);
    }
}

// Each bound is paired with its neighbour outside, such as 255 and 256 or -180 and -181, to catch
// an off-by-one in the range check.
INSTANTIATE_TEST_SUITE_P(Range, UserRangeTest,
                         ::testing::Values(RangeCase{V4L2_CID_BRIGHTNESS, 255, true},
                                           RangeCase{V4L2_CID_BRIGHTNESS, 0, true},
                                           RangeCase{V4L2_CID_BRIGHTNESS, 256, false},
                                           RangeCase{V4L2_CID_BRIGHTNESS, -1, false},
                                           RangeCase{V4L2_CID_HUE, -180, true}, RangeCase{V4L2_CID_HUE, -181, false},
                                           RangeCase{V4L2_CID_AUTO_WHITE_BALANCE, 1, true},
                                           RangeCase{V4L2_CID_AUTO_WHITE_BALANCE, 2, false}));

TEST_F(AccessTest, FailedWriteLeavesTheStoredValue) {
    // The value 200 is in range, so the write gets as far as the device and fails there; the list
    // must keep the 140 it had from enumeration.
    simcam::inject(VIDIOC_S_CTRL, {EIO});
    EXPECT_EQ(set(V4L2_CID_BRIGHTNESS, 200), -1);
    EXPECT_EQ(stored(V4L2_CID_BRIGHTNESS), 140);
}

TEST_F(AccessTest, UnlistedControlOrEmptyListSendsNothing) {
    EXPECT_EQ(set(V4L2_CID_GAMMA, 1), -1);
    const int32_t count = slot().control_count;
    // Only the count is cleared. The entries stay in the array, so a lookup that ignored the count
    // would still find brightness and send the write.
    slot().control_count = 0;
    EXPECT_EQ(set(V4L2_CID_BRIGHTNESS, 1), -1);
    slot().control_count = count;
    EXPECT_TRUE(simcam::requests().empty());
}

struct ExtendedCase {
    const char *name;
    uint32_t id;
    int32_t value;
    int64_t value64;  // the whole 64-bit field as sent
    int32_t taken;    // what the device made of it: the list keeps this
};

class ExtendedWriteTest : public AccessTest, public ::testing::WithParamInterface<ExtendedCase> {};

// Other classes: one extended control, no range check; the list keeps the value the device took.
TEST_P(ExtendedWriteTest, SentAsOneExtendedControl) {
    const ExtendedCase &c = GetParam();
    EXPECT_EQ(set(c.id, c.value), 0);
    auto sent = requests_of(VIDIOC_S_EXT_CTRLS);
    ASSERT_EQ(sent.size(), 1u);
    // One request in total means there is no separate read-back after the write, although the list
    // ends up with the device's adjusted value.
    EXPECT_EQ(simcam::requests().size(), 1u);
    const auto controls = arg_as<v4l2_ext_controls>(sent[0]);
    // In V4L2 a zero here addresses the current values and does not tie the request to one control
    // class.
    EXPECT_EQ(controls.which, 0u);
    EXPECT_EQ(controls.count, 1u);
    EXPECT_EQ(controls.error_idx, 0u);
    EXPECT_EQ(controls.reserved[0], 0u);
    ASSERT_EQ(sent[0].ext_controls.size(), 1u);
    const v4l2_ext_control &e = sent[0].ext_controls[0];
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.reserved2[0], 0u);
    // value and value64 share a union, so comparing all 64 bits also shows stale upper bytes. For
    // pan, -5 must arrive as 0xFFFFFFFB; for the 64-bit control it must arrive as -5 over the full
    // width.
    EXPECT_EQ(e.value64, c.value64);
    EXPECT_EQ(stored(c.id), c.taken);
    EXPECT_EQ(on_device(c.id), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Extended, ExtendedWriteTest,
                         // Pan runs from -36000 to 36000 in steps of 3600: the device clamps and rounds.
                         ::testing::Values(ExtendedCase{"CameraOutOfRange", V4L2_CID_PAN_ABSOLUTE, 99999, 99999,
                                                        36000},
                                           // A 32-bit value leaves the upper half of the field zero.
                                           ExtendedCase{"CameraNegative", V4L2_CID_PAN_ABSOLUTE, -5, 0xFFFFFFFBLL, 0},
                                           ExtendedCase{"Private", unit::kPrivate0, 12, 12, 12},
                                           // A 64-bit control gets the value sign-extended.
                                           ExtendedCase{"SixtyFourBitNegative", unit::kCounter64Id, -5, -5, -5},
                                           ExtendedCase{"SixtyFourBitPositive", unit::kCounter64Id, 77, 77, 77}),
                         unit::CaseName());

TEST_F(AccessTest, SixtyFourBitWriteReachesTheDevice) {
    EXPECT_EQ(set(unit::kCounter64Id, -5), 0);
    EXPECT_EQ(on_device(unit::kCounter64Id), -5);
}

// A user-class value inside the range that the driver rounds to its step: the rounded one is kept.
TEST_F(DeviceTest, UserWriteKeepsTheValueTheDriverRoundedTo) {
    // Built on DeviceTest because the step has to be changed before the camera is configured and
    // enumerated, which AccessTest's SetUp would already have done.
    simcam::camera_config camera = unit::control_camera();
    camera.controls[0].step = 16;  // brightness, 0 to 255
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    enumerateControls(&vd, host.get(), 0);
    // Guards the assumption that brightness is the first entry, which both the step change above
    // and the check of the stored value rely on.
    ASSERT_EQ(slot().controls[0].query.id, uint32_t(V4L2_CID_BRIGHTNESS));
    EXPECT_EQ(v4l2SetControl(&vd, V4L2_CID_BRIGHTNESS, 57, 0, host.get()), 0);
    // 57 lies between 48 and 64, the multiples of 16, and is nearer to 64. A list that kept the
    // requested 57 would disagree with the device.
    EXPECT_EQ(slot().controls[0].value, 64);
    EXPECT_EQ(simcam::control_value("/dev/video0", V4L2_CID_BRIGHTNESS), 64);
}

TEST_F(AccessTest, FailedExtendedWriteFails) {
    simcam::inject(VIDIOC_S_EXT_CTRLS, {EIO});
    EXPECT_EQ(set(V4L2_CID_PAN_ABSOLUTE, 3600), -1);
}

struct ClassifyCase {
    uint32_t type;
    int result;
};

// Each case needs a camera whose single control has the type under test, so this uses the plain
// device fixture and configures its own.
class ClassifyTest : public DeviceTest, public ::testing::WithParamInterface<ClassifyCase> {};

// Bit tests on the type, not comparisons: bit 1 gives 1, else bit 0 gives 0, else unsupported.
TEST_P(ClassifyTest, ByTypeBits) {
    const ClassifyCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    camera.controls = {unit::control(V4L2_CID_BRIGHTNESS, c.type, "Probe", 0, 1, 0, 0)};
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    v4l2_queryctrl query{};
    // Capturing starts after the open, so the text compared below comes from the classification
    // alone.
    unit::StderrCapture capture;
    EXPECT_EQ(isv4l2Control(&vd, V4L2_CID_BRIGHTNESS, &query), c.result);
    EXPECT_EQ(capture.text(), c.result < 0 ? "contol Probe unsupported  \n" : "");
    EXPECT_EQ(query.type, c.type) << "the caller's query holds the driver's description";
    EXPECT_STREQ(reinterpret_cast<const char *>(query.name), "Probe");
}

// By their V4L2 numbers: INTEGER is 1 (binary 0001) and gives 0, MENU is 3 (0011) and gives 1
// because bit 1 is tested first, BUTTON is 4 (0100) and BITMASK 8 (1000) have neither bit and give
// -1, INTEGER_MENU is 9 (1001) and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Types, ClassifyTest,
    ::testing::Values(ClassifyCase{V4L2_CTRL_TYPE_INTEGER, 0}, ClassifyCase{V4L2_CTRL_TYPE_BOOLEAN, 1},
                      ClassifyCase{V4L2_CTRL_TYPE_MENU, 1}, ClassifyCase{V4L2_CTRL_TYPE_BUTTON, -1},
                      ClassifyCase{V4L2_CTRL_TYPE_INTEGER64, 0}, ClassifyCase{V4L2_CTRL_TYPE_CTRL_CLASS, 1},
                      ClassifyCase{V4L2_CTRL_TYPE_STRING, 1}, ClassifyCase{V4L2_CTRL_TYPE_BITMASK, -1},
                      ClassifyCase{V4L2_CTRL_TYPE_INTEGER_MENU, 0}));

// These give the same -1 as an unsupported type but print nothing; the message is kept for
// controls the driver describes with a type that cannot be handled.
TEST_F(AccessTest, DisabledOrUnknownControlIsRefusedQuietly) {
    v4l2_queryctrl query{};
    unit::StderrCapture capture;
    EXPECT_EQ(isv4l2Control(&vd, int(unit::kDisabledId), &query), -1);
    EXPECT_EQ(isv4l2Control(&vd, V4L2_CID_GAMMA, &query), -1);
    EXPECT_EQ(v4l2GetControl(&vd, int(unit::kDisabledId)), -1);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(AccessTest, GetControlReadsWithTheSingleControlRequest) {
    EXPECT_EQ(v4l2GetControl(&vd, V4L2_CID_BRIGHTNESS), 140);
    EXPECT_EQ(v4l2GetControl(&vd, V4L2_CID_PAN_ABSOLUTE), -3600);
    auto reads = requests_of(VIDIOC_G_CTRL);
    ASSERT_EQ(reads.size(), 2u);
    // Pan is a camera-class control. Writing it takes an extended request, yet reading it goes
    // through the same single-control request as brightness.
    EXPECT_EQ(arg_as<v4l2_control>(reads[1]).id, uint32_t(V4L2_CID_PAN_ABSOLUTE));
    EXPECT_TRUE(requests_of(VIDIOC_G_EXT_CTRLS).empty());
    // A value of -1 reads as failure would.
    EXPECT_EQ(v4l2GetControl(&vd, V4L2_CID_HUE), -1);
    // The injected error gives the same -1 as the hue value just read, so a caller cannot tell the
    // two apart by the result.
    simcam::inject(VIDIOC_G_CTRL, {EIO});
    EXPECT_EQ(v4l2GetControl(&vd, V4L2_CID_BRIGHTNESS), -1);
}

TEST_F(AccessTest, UnsupportedTypeIsNamedOnRead) {
    unit::StderrCapture capture;
    EXPECT_EQ(v4l2GetControl(&vd, V4L2_CID_DO_WHITE_BALANCE), -1);
    EXPECT_EQ(v4l2ResetControl(&vd, V4L2_CID_DO_WHITE_BALANCE), -1);
    // The line appears twice, once for the read and once for the reset; both classify the control
    // first and stop before any read or write request.
    EXPECT_EQ(capture.text(), "contol White Balance, Once unsupported  \ncontol White Balance, Once unsupported  \n");
    EXPECT_TRUE(requests_of(VIDIOC_G_CTRL).empty());
    EXPECT_TRUE(requests_of(VIDIOC_S_CTRL).empty());
}

struct ResetCase {
    uint32_t id;
    int32_t default_value;
};

class ResetTest : public AccessTest, public ::testing::WithParamInterface<ResetCase> {};

// The default comes from a fresh query of the device, never from the slot's list.
TEST_P(ResetTest, WritesTheDriversDefault) {
    const ResetCase &c = GetParam();
    const int32_t before = stored(c.id);
    // Plants a wrong default in the list. 77 differs from all the expected defaults, so a reset
    // that took it from the list would send a visibly wrong value.
    for (int i = 0; i < slot().control_count; ++i)
        if (slot().controls[i].query.id == c.id) slot().controls[i].query.default_value = 77;
    EXPECT_EQ(v4l2ResetControl(&vd, int(c.id)), 0);
    auto sent = requests_of(VIDIOC_S_CTRL);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(arg_as<v4l2_control>(sent[0]).id, c.id);
    EXPECT_EQ(arg_as<v4l2_control>(sent[0]).value, c.default_value);
    EXPECT_EQ(on_device(c.id), c.default_value);
    // A reset changes the device but not the list: brightness is then 128 on the camera while the
    // slot still says 140.
    EXPECT_EQ(stored(c.id), before);
}

INSTANTIATE_TEST_SUITE_P(Reset, ResetTest,
                         ::testing::Values(ResetCase{V4L2_CID_BRIGHTNESS, 128},
                                           ResetCase{V4L2_CID_AUTO_WHITE_BALANCE, 1},
                                           ResetCase{V4L2_CID_POWER_LINE_FREQUENCY, 3}));

TEST_F(AccessTest, FailedResetFails) {
    // The default query still succeeds and only the write fails, so the -1 comes from the last
    // step of the reset.
    simcam::inject(VIDIOC_S_CTRL, {EBUSY});
    EXPECT_EQ(v4l2ResetControl(&vd, V4L2_CID_BRIGHTNESS), -1);
}

}  // namespace
