// The kept-settings file: its round trip, the files it refuses, the controls
// it keeps, the order it writes them in, and the durable write.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include "inputs/kept_settings.h"
#include "service/durable_file.h"
#include "support.h"
#include "test_cases.h"

using namespace camhost;
using camhost_test::read_file;
using camhost_test::temp_dir;
using camhost_test::write_file;

namespace {

// Fills the optional parts of a record: options, size, quality and three controls. The hue control
// adds a quoted, non-ASCII name and a negative value, so escaping and signs take part in the round
// trip. The cases built by with() search the JSON of this record for literal text such as
// "1280x720", "-20" or "MJPG", so a value changed here must be changed there too.
kept_record sample() {
    kept_record r;
    r.identity = identity_of("/dev/video0", "Simulated Camera", "usb-0000:00:14.0-1");
    r.options = {"-f", "30", "-d", "/dev/video0"};
    r.size = kept_size{1280, 720, "MJPG"};
    r.jpeg_quality = 70;
    r.controls = {{V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", 5000},
                  {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", 0},
                  {V4L2_CID_HUE, "Hue \"quoted\" ünicode", -20}};
    return r;
}

// Equality is checked on the whole record after a trip through text. The ASSERT on the optional
// comes first because the next line dereferences it, and its message shows the parser's error
// beside the JSON.
TEST(KeptRecord, ReadsBackWhatItWrites) {
    const kept_record r = sample();
    const parsed_record back = parse_record(to_json(r));
    ASSERT_TRUE(back.record) << back.error << "\n" << to_json(r);
    EXPECT_EQ(*back.record, r);
    // Only the identity is set here, so what is left out must come back as left out and not as an
    // error or an invented value.
    kept_record bare;
    bare.identity = identity_of("/dev/v4l/by-id/usb-cam-video-index0", "Cam", "usb-1");
    EXPECT_TRUE(bare.identity.bus_info.empty()) << "a by-id path names the camera wherever it is plugged in";
    const parsed_record bare_back = parse_record(to_json(bare));
    ASSERT_TRUE(bare_back.record) << bare_back.error;
    EXPECT_EQ(*bare_back.record, bare);
}

struct bad_file {
    const char *name;
    std::string text;
};

// Each case is the complete text of a settings file that parse_record must turn down as a whole;
// no part of it may come back as a record.
class KeptRecordRefuses : public testing::TestWithParam<bad_file> {};

TEST_P(KeptRecordRefuses, SaysWhy) {
    const parsed_record p = parse_record(GetParam().text);
    EXPECT_FALSE(p.record);
    EXPECT_FALSE(p.error.empty());
}

// Makes a bad file from a good one by a single edit, so that the edit is the one thing wrong with
// it. Only the first match is replaced, so `from` has to be spelled as to_json writes it and be
// specific enough to hit the intended field first.
std::string with(const std::string &from, const std::string &to) {
    std::string text = to_json(sample());
    const auto at = text.find(from);
    return at == std::string::npos ? "no " + from : text.replace(at, from.size(), to);
}

// Several cases sit just past a limit: quality 101 is one above 100, and 2147483648 is one above
// the largest signed 32-bit value. An unknown field is refused rather than ignored, and a size
// needs its pixel format beside it. In ControlTwice the inserted id 9963802 is
// V4L2_CID_WHITE_BALANCE_TEMPERATURE, which the sample already holds with 5000, so the same
// control appears twice with different values.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptRecordRefuses,
    testing::Values(bad_file{"Empty", ""}, bad_file{"Garbage", "\x01\x02 not json"},
                    bad_file{"Truncated", to_json(sample()).substr(0, to_json(sample()).size() / 2)},
                    bad_file{"NotAnObject", "[1, 2]"}, bad_file{"Foreign", R"({"name": "something else"})"},
                    bad_file{"OtherVersion", with("\"kept_settings\": 1", "\"kept_settings\": 2")},
                    bad_file{"UnknownField", with("\"card\"", "\"colour\": 1, \"card\"")},
                    bad_file{"SizeNotWxH", with("1280x720", "1280*720")},
                    bad_file{"SizeZero", with("1280x720", "0x720")},
                    bad_file{"SizeWithoutFormat", with("\"pixelformat\": \"MJPG\",", "")},
                    bad_file{"QualityOutOfRange", with("\"jpeg_quality\": 70", "\"jpeg_quality\": 101")},
                    bad_file{"ValueTooLarge", with("-20", "2147483648")},
                    bad_file{"ValueNotANumber", with("-20", "\"-20\"")},
                    bad_file{"ControlTwice", with("\"value\": 0}",
                                                  "\"value\": 0},\n{\"id\": 9963802, \"name\": "
                                                  "\"x\", \"value\": 1}")}),
    testsupport::CaseName());

// Type and flags decide together. The refusing flags are tried on a plain integer control, which
// is kept without them, so a false there can only come from the flag.
TEST(KeptRecord, KeepsOnlyControlsThatHoldAValue) {
    struct {
        uint32_t type, flags;
        bool kept;
    } cases[] = {
        {V4L2_CTRL_TYPE_INTEGER, 0, true},
        {V4L2_CTRL_TYPE_BOOLEAN, V4L2_CTRL_FLAG_INACTIVE, true},  // inactive now, active again later
        {V4L2_CTRL_TYPE_MENU, V4L2_CTRL_FLAG_SLIDER, true},
        {V4L2_CTRL_TYPE_INTEGER_MENU, 0, true},
        {V4L2_CTRL_TYPE_BITMASK, 0, true},
        {V4L2_CTRL_TYPE_BUTTON, 0, false},
        {V4L2_CTRL_TYPE_CTRL_CLASS, 0, false},
        {V4L2_CTRL_TYPE_INTEGER64, 0, false},
        {V4L2_CTRL_TYPE_STRING, 0, false},
        {V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_READ_ONLY, false},
        {V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_WRITE_ONLY, false},
        {V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_VOLATILE, false},
        {V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_EXECUTE_ON_WRITE, false},
        {V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_DISABLED, false},
    };
    // The rows have no names, so type and flags are printed to tell which one failed.
    for (const auto &c : cases) EXPECT_EQ(holds_value(c.type, c.flags), c.kept) << c.type << " " << c.flags;
}

// A manual value such as the exposure time generally takes effect only once its automatic mode is
// off, so the mode has to be written first. The sort must be stable: of the five controls, the two
// modes move to the front as exposure then focus, and exposure time, brightness and focus distance
// follow in the order they were given.
TEST(KeptRecord, AutomaticModesAreWrittenBeforeTheRestInTheirOrder) {
    const std::vector<kept_control> written = {{V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure", 500},
                                               {V4L2_CID_BRIGHTNESS, "Brightness", 200},
                                               {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_EXPOSURE_MANUAL},
                                               {V4L2_CID_FOCUS_ABSOLUTE, "Focus", 30},
                                               {V4L2_CID_FOCUS_AUTO, "Focus, Auto", 0}};
    std::vector<uint32_t> order;
    for (const auto &c : write_order(written)) order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<uint32_t>{V4L2_CID_EXPOSURE_AUTO, V4L2_CID_FOCUS_AUTO, V4L2_CID_EXPOSURE_ABSOLUTE,
                                            V4L2_CID_BRIGHTNESS, V4L2_CID_FOCUS_ABSOLUTE}));
    EXPECT_EQ(governing_mode(V4L2_CID_WHITE_BALANCE_TEMPERATURE), uint32_t(V4L2_CID_AUTO_WHITE_BALANCE));
    // Zero means that no automatic mode governs the control.
    EXPECT_EQ(governing_mode(V4L2_CID_CONTRAST), 0u);
    // The exposure mode is a menu, not a switch, so a nonzero value does not by itself mean on.
    // Aperture priority lets the camera choose the exposure time; shutter priority leaves that
    // time to the user and so counts as off.
    EXPECT_TRUE(mode_is_on(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY));
    EXPECT_FALSE(mode_is_on(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_SHUTTER_PRIORITY));
    EXPECT_FALSE(mode_is_on(V4L2_CID_AUTO_WHITE_BALANCE, 0));
}

// The leading slash is dropped, further slashes become underscores and the space becomes a hyphen.
// Dots inside a name may stay, since without a slash they cannot lead out of the directory.
TEST(KeptRecord, FileNamesComeFromTheDevicePath) {
    EXPECT_EQ(kept_file_name("/dev/video0"), "dev_video0.json");
    EXPECT_EQ(kept_file_name("/dev/v4l/by-id/usb-046d_C920_1234-video-index0"),
              "dev_v4l_by-id_usb-046d_C920_1234-video-index0.json");
    EXPECT_EQ(kept_file_name("/dev/../etc/x y"), "dev_.._etc_x-y.json");
    // A bare ".." would name the parent directory, so it must lose its leading dot. Names with a
    // leading dot are also the form that interrupted writes leave behind.
    EXPECT_EQ(kept_file_name("..").find('/'), std::string::npos);
    EXPECT_NE(kept_file_name("..")[0], '.');
}

TEST(DurableFile, ReplacesWholeFilesAndReadsWithinABound) {
    temp_dir dir;
    // These functions answer with an error text that is empty on success, so comparing with ""
    // makes a failure print its reason.
    ASSERT_EQ(check_writable_directory(dir.path()), "");
    ASSERT_EQ(write_durably(dir.path(), "a.json", "first"), "");
    ASSERT_EQ(write_durably(dir.path(), "a.json", "second"), "");
    EXPECT_EQ(read_file(dir / "a.json"), "second");
    struct stat st {};
    ASSERT_EQ(stat((dir / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The bound is inclusive: "second" has 6 bytes, so it is read with a limit of 6 and reported
    // as too large with 5, not cut to fit. A missing file and a path that cannot be read as a file
    // are separate outcomes.
    bounded_read r = read_bounded(dir / "a.json", 6);
    EXPECT_EQ(r.status, bounded_read::outcome::read);
    EXPECT_EQ(r.content, "second");
    EXPECT_EQ(read_bounded(dir / "a.json", 5).status, bounded_read::outcome::too_large);
    EXPECT_EQ(read_bounded(dir / "none.json", 5).status, bounded_read::outcome::missing);
    EXPECT_EQ(read_bounded(dir.path(), 5).status, bounded_read::outcome::failed);

    ASSERT_EQ(rename_durably(dir.path(), "a.json", "a.json.bad"), "");
    EXPECT_EQ(read_file(dir / "a.json.bad"), "second");
    ASSERT_EQ(remove_durably(dir.path(), "a.json.bad"), "");
    EXPECT_EQ(remove_durably(dir.path(), "a.json.bad"), "") << "a missing file is no error";
    // Nothing else is left behind: no temporary file, no probe.
    EXPECT_EQ(camhost_test::run({"sh", "-c", "ls -A " + dir.path()}).out, "");

    EXPECT_NE(check_writable_directory(dir / "missing"), "");
    write_file(dir / "file", "x");
    EXPECT_NE(check_writable_directory(dir / "file"), "");
    EXPECT_NE(check_writable_directory("/proc"), "") << "not even root makes files there";
    EXPECT_NE(write_durably("/proc", "a.json", "x"), "");
}

// What a save cut short by a kill leaves is removed, and nothing else.
TEST(DurableFile, LeftoversOfInterruptedWritesAreRemovedAndNothingElse) {
    temp_dir dir;
    // A leftover is a hidden name made of a .json file name or the probe's name, a dot and six
    // letters or digits. The names to keep each miss one part of that: the leading dot, the
    // suffix, its length (abc), its characters (abc-ef) or the .json before it.
    const std::vector<std::string> leftovers = {".dev_video0.json.Ab12Cd", ".camhost-probe.x9Y8z7", ".a.json.000000"};
    const std::vector<std::string> kept = {"dev_video0.json",         ".dev_video0.json",  ".dev_video0.json.abc",
                                           ".dev_video0.json.abc-ef", ".notes.txt.Ab12Cd", "dev_video0.json.bad"};
    for (const auto &name : leftovers) write_file(dir / name, "{");
    for (const auto &name : kept) write_file(dir / name, "{}");
    ASSERT_EQ(mkdir((dir / ".sub.json.Ab12Cd").c_str(), 0700), 0);  // not a regular file: stays
    // The result counts removed files, so the directory with a matching name is not in the 3. A
    // second pass finds nothing, and a missing directory also gives 0 rather than an error.
    EXPECT_EQ(remove_interrupted_writes(dir.path()), 3);
    for (const auto &name : leftovers) EXPECT_NE(access((dir / name).c_str(), F_OK), 0) << name;
    for (const auto &name : kept) EXPECT_EQ(read_file(dir / name), "{}") << name;
    EXPECT_EQ(remove_interrupted_writes(dir.path()), 0);
    EXPECT_EQ(remove_interrupted_writes(dir / "missing"), 0);
}

}  // namespace
