// Plain libjpeg encodes to compare the plugin's output with, and the JPEG
// pieces built from them: the Huffman tables libjpeg writes, camera-style
// frames that lack them, and look-ups of the segments before the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testjpeg {

// A YUV 4:2:0 picture in three planes; rows below the last one held are
// repeated from it, as an encoder pads the last band.
struct Yuv420Planes {
    const uint8_t *y, *u, *v;
    int luma_stride, chroma_stride;
    int luma_rows;  // rows held in y; u and v hold half as many
};

// A raw-data encode, 2x2 / 1x1 / 1x1, fast DCT, baseline, written into `area`
// (no allocation while it is large enough: the benchmark's baseline); returns the length.
size_t plain_raw_encode(int width, int height, const Yuv420Planes &planes, int quality, std::vector<uint8_t> &area);
// The same of already padded planes (Y: luma_stride x rows, U and V:
// chroma_stride x rows / 2 each).
std::vector<uint8_t> plain_raw_encode(int width, int height, const std::vector<uint8_t> &y, int luma_stride,
                                      const std::vector<uint8_t> &u, const std::vector<uint8_t> &v, int chroma_stride,
                                      int rows, int quality);

struct RgbEncodeOptions {
    bool camera_sampling = false;  // 2x1 luma sampling, as webcams send MJPEG; else libjpeg's 2x2
    std::string comment;           // written as a COM segment after the header when not empty
};

// An encode of RGB rows with libjpeg's defaults (standard Huffman tables), baseline,
// written into `area` while it is large enough; returns the length.
size_t plain_rgb_encode(int width, int height, const uint8_t *rgb, int quality, std::vector<uint8_t> &area,
                        const RgbEncodeOptions &options = {});
std::vector<uint8_t> plain_rgb_encode(int width, int height, const std::vector<uint8_t> &rgb, int quality,
                                      const RgbEncodeOptions &options = {});

// The image with every DHT segment before the scan removed, as many cameras send MJPEG.
std::vector<uint8_t> without_huffman_tables(const std::vector<uint8_t> &jpeg);

// The four Huffman tables libjpeg writes with its defaults, in one DHT segment
// (420 bytes: DC luminance, DC chrominance, AC luminance, AC chrominance);
// empty when one of them is missing.
std::vector<uint8_t> libjpeg_dht_segment();

// Offset of the first segment with this marker code, walking the segment lengths
// from SOI up to and including SOS; -1 when there is none.
long find_marker(const std::vector<uint8_t> &jpeg, uint8_t code);

// Payload of the first COM segment before the scan, empty when none.
std::string comment_of(const std::vector<uint8_t> &jpeg);

}  // namespace testjpeg
