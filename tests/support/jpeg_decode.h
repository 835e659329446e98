// JPEG checks shared by the test suites: libjpeg's own decoder with its errors
// and warnings reported instead of ending the process, and a marker walk that
// finds where a JPEG stream ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testjpeg {

struct Decoded {
    bool ok = false;  // decoded without an error or a warning (a truncated stream warns)
    std::string error;
    int width = 0, height = 0, components = 0;
    int h_samp[3] = {}, v_samp[3] = {};
    int quant_table_of[3] = {};
    std::array<std::array<unsigned, 64>, 2> quant{};  // tables 0 and 1, natural order
    bool baseline = false;                            // SOF0
    std::vector<uint8_t> rgb;                         // decoded pixels, R, G, B
};

// Replicating upsampling, so that a decoded frame compares with a per-pixel reference.
Decoded decode(const uint8_t *data, size_t size);
inline Decoded decode(const std::vector<uint8_t> &jpeg) { return decode(jpeg.data(), jpeg.size()); }

// Length of the JPEG stream at data from SOI up to and including the EOI after
// the last scan, by walking the marker segments and the entropy-coded data;
// 0 when it is not such a stream.
size_t stream_length(const uint8_t *data, size_t size);
inline size_t stream_length(const std::vector<uint8_t> &jpeg) { return stream_length(jpeg.data(), jpeg.size()); }

}  // namespace testjpeg
