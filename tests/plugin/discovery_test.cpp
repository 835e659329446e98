// Control discovery: the next-control walk and the fallback probe, menus,
// value reads by class, and the "JPEG quality" pseudo-control.
#include "control_camera.h"
#include "controls.h"
#include "device_fixture.h"
#include "test_cases.h"

#include <libv4l2.h>

#include <gtest/gtest.h>

#include <map>

namespace {

using unit::arg_as;
using unit::requests_of;

// Each test drives one enumeration of a simulated camera into slot 0, then reads two results: the
// control list left in the slot and the log of requests the camera received.
class DiscoveryTest : public DeviceTest {
  protected:
    // The order matters: the camera must be configured before open() reaches it, and the log is
    // cleared after open() so that request counts cover enumeration alone. ASSERT_EQ can only be
    // used in a function returning void, so failures are not reported through a return value.
    void discover(simcam::camera_config camera) {
        simcam::configure({camera});
        ASSERT_EQ(open(), 0);
        simcam::clear_requests();
        enumerateControls(&vd, host.get(), 0);
    }
    // Keeps the slot's own order, so comparing the result with an expected list checks order,
    // count and duplicates at once.
    std::vector<uint32_t> listed_ids() {
        std::vector<uint32_t> ids;
        for (int i = 0; i < slot().control_count; ++i) ids.push_back(slot().controls[i].query.id);
        return ids;
    }
    // Linear search giving the first match, or null when the id is not listed. The pointer leads
    // into the slot's array, so it is good only until that list is replaced.
    const control_entry *entry(uint32_t id) {
        for (int i = 0; i < slot().control_count; ++i)
            if (slot().controls[i].query.id == id) return &slot().controls[i];
        return nullptr;
    }
};

// Serves both as the expected listing and as the source of the ids each walk request must carry,
// so the order counts. A control added to or taken from control_camera() has to be changed here
// and in the value table below.
const std::vector<uint32_t> kAllIds = {
    V4L2_CID_BRIGHTNESS,
    V4L2_CID_HUE,
    V4L2_CID_AUTO_WHITE_BALANCE,
    V4L2_CID_DO_WHITE_BALANCE,
    V4L2_CID_POWER_LINE_FREQUENCY,
    unit::kLastStandardId,
    unit::kBeyondStandardId,
    V4L2_CID_CAMERA_CLASS,
    V4L2_CID_EXPOSURE_AUTO,
    V4L2_CID_PAN_ABSOLUTE,
    unit::kCounter64Id,
    unit::kDisabledId,
    unit::kSerialId,
    unit::kIntMenuId,
    unit::kPrivate0,
    unit::kPrivate2,
};

// Every control of every class, in the driver's order, as the driver describes it.
TEST_F(DiscoveryTest, NextControlWalkListsEveryControlThenThePseudoControl) {
    discover(unit::control_camera());
    std::vector<uint32_t> expected = kAllIds;
    // Id 1 is the JPEG quality entry, which enumeration adds itself after the last driver control.
    expected.push_back(1);
    EXPECT_EQ(listed_ids(), expected);

    // The walk asks for each next control after the one just returned.
    auto walk = requests_of(VIDIOC_QUERYCTRL);
    // Sixteen controls take seventeen queries: the last one asks for a successor to the final
    // control and its refusal ends the walk.
    ASSERT_EQ(walk.size(), kAllIds.size() + 1);
    // The bare flag, with id 0 beneath it, asks for the first control the driver has.
    EXPECT_EQ(arg_as<v4l2_queryctrl>(walk[0]).id, uint32_t(V4L2_CTRL_FLAG_NEXT_CTRL));
    // For example, once 0x00980900 has been returned, the next request carries 0x80980900.
    for (size_t i = 1; i < walk.size(); ++i)
        EXPECT_EQ(arg_as<v4l2_queryctrl>(walk[i]).id, kAllIds[i - 1] | V4L2_CTRL_FLAG_NEXT_CTRL);

    // The bound leaves out the last entry, because the driver knows no control with id 1 and would
    // refuse the query below.
    for (int i = 0; i + 1 < slot().control_count; ++i) {
        const control_entry &e = slot().controls[i];
        // Asking again by plain id gives a reference record. Comparing it whole means the stored
        // query must be the driver's answer byte for byte, with no flag left in the id and no
        // field adjusted.
        v4l2_queryctrl fresh{};
        fresh.id = e.query.id;
        ASSERT_EQ(v4l2_ioctl(vd.fd, VIDIOC_QUERYCTRL, &fresh), 0);
        EXPECT_EQ(memcmp(&fresh, &e.query, sizeof fresh), 0) << std::hex << e.query.id;
        // The class is the upper half of the id: 0x00980900 gives 0x00980000.
        EXPECT_EQ(e.ctrl_class, e.query.id & 0xFFFF0000u) << std::hex << e.query.id;
        EXPECT_EQ(e.group, GROUP_V4L2_CONTROL);
    }
}

// User-class values by G_CTRL, every other class by G_EXT_CTRLS; unreadable ones are 0.
TEST_F(DiscoveryTest, ValuesAreReadByClass) {
    discover(unit::control_camera());
    // Hue at -1 and pan at -3600 show that the sign survives both read paths, the first through
    // G_CTRL and the second through G_EXT_CTRLS. The white balance button and the camera class
    // title have no value to read, yet must still be listed, with 0.
    const std::map<uint32_t, int32_t> values = {
        {V4L2_CID_BRIGHTNESS, 140},
        {V4L2_CID_HUE, -1},
        {V4L2_CID_AUTO_WHITE_BALANCE, 0},
        {V4L2_CID_DO_WHITE_BALANCE, 0},
        {V4L2_CID_POWER_LINE_FREQUENCY, 1},
        {unit::kLastStandardId, 5},
        {unit::kBeyondStandardId, 6},
        {V4L2_CID_CAMERA_CLASS, 0},
        {V4L2_CID_EXPOSURE_AUTO, 3},
        {V4L2_CID_PAN_ABSOLUTE, -3600},
        {unit::kCounter64Id, 0x23456789},
        {unit::kDisabledId, 0},
        {unit::kSerialId, 0},
        {unit::kIntMenuId, 1},
        {unit::kPrivate0, 7},
        {unit::kPrivate2, 9},
    };
    for (auto [id, value] : values) {
        ASSERT_NE(entry(id), nullptr) << std::hex << id;
        EXPECT_EQ(entry(id)->value, value) << std::hex << id;
    }

    std::vector<uint32_t> user, others;
    // Splitting kAllIds in order yields the exact sequence expected of each request. Every id
    // lands in one of the two lists, so a read has to be attempted once even for controls that
    // cannot answer it.
    for (uint32_t id : kAllIds) ((id & 0xFFFF0000u) == V4L2_CTRL_CLASS_USER ? user : others).push_back(id);
    std::vector<uint32_t> read_single, read_extended;
    for (auto &r : requests_of(VIDIOC_G_CTRL)) read_single.push_back(arg_as<v4l2_control>(r).id);
    EXPECT_EQ(read_single, user);
    for (auto &r : requests_of(VIDIOC_G_EXT_CTRLS)) {
        const auto controls = arg_as<v4l2_ext_controls>(r);
        // A zero here asks for current values without tying the request to one class. With one
        // control per request, a control that cannot be read does not spoil the read of another.
        EXPECT_EQ(controls.which, 0u);
        EXPECT_EQ(controls.count, 1u);
        EXPECT_EQ(controls.error_idx, 0u);
        EXPECT_EQ(controls.reserved[0], 0u);
        ASSERT_EQ(r.ext_controls.size(), 1u);
        const v4l2_ext_control &c = r.ext_controls[0];
        // The log holds arguments as they were sent, not as answered: the 64-bit counter reads
        // back as 0x23456789 above, yet value64 is 0 here. Size 0 offers no buffer for payloads
        // such as strings.
        EXPECT_EQ(c.size, 0u);
        EXPECT_EQ(c.reserved2[0], 0u);
        EXPECT_EQ(c.value64, 0);
        read_extended.push_back(c.id);
    }
    EXPECT_EQ(read_extended, others);
}

// The array is addressed directly by menu index and so needs maximum + 1 items; a refused index
// must keep its place or later items would shift.
TEST_F(DiscoveryTest, MenusAreIndexedByMenuIndexWithHolesLeftZero) {
    discover(unit::control_camera());
    const v4l2_querymenu zero{};
    auto item_is = [&](const v4l2_querymenu &item, uint32_t id, uint32_t index, const char *name) {
        EXPECT_EQ(item.id, id);
        EXPECT_EQ(item.index, index);
        EXPECT_STREQ(reinterpret_cast<const char *>(item.name), name);
    };

    const control_entry *power = entry(V4L2_CID_POWER_LINE_FREQUENCY);
    ASSERT_NE(power->menu, nullptr);
    item_is(power->menu[0], V4L2_CID_POWER_LINE_FREQUENCY, 0, "Disabled");
    item_is(power->menu[1], V4L2_CID_POWER_LINE_FREQUENCY, 1, "50 Hz");
    EXPECT_EQ(memcmp(&power->menu[2], &zero, sizeof zero), 0) << "a rejected index stays zero";
    item_is(power->menu[3], V4L2_CID_POWER_LINE_FREQUENCY, 3, "Auto");

    // Minimum 1: a 4-item array whose item 0 is never asked for.
    const control_entry *exposure = entry(V4L2_CID_EXPOSURE_AUTO);
    ASSERT_NE(exposure->menu, nullptr);
    EXPECT_EQ(memcmp(&exposure->menu[0], &zero, sizeof zero), 0);
    item_is(exposure->menu[1], V4L2_CID_EXPOSURE_AUTO, 1, "Manual Mode");
    EXPECT_EQ(memcmp(&exposure->menu[2], &zero, sizeof zero), 0);
    item_is(exposure->menu[3], V4L2_CID_EXPOSURE_AUTO, 3, "Aperture Priority Mode");

    // Indices are grouped by control in the order sent, so the comparisons below demand one
    // request per index, ascending from the control's minimum to its maximum, holes included.
    std::map<uint32_t, std::vector<uint32_t>> asked;
    for (auto &r : requests_of(VIDIOC_QUERYMENU)) {
        const auto item = arg_as<v4l2_querymenu>(r);
        asked[item.id].push_back(item.index);
    }
    EXPECT_EQ(asked[V4L2_CID_POWER_LINE_FREQUENCY], (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(asked[V4L2_CID_EXPOSURE_AUTO], (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(asked.count(unit::kIntMenuId), 0u) << "integer menus have no menu array";
    EXPECT_EQ(entry(unit::kIntMenuId)->menu, nullptr);
    EXPECT_EQ(entry(V4L2_CID_BRIGHTNESS)->menu, nullptr);
}

// The menu is sparse: indices it does not name are refused by the driver, which lets a huge
// maximum be claimed with a handful of items.
struct MenuBoundCase {
    const char *name;
    int32_t maximum;                      // the menu's claimed maximum
    std::vector<simcam::menu_item> menu;  // 1023 is the last item kept
    std::string message;                  // "": none
};

class MenuBound : public DiscoveryTest, public testing::WithParamInterface<MenuBoundCase> {};

// A menu past 1024 items is cut to 1024: its listed maximum, its array and the items
// asked for, with one message naming the maximum it claimed; one of 1024 is kept whole,
// silently. Discovery goes on after it.
TEST_P(MenuBound, CutsPast1024ItemsAndGoesOn) {
    simcam::camera_config camera = unit::fast_webcam();
    auto menu = unit::control(V4L2_CID_COLORFX, V4L2_CTRL_TYPE_MENU, "Colour Effects", 0, GetParam().maximum, 0, 0);
    menu.menu = GetParam().menu;
    // Comes after the menu in the driver's order, so finding it with its value of 3 proves that
    // the cut did not end the walk.
    auto after = unit::control(V4L2_CID_COLORFX_CBCR, V4L2_CTRL_TYPE_INTEGER, "After", 0, 10, 0, 3);
    camera.controls = {menu, after};
    unit::StderrCapture capture;
    discover(camera);
    EXPECT_EQ(capture.text(), GetParam().message);

    const control_entry *listed = entry(V4L2_CID_COLORFX);
    ASSERT_NE(listed, nullptr);
    // Holds for all the cases: a claim of 1023 stays as it is, while 1024 and 9999999 are both
    // lowered to it.
    EXPECT_EQ(listed->query.maximum, 1023);
    ASSERT_NE(listed->menu, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(listed->menu[0].name), "None");
    EXPECT_STREQ(reinterpret_cast<const char *>(listed->menu[1023].name), "Last Kept");
    // The number of requests follows the cut maximum, not the claimed one, so a claim of 9999999
    // still costs 1024 requests, for indices 0 to 1023.
    EXPECT_EQ(requests_of(VIDIOC_QUERYMENU).size(), 1024u);
    EXPECT_EQ(arg_as<v4l2_querymenu>(requests_of(VIDIOC_QUERYMENU).back()).index, 1023u);
    ASSERT_NE(entry(V4L2_CID_COLORFX_CBCR), nullptr);
    EXPECT_EQ(entry(V4L2_CID_COLORFX_CBCR)->value, 3);
}

const std::string CUT = "Menu of control Colour Effects on /dev/video0 claims items up to ";

// Indices start at 0, so a maximum of 1023 means 1024 items and is the largest menu kept whole;
// 1024 means 1025 items and is the smallest one cut.
INSTANTIATE_TEST_SUITE_P(Cases, MenuBound,
                         testing::Values(MenuBoundCase{"Exactly1024", 1023, {{0, "None"}, {1023, "Last Kept"}}, ""},
                                         MenuBoundCase{"OneBeyond",
                                                       1024,
                                                       {{0, "None"}, {1023, "Last Kept"}, {1024, "Beyond"}},
                                                       CUT + "1024, listing items 0 to 1023 only\n"},
                                         MenuBoundCase{
                                             "Huge",
                                             9999999,
                                             {{0, "None"}, {1023, "Last Kept"}, {1024, "Beyond"}, {9999999, "Last"}},
                                             CUT + "9999999, listing items 0 to 1023 only\n"}),
                         testsupport::CaseName());

// Without the next-control flag: 43 standard ids, then private ids up to the first gap.
TEST_F(DiscoveryTest, FallbackProbesFixedRanges) {
    simcam::camera_config camera = unit::control_camera();
    // The driver now refuses the next-control flag, so the walk fails on its first query and the
    // fixed ranges are probed instead.
    camera.next_ctrl = false;
    discover(camera);

    std::vector<uint32_t> probed;
    for (auto &r : requests_of(VIDIOC_QUERYCTRL)) probed.push_back(arg_as<v4l2_queryctrl>(r).id);
    // The refused walk query comes first in the log, ahead of the probes.
    std::vector<uint32_t> expected = {V4L2_CTRL_FLAG_NEXT_CTRL};
    for (uint32_t id = 0x00980900; id <= 0x0098092A; ++id) expected.push_back(id);
    expected.push_back(unit::kPrivate0);
    // This id is refused and ends the private range, so kPrivate2, which lies past the gap, is
    // neither probed nor listed.
    expected.push_back(unit::kPrivate0 + 1);
    EXPECT_EQ(probed, expected);
    EXPECT_EQ(expected.size(), 1u + 43 + 2);

    // Refused ids within the standard range are skipped without stopping the probe.
    // kBeyondStandardId and the camera class controls fall outside both ranges and are missing,
    // while the pseudo-control is still added.
    EXPECT_EQ(listed_ids(), (std::vector<uint32_t>{V4L2_CID_BRIGHTNESS, V4L2_CID_HUE, V4L2_CID_AUTO_WHITE_BALANCE,
                                                   V4L2_CID_DO_WHITE_BALANCE, V4L2_CID_POWER_LINE_FREQUENCY,
                                                   unit::kLastStandardId, unit::kPrivate0, 1}));
    EXPECT_EQ(entry(unit::kPrivate0)->ctrl_class, 0x08000000u);
    EXPECT_EQ(entry(unit::kPrivate0)->value, 7);
    // Of the controls found, only the private one is outside the user class, so it alone is read
    // through the extended request.
    ASSERT_EQ(requests_of(VIDIOC_G_EXT_CTRLS).size(), 1u);
    EXPECT_EQ(requests_of(VIDIOC_G_EXT_CTRLS)[0].ext_controls.at(0).id, unit::kPrivate0);
}

// The walk's own queries are not retried: an interrupted first query means no walk.
TEST_F(DiscoveryTest, WalkQueriesAreSentOnce) {
    simcam::camera_config camera = unit::control_camera();
    simcam::configure({camera});
    ASSERT_EQ(open(), 0);
    // Injected after open() and right before enumeration, which is why discover() is not used. Two
    // queries succeed and the third is interrupted: brightness and hue stay listed, and the count
    // of three shows neither a retry nor a fallback probe.
    simcam::inject(VIDIOC_QUERYCTRL, {0, 0, EINTR});
    simcam::clear_requests();
    unit::StderrCapture capture;
    enumerateControls(&vd, host.get(), 0);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(listed_ids(), (std::vector<uint32_t>{V4L2_CID_BRIGHTNESS, V4L2_CID_HUE, 1}));
    EXPECT_EQ(simcam::count(VIDIOC_QUERYCTRL), 3u);
}

struct JpegCompCase {
    const char *name;
    int error;  // of G_JPEGCOMP; 0 when supported
    bool pseudo_control;
    int quality;  // jpeg_params.quality and the pseudo-control's value
};

class JpegQualityTest : public DiscoveryTest, public ::testing::WithParamInterface<JpegCompCase> {};

// Only EINVAL counts as "no JPEG compression settings": quality becomes -1 and no entry is added.
// Other errors still give an entry, with quality 0.
TEST_P(JpegQualityTest, PseudoControlFollowsTheCompressionQuery) {
    const JpegCompCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    // With no driver controls, the pseudo-control is the only entry that can appear, and the list
    // must be empty without it.
    camera.controls.clear();
    camera.jpegcomp_errno = c.error;
    camera.jpeg_quality = 85;
    // Filling the record with a non-zero pattern before discovery exposes stale bytes, either sent
    // to the driver or left behind as the quality after a failed query.
    memset(&slot().jpeg_params, 0x5A, sizeof slot().jpeg_params);
    discover(camera);

    ASSERT_EQ(requests_of(VIDIOC_G_JPEGCOMP).size(), 1u);
    const auto sent = arg_as<v4l2_jpegcompression>(requests_of(VIDIOC_G_JPEGCOMP)[0]);
    const v4l2_jpegcompression zero{};
    EXPECT_EQ(memcmp(&sent, &zero, sizeof zero), 0) << "asked with a zeroed record";
    EXPECT_EQ(slot().jpeg_params.quality, c.quality);
    if (!c.pseudo_control) {
        EXPECT_EQ(slot().control_count, 0);
        EXPECT_EQ(slot().controls, nullptr);
        return;
    }
    ASSERT_EQ(slot().control_count, 1);
    const control_entry &e = slot().controls[0];
    v4l2_queryctrl expected{};
    expected.id = 1;
    expected.type = V4L2_CTRL_TYPE_INTEGER;
    // Copies the 12 letters without a terminator; the rest of the zeroed name provides it, and the
    // whole-record comparison requires those bytes to be zero too.
    memcpy(expected.name, "JPEG quality", 12);
    expected.minimum = 0;
    expected.maximum = 100;
    expected.step = 1;
    expected.default_value = 50;
    EXPECT_EQ(memcmp(&e.query, &expected, sizeof expected), 0);
    EXPECT_EQ(e.value, c.quality);
    EXPECT_EQ(e.menu, nullptr);
    // Id 1 has nothing in its upper half, hence class 0; the group is what marks the entry as JPEG
    // quality and not a driver control.
    EXPECT_EQ(e.ctrl_class, 0u);
    EXPECT_EQ(e.group, GROUP_JPEG_QUALITY);
}

INSTANTIATE_TEST_SUITE_P(JpegComp, JpegQualityTest,
                         ::testing::Values(JpegCompCase{"Supported", 0, true, 85},
                                           JpegCompCase{"Invalid", EINVAL, false, -1},
                                           JpegCompCase{"NotATty", ENOTTY, true, 0},
                                           JpegCompCase{"IoError", EIO, true, 0}),
                         unit::CaseName());

// Whatever the slot held before is replaced, never used or released.
TEST_F(DiscoveryTest, StaleListIsReplaced) {
    // An address that cannot be read or freed, so any use of the old list would crash the test.
    // The count of 99 would likewise show if new entries were added to the old ones instead of
    // starting from zero.
    slot().controls = reinterpret_cast<control_entry *>(uintptr_t(0x10));
    slot().control_count = 99;
    discover(unit::control_camera());
    EXPECT_EQ(slot().control_count, int32_t(kAllIds.size() + 1));
    EXPECT_EQ(slot().controls[0].query.id, uint32_t(V4L2_CID_BRIGHTNESS));
}

}  // namespace
