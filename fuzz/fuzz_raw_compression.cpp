// Raw frames of any size up to 1920x1080 into output areas of any capacity:
// the encoders read only the frame and write only the area, and a result
// other than 0 is a complete image that fits. Packed 4:2:2 captured for YU12
// (even widths, as packed formats have) is made into planes on the way.
#include "encoder_pool.h"
#include "jpeg_utils.h"
#include "packed_planes.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    const bool packed = data[4] & 2;
    const int width = packed ? 2 + 2 * ((data[0] << 8 | data[1]) % 960) : 1 + (data[0] << 8 | data[1]) % 1920;
    const int height = 1 + (data[2] << 8 | data[3]) % 1080;
    const bool planar = data[4] & 1;
    const int quality = data[5] % 101;
    // Up to a little more than the raw frame: room enough, or too little by any amount.
    const int capacity =
        int((uint32_t(data[6]) << 16 | data[7] << 8 | data[8]) % (uint32_t(width) * uint32_t(height) * 2 + 4096));
    data += 9;
    size -= 9;

    videoIn vd{};
    vd.width = width;
    vd.height = height;
    vd.pixel_format = planar ? V4L2_PIX_FMT_YUV420 : V4L2_PIX_FMT_YUYV;
    // The device copy holds width x height x 2 bytes, as the plugin allocates it.
    std::vector<uint8_t> raw(size_t(width) * size_t(height) * 2);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = size ? data[i % size] : uint8_t(i);
    vd.raw_frame = raw.data();

    std::vector<uint8_t> planes;
    if (packed) {
        vd.pixel_format = V4L2_PIX_FMT_YUV420;
        vd.capture_format = planar ? V4L2_PIX_FMT_UYVY : V4L2_PIX_FMT_YUYV;
        planes.resize(yuv420_plane_bytes(width, height));
        vd.planes = planes.data();
    }

    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    const int length = packed   ? compress_raw_frame(nullptr, &vd, out.data(), capacity, quality)
                       : planar ? compress_yuv420_to_jpeg(&vd, out.data(), capacity, quality)
                                : compress_yuyv_to_jpeg(&vd, out.data(), capacity, quality);
    vd.raw_frame = nullptr;
    vd.planes = nullptr;
    if (length < 0 || length > capacity) abort();
    if (length > 0) {
        if (length < 4 || out[0] != 0xFF || out[1] != 0xD8) abort();
        if (out[size_t(length) - 2] != 0xFF || out[size_t(length) - 1] != 0xD9) abort();
    }
    return 0;
}
