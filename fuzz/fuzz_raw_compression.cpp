// Raw frames of any small size into output areas of any capacity: the
// encoders read only the frame and write only the area, and a result other
// than 0 is a complete image that fits.
#include "jpeg_utils.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const int width = 1 + data[0] % 48;
    const int height = 1 + data[1] % 48;
    const int capacity = (data[2] << 8 | data[3]) % 20000;
    const int quality = data[4] % 101;
    const bool planar = data[5] & 1;
    data += 6;
    size -= 6;

    videoIn vd{};
    vd.width = width;
    vd.height = height;
    vd.pixel_format = planar ? V4L2_PIX_FMT_YUV420 : V4L2_PIX_FMT_YUYV;
    // The device copy holds width x height x 2 bytes, as the plugin allocates it.
    std::vector<uint8_t> raw(size_t(width) * size_t(height) * 2);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = size ? data[i % size] : uint8_t(i);
    vd.raw_frame = raw.data();

    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    const int length = planar ? compress_yuv420_to_jpeg(&vd, out.data(), capacity, quality)
                              : compress_yuyv_to_jpeg(&vd, out.data(), capacity, quality);
    vd.raw_frame = nullptr;
    if (length < 0 || length > capacity) abort();
    if (length > 0) {
        if (length < 4 || out[0] != 0xFF || out[1] != 0xD8) abort();
        if (out[size_t(length) - 2] != 0xFF || out[size_t(length) - 1] != 0xD9) abort();
    }
    return 0;
}
