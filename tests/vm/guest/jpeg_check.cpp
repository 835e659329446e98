/*
 * Averages each colour channel over a half-open pixel rectangle, which must lie inside the
 * picture.
 */
#include "jpeg_check.h"

#include <cstddef>

Rgb mean_rgb(const testjpeg::Decoded &img, int x0, int y0, int x1, int y1) {
    double r = 0, g = 0, b = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const unsigned char *p = img.rgb.data() + (size_t(y) * img.width + x) * 3;
            r += p[0];
            g += p[1];
            b += p[2];
            ++n;
        }
    // An empty rectangle, such as x0 == x1, gives black instead of 0/0.
    if (n == 0) return {0, 0, 0};
    return {r / n, g / n, b / n};
}
