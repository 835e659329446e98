// Device setup and shutdown: the requests init_videoIn sends and their
// arguments, what it does with the driver's answers, the formats and sizes it
// lists into the slot, its failures, and what close_v4l2 releases.
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using unit::arg_as;
using unit::requests_of;

// Reads the recorded requests twice: first as a sequence of codes, to check the order, then
// through their arguments, to check what was sent. The state of the simulated device and of vd is
// checked last.
TEST_F(DeviceTest, SetupSendsTheNegotiationInOrder) {
    ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 640, 480, 15), 0);

    // Each request comes after what it depends on: the input before the format, the
    // format before the frame rate and the buffers (which are sized for it), every
    // buffer mapped before it is queued, all of it before the discovery, and no
    // streaming yet (the first grab starts it).
    const std::vector<unsigned long> codes = unit::request_codes();
    // Both helpers return positions in the sequence. For codes A B B C, first(B) is 1 and last(B)
    // is 2. A code that never occurs gives the sequence length from first and -1 from last, so the
    // comparisons speak only about order; the counts further down check that buffers were queried
    // and queued.
    auto first = [&](unsigned long code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
    auto last = [&](unsigned long code) {
        // The base of a reverse iterator points one place past the element found, hence the final
        // subtraction of 1.
        return std::find(codes.rbegin(), codes.rend(), code).base() - codes.begin() - 1;
    };
    ASSERT_EQ(codes.front(), VIDIOC_QUERYCAP);
    EXPECT_LT(last(VIDIOC_S_INPUT), first(VIDIOC_TRY_FMT));
    EXPECT_LT(last(VIDIOC_TRY_FMT), first(VIDIOC_S_FMT));
    EXPECT_LT(last(VIDIOC_S_FMT), first(VIDIOC_S_PARM));
    EXPECT_LT(last(VIDIOC_S_PARM), first(VIDIOC_REQBUFS));
    EXPECT_LT(last(VIDIOC_REQBUFS), first(VIDIOC_QUERYBUF));
    EXPECT_LT(last(VIDIOC_QUERYBUF), first(VIDIOC_QBUF));
    EXPECT_LT(last(VIDIOC_QBUF), first(VIDIOC_ENUM_FMT));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), VIDIOC_STREAMON), 0);
    // One query and one queue request for each of the four buffers asked for.
    EXPECT_EQ(requests_of(VIDIOC_QUERYBUF).size(), 4u);
    EXPECT_EQ(requests_of(VIDIOC_QBUF).size(), 4u);

    EXPECT_EQ(arg_as<v4l2_input>(requests_of(VIDIOC_ENUMINPUT)[0]).index, 0u);
    EXPECT_EQ(arg_as<int>(requests_of(VIDIOC_S_INPUT)[0]), 0);
    // The trial and the real format request must carry the same values here, because this camera
    // accepts 640x480 MJPEG unchanged.
    for (auto code : {VIDIOC_TRY_FMT, VIDIOC_S_FMT}) {
        const auto format = arg_as<v4l2_format>(requests_of(code)[0]);
        EXPECT_EQ(format.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
        EXPECT_EQ(format.fmt.pix.width, 640u);
        EXPECT_EQ(format.fmt.pix.height, 480u);
        EXPECT_EQ(format.fmt.pix.pixelformat, V4L2_PIX_FMT_MJPEG);
        EXPECT_EQ(format.fmt.pix.field, uint32_t(V4L2_FIELD_NONE));
    }
    const auto parm = arg_as<v4l2_streamparm>(requests_of(VIDIOC_S_PARM)[0]);
    EXPECT_EQ(parm.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
    EXPECT_EQ(parm.parm.capture.capturemode, 2u);
    // The rate is sent as seconds per frame, so the 15 frames per second passed to open become the
    // fraction 1/15.
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 15u);
    const auto request = arg_as<v4l2_requestbuffers>(requests_of(VIDIOC_REQBUFS)[0]);
    EXPECT_EQ(request.count, 4u);
    EXPECT_EQ(request.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
    EXPECT_EQ(request.memory, uint32_t(V4L2_MEMORY_MMAP));
    // Buffers are queried and queued in index order, so the position in each list of requests
    // equals the buffer's index.
    for (auto code : {VIDIOC_QUERYBUF, VIDIOC_QBUF}) {
        auto sent = requests_of(code);
        for (uint32_t i = 0; i < 4; ++i) {
            const auto buffer = arg_as<v4l2_buffer>(sent[i]);
            EXPECT_EQ(buffer.index, i);
            EXPECT_EQ(buffer.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
            EXPECT_EQ(buffer.memory, uint32_t(V4L2_MEMORY_MMAP));
        }
    }

    // Mapped, queued, not streaming; the copy is allocated for MJPEG only.
    EXPECT_EQ(simcam::mapped_buffers(), 4);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    EXPECT_FALSE(simcam::streaming("/dev/video0"));
    // The stream flag in vd has to agree with the device: with everything queued but no STREAMON
    // sent, it is still off.
    EXPECT_EQ(vd.stream_state, STREAM_OFF);
    // Two bytes for each pixel, which is 614400 for 640x480. The same rule holds for MJPEG
    // although its frames vary in length.
    EXPECT_EQ(vd.frame_size, 640u * 480 * 2);
    EXPECT_NE(vd.jpeg_staging, nullptr);
    EXPECT_EQ(vd.raw_frame, nullptr);
    EXPECT_STREQ(vd.device_path, "/dev/video0");
}

class RawModeTest : public DeviceTest, public ::testing::WithParamInterface<uint32_t> {};

// The counterpart of the MJPEG setup above: the raw copy is allocated and the JPEG one stays null.
// The size is again two bytes per pixel, 153600 for 320x240, and this holds for YUV420 as well,
// although such a frame fills only one and a half bytes per pixel.
TEST_P(RawModeTest, GetsARawCopy) {
    ASSERT_EQ(open(GetParam(), 320, 240), 0);
    EXPECT_EQ(vd.jpeg_staging, nullptr);
    ASSERT_NE(vd.raw_frame, nullptr);
    EXPECT_EQ(vd.frame_size, 320u * 240 * 2);
    EXPECT_EQ(vd.pixel_format, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Raw, RawModeTest, ::testing::Values(V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUYV));

// Formats and their discrete sizes land in the slot; the size in use is marked.
TEST_F(DeviceTest, FormatsAndSizesAreListedIntoTheSlot) {
    simcam::camera_config camera = unit::fast_webcam();
    // The three formats stand for three situations: one that is not in use, one in use whose
    // matching size is in the middle of its list, and one without any sizes.
    camera.formats = {
        simcam::format(V4L2_PIX_FMT_YUYV, {{640, 480}, {160, 120}}),
        simcam::format(V4L2_PIX_FMT_MJPEG, {{640, 480}, {320, 240}, {1280, 720}}),
        simcam::format(V4L2_PIX_FMT_GREY, {}),  // no frame sizes at all
    };
    simcam::configure({camera});
    // A leftover value that no format here has as its index, so the 1 expected below shows that
    // setup overwrote it.
    slot().current_format = 7;
    ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 320, 240), 0);

    ASSERT_EQ(slot().format_count, 3);
    EXPECT_EQ(slot().current_format, 1);
    const uint32_t codes[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_GREY};
    // The slot keeps the order in which the driver lists its formats, so a position in the slot is
    // also the driver's index.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slot().formats[i].desc.index, uint32_t(i));
        EXPECT_EQ(slot().formats[i].desc.pixelformat, codes[i]);
    }
    EXPECT_STREQ(reinterpret_cast<const char *>(slot().formats[1].desc.description), "Motion-JPEG");
    // The flags are carried into the slot with the rest of the driver's description.
    EXPECT_EQ(slot().formats[1].desc.flags, uint32_t(V4L2_FMT_FLAG_COMPRESSED));

    const format_entry &yuyv = slot().formats[0];
    ASSERT_EQ(yuyv.resolution_count, 2);
    EXPECT_EQ(yuyv.resolutions[1].width, 160u);
    EXPECT_EQ(yuyv.resolutions[1].height, 120u);
    // Only the format in use can have a marked size. The others hold RESOLUTION_NONE, not 0,
    // because 0 is a valid position in the list.
    EXPECT_EQ(yuyv.current_resolution, RESOLUTION_NONE);

    const format_entry &mjpeg = slot().formats[1];
    ASSERT_EQ(mjpeg.resolution_count, 3);
    const resolution_entry sizes[] = {{640, 480}, {320, 240}, {1280, 720}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mjpeg.resolutions[i].width, sizes[i].width);
        EXPECT_EQ(mjpeg.resolutions[i].height, sizes[i].height);
    }
    EXPECT_EQ(mjpeg.current_resolution, 1) << "the size in use, not the last listed";

    // A format without sizes still gets its entry. Its count is 0 and its array pointer is null,
    // so a reader must go by the count before touching the array.
    const format_entry &grey = slot().formats[2];
    EXPECT_EQ(grey.resolution_count, 0);
    EXPECT_EQ(grey.resolutions, nullptr);
    EXPECT_EQ(grey.current_resolution, RESOLUTION_NONE);
}

// Holds the size asked for, the driver's optional substitute, and the size that must come out. The
// last field is the position of that size in the MJPEG list, or RESOLUTION_NONE when the list does
// not have it.
struct SizeCase {
    const char *name;
    std::pair<uint32_t, uint32_t> asked;
    std::optional<std::pair<uint32_t, uint32_t>> substitute;  // the driver's TRY_FMT and S_FMT answer
    std::pair<uint32_t, uint32_t> granted;
    uint8_t current_resolution;  // in webcam()'s MJPEG list
};

class SizeTest : public DeviceTest, public ::testing::WithParamInterface<SizeCase> {};

// The driver's size wins silently; buffers, copy and the marked size follow it.
TEST_P(SizeTest, DriverSizeIsTakenSilently) {
    const SizeCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    // This substitute applies to the trial request as well, so the new size is already known
    // before S_FMT. That is why nothing is printed, unlike a size that changes only in the S_FMT
    // answer.
    camera.substitute_size = c.substitute;
    simcam::configure({camera});
    std::string output;
    ASSERT_EQ(open_quietly(output, V4L2_PIX_FMT_MJPEG, int(c.asked.first), int(c.asked.second)), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(uint32_t(vd.width), c.granted.first);
    EXPECT_EQ(uint32_t(vd.height), c.granted.second);
    EXPECT_EQ(vd.frame_size, c.granted.first * c.granted.second * 2);
    // S_FMT must carry the size that came back from the trial, not the one the caller asked for.
    // In the Substituted case 640x480 is asked for and 1280x720 is sent.
    const auto sent = unit::arg_as<v4l2_format>(unit::requests_of(VIDIOC_S_FMT)[0]).fmt.pix;
    EXPECT_EQ(sent.width, c.granted.first);
    EXPECT_EQ(sent.height, c.granted.second);
    EXPECT_EQ(slot().formats[0].current_resolution, c.current_resolution);
}

// Nearest asks for 352x288 and gets 320x240, the second entry in the list. Unlisted gets 1024x576,
// which setup accepts and uses, but no entry can be marked for it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeTest,
    ::testing::Values(SizeCase{"Listed", {800, 600}, std::nullopt, {800, 600}, 3},
                      SizeCase{"Nearest", {352, 288}, std::nullopt, {320, 240}, 1},
                      SizeCase{"Substituted", {640, 480}, std::make_pair(1280u, 720u), {1280, 720}, 4},
                      SizeCase{"Unlisted", {640, 480}, std::make_pair(1024u, 576u), {1024, 576}, RESOLUTION_NONE}),
    unit::CaseName());

// The message is the part that depends on the format asked for. The test itself adds the line
// about a changed size in front and the general failure line behind.
struct FormatCase {
    const char *name;
    uint32_t asked;
    uint32_t substitute;
    bool size_changes_too;
    std::string message;
};

class FormatSubstitutionTest : public DeviceTest, public ::testing::WithParamInterface<FormatCase> {};

// Another pixel format in the S_FMT answer fails setup, with or without a new size.
TEST_P(FormatSubstitutionTest, FailsSetup) {
    const FormatCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    camera.substitute_format = c.substitute;
    // Changes the size in the S_FMT answer only, so that the same answer differs in both size and
    // pixel format.
    if (c.size_changes_too) camera.s_fmt_size = std::make_pair(320u, 240u);
    simcam::configure({camera});
    std::string output;
    EXPECT_EQ(open_quietly(output, c.asked, 640, 480), -1);
    // The size line comes first because the new size is announced before the pixel format is
    // refused, even though setup then fails.
    const std::string resized = c.size_changes_too ? "i: The format asked unavailable, so the width 320 height 240 \n"
                                                   : "";
    EXPECT_EQ(output, resized + c.message + " Init v4L2 failed !! exit fatal \n");
    // A failed setup has to undo its own work: the handle is closed, no buffer stays mapped, and
    // the path pointer is null again.
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    EXPECT_EQ(vd.device_path, nullptr);
}

const std::string kNoMjpeg =
    "The inpout device does not supports MJPEG mode\n"
    "You may also try the YUV mode (-yuv option), but it requires a much more CPU power\n";

// The wording follows the format that was asked for, not the one the driver offered: MJPEG, YUYV
// and YUV420 each have their own message.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatSubstitutionTest,
    ::testing::Values(FormatCase{"MjpegSameSize", V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, false, kNoMjpeg},
                      FormatCase{"MjpegNewSize", V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, true, kNoMjpeg},
                      FormatCase{"YuyvSameSize", V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, false,
                                 "The input device does not supports YUV mode\n"},
                      FormatCase{"Yuv420NewSize", V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUYV, true,
                                 "The input device does not supports YUV420 mode\n"}),
    unit::CaseName());

TEST_F(DeviceTest, SizeChangedOnlyByStreamFormatIsAnnounced) {
    simcam::camera_config camera = unit::fast_webcam();
    // The trial accepts 640x480 and only the S_FMT answer says 800x600. Setup then goes on with
    // the new size but announces it, and the frame size follows: 800 * 600 * 2 is 960000 bytes.
    camera.s_fmt_size = std::make_pair(800u, 600u);
    simcam::configure({camera});
    std::string output;
    ASSERT_EQ(open_quietly(output), 0);
    EXPECT_EQ(output, "i: The format asked unavailable, so the width 800 height 600 \n");
    EXPECT_EQ(vd.width, 800);
    EXPECT_EQ(vd.height, 600);
    EXPECT_EQ(vd.frame_size, 800u * 600 * 2);
}

// Each dimension is zero once while the other is valid, so both are tested separately. This
// failure is silent: not even the general failure line is printed, and vd is left without a path.
TEST_F(DeviceTest, ZeroSizeFailsBeforeOpening) {
    for (auto [width, height] : {std::pair{0, 480}, std::pair{640, 0}}) {
        std::string output;
        EXPECT_EQ(open_quietly(output, V4L2_PIX_FMT_MJPEG, width, height), -1);
        EXPECT_EQ(output, "");
        EXPECT_TRUE(simcam::requests().empty());
        EXPECT_EQ(simcam::open_handles(), 0);
        EXPECT_EQ(vd.device_path, nullptr);
    }
}

struct GrantCase {
    const char *name;
    uint32_t most;   // the driver grants at most this many
    uint32_t least;  // and at least this many, whatever was asked
    int used;        // buffers queried, mapped and queued; 0: set-up fails
};

class GrantTest : public DeviceTest, public ::testing::WithParamInterface<GrantCase> {};

// The granted count rules set-up, the grabs and the clean-up: from 2 up to the 4 asked for.
TEST_P(GrantTest, UsesTheBuffersTheDriverGranted) {
    const GrantCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    // The two limits bound the simulated driver's answer. With most and least both at 8, it grants
    // 8 buffers although 4 were requested.
    camera.granted_buffers = c.most;
    camera.minimum_buffers = c.least;
    simcam::configure({camera});
    std::string output;
    const int result = open_quietly(output);
    // The request is for four buffers in every case; only the answer differs.
    EXPECT_EQ(arg_as<v4l2_requestbuffers>(requests_of(VIDIOC_REQBUFS)[0]).count, 4u);
    if (c.used == 0) {
        EXPECT_EQ(result, -1);
        // A grant of one buffer is reported exactly like a REQBUFS call that fails with ENOMEM, so
        // the two look the same in the log.
        EXPECT_EQ(output, "Unable to allocate buffers: Cannot allocate memory\n" +
                              unit::request_failed("/dev/video0", "VIDIOC_REQBUFS", ENOMEM) +
                              " Init v4L2 failed !! exit fatal \n");
        // Setup gives up before it queries any buffer, so there is nothing to unmap and only the
        // handle has to be closed.
        EXPECT_TRUE(requests_of(VIDIOC_QUERYBUF).empty());
        EXPECT_EQ(simcam::open_handles(), 0);
        return;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(output, "");
    // The stored count must be the number of buffers in use, since later steps go by it. For the
    // driver that grants 8, it is 4.
    EXPECT_EQ(vd.buffer_count, c.used);
    EXPECT_EQ(requests_of(VIDIOC_QUERYBUF).size(), size_t(c.used));
    EXPECT_EQ(requests_of(VIDIOC_QBUF).size(), size_t(c.used));
    EXPECT_EQ(simcam::mapped_buffers(), c.used);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), uint32_t(c.used));
    // Three times as many grabs as buffers: with 3 buffers that makes 9 grabs. They can go on
    // succeeding only if each buffer is given back to the driver after use, and the index must
    // stay within the buffers that were mapped.
    for (int i = 0; i < 3 * c.used; ++i) {
        ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME) << i;
        EXPECT_LT(vd.last_buffer.index, uint32_t(c.used));
    }
    EXPECT_EQ(close_v4l2(&vd), 0);
    // Tests that close the device themselves also clear the fixture's flag, so it matches the real
    // state of the device.
    open_ = false;
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    EXPECT_EQ(simcam::open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Grants, GrantTest,
                         ::testing::Values(GrantCase{"One", 1, 0, 0}, GrantCase{"Two", 2, 0, 2},
                                           GrantCase{"Three", 3, 0, 3}, GrantCase{"Four", 4, 0, 4},
                                           GrantCase{"EightAsTheDriversMinimum", 8, 8, 4}),
                         unit::CaseName());

// One request that fails with one error. The fatal field says whether setup must stop, and message
// holds the text expected before the general failure line, which is printed only when setup stops.
struct FaultCase {
    const char *name;
    unsigned long request;
    int error;
    bool fatal;
    std::string message;
};

class SetupFaultTest : public DeviceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SetupFaultTest, ReportsAndGoesOnOrFails) {
    const FaultCase &c = GetParam();
    // The error is injected after the fixture is ready and before the open, so it hits the request
    // during setup.
    simcam::inject(c.request, {c.error});
    std::string output;
    const int result = open_quietly(output);
    if (c.fatal) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(output, c.message + " Init v4L2 failed !! exit fatal \n");
        // A late failure matters most here: when queueing fails, buffers are already mapped, and
        // they must be released together with the handle.
        EXPECT_EQ(simcam::open_handles(), 0);
        EXPECT_EQ(simcam::mapped_buffers(), 0);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(output, c.message);
        // After an error that is not fatal, setup has to run to its end, which the complete list
        // of three formats shows.
        EXPECT_EQ(slot().format_count, 3);
    }
}

// Failing to list or select the input, to try a format or to set the rate is only reported, and
// setup goes on. Failing to query the device, set the format, or request or queue buffers ends it.
INSTANTIATE_TEST_SUITE_P(Faults, SetupFaultTest,
                         ::testing::Values(
                             // Each fixed line, then the device, the request and the reason.
                             FaultCase{"QueryCap", VIDIOC_QUERYCAP, EIO, true,
                                       "Error opening device /dev/video0: unable to query device.\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_QUERYCAP", EIO)},
                             FaultCase{"EnumInput", VIDIOC_ENUMINPUT, EINVAL, false,
                                       "unable to enumerate input.: Invalid argument\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_ENUMINPUT", EINVAL)},
                             FaultCase{"SetInput", VIDIOC_S_INPUT, EBUSY, false,
                                       "unable to set input.: Device or resource busy\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_S_INPUT", EBUSY)},
                             FaultCase{"TryFormat", VIDIOC_TRY_FMT, ENOTTY, false,
                                       "failed trying to set pixel format.: Inappropriate ioctl for device\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_TRY_FMT", ENOTTY)},
                             FaultCase{"SetFormat", VIDIOC_S_FMT, EBUSY, true,
                                       "Unable to set format: 1196444237 res: 640x480\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_S_FMT", EBUSY)},
                             FaultCase{"StreamParm", VIDIOC_S_PARM, ENOTTY, false,
                                       "unable to set stream parm.: Inappropriate ioctl for device\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_S_PARM", ENOTTY)},
                             FaultCase{"RequestBuffers", VIDIOC_REQBUFS, ENOMEM, true,
                                       "Unable to allocate buffers: Cannot allocate memory\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_REQBUFS", ENOMEM)},
                             FaultCase{"QueueBuffer", VIDIOC_QBUF, EIO, true,
                                       "Unable to queue buffer: Input/output error\n" +
                                           unit::request_failed("/dev/video0", "VIDIOC_QBUF", EIO)}),
                         unit::CaseName());

struct CapabilityCase {
    const char *name;
    uint32_t capabilities;
    std::string message;
};

class CapabilityTest : public DeviceTest, public ::testing::WithParamInterface<CapabilityCase> {};

// Here the query itself succeeds, so the message has no second line about a failed request. The
// device is refused before any format is set on it.
TEST_P(CapabilityTest, MissingCapabilityFailsSetup) {
    simcam::camera_config camera = unit::fast_webcam();
    camera.capabilities = GetParam().capabilities;
    simcam::configure({camera});
    std::string output;
    EXPECT_EQ(open_quietly(output), -1);
    EXPECT_EQ(output, GetParam().message + " Init v4L2 failed !! exit fatal \n");
    EXPECT_TRUE(requests_of(VIDIOC_S_FMT).empty());
}

// Each set of flags lacks exactly one of the two abilities that setup needs, capture and
// streaming, and has an unrelated one in its place.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, CapabilityTest,
    ::testing::Values(CapabilityCase{"NoCapture", V4L2_CAP_STREAMING | V4L2_CAP_VIDEO_OUTPUT,
                                     "Error opening device /dev/video0: video capture not supported.\n"},
                      CapabilityCase{"NoStreaming", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE,
                                     "/dev/video0 does not support streaming i/o\n"}),
    unit::CaseName());

TEST_F(DeviceTest, CloseStopsStreamingAndReleasesEverything) {
    ASSERT_EQ(open(), 0);
    // The grab is needed because opening does not start the stream. Without it there would be
    // nothing for the close to stop.
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    ASSERT_TRUE(simcam::streaming("/dev/video0"));
    simcam::clear_requests();

    EXPECT_EQ(close_v4l2(&vd), 0);
    open_ = false;
    // STREAMOFF must be the only request sent while closing. The checks below show that the
    // buffers and the handle are released too, without a further request.
    EXPECT_EQ(unit::request_codes(), std::vector<unsigned long>{VIDIOC_STREAMOFF});
    EXPECT_EQ(arg_as<int>(requests_of(VIDIOC_STREAMOFF)[0]), int(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(vd.stream_state, STREAM_OFF);
    EXPECT_FALSE(simcam::streaming("/dev/video0"));
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(vd.jpeg_staging, nullptr);
    EXPECT_EQ(vd.device_path, nullptr);
}

// The device is opened but never grabbed from, so the stream never started and no STREAMOFF may be
// sent. Opening in YUV420 also covers the release of the raw copy, where the previous test covers
// the JPEG one.
TEST_F(DeviceTest, CloseWithoutStreamingSendsNothing) {
    ASSERT_EQ(open(V4L2_PIX_FMT_YUV420), 0);
    simcam::clear_requests();
    EXPECT_EQ(close_v4l2(&vd), 0);
    open_ = false;
    EXPECT_TRUE(simcam::requests().empty());
    EXPECT_EQ(vd.raw_frame, nullptr);
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    EXPECT_EQ(simcam::open_handles(), 0);
}

TEST_F(DeviceTest, FailedStreamOffIsReported) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    // Injected after the grab, so the stream is really running when the request to stop it fails.
    simcam::inject(VIDIOC_STREAMOFF, {EIO});
    unit::StderrCapture capture;
    // The close still returns 0: the failure shows up only in the printed text and in the stream
    // state.
    EXPECT_EQ(close_v4l2(&vd), 0);
    open_ = false;
    EXPECT_EQ(capture.text(), "Unable to stop capture: Input/output error\n" +
                                  unit::request_failed("/dev/video0", "VIDIOC_STREAMOFF", EIO));
    // The state changes to off only when the driver has confirmed the stop, so after a failed
    // STREAMOFF it still says on.
    EXPECT_EQ(vd.stream_state, STREAM_ON);
}

}  // namespace
