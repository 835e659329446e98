/*
 * Maps memory in front of an inaccessible page, and reads reference quantisation tables and
 * sampling factors out of libjpeg itself, so tests compare with the library in use and not with
 * copied constants. Both reference functions share one compressor setup that is never started; the
 * PSNR calculation stands on its own.
 */
#include "jpeg_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace jpegtest {

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: size 5000 with 4096-byte pages gives a body of 8192 and data_ at
    // offset 3192. Size 0 gives no body, so data_ is the guard page itself.
    const size_t body = (size + page - 1) / page * page;
    map_length_ = body + page;
    map_ = mmap(nullptr, map_length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    auto *base = static_cast<uint8_t *>(map_);
    if (mprotect(base + body, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = base + body - size;
}

GuardedBuffer::GuardedBuffer(const std::vector<uint8_t> &content) : GuardedBuffer(content.size()) {
    if (!content.empty()) std::memcpy(data_, content.data(), content.size());
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_length_); }

namespace {

// A compressor for RGB input with libjpeg's defaults, not started.
struct default_rgb_compressor {
    // The error manager must be in place before jpeg_create_compress, and the colour space before
    // jpeg_set_defaults, which derives the component settings from it.
    default_rgb_compressor() {
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        cinfo.in_color_space = JCS_RGB;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
    }
    ~default_rgb_compressor() { jpeg_destroy_compress(&cinfo); }
    default_rgb_compressor(const default_rgb_compressor &) = delete;
    default_rgb_compressor &operator=(const default_rgb_compressor &) = delete;

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
};

}  // namespace

std::array<std::array<unsigned, 64>, 2> reference_quant_tables(int quality) {
    default_rgb_compressor c;
    jpeg_set_quality(&c.cinfo, quality, TRUE);
    std::array<std::array<unsigned, 64>, 2> tables{};
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 64; ++k) tables[t][k] = c.cinfo.quant_tbl_ptrs[t]->quantval[k];
    return tables;
}

void default_rgb_sampling(int h[3], int v[3]) {
    default_rgb_compressor c;
    for (int i = 0; i < 3; ++i) {
        h[i] = c.cinfo.comp_info[i].h_samp_factor;
        v[i] = c.cinfo.comp_info[i].v_samp_factor;
    }
}

double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return INFINITY;
    // The mean squared error is sum / size, so a difference of 1 in every byte gives 10 *
    // log10(65025), about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

}  // namespace jpegtest
