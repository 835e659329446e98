// In-memory JPEG destination and the compression and conversion of raw frames.
#pragma once

#include "v4l2tessik.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

// libjpeg destination that collects one image into a caller's memory area.
struct mem_destination {
    struct jpeg_destination_mgr manager;  // first, so cinfo->dest addresses the record
    JOCTET *scratch;
    JOCTET *out_start;
    int out_capacity;
    JOCTET *out_cursor;
    int *byte_count;
    bool overflowed;  // a block did not fit in the output area and was cut
};

inline constexpr int JPEG_SCRATCH_SIZE = 4096;

extern "C" {

TESSIK_EXPORT void dest_buffer(j_compress_ptr cinfo, unsigned char *buffer, int size, int *written);

// Return the JPEG's length in buffer, or 0 when it did not fit (nothing worth publishing).
TESSIK_EXPORT int compress_yuyv_to_jpeg(videoIn *vd, unsigned char *buffer, int size, int quality);
TESSIK_EXPORT int compress_yuv420_to_jpeg(videoIn *vd, unsigned char *buffer, int size, int quality);

// -1 when length is short of a whole frame (nothing written); 0 after a conversion,
// and 0 without writing for a width or height of 0.
TESSIK_EXPORT int yuv420p_to_bgr(videoIn *vd, const unsigned char *input, int length, unsigned char *output);

}  // extern "C"

// Internal to the plugin (not exported), reachable by the unit tests and benchmarks.

// compress_yuv420_to_jpeg of the YU12 planes at `frame` instead of vd->raw_frame.
int compress_yuv420_frame(videoIn *vd, const unsigned char *frame, unsigned char *buffer, int size, int quality);
//
// Colour conversion, per pixel in fixed point with 8 fractional bits:
//   R = (256 Y + 359 (V - 128)) >> 8
//   G = (256 Y -  88 (U - 128) - 183 (V - 128)) >> 8
//   B = (256 Y + 454 (U - 128)) >> 8
// with an arithmetic shift and each result limited to 0..255.

// Converts `pixels` pixels of a packed YUYV stream to RGB triplets at dst. src is the
// 4-byte group that holds the first pixel; with starts_at_second the first pixel is
// the group's second one (odd widths, where a group spans two rows). A trailing odd
// pixel takes Y, U and V from its own group, so the group must be complete.
void yuyv_to_rgb_row(const unsigned char *src, unsigned char *dst, int pixels, bool starts_at_second);

// Row `row` of a width x height YUYV frame (width * height * 2 bytes, read as one
// continuous stream of pixels) as RGB triplets. Never reads past the frame: when
// width * height is odd the frame's last pixel has no V byte of its own and takes the
// V of the group before it (128 when there is none).
void yuyv_frame_row_to_rgb(const unsigned char *frame, int width, int height, int row, unsigned char *dst);

// Settings of compress_yuyv_to_jpeg and compress_yuv420_to_jpeg on a created compressor.
void set_yuyv_parameters(j_compress_ptr cinfo, int width, int height, int quality);
void set_yuv420_parameters(j_compress_ptr cinfo, int width, int height, int quality);

// Writes the compressor's image_height rows of a width x height YUYV frame from row
// first_row on as RGB scanlines, converted through `row` (width * 3 bytes).
void write_yuyv_rows(j_compress_ptr cinfo, const unsigned char *frame, int width, int height, int first_row,
                     unsigned char *row);

// Hands the compressor's image_height rows of a YU12 frame from first_row (a multiple
// of 16) on to libjpeg's raw-data interface in bands of 16: rows below the frame repeat
// its last row, rows shorter than whole blocks repeat their last sample, empty chroma
// planes read as neutral. Nothing past the frame is read. The padding buffer is kept
// from frame to frame.
class yuv420_band_writer {
  public:
    yuv420_band_writer() = default;
    ~yuv420_band_writer();
    yuv420_band_writer(const yuv420_band_writer &) = delete;
    yuv420_band_writer &operator=(const yuv420_band_writer &) = delete;

    bool prepare(int width, int height);  // false: no memory for the padding
    void write(j_compress_ptr cinfo, const unsigned char *frame, int first_row);

  private:
    unsigned char *pad_ = nullptr;
    size_t pad_size_ = 0;
    size_t luma_pad_bytes_ = 0;
    int width_ = 0, height_ = 0, luma_read_ = 0, chroma_read_ = 0;
    bool pad_luma_ = false, pad_chroma_ = false, neutral_ = false;
};

// Converts 2 * pairs pixels to BGR triplets: luma y[0 .. 2 pairs), chroma sample k
// (u[k], v[k]) shared by pixels 2k and 2k + 1.
void yuv420_to_bgr_row(const unsigned char *y, const unsigned char *u, const unsigned char *v, unsigned char *dst,
                       int pairs);
