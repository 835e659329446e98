// Helpers of the JPEG tests: buffers that fault on a stray access, reference
// tables, and plain encodes to compare the plugin's output with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "jpeg_encode.h"

namespace jpegtest {

// `size` bytes that end exactly at an inaccessible page: any read or write past the end
// faults, in every build, sanitizers or not.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t size);
    GuardedBuffer(const std::vector<uint8_t> &content);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *data() { return data_; }
    size_t size() const { return size_; }

  private:
    void *map_ = nullptr;
    size_t map_length_ = 0;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// The shared decoder and stream walker.
using testjpeg::decode;
using testjpeg::Decoded;
using testjpeg::stream_length;

// Quantisation tables 0 and 1 that libjpeg builds for this quality (baseline-limited).
std::array<std::array<unsigned, 64>, 2> reference_quant_tables(int quality);

// Sampling factors that jpeg_set_defaults chooses for RGB input.
void default_rgb_sampling(int h[3], int v[3]);

// Peak signal-to-noise ratio in dB of two equal-sized byte arrays.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

// The shared plain encoders (tests/support/jpeg_encode.h).
using testjpeg::plain_raw_encode;
using testjpeg::plain_rgb_encode;

}  // namespace jpegtest
