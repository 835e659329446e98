// Plain scalar statement of the fixed-point colour conversion and of the frame walks,
// one pixel at a time, for comparison with the plugin's conversions.
#pragma once

#include <cstdint>

namespace colorref {

inline int limit(int x) {
    if (x < 0) return 0;
    if (x > 255) return 255;
    return x;
}

struct rgb {
    uint8_t r, g, b;
};

inline rgb pixel(int Y, int U, int V) {
    const int y = Y * 256, u = U - 128, v = V - 128;
    return {static_cast<uint8_t>(limit((y + 359 * v) >> 8)), static_cast<uint8_t>(limit((y - 88 * u - 183 * v) >> 8)),
            static_cast<uint8_t>(limit((y + 454 * u) >> 8))};
}

// `pixels` pixels of a YUYV stream from the group at src (its second pixel first when
// `second`), as RGB triplets.
inline void yuyv_row(const uint8_t *src, uint8_t *dst, int pixels, bool second = false) {
    for (int i = 0; i < pixels; ++i) {
        const rgb p = pixel(second ? src[2] : src[0], src[1], src[3]);
        dst[3 * i] = p.r;
        dst[3 * i + 1] = p.g;
        dst[3 * i + 2] = p.b;
        if (second) src += 4;
        second = !second;
    }
}

// A whole W x H YUYV frame of W * H * 2 bytes read as one stream: the group state
// carries over rows. When W * H is odd the last pixel has no V byte of its own and
// takes the previous group's V (128 without one).
inline void yuyv_frame(const uint8_t *frame, int width, int height, uint8_t *dst) {
    const long total = static_cast<long>(width) * height;
    for (long p = 0; p < total; ++p) {
        const uint8_t *group = frame + 4 * (p / 2);
        const int Y = group[2 * (p % 2)];
        const int U = group[1];
        const long v_byte = 4 * (p / 2) + 3;
        int V;
        if (v_byte < 2 * total) {
            V = group[3];
        } else {
            V = p >= 2 ? group[-1] : 128;
        }
        const rgb c = pixel(Y, U, V);
        dst[3 * p] = c.r;
        dst[3 * p + 1] = c.g;
        dst[3 * p + 2] = c.b;
    }
}

// A planar YUV 4:2:0 frame (Y W x H, U and V (W/2) x (H/2) after it) as BGR triplets.
// Pixels past the last chroma column or row use the nearest sample; with an empty
// chroma plane the chroma is neutral.
inline void yuv420_frame_bgr(const uint8_t *frame, int width, int height, uint8_t *dst) {
    const long area = static_cast<long>(width) * height;
    const int cw = width / 2, ch = height / 2;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            int U = 128, V = 128;
            if (cw > 0 && ch > 0) {
                const int ci = i / 2 < ch ? i / 2 : ch - 1;
                const int cj = j / 2 < cw ? j / 2 : cw - 1;
                U = frame[area + ci * cw + cj];
                V = frame[area + area / 4 + ci * cw + cj];
            }
            const rgb c = pixel(frame[static_cast<long>(i) * width + j], U, V);
            uint8_t *d = dst + 3 * (static_cast<long>(i) * width + j);
            d[0] = c.b;
            d[1] = c.g;
            d[2] = c.r;
        }
    }
}

}  // namespace colorref
