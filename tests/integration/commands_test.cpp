// Commands on a running slot, through the host's input_cmd: control writes,
// JPEG quality, generic look-ups, refusals, and the requests each one sends.
#include "command_support.h"

#include "stderr_capture.h"

#include <fcntl.h>
#include <libv4l2.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

using cmdtest::codes;
using cmdtest::command_requests;
using cmdtest::DEVICE;
using cmdtest::record_of;
using cmdtest::SLOT;

// WIDE_CONTROL and PRIVATE_CONTROL are both expected to travel through VIDIOC_S_EXT_CTRLS in
// CONTROL_WRITES, but the first fills the 64-bit half of the record's union and the second the
// 32-bit half.
constexpr uint32_t WIDE_CONTROL = 0x0A046D10;     // 64-bit, vendor class
constexpr uint32_t PRIVATE_CONTROL = 0x08000000;  // private range
constexpr uint32_t JPEG_QUALITY_CONTROL = 1;      // the pseudo-control's id

simcam::camera_config test_camera() {
    simcam::camera_config camera = simcam::webcam(DEVICE);
    // Three sizes give the resolution indices 0 to 2. REFUSALS and REASONS use 3 as the first
    // index past the end, so a fourth size here would turn those rows into valid requests.
    camera.formats = {simcam::format(V4L2_PIX_FMT_MJPEG, {{160, 120}, {320, 240}, {640, 480}})};
    simcam::control_config wide{WIDE_CONTROL, V4L2_CTRL_TYPE_INTEGER64, "Wide Value"};
    simcam::control_config priv{PRIVATE_CONTROL, V4L2_CTRL_TYPE_INTEGER, "Private Value"};
    priv.maximum = 100;
    camera.controls.push_back(wide);
    camera.controls.push_back(priv);
    // Zero means the camera supports G/S_JPEGCOMP; the Quality tests overwrite it row by row.
    camera.jpegcomp_errno = 0;
    return camera;
}

// 320x240 is the middle size of test_camera, so a switch to either neighbouring index would show
// in the frames that RefusedCommands reads afterwards.
const std::vector<std::string> START_ARGS = {"-r", "320x240", "-f", "30"};

class Commands : public cmdtest::RunningSlot {
  protected:
    // A fatal failure inside start() makes GoogleTest skip the test body. Fixtures that call
    // start() from the body have no such help and wrap it in ASSERT_NO_FATAL_FAILURE.
    void SetUp() override { start(test_camera(), START_ARGS); }
};

// What a slot shows the host: any change here after a refused command is a fault.
struct SlotView {
    std::vector<int32_t> values;
    std::vector<int32_t> groups;
    // Kept as raw bytes because the C record has no comparison operator; this covers all its
    // fields, not just the quality.
    std::vector<uint8_t> jpeg_params;
    std::vector<uint8_t> current_resolutions;
    int32_t current_format;
};

// Copies the state, so a view stays as it was while the slot changes. The loops stop at the slot's
// own counts, and current_format is copied without being used as an index, so a view can also be
// taken while a Refusal has set the count to 0 or the format to -1.
SlotView view_of(input_slot &slot) {
    SlotView v;
    for (int i = 0; i < slot.control_count; ++i) {
        v.values.push_back(slot.controls[i].value);
        v.groups.push_back(slot.controls[i].group);
    }
    v.jpeg_params = cmdtest::bytes_of(slot.jpeg_params);
    for (int i = 0; i < slot.format_count; ++i) v.current_resolutions.push_back(slot.formats[i].current_resolution);
    v.current_format = slot.current_format;
    return v;
}

// EXPECT rather than ASSERT, so one run reports each part that differs.
void expect_same(const SlotView &a, const SlotView &b) {
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.groups, b.groups);
    EXPECT_EQ(a.jpeg_params, b.jpeg_params);
    EXPECT_EQ(a.current_resolutions, b.current_resolutions);
    EXPECT_EQ(a.current_format, b.current_format);
}

// ---------------------------------------------------------------------------
// Refused commands: -1, no request, nothing changed.

struct Refusal {
    const char *name;
    uint32_t control;
    uint32_t group;
    int32_t value;
    // Run before the snapshot is taken, so what it changes counts as the starting state. It is a
    // plain function pointer, which a lambda without captures converts to; rows that leave it out
    // get null.
    void (*prepare)(input_slot &) = nullptr;
};

// Most rows sit right at the edge of a range: brightness takes 0 to 255, so 256 and -1 are
// refused; quality takes 0 to 100, so 101 and -1 are. uint32_t(-1) wraps to the largest group
// number, which checks the upper bound of an unsigned group.
const Refusal REFUSALS[] = {
    {"group_4", V4L2_CID_BRIGHTNESS, 4, 10},
    {"group_minus_1", V4L2_CID_BRIGHTNESS, uint32_t(-1), 10},
    {"generic_for_device_control", V4L2_CID_BRIGHTNESS, GROUP_GENERIC, 0},
    {"generic_for_quality_pseudo_control", JPEG_QUALITY_CONTROL, GROUP_GENERIC, 0},
    {"generic_with_empty_list", V4L2_CID_BRIGHTNESS, GROUP_GENERIC, 0,
     [](input_slot &s) {
         // Entry 0 is given the generic group while the count says the list is empty, so a look-up
         // that read an entry before checking the count would see a matching group.
         s.controls[0].group = GROUP_GENERIC;
         s.control_count = 0;
     }},
    {"control_not_listed", V4L2_CID_GAMMA, GROUP_V4L2_CONTROL, 1},
    {"user_control_above_range", V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 256},
    {"user_control_below_range", V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, -1},
    {"resolution_index_minus_1", 0, GROUP_RESOLUTION, -1},
    {"resolution_index_past_end", 0, GROUP_RESOLUTION, 3},
    {"resolution_format_past_end", 0, GROUP_RESOLUTION, 0, [](input_slot &s) { s.current_format = s.format_count; }},
    {"resolution_format_minus_1", 0, GROUP_RESOLUTION, 0, [](input_slot &s) { s.current_format = -1; }},
    {"quality_101", 0, GROUP_JPEG_QUALITY, 101},
    {"quality_minus_1", 0, GROUP_JPEG_QUALITY, -1},
};

// Inherits SetUp from Commands, so each row of the table gets a freshly started slot and an empty
// request log.
class RefusedCommands : public Commands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCommands, ReturnMinusOneAndSendNothing) {
    const Refusal &c = GetParam();
    // Saved before prepare, which may overwrite both fields, and put back once the checks are
    // done.
    const int32_t count = slot().control_count;
    const int32_t format = slot().current_format;
    if (c.prepare) c.prepare(slot());
    const SlotView before = view_of(slot());
    // The view covers the plugin's copy of the state; these two values come from the simulated
    // device itself, so a write that reached it without being stored in the slot would still be
    // noticed.
    const auto quality_before = simcam::jpeg_quality(DEVICE);
    const auto brightness_before = simcam::control_value(DEVICE, V4L2_CID_BRIGHTNESS);

    EXPECT_EQ(host->cmd(SLOT, c.control, c.group, c.value), -1);

    // Comparing the codes with an empty list, rather than checking a size, makes a failure print
    // which requests were sent.
    EXPECT_EQ(codes(command_requests()), std::vector<unsigned long>{});
    expect_same(view_of(slot()), before);
    EXPECT_EQ(simcam::jpeg_quality(DEVICE), quality_before);
    EXPECT_EQ(simcam::control_value(DEVICE, V4L2_CID_BRIGHTNESS), brightness_before);
    // This has to follow expect_same, because the snapshot holds the prepared count and format,
    // not the real ones.
    slot().control_count = count;
    slot().current_format = format;
    // One frame at the starting size shows that the capture thread still delivers. No stale frame
    // is allowed, so a first frame of another size fails at once.
    EXPECT_TRUE(frames_at(320, 240, 1));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCommands, ::testing::ValuesIn(REFUSALS), cmdtest::ByName());

TEST_F(Commands, GenericLookUpFindsAnEntryOfTheGenericGroupWithoutTouchingTheDevice) {
    const int index = control_index(V4L2_CID_CONTRAST);
    // An index of at least 1 means the look-up has to go past the first entry; it also rules out
    // the -1 that stands for an unlisted control.
    ASSERT_GE(index, 1);
    slot().controls[index].group = GROUP_GENERIC;
    const SlotView before = view_of(slot());

    // A generic command succeeds by finding the entry and does nothing with the value: 99 must not
    // turn up in the view compared below.
    EXPECT_EQ(host->cmd(SLOT, V4L2_CID_CONTRAST, GROUP_GENERIC, 99), 0);
    // Only the entry's id and group count: another id is still not found.
    EXPECT_EQ(host->cmd(SLOT, V4L2_CID_BRIGHTNESS, GROUP_GENERIC, 99), -1);

    EXPECT_EQ(codes(command_requests()), std::vector<unsigned long>{});
    expect_same(view_of(slot()), before);
}

// ---------------------------------------------------------------------------
// Control writes: the request and its record, the slot's entry, the device.

struct ControlWrite {
    const char *name;
    uint32_t id;
    int32_t value;
    unsigned long code;    // VIDIOC_S_CTRL or VIDIOC_S_EXT_CTRLS
    // 64 bits wide to match what simcam::control_value is compared with. It differs from `value`
    // where the device clamps: a tilt of 99999 ends as 36000.
    int64_t device_value;  // what the device holds afterwards (it clamps)
};

// User-class controls are range-checked before anything is sent, so their rows stay inside the
// limits. The other controls go out unchecked, which is why the tilt row may ask for 99999 and
// still succeed.
const ControlWrite CONTROL_WRITES[] = {
    {"user_maximum", V4L2_CID_BRIGHTNESS, 255, VIDIOC_S_CTRL, 255},
    {"user_minimum", V4L2_CID_BRIGHTNESS, 0, VIDIOC_S_CTRL, 0},
    {"user_negative", V4L2_CID_HUE, -180, VIDIOC_S_CTRL, -180},
    {"third_control", V4L2_CID_SATURATION, 200, VIDIOC_S_CTRL, 200},
    {"camera_class", V4L2_CID_PAN_ABSOLUTE, 7200, VIDIOC_S_EXT_CTRLS, 7200},
    {"camera_class_unchecked_range", V4L2_CID_TILT_ABSOLUTE, 99999, VIDIOC_S_EXT_CTRLS, 36000},
    {"private_range", PRIVATE_CONTROL, 42, VIDIOC_S_EXT_CTRLS, 42},
    {"wide_negative", WIDE_CONTROL, -5, VIDIOC_S_EXT_CTRLS, -5},
};

class ControlWrites : public Commands, public ::testing::WithParamInterface<ControlWrite> {};

TEST_P(ControlWrites, SendOneRecordAndStoreTheValue) {
    const ControlWrite &c = GetParam();
    const int index = control_index(c.id);
    ASSERT_GE(index, 0) << "not listed";
    // Starts from the whole list and changes one entry, so the comparison at the end also catches
    // a command that altered some other control's value.
    std::vector<int32_t> expected = control_values();
    expected[size_t(index)] = int32_t(c.device_value);  // the list keeps what the device took
    // Read ahead of the command, since the refresh that follows a command queries the list again.
    const uint32_t type = slot().controls[index].query.type;

    ASSERT_EQ(host->cmd(SLOT, c.id, GROUP_V4L2_CONTROL, c.value), 0);

    const auto log = command_requests();
    ASSERT_EQ(codes(log), std::vector<unsigned long>{c.code});
    if (c.code == VIDIOC_S_CTRL) {
        const auto sent = record_of<v4l2_control>(log[0]);
        EXPECT_EQ(sent.id, c.id);
        // The record carries the value as requested, before any clamping by the device.
        EXPECT_EQ(sent.value, c.value);
    } else {
        const auto sent = record_of<v4l2_ext_controls>(log[0]);
        // In V4L2 a `which` of 0 addresses the current values and lets the call take controls of
        // any class, so camera, private and vendor ids can share this one form.
        EXPECT_EQ(sent.which, 0u);
        EXPECT_EQ(sent.count, 1u);
        EXPECT_EQ(sent.error_idx, 0u);
        EXPECT_EQ(sent.request_fd, 0);
        EXPECT_EQ(sent.reserved[0], 0u);
        // The header record holds just a pointer to its controls, so the log keeps the entries
        // themselves apart from `arg`.
        ASSERT_EQ(log[0].ext_controls.size(), 1u);
        v4l2_ext_control want{};
        want.id = c.id;
        if (type == V4L2_CTRL_TYPE_INTEGER64)
            want.value64 = c.value;  // sign-extended
        else
            want.value = c.value;  // upper half zero
        // Comparing whole entries checks both halves of the union. On a little-endian machine 42
        // ends as 2A followed by seven zero bytes, while -5 for the wide control is FB followed by
        // seven FF bytes.
        EXPECT_EQ(cmdtest::bytes_of(log[0].ext_controls[0]), cmdtest::bytes_of(want));
    }
    EXPECT_EQ(control_values(), expected);
    EXPECT_EQ(simcam::control_value(DEVICE, c.id), c.device_value);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlWrites, ::testing::ValuesIn(CONTROL_WRITES), cmdtest::ByName());

struct DeviceRefusal {
    const char *name;
    uint32_t id;
    unsigned long code;
    int error;
};

// The test writes the value 1 to each of these controls, and the request must reach the device for
// the injected error to be what refuses it.
const DeviceRefusal DEVICE_REFUSALS[] = {
    {"user_class_eio", V4L2_CID_CONTRAST, VIDIOC_S_CTRL, EIO},
    {"user_class_ebusy", V4L2_CID_CONTRAST, VIDIOC_S_CTRL, EBUSY},
    {"camera_class_einval", V4L2_CID_PAN_ABSOLUTE, VIDIOC_S_EXT_CTRLS, EINVAL},
};

class DeviceRefusals : public Commands, public ::testing::WithParamInterface<DeviceRefusal> {};

TEST_P(DeviceRefusals, LeaveTheSlotAndTheDeviceAsTheyWere) {
    const DeviceRefusal &c = GetParam();
    const SlotView before = view_of(slot());
    const auto device_before = simcam::control_value(DEVICE, c.id);
    // A list with one error makes one request fail. It is injected after start(), so no request of
    // the start-up can use it up.
    simcam::inject(c.code, {c.error});

    EXPECT_EQ(host->cmd(SLOT, c.id, GROUP_V4L2_CONTROL, 1), -1);

    // A single entry in the log also rules out a retry and a second attempt through the other
    // ioctl, either of which would have met a device that no longer fails.
    EXPECT_EQ(codes(command_requests()), std::vector<unsigned long>{c.code});
    expect_same(view_of(slot()), before);
    EXPECT_EQ(simcam::control_value(DEVICE, c.id), device_before);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceRefusals, ::testing::ValuesIn(DEVICE_REFUSALS), cmdtest::ByName());

// ---------------------------------------------------------------------------
// The list follows the camera: flags and values are read again after each command.

struct AutoMode {
    const char *name;
    uint32_t mode;      // the automatic mode
    // Not 0 for every mode: white balance is a switch where 0 is manual, while exposure is a menu
    // whose manual item is non-zero. The table therefore spells out both values.
    int32_t manual;     // its value that hands the partner to the user
    int32_t automatic;  // a value that takes it back
    uint32_t governed;  // the manual partner
};

const AutoMode AUTO_MODES[] = {
    {"white_balance", V4L2_CID_AUTO_WHITE_BALANCE, 0, 1, V4L2_CID_WHITE_BALANCE_TEMPERATURE},
    {"exposure", V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY,
     V4L2_CID_EXPOSURE_ABSOLUTE},
};

class AutoModes : public Commands, public ::testing::WithParamInterface<AutoMode> {
  protected:
    // Also false for an id that is not listed. The test therefore begins by asserting that the
    // partner is inactive, which proves that it is in the list before any EXPECT_FALSE relies on
    // it.
    bool inactive(uint32_t id) {
        const int index = control_index(id);
        return index >= 0 && (slot().controls[index].query.flags & V4L2_CTRL_FLAG_INACTIVE) != 0;
    }
};

TEST_P(AutoModes, SwitchingTheModeChangesItsPartnersFlag) {
    const AutoMode &c = GetParam();
    ASSERT_TRUE(inactive(c.governed)) << "the camera starts with its automatic mode on";

    // While the mode is automatic the device answers a write to the partner with EACCES, as the
    // first row of REASONS shows, so the switch to manual has to come first.
    ASSERT_EQ(host->cmd(SLOT, c.mode, GROUP_V4L2_CONTROL, c.manual), 0);
    EXPECT_FALSE(inactive(c.governed));
    // The partner now takes a value.
    const int index = control_index(c.governed);
    // Ten whole steps above the minimum lies on the control's own grid, so the camera has no
    // reason to round it and the stored value can be compared exactly.
    const int32_t value = slot().controls[index].query.minimum + slot().controls[index].query.step * 10;
    ASSERT_EQ(host->cmd(SLOT, c.governed, GROUP_V4L2_CONTROL, value), 0);
    EXPECT_EQ(slot().controls[index].value, value);

    ASSERT_EQ(host->cmd(SLOT, c.mode, GROUP_V4L2_CONTROL, c.automatic), 0);
    EXPECT_TRUE(inactive(c.governed));
    EXPECT_FALSE(inactive(c.mode));
}

INSTANTIATE_TEST_SUITE_P(Table, AutoModes, ::testing::ValuesIn(AUTO_MODES), cmdtest::ByName());

TEST_F(Commands, ChangesByAnotherProgramShowAtTheNextCommand) {
    const int mode = control_index(V4L2_CID_AUTO_WHITE_BALANCE);
    const int governed = control_index(V4L2_CID_WHITE_BALANCE_TEMPERATURE);
    ASSERT_GE(mode, 0);
    ASSERT_GE(governed, 0);
    // Another program, with a handle of its own, switches automatic white balance off.
    const int other = v4l2_open(DEVICE.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    // Sent through a separate handle, so the slot's command path, and with it the refresh of the
    // list, is not involved.
    v4l2_control off{V4L2_CID_AUTO_WHITE_BALANCE, 0};
    ASSERT_EQ(v4l2_ioctl(other, VIDIOC_S_CTRL, &off), 0);
    v4l2_close(other);
    EXPECT_EQ(slot().controls[mode].value, 1) << "the list follows commands, not the camera itself";

    // Brightness has nothing to do with white balance. Any successful command reads the whole list
    // again, and that is what brings in the mode's new value and its partner's new flag.
    ASSERT_EQ(host->cmd(SLOT, V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 100), 0);
    EXPECT_EQ(slot().controls[mode].value, 0);
    EXPECT_EQ(slot().controls[governed].query.flags & V4L2_CTRL_FLAG_INACTIVE, 0u);
}

// ---------------------------------------------------------------------------
// Why a command failed: errno for the caller, and a line naming the device, the request
// and the reason after each refusal the device gave.

struct Reason {
    const char *name;
    uint32_t control;
    uint32_t group;
    int32_t value;
    int error;                   // errno after the command
    // Compared with the captured text as a whole, including the device path and the line break, so
    // an empty string demands that nothing at all is written to stderr.
    std::string line;            // what the plugin says; empty when nothing was sent
    // Zero injects nothing; the refusal then comes from the camera's own rules or from the
    // plugin's checks.
    unsigned long injected = 0;  // a request made to fail with `error`
};

// The endings are glibc's error texts in the C locale, so another C library or locale would need
// other strings. DEVICE can be used in these initializers because its definition precedes them in
// this source file.
const Reason REASONS[] = {
    {"governed_by_its_automatic_mode", V4L2_CID_WHITE_BALANCE_TEMPERATURE, GROUP_V4L2_CONTROL, 5000, EACCES,
     DEVICE + ": VIDIOC_S_CTRL of White Balance Temperature = 5000 failed: Permission denied\n"},
    {"read_only", V4L2_CID_GAIN, GROUP_V4L2_CONTROL, 10, EACCES,
     DEVICE + ": VIDIOC_S_CTRL of Gain = 10 failed: Permission denied\n"},
    {"menu_item_out_of_range", V4L2_CID_EXPOSURE_AUTO, GROUP_V4L2_CONTROL, 7, ERANGE,
     DEVICE + ": VIDIOC_S_EXT_CTRLS of Auto Exposure = 7 failed: Numerical result out of range\n"},
    {"device_error", V4L2_CID_CONTRAST, GROUP_V4L2_CONTROL, 10, EIO,
     DEVICE + ": VIDIOC_S_CTRL of Contrast = 10 failed: Input/output error\n", VIDIOC_S_CTRL},
    {"quality_refused_by_the_device", 0, GROUP_JPEG_QUALITY, 60, EIO,
     DEVICE + ": VIDIOC_S_JPEGCOMP failed: Input/output error\n", VIDIOC_S_JPEGCOMP},
    {"user_control_out_of_range_not_sent", V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 256, ERANGE, ""},
    {"control_not_listed", V4L2_CID_GAMMA, GROUP_V4L2_CONTROL, 1, EINVAL, ""},
    {"no_such_frame_size", 0, GROUP_RESOLUTION, 3, EINVAL, ""},
    {"quality_above_100", 0, GROUP_JPEG_QUALITY, 101, ERANGE, ""},
    {"group_4", V4L2_CID_BRIGHTNESS, 4, 1, EINVAL, ""},
};

// Built on RunningSlot instead of Commands because the camera needs an extra control before the
// slot starts, and Commands would already have started it in SetUp.
class Reasons : public cmdtest::RunningSlot, public ::testing::WithParamInterface<Reason> {};

TEST_P(Reasons, KeepErrnoAndNameWhatFailed) {
    const Reason &c = GetParam();
    simcam::camera_config camera = test_camera();
    simcam::control_config gain{V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain"};
    gain.maximum = 100;
    // With a maximum of 100 the requested 10 is within range, so the request is sent and this flag
    // is what makes the device refuse it.
    gain.flags = V4L2_CTRL_FLAG_READ_ONLY;
    camera.controls.push_back(gain);
    ASSERT_NO_FATAL_FAILURE(start(camera, START_ARGS));
    if (c.injected) simcam::inject(c.injected, {c.error});

    // Capturing begins after start(), which keeps anything printed during start-up out of the
    // compared text.
    testsupport::StderrCapture capture;
    // Cleared so that a value left over from start-up cannot pass for the command's own.
    errno = 0;
    const int result = host->cmd(SLOT, c.control, c.group, c.value);
    // Copied at once, because the assertions and their output may call functions that change
    // errno.
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, c.error) << strerror(error);
    EXPECT_EQ(capture.text(), c.line);
}

INSTANTIATE_TEST_SUITE_P(Table, Reasons, ::testing::ValuesIn(REASONS), cmdtest::ByName());

// ---------------------------------------------------------------------------
// JPEG quality of the device's own compression.

struct QualityCase {
    const char *name;
    // Lasts for the whole run and also applies to the read at start-up, unlike `injected`, which
    // affects a single later write.
    int device_errno;  // how the camera answers G/S_JPEGCOMP (0: supported)
    int injected;      // a one-off failure of S_JPEGCOMP, 0 for none
    int32_t value;
    int result;
    bool keeps_quality;  // jpeg_params.quality as before the command, else `value`
};

// The first two rows are the ends of the accepted range. In the others the request is sent even
// though the camera will refuse it, and EAGAIN gets no second attempt.
const QualityCase QUALITY_CASES[] = {
    {"zero", 0, 0, 0, 0, false},
    {"hundred", 0, 0, 100, 0, false},
    {"device_without_compression_einval", EINVAL, 0, 50, -1, true},
    {"uvc_driver_enotty", ENOTTY, 0, 50, -1, true},
    {"transient_eagain_not_retried", 0, EAGAIN, 50, -1, true},
    {"io_error", 0, EIO, 50, -1, true},
};

class Quality : public cmdtest::RunningSlot, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(Quality, SendsTheWholeRecordOnceAndReportsTheOutcome) {
    const QualityCase &c = GetParam();
    simcam::camera_config camera = test_camera();
    // Set before start(), which hands the configuration to the simulated camera.
    camera.jpegcomp_errno = c.device_errno;
    ASSERT_NO_FATAL_FAILURE(start(camera, START_ARGS));
    if (c.injected) simcam::inject(VIDIOC_S_JPEGCOMP, {c.injected});
    // A copy of the full record. The command must send all its fields back with just the quality
    // replaced, so the other compression settings of the device survive the write.
    const v4l2_jpegcompression before = slot().jpeg_params;
    const SlotView view_before = view_of(slot());
    const int device_before = simcam::jpeg_quality(DEVICE);

    EXPECT_EQ(host->cmd(SLOT, 0, GROUP_JPEG_QUALITY, c.value), c.result);

    const auto log = command_requests();
    ASSERT_EQ(codes(log), std::vector<unsigned long>{VIDIOC_S_JPEGCOMP});
    v4l2_jpegcompression sent_expected = before;
    sent_expected.quality = c.value;
    EXPECT_EQ(log[0].arg, cmdtest::bytes_of(sent_expected));
    // The slot takes the new quality after the device has accepted it. For a requested 50 that
    // fails, both the slot and the device keep their earlier numbers.
    EXPECT_EQ(slot().jpeg_params.quality, c.keeps_quality ? before.quality : c.value);
    EXPECT_EQ(simcam::jpeg_quality(DEVICE), c.result == 0 ? c.value : device_before);
    // The device's compression only: the pseudo-control and the other entries keep their values.
    EXPECT_EQ(view_of(slot()).values, view_before.values);
}

INSTANTIATE_TEST_SUITE_P(Table, Quality, ::testing::ValuesIn(QUALITY_CASES), cmdtest::ByName());

// ---------------------------------------------------------------------------
// A slot that is not running: before its capture thread starts, after its clean-up.

struct Command {
    uint32_t control;
    uint32_t group;
    int32_t value;
};

// The last three rows use an in-range brightness, an existing size index and a quality within 0 to
// 100, so what refuses them is the state of the slot, not their arguments.
const Command ONE_OF_EACH_GROUP[] = {
    {V4L2_CID_BRIGHTNESS, GROUP_GENERIC, 0},
    {V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 10},
    {0, GROUP_RESOLUTION, 0},
    {0, GROUP_JPEG_QUALITY, 50},
};

// Takes the host as a parameter because IdleSlot has no fixture. Clearing the log first drops the
// requests of start-up or clean-up.
void expect_all_refused_silently(testhost::TestHost &host) {
    simcam::clear_requests();
    for (const Command &c : ONE_OF_EACH_GROUP) {
        EXPECT_EQ(host.cmd(SLOT, c.control, c.group, c.value), -1) << "group " << c.group;
    }
    // Uses the unfiltered log, unlike the tests on a running slot: with no capture thread there
    // should be no DQBUF, QBUF or refresh reads either.
    EXPECT_EQ(codes(simcam::requests()), std::vector<unsigned long>{});
}

TEST(IdleSlot, RefusesCommandsBeforeItsCaptureThreadStarts) {
    simcam::configure({test_camera()});
    testhost::TestHost host;
    // There is deliberately no run() after init(): the slot is set up, but its capture thread does
    // not exist yet.
    ASSERT_EQ(host.init(SLOT, START_ARGS), 0);
    expect_all_refused_silently(host);
}

enum class Ending { stop_flag, input_stop };

class EndedSlot : public cmdtest::RunningSlot, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndedSlot, RefusesCommandsAfterItsCleanUp) {
    ASSERT_NO_FATAL_FAILURE(start(test_camera(), START_ARGS));
    if (GetParam() == Ending::stop_flag)
        host->request_stop();
    else
        host->stop(SLOT);
    ASSERT_TRUE(host->wait_cleaned(SLOT));
    // Waits until the last device handle is closed, so that no late request from the clean-up
    // lands in the log after expect_all_refused_silently has cleared it.
    ASSERT_TRUE(cmdtest::eventually([] { return simcam::open_handles() == 0; }));
    expect_all_refused_silently(*host);
}

INSTANTIATE_TEST_SUITE_P(Table, EndedSlot, ::testing::Values(Ending::stop_flag, Ending::input_stop),
                         [](const auto &p) {
                             // An enum has no `name` field for ByName to read, so the test names
                             // are made here; GoogleTest requires them to be unique and free of
                             // spaces.
                             return std::string(p.param == Ending::stop_flag ? "stop_flag" : "input_stop");
                         });

// ---------------------------------------------------------------------------
// Extension-unit registration at start-up: the records as the driver receives them.

constexpr uint8_t PAN_TILT_FOCUS[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                        0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x56};
// Shares its first 15 bytes with PAN_TILT_FOCUS and LED, so the three are told apart by the last
// byte alone.
constexpr uint8_t VIDEO_PROCESSING[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                          0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x50};
constexpr uint8_t LED[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                             0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1F};

// A Linux ioctl number carries its argument's size in bits 16 to 29: 0x18 here is the 24 bytes
// xu_info builds, and 0x40 in XU_MAP the 64 of xu_mapping.
constexpr unsigned long XU_ADD = 0x40185501;
constexpr unsigned long XU_MAP = 0xC0405502;

// Writes the lowest byte first whatever the machine's own order: 0x009A0904 becomes 04 09 9A 00.
// The vector must already reach at + 4, since nothing is appended.
void put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Builds the record byte by byte instead of filling a struct, so the test does not depend on the
// plugin's own declaration. A size of 4 with flags 0xAD gives 04 00 AD 00 00 00 from offset 18 on.
std::vector<uint8_t> xu_info(const uint8_t (&guid)[16], uint8_t index, uint8_t selector, uint16_t size,
                             uint32_t flags) {
    std::vector<uint8_t> out(24, 0);
    memcpy(out.data(), guid, 16);
    out[16] = index;
    out[17] = selector;
    out[18] = uint8_t(size);
    out[19] = uint8_t(size >> 8);
    put32(out, 20, flags);
    return out;
}

// The name has 32 bytes, from 4 up to the GUID at 36, and gets its terminator from the zero fill.
// A name must stay below 32 characters or the GUID would overwrite its end. Byte 55 is padding and
// stays zero.
std::vector<uint8_t> xu_mapping(uint32_t id, const char *name, const uint8_t (&guid)[16], uint8_t selector,
                                uint8_t bits, uint8_t offset, uint32_t v4l2_type, uint32_t data_type) {
    std::vector<uint8_t> out(64, 0);
    put32(out, 0, id);
    memcpy(out.data() + 4, name, strlen(name));
    memcpy(out.data() + 36, guid, 16);
    out[52] = selector;
    out[53] = bits;
    out[54] = offset;
    put32(out, 56, v4l2_type);
    put32(out, 60, data_type);
    return out;
}

// The six info records come first, and each mapping below names a GUID and selector that one of
// them introduces. Bits and offset select part of that control: pan and tilt share the 4 bytes of
// selector 1 as 16 bits at offset 0 and 16 at offset 16.
std::vector<std::vector<uint8_t>> expected_xu_records() {
    return {
        xu_info(PAN_TILT_FOCUS, 0, 1, 4, 0xAD),
        xu_info(PAN_TILT_FOCUS, 1, 2, 1, 0xBD),
        xu_info(PAN_TILT_FOCUS, 2, 3, 6, 0xAF),
        xu_info(VIDEO_PROCESSING, 4, 5, 1, 0xBF),
        xu_info(VIDEO_PROCESSING, 7, 8, 1, 0xBF),
        xu_info(LED, 0, 1, 3, 0xBF),
        xu_mapping(0x009A0904, "Pan (relative)", PAN_TILT_FOCUS, 1, 16, 0, 1, 1),
        xu_mapping(0x009A0905, "Tilt (relative)", PAN_TILT_FOCUS, 1, 16, 16, 1, 1),
        xu_mapping(0x009A0906, "Pan Reset", PAN_TILT_FOCUS, 2, 1, 0, 1, 2),
        xu_mapping(0x009A0907, "Tilt Reset", PAN_TILT_FOCUS, 2, 1, 1, 1, 2),
        xu_mapping(0x0A046D03, "Pan/tilt Reset", PAN_TILT_FOCUS, 2, 8, 0, 1, 2),
        xu_mapping(0x0A046D04, "Focus (absolute)", PAN_TILT_FOCUS, 3, 8, 0, 1, 2),
        xu_mapping(0x0A046D05, "LED1 Mode", LED, 1, 8, 0, 1, 2),
        xu_mapping(0x0A046D06, "LED1 Frequency", LED, 1, 8, 16, 1, 2),
        xu_mapping(0x0A046D71, "Disable video processing", VIDEO_PROCESSING, 5, 8, 0, 2, 3),
        xu_mapping(0x0A046D72, "Raw bits per pixel", VIDEO_PROCESSING, 8, 8, 0, 1, 2),
    };
}

struct Registration {
    const char *name;
    int driver_errno;  // the driver's answer to every extension-unit request
    bool no_dynctrl;   // started with -n
};

// The first three rows expect the same full sequence: an error on one record must not keep the
// later ones from being sent.
const Registration REGISTRATIONS[] = {
    {"driver_accepts", 0, false},
    {"driver_knows_them", EEXIST, false},
    {"driver_lacks_interface", ENOTTY, false},
    {"disabled_by_option", 0, true},
};

class ExtensionUnits : public ::testing::TestWithParam<Registration> {};

TEST_P(ExtensionUnits, SendEachRecordOnceInTableOrder) {
    const Registration &c = GetParam();
    simcam::camera_config camera = test_camera();
    // Registration happens during init(), so the driver's answer has to be configured before the
    // host is initialised.
    camera.xu_errno = c.driver_errno;
    simcam::configure({camera});
    testhost::TestHost host;
    std::vector<std::string> args = START_ARGS;
    if (c.no_dynctrl) args.push_back("-n");
    ASSERT_EQ(host.init(SLOT, args), 0);

    std::vector<std::vector<uint8_t>> sent;
    std::vector<unsigned long> sent_codes;
    for (const auto &r : simcam::requests()) {
        // Start-up sends other requests as well; skipping them keeps the order of the registration
        // records among themselves.
        if (r.code != XU_ADD && r.code != XU_MAP) continue;
        sent.push_back(r.arg);
        sent_codes.push_back(r.code);
    }
    if (c.no_dynctrl) {
        EXPECT_TRUE(sent.empty());
        return;
    }
    // Parentheses, not braces: this makes six copies of XU_ADD, where braces would make a list of
    // the two numbers. Six and ten match the info and mapping records in expected_xu_records.
    std::vector<unsigned long> want_codes(6, XU_ADD);
    want_codes.insert(want_codes.end(), 10, XU_MAP);
    EXPECT_EQ(sent_codes, want_codes);
    EXPECT_EQ(sent, expected_xu_records());
    // Start-up goes on: the slot lists controls and the first frame arrives.
    EXPECT_GT(host.slot(SLOT).control_count, 0);
    ASSERT_EQ(host.run(SLOT), 0);
    EXPECT_TRUE(host.next_frame(SLOT));
}

INSTANTIATE_TEST_SUITE_P(Table, ExtensionUnits, ::testing::ValuesIn(REGISTRATIONS), cmdtest::ByName());

}  // namespace
