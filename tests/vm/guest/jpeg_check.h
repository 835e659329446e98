// Colour checks of the guest cases; the JPEG helpers themselves are the
// suite's shared ones (tests/support: decoder, plain encoders, segments).
#pragma once

#include "jpeg_decode.h"
#include "jpeg_encode.h"

// Mean RGB over a rectangle of a decoded picture.
struct Rgb {
    double r, g, b;
};
Rgb mean_rgb(const testjpeg::Decoded &img, int x0, int y0, int x1, int y1);
