// JPEG helpers for the guest checks: decoding with errors reported instead
// of ending the process, marker walks, the typical Huffman tables, and a
// small encoder for producers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DecodedImage {
    bool ok = false;
    std::string error;  // libjpeg's message when !ok
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // width * height * 3
    int warnings = 0;                // corrupt-data warnings libjpeg counted
};

DecodedImage decode_jpeg(const unsigned char *data, size_t size);
inline DecodedImage decode_jpeg(const std::vector<unsigned char> &v) { return decode_jpeg(v.data(), v.size()); }

// Encodes an RGB picture with libjpeg's defaults (which carry DHT segments).
std::vector<unsigned char> encode_rgb(const std::vector<unsigned char> &rgb, int width, int height, int quality,
                                      const std::string &comment);

// The frame with every DHT segment removed, as many cameras send MJPEG.
std::vector<unsigned char> strip_huffman_tables(const std::vector<unsigned char> &jpeg);

// Offset of the first marker 0xFF code found by walking segment lengths
// from SOI up to the start of scan; -1 when there is none.
long find_marker(const std::vector<unsigned char> &jpeg, unsigned char code);

// Payload of the first COM segment before the scan, empty when none.
std::string comment_of(const std::vector<unsigned char> &jpeg);

// One DHT segment (420 bytes) holding the four typical tables of
// ITU-T T.81 Annex K.3: DC luminance, DC chrominance, AC luminance, AC chrominance.
const std::vector<unsigned char> &standard_dht_segment();

// The DHT tables libjpeg writes for a picture encoded with its defaults,
// regrouped as one segment in the order of standard_dht_segment().
std::vector<unsigned char> libjpeg_dht_segment();

// Mean RGB over a rectangle of a decoded picture.
struct Rgb {
    double r, g, b;
};
Rgb mean_rgb(const DecodedImage &img, int x0, int y0, int x1, int y1);
