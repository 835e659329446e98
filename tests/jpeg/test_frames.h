// Deterministic natural-looking test frames: a lit scene with soft shapes, texture and
// a little sensor noise, in the camera layouts the encoders take.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace testframes {

struct rgb_image {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // R, G, B per pixel
};

inline uint8_t to_byte(double x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : std::lround(x)); }

inline rgb_image scene(int width, int height, uint32_t seed = 1) {
    rgb_image img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    uint32_t noise = seed * 2654435761u + 1;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const double x = (j + 0.5) / width, y = (i + 0.5) / height;
            // Sky above a horizon, ground below, lit from the upper left.
            double r, g, b;
            if (y < 0.45 + 0.05 * std::sin(6.0 * x)) {
                r = 90 + 80 * y;
                g = 140 + 70 * y;
                b = 220 - 30 * y;
            } else {
                const double grass = 0.5 + 0.5 * std::sin(40.0 * x + 7.0 * std::sin(25.0 * y));
                r = 70 + 40 * grass;
                g = 110 + 50 * grass;
                b = 40 + 20 * grass;
            }
            // Two soft discs and a hard-edged box.
            const double d1 = std::hypot(x - 0.3, y - 0.6), d2 = std::hypot(x - 0.72, y - 0.3);
            const double s1 = 1.0 / (1.0 + std::exp((d1 - 0.15) * 60.0));
            const double s2 = 1.0 / (1.0 + std::exp((d2 - 0.10) * 40.0));
            r = r * (1 - s1) + 210 * s1;
            g = g * (1 - s1) + 60 * s1;
            b = b * (1 - s1) + 50 * s1;
            r = r * (1 - s2) + 250 * s2;
            g = g * (1 - s2) + 230 * s2;
            b = b * (1 - s2) + 120 * s2;
            if (x > 0.55 && x < 0.85 && y > 0.62 && y < 0.9) {
                r = 40 + 30 * x;
                g = 45;
                b = 90 + 60 * y;
            }
            const double light = 0.8 + 0.3 * (1 - x) * (1 - y);
            noise = noise * 1664525u + 1013904223u;
            const double n = static_cast<double>(noise >> 24) / 255.0 * 6.0 - 3.0;
            uint8_t *d = &img.pixels[(static_cast<size_t>(i) * width + j) * 3];
            d[0] = to_byte(r * light + n);
            d[1] = to_byte(g * light + n);
            d[2] = to_byte(b * light + n);
        }
    }
    return img;
}

// JFIF forward transform of one pixel.
inline void to_ycbcr(const uint8_t *p, double &Y, double &Cb, double &Cr) {
    Y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    Cb = 128 - 0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
    Cr = 128 + 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
}

// Planar 4:2:0: Y W x H, then U and V of (W/2) x (H/2) each at W*H and W*H + W*H/4,
// chroma averaged over each 2 x 2 square. Exactly (3 W H) / 2 bytes.
inline std::vector<uint8_t> yuv420(int width, int height, uint32_t seed = 1) {
    const rgb_image img = scene(width, height, seed);
    const size_t area = static_cast<size_t>(width) * height;
    std::vector<uint8_t> frame(3 * area / 2, 128);
    const int cw = width / 2, ch = height / 2;
    for (int i = 0; i < height; ++i)
        for (int j = 0; j < width; ++j) {
            double Y, Cb, Cr;
            to_ycbcr(&img.pixels[(static_cast<size_t>(i) * width + j) * 3], Y, Cb, Cr);
            frame[static_cast<size_t>(i) * width + j] = to_byte(Y);
        }
    for (int ci = 0; ci < ch; ++ci)
        for (int cj = 0; cj < cw; ++cj) {
            double su = 0, sv = 0;
            for (int k = 0; k < 4; ++k) {
                double Y, Cb, Cr;
                const size_t p = static_cast<size_t>(2 * ci + k / 2) * width + 2 * cj + k % 2;
                to_ycbcr(&img.pixels[p * 3], Y, Cb, Cr);
                su += Cb;
                sv += Cr;
            }
            frame[area + static_cast<size_t>(ci) * cw + cj] = to_byte(su / 4);
            frame[area + area / 4 + static_cast<size_t>(ci) * cw + cj] = to_byte(sv / 4);
        }
    return frame;
}

// Packed YUYV of W * H * 2 bytes, the pixels read as one stream of pairs.
inline std::vector<uint8_t> yuyv(int width, int height, uint32_t seed = 1) {
    const rgb_image img = scene(width, height, seed);
    const size_t total = static_cast<size_t>(width) * height;
    std::vector<uint8_t> frame(total * 2);
    for (size_t p = 0; p < total; p += 2) {
        double Y0, U0, V0, Y1 = 0, U1, V1;
        to_ycbcr(&img.pixels[p * 3], Y0, U0, V0);
        U1 = U0;
        V1 = V0;
        if (p + 1 < total) to_ycbcr(&img.pixels[(p + 1) * 3], Y1, U1, V1);
        uint8_t *g = &frame[p * 2];
        g[0] = to_byte(Y0);
        g[1] = to_byte((U0 + U1) / 2);
        if (p + 1 < total) {
            g[2] = to_byte(Y1);
            g[3] = to_byte((V0 + V1) / 2);
        }
    }
    return frame;
}

}  // namespace testframes
