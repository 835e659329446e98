// A camera that gives only packed 4:2:2, asked for YU12 (-y): the plugin captures the packed
// format and makes the planes itself, while the host sees the device's formats and YU12 as the
// current one, and the frames are those of the YU12 libv4l2 would have made.
#include "device_fixture.h"
#include "encoder_pool.h"
#include "jpeg_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using unit::arg_as;
using unit::requests_of;
using bytes = std::vector<unsigned char>;

struct PackedCamera {
    std::string name;
    uint32_t fourcc;
};

class PackedCapture : public DeviceTest, public ::testing::WithParamInterface<PackedCamera> {
  protected:
    static constexpr const char *CONVERTED = "/dev/video1";

    void SetUp() override {
        const std::vector<simcam::size_config> sizes{{640, 480, 30}, {1280, 720, 30}};
        simcam::camera_config packed = simcam::packed_camera(GetParam().fourcc, sizes, "/dev/video0");
        // The same camera with the packed format flagged emulated as well: the plugin takes
        // the YU12 the camera's library converts, as it did for every such camera before.
        simcam::camera_config converted = simcam::packed_camera(GetParam().fourcc, sizes, CONVERTED);
        converted.formats[0].flags |= V4L2_FMT_FLAG_EMULATED;
        for (auto *c : {&packed, &converted}) c->free_running = true;
        simcam::configure({packed, converted});
    }

    static bytes first_jpeg(videoIn &device, encoder_pool *pool) {
        bytes out(size_t(device.width) * size_t(device.height) * 2 + 4096);
        if (uvcGrab(&device) != GRAB_FRAME) return {};
        out.resize(size_t(std::max(compress_raw_frame(pool, &device, out.data(), int(out.size()), 80), 0)));
        return out;
    }
};

TEST_P(PackedCapture, CapturesPackedShowsYu12AndGivesTheConvertedFramesBytes) {
    ASSERT_EQ(open(V4L2_PIX_FMT_YUV420), 0);
    EXPECT_EQ(arg_as<v4l2_format>(requests_of(VIDIOC_S_FMT).back()).fmt.pix.pixelformat, GetParam().fourcc);
    ASSERT_EQ(slot().format_count, 2);
    EXPECT_EQ(slot().formats[0].desc.pixelformat, GetParam().fourcc);
    EXPECT_EQ(slot().formats[1].desc.pixelformat, uint32_t(V4L2_PIX_FMT_YUV420));
    EXPECT_EQ(slot().current_format, 1);
    EXPECT_EQ(vd.pixel_format, uint32_t(V4L2_PIX_FMT_YUV420));

    unit::HostRecord other_host;
    videoIn converted;
    ASSERT_EQ(
        init_videoIn(&converted, CONVERTED, 640, 480, 30, V4L2_PIX_FMT_YUV420, IO_METHOD_MMAP, other_host.get(), 0),
        0);
    EXPECT_EQ(converted.format.fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUV420));

    encoder_pool *pool = encoder_pool::start(4);
    ASSERT_NE(pool, nullptr);
    for (encoder_pool *lanes : {pool, static_cast<encoder_pool *>(nullptr)}) {
        const bytes packed_jpeg = first_jpeg(vd, lanes), converted_jpeg = first_jpeg(converted, lanes);
        ASSERT_FALSE(converted_jpeg.empty());
        EXPECT_TRUE(packed_jpeg == converted_jpeg) << (lanes ? "pool" : "single encoder");
    }

    // A frame-size switch keeps the packed capture, and the planes follow the size.
    ASSERT_EQ(setResolution(&vd, 1280, 720), 0);
    EXPECT_EQ(vd.format.fmt.pix.pixelformat, GetParam().fourcc);
    const testjpeg::Decoded decoded = testjpeg::decode(first_jpeg(vd, pool));
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, 1280);
    EXPECT_EQ(decoded.height, 720);
    encoder_pool::release(pool);
    close_v4l2(&converted);
}

INSTANTIATE_TEST_SUITE_P(Orders, PackedCapture,
                         ::testing::Values(PackedCamera{"yuyv", V4L2_PIX_FMT_YUYV},
                                           PackedCamera{"uyvy", V4L2_PIX_FMT_UYVY}),
                         [](const auto &p) { return p.param.name; });

// A camera that gives YU12 itself, or whose YU12 is not emulated from a packed format, is taken
// as asked.
TEST_F(DeviceTest, Yu12ThatTheCameraGivesIsTakenAsIs) {
    ASSERT_EQ(open(V4L2_PIX_FMT_YUV420), 0);
    EXPECT_EQ(arg_as<v4l2_format>(requests_of(VIDIOC_S_FMT).back()).fmt.pix.pixelformat,
              uint32_t(V4L2_PIX_FMT_YUV420));
    EXPECT_FALSE(packed_capture(&vd));
}

}  // namespace
