// In-memory JPEG destination, YUYV and YUV 4:2:0 compression, YUV 4:2:0 to BGR.
#include "jpeg_utils.h"

#include "diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// ---------------------------------------------------------------------------
// Destination

mem_destination *destination_of(j_compress_ptr cinfo) { return reinterpret_cast<mem_destination *>(cinfo->dest); }

// Moves n bytes of scratch into the output area, cut at its capacity.
void place_block(mem_destination *dest, size_t n) {
    const JOCTET *end = dest->out_start + std::max(dest->out_capacity, 0);
    const size_t room = end > dest->out_cursor ? static_cast<size_t>(end - dest->out_cursor) : 0;
    if (n > room) {
        n = room;
        dest->overflowed = true;
    }
    if (n > 0) {
        std::memcpy(dest->out_cursor, dest->scratch, n);
        dest->out_cursor += n;
        *dest->byte_count += static_cast<int>(n);
    }
}

void init_destination(j_compress_ptr cinfo) {
    mem_destination *dest = destination_of(cinfo);
    dest->scratch = static_cast<JOCTET *>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, JPEG_SCRATCH_SIZE));
    *dest->byte_count = 0;
    dest->manager.next_output_byte = dest->scratch;
    dest->manager.free_in_buffer = JPEG_SCRATCH_SIZE;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    mem_destination *dest = destination_of(cinfo);
    // libjpeg calls this only with the whole scratch filled, whatever the fields say.
    place_block(dest, JPEG_SCRATCH_SIZE);
    dest->manager.next_output_byte = dest->scratch;
    dest->manager.free_in_buffer = JPEG_SCRATCH_SIZE;
    return TRUE;  // never suspend: the encoders rely on every row being consumed
}

void term_destination(j_compress_ptr cinfo) {
    mem_destination *dest = destination_of(cinfo);
    place_block(dest, JPEG_SCRATCH_SIZE - dest->manager.free_in_buffer);
}

// ---------------------------------------------------------------------------
// Colour kernels
//
// 256 Y is a multiple of 256, so (256 Y + t) >> 8 == Y + (t >> 8) exactly: the chroma
// terms are shifted once per chroma sample and added to each luma value.

inline int red_term(int v) { return (359 * v) >> 8; }
inline int green_term(int u, int v) { return (-88 * u - 183 * v) >> 8; }
inline int blue_term(int u) { return (454 * u) >> 8; }

inline uint32_t clamp8(int x) {
    x = x < 0 ? 0 : x;
    x = x > 255 ? 255 : x;
    return static_cast<uint32_t>(x);
}


// One pixel, three bytes in the order R, G, B (or B, G, R).
template <bool Bgr>
inline void put_pixel(unsigned char *d, int y, int u, int v) {
    const uint32_t r = clamp8(y + red_term(v));
    const uint32_t g = clamp8(y + green_term(u, v));
    const uint32_t b = clamp8(y + blue_term(u));
    d[0] = static_cast<unsigned char>(Bgr ? b : r);
    d[1] = static_cast<unsigned char>(g);
    d[2] = static_cast<unsigned char>(Bgr ? r : b);
}

// The same terms in 16-bit lanes, exactly: 359 v = 256 v + 103 v, -88 u - 183 v =
// -256 v + (73 v - 88 u) and 454 u = 512 u - 58 u, and the multiples of 256 leave the
// shift whole. Every product and sum stays within 16 bits.
inline int16_t red_term16(int16_t v) { return static_cast<int16_t>(v + (static_cast<int16_t>(103 * v) >> 8)); }
inline int16_t green_term16(int16_t u, int16_t v) {
    return static_cast<int16_t>(-v + (static_cast<int16_t>(73 * v - 88 * u) >> 8));
}
inline int16_t blue_term16(int16_t u) { return static_cast<int16_t>(2 * u + (static_cast<int16_t>(-58 * u) >> 8)); }

inline uint8_t limit16(int x) {
    const auto v = static_cast<int16_t>(x);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Pixels are converted in blocks of a fixed count, so that the vectoriser sees a trip
// count that is a multiple of its vector length: straight-line 16-bit lanes over plain
// arrays, one plane per colour out. The interleave into triplets is a plain copy (the
// baseline x86-64 vector set has no three-way byte interleave).
constexpr int BLOCK_PIXELS = 32;

struct block_planes {
    uint8_t first[BLOCK_PIXELS], green[BLOCK_PIXELS], last[BLOCK_PIXELS];
};

inline void interleave_block(const block_planes &p, unsigned char *__restrict dst) {
    for (int k = 0; k < BLOCK_PIXELS; ++k) {
        dst[3 * k] = p.first[k];
        dst[3 * k + 1] = p.green[k];
        dst[3 * k + 2] = p.last[k];
    }
}

// BLOCK_PIXELS pixels of YUYV (2 * BLOCK_PIXELS bytes) to RGB.
void yuyv_block(const unsigned char *__restrict src, unsigned char *__restrict dst) {
    block_planes p;
    for (int k = 0; k < BLOCK_PIXELS / 2; ++k) {
        const int16_t y0 = src[4 * k], y1 = src[4 * k + 2];
        const auto u = static_cast<int16_t>(src[4 * k + 1] - 128);
        const auto v = static_cast<int16_t>(src[4 * k + 3] - 128);
        const int16_t r = red_term16(v), g = green_term16(u, v), b = blue_term16(u);
        p.first[2 * k] = limit16(y0 + r);
        p.first[2 * k + 1] = limit16(y1 + r);
        p.green[2 * k] = limit16(y0 + g);
        p.green[2 * k + 1] = limit16(y1 + g);
        p.last[2 * k] = limit16(y0 + b);
        p.last[2 * k + 1] = limit16(y1 + b);
    }
    interleave_block(p, dst);
}

// BLOCK_PIXELS pixels of planar 4:2:0 (one luma row, one chroma row each) to BGR.
void planar_block(const unsigned char *__restrict y, const unsigned char *__restrict u,
                  const unsigned char *__restrict v, unsigned char *__restrict dst) {
    block_planes p;
    for (int k = 0; k < BLOCK_PIXELS / 2; ++k) {
        const int16_t y0 = y[2 * k], y1 = y[2 * k + 1];
        const auto cb = static_cast<int16_t>(u[k] - 128);
        const auto cr = static_cast<int16_t>(v[k] - 128);
        const int16_t r = red_term16(cr), g = green_term16(cb, cr), b = blue_term16(cb);
        p.first[2 * k] = limit16(y0 + b);
        p.first[2 * k + 1] = limit16(y1 + b);
        p.green[2 * k] = limit16(y0 + g);
        p.green[2 * k + 1] = limit16(y1 + g);
        p.last[2 * k] = limit16(y0 + r);
        p.last[2 * k + 1] = limit16(y1 + r);
    }
    interleave_block(p, dst);
}

// A chroma row of neutral samples, for frames whose chroma planes are empty.
constexpr int NEUTRAL_SAMPLES = 64;
constexpr auto neutral_chroma = [] {
    std::array<unsigned char, NEUTRAL_SAMPLES> row{};
    row.fill(128);
    return row;
}();

// ---------------------------------------------------------------------------
// Encoder plumbing

// The start both encoders share: standard error manager, compressor created, our
// destination installed. set_yuyv_parameters or set_yuv420_parameters follow.
void create_compressor(jpeg_compress_struct &cinfo, jpeg_error_mgr &jerr, unsigned char *buffer, int size,
                       int *written) {
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    dest_buffer(&cinfo, buffer, size, written);
}

struct free_delete {
    void operator()(void *p) const { free(p); }
};
using owned_bytes = std::unique_ptr<unsigned char, free_delete>;

void report_no_row_buffer(const videoIn *vd) {
    report_error(text::NO_ROW_BUFFER, vd->device_path ? vd->device_path : "?");
}

// Finishes the image; the count, or 0 when the image did not fit.
int finish_compressor(jpeg_compress_struct &cinfo, const int &written) {
    jpeg_finish_compress(&cinfo);
    const bool overflowed = destination_of(&cinfo)->overflowed;
    jpeg_destroy_compress(&cinfo);
    return overflowed ? 0 : written;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row conversions

void yuyv_to_rgb_row(const unsigned char *src, unsigned char *dst, int pixels, bool starts_at_second) {
    if (pixels <= 0) return;
    if (starts_at_second) {
        put_pixel<false>(dst, src[2], src[1] - 128, src[3] - 128);
        src += 4;
        dst += 3;
        --pixels;
    }
    for (; pixels >= BLOCK_PIXELS; pixels -= BLOCK_PIXELS) {
        yuyv_block(src, dst);
        src += 2 * BLOCK_PIXELS;
        dst += 3 * BLOCK_PIXELS;
    }
    for (; pixels >= 2; pixels -= 2) {
        const int u = src[1] - 128, v = src[3] - 128;
        put_pixel<false>(dst, src[0], u, v);
        put_pixel<false>(dst + 3, src[2], u, v);
        src += 4;
        dst += 6;
    }
    if (pixels == 1) put_pixel<false>(dst, src[0], src[1] - 128, src[3] - 128);
}

void yuyv_frame_row_to_rgb(const unsigned char *frame, int width, int height, int row, unsigned char *dst) {
    if (width <= 0 || row < 0 || row >= height) return;
    const size_t first = static_cast<size_t>(row) * static_cast<size_t>(width);
    const size_t total = static_cast<size_t>(height) * static_cast<size_t>(width);
    int pixels = width;
    if (row == height - 1 && (total & 1) != 0) {
        // The stream ends in half a group: Y and U, no V.
        const size_t last = total - 1;
        const unsigned char *group = frame + 2 * last;
        const int v = last >= 2 ? group[-1] : 128;
        put_pixel<false>(dst + 3 * (width - 1), group[0], group[1] - 128, v - 128);
        --pixels;
    }
    yuyv_to_rgb_row(frame + 2 * (first & ~static_cast<size_t>(1)), dst, pixels, (first & 1) != 0);
}

void yuv420_to_bgr_row(const unsigned char *y, const unsigned char *u, const unsigned char *v, unsigned char *dst,
                       int pairs) {
    constexpr int BLOCK_PAIRS = BLOCK_PIXELS / 2;
    for (; pairs >= BLOCK_PAIRS; pairs -= BLOCK_PAIRS) {
        planar_block(y, u, v, dst);
        y += BLOCK_PIXELS;
        u += BLOCK_PAIRS;
        v += BLOCK_PAIRS;
        dst += 3 * BLOCK_PIXELS;
    }
    for (; pairs > 0; --pairs) {
        put_pixel<true>(dst, y[0], *u - 128, *v - 128);
        put_pixel<true>(dst + 3, y[1], *u - 128, *v - 128);
        y += 2;
        ++u;
        ++v;
        dst += 6;
    }
}

// ---------------------------------------------------------------------------
// Encoder settings and row feeding, shared by the single and the strip encoders

void set_yuyv_parameters(j_compress_ptr cinfo, int width, int height, int quality) {
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
}

void set_yuv420_parameters(j_compress_ptr cinfo, int width, int height, int quality) {
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 3;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    cinfo->raw_data_in = TRUE;
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    cinfo->comp_info[1].h_samp_factor = 1;
    cinfo->comp_info[1].v_samp_factor = 1;
    cinfo->comp_info[2].h_samp_factor = 1;
    cinfo->comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_IFAST;
}

void write_yuyv_rows(j_compress_ptr cinfo, const unsigned char *frame, int width, int height, int first_row,
                     unsigned char *row) {
    JSAMPROW rows[1] = {row};
    while (cinfo->next_scanline < cinfo->image_height) {
        yuyv_frame_row_to_rgb(frame, width, height, first_row + static_cast<int>(cinfo->next_scanline), row);
        jpeg_write_scanlines(cinfo, rows, 1);
    }
}

yuv420_band_writer::~yuv420_band_writer() { free(pad_); }

bool yuv420_band_writer::prepare(int width, int height) {
    width_ = width;
    height_ = height;
    // libjpeg reads whole 8 x 8 blocks of each component: ceil(W / 8) * 8 luma and
    // ceil(W / 16) * 8 chroma samples a row. Rows shorter than that are copied into a
    // padded band with the last sample repeated; empty chroma planes read as neutral.
    luma_read_ = (width + 7) / 8 * 8;
    chroma_read_ = (width + 15) / 16 * 8;
    const int chroma_width = width / 2, chroma_height = height / 2;
    pad_luma_ = luma_read_ != width;
    neutral_ = chroma_width == 0 || chroma_height == 0;
    pad_chroma_ = neutral_ || chroma_read_ != chroma_width;
    luma_pad_bytes_ = pad_luma_ ? 16 * static_cast<size_t>(luma_read_) : 0;
    const size_t chroma_pad_bytes = pad_chroma_ ? 16 * static_cast<size_t>(chroma_read_) : 0;
    const size_t wanted = luma_pad_bytes_ + chroma_pad_bytes;
    if (wanted > pad_size_) {
        auto *grown = static_cast<unsigned char *>(realloc(pad_, wanted));
        if (grown == nullptr) return false;
        pad_ = grown;
        pad_size_ = wanted;
    }
    if (neutral_) std::memset(pad_ + luma_pad_bytes_, 128, chroma_pad_bytes);
    return true;
}

void yuv420_band_writer::write(j_compress_ptr cinfo, const unsigned char *frame, int first_row) {
    const int width = width_, height = height_;
    const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
    const unsigned char *y_plane = frame;
    const unsigned char *u_plane = frame + area;
    const unsigned char *v_plane = u_plane + area / 4;
    const int chroma_width = width / 2, chroma_height = height / 2;
    unsigned char *luma_pad = pad_;
    unsigned char *u_pad = pad_ + luma_pad_bytes_;
    unsigned char *v_pad = pad_chroma_ ? u_pad + 8 * static_cast<size_t>(chroma_read_) : u_pad;

    JSAMPROW y_rows[16], u_rows[8], v_rows[8];
    JSAMPARRAY planes[3] = {y_rows, u_rows, v_rows};
    const auto padded_row = [](const unsigned char *src, int len, unsigned char *slot, int read) {
        std::memcpy(slot, src, static_cast<size_t>(len));
        std::memset(slot + len, src[len - 1], static_cast<size_t>(read - len));
        return slot;
    };
    const int end_row = first_row + static_cast<int>(cinfo->image_height);
    for (int band = first_row; band < end_row; band += 16) {
        // Rows below the image repeat the last row of their plane.
        for (int i = 0; i < 16; ++i) {
            const int r = std::min(band + i, height - 1);
            const unsigned char *src = y_plane + static_cast<size_t>(r) * width;
            y_rows[i] = pad_luma_ ? padded_row(src, width, luma_pad + i * luma_read_, luma_read_)
                                  : const_cast<JSAMPROW>(src);
        }
        for (int k = 0; k < 8; ++k) {
            if (neutral_) {
                u_rows[k] = u_pad + k * chroma_read_;
                v_rows[k] = v_pad + k * chroma_read_;
                continue;
            }
            const int r = std::min(band / 2 + k, chroma_height - 1);
            const size_t offset = static_cast<size_t>(r) * chroma_width;
            if (pad_chroma_) {
                u_rows[k] = padded_row(u_plane + offset, chroma_width, u_pad + k * chroma_read_, chroma_read_);
                v_rows[k] = padded_row(v_plane + offset, chroma_width, v_pad + k * chroma_read_, chroma_read_);
            } else {
                u_rows[k] = const_cast<JSAMPROW>(u_plane + offset);
                v_rows[k] = const_cast<JSAMPROW>(v_plane + offset);
            }
        }
        jpeg_write_raw_data(cinfo, planes, 16);
    }
}

// ---------------------------------------------------------------------------
// Exported operations

extern "C" {

void dest_buffer(j_compress_ptr cinfo, unsigned char *buffer, int size, int *written) {
    if (cinfo->dest == nullptr) {
        cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(mem_destination)));
    }
    mem_destination *dest = destination_of(cinfo);
    dest->manager.init_destination = init_destination;
    dest->manager.empty_output_buffer = empty_output_buffer;
    dest->manager.term_destination = term_destination;
    dest->out_start = buffer;
    dest->out_capacity = size;
    dest->out_cursor = buffer;
    dest->byte_count = written;
    dest->overflowed = false;
}

int compress_yuyv_to_jpeg(videoIn *vd, unsigned char *buffer, int size, int quality) {
    const int width = vd->width, height = vd->height;
    const unsigned char *frame = vd->raw_frame;
    if (width <= 0 || height <= 0 || frame == nullptr) return 0;

    const owned_bytes row_buffer(static_cast<unsigned char *>(calloc(static_cast<size_t>(width), 3)));
    unsigned char *row = row_buffer.get();
    if (row == nullptr) {
        report_no_row_buffer(vd);
        return 0;
    }

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    int written = 0;
    create_compressor(cinfo, jerr, buffer, size, &written);
    set_yuyv_parameters(&cinfo, width, height, quality);
    jpeg_start_compress(&cinfo, TRUE);
    write_yuyv_rows(&cinfo, frame, width, height, 0, row);
    return finish_compressor(cinfo, written);
}

int compress_yuv420_to_jpeg(videoIn *vd, unsigned char *buffer, int size, int quality) {
    return compress_yuv420_frame(vd, vd->raw_frame, buffer, size, quality);
}

int yuv420p_to_bgr(videoIn *vd, const unsigned char *input, int length, unsigned char *output) {
    const int width = vd->width, height = vd->height;
    if (width <= 0 || height <= 0) return 0;
    const int64_t area = static_cast<int64_t>(width) * height;
    if (length < 3 * area / 2) return -1;

    const unsigned char *u_plane = input + area;
    const unsigned char *v_plane = u_plane + area / 4;
    const int chroma_width = width / 2, chroma_height = height / 2;
    const bool neutral = chroma_width == 0 || chroma_height == 0;
    for (int i = 0; i < height; ++i) {
        const unsigned char *y = input + static_cast<size_t>(i) * width;
        unsigned char *dst = output + static_cast<size_t>(i) * width * 3;
        const unsigned char *u = neutral_chroma.data(), *v = neutral_chroma.data();
        if (neutral) {
            for (int done = 0; done < chroma_width; done += NEUTRAL_SAMPLES) {
                const int n = std::min(NEUTRAL_SAMPLES, chroma_width - done);
                yuv420_to_bgr_row(y + 2 * done, u, v, dst + 6 * done, n);
            }
        } else {
            // An odd last row shares the chroma row above it.
            const size_t offset = static_cast<size_t>(std::min(i / 2, chroma_height - 1)) * chroma_width;
            u = u_plane + offset;
            v = v_plane + offset;
            yuv420_to_bgr_row(y, u, v, dst, chroma_width);
        }
        if (width & 1) {
            // An odd last column shares the chroma sample to its left.
            const int c = neutral ? 0 : chroma_width - 1;
            put_pixel<true>(dst + 3 * (width - 1), y[width - 1], u[c] - 128, v[c] - 128);
        }
    }
    return 0;
}

}  // extern "C"

int compress_yuv420_frame(videoIn *vd, const unsigned char *frame, unsigned char *buffer, int size, int quality) {
    const int width = vd->width, height = vd->height;
    if (width <= 0 || height <= 0 || frame == nullptr) return 0;

    yuv420_band_writer bands;
    if (!bands.prepare(width, height)) {
        report_no_row_buffer(vd);
        return 0;
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    int written = 0;
    create_compressor(cinfo, jerr, buffer, size, &written);
    set_yuv420_parameters(&cinfo, width, height, quality);
    jpeg_start_compress(&cinfo, TRUE);
    bands.write(&cinfo, frame, 0);
    return finish_compressor(cinfo, written);
}
