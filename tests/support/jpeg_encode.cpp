/*
 * Produces reference JPEGs with libjpeg and takes their headers apart. Both encoders set up an
 * area_encoder, feed it rows and end with finish(), which leaves the image at the start of the
 * caller's vector. The vector overloads begin with an empty area and cut it to the returned
 * length. The remaining functions rely on walk_segments, which stops at the scan header, so the
 * entropy-coded data is never parsed.
 */
#include "jpeg_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <jpeglib.h>

namespace testjpeg {

namespace {

constexpr uint8_t DHT = 0xC4, SOS = 0xDA;

// libjpeg's memory destination aimed at `area`; libjpeg allocates a larger
// buffer of its own when the image does not fit, and finish() copies it back.
class area_encoder {
  public:
    area_encoder(int width, int height, std::vector<uint8_t> &area) : area_(area) {
        cinfo.err = jpeg_std_error(&jerr_);
        jpeg_create_compress(&cinfo);
        buffer_ = area.data();
        size_ = area.size();
        // libjpeg keeps the addresses of `buffer_` and `size_` and updates both when compression
        // finishes, so the object must not be copied or moved. An empty area makes libjpeg
        // allocate from the start.
        jpeg_mem_dest(&cinfo, &buffer_, &size_);
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = 3;
    }
    ~area_encoder() { jpeg_destroy_compress(&cinfo); }
    area_encoder(const area_encoder &) = delete;
    area_encoder &operator=(const area_encoder &) = delete;

    // Returns the image length. When the image fitted, the area keeps its old, possibly larger
    // size, so callers must go by the returned value.
    size_t finish() {
        jpeg_finish_compress(&cinfo);
        if (buffer_ != area_.data()) {
            area_.assign(buffer_, buffer_ + size_);
            // libjpeg obtained this buffer with malloc and leaves freeing it to the caller.
            free(buffer_);
        }
        return size_;
    }

    jpeg_compress_struct cinfo;

  private:
    jpeg_error_mgr jerr_;
    std::vector<uint8_t> &area_;
    unsigned char *buffer_;
    unsigned long size_;
};

// Calls fn(offset, marker, length) for each segment from SOI up to and including SOS,
// until fn returns false.
template <typename Fn>
void walk_segments(const std::vector<uint8_t> &jpeg, Fn fn) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // SOS is still passed to `fn`, but the walk ends there because entropy-coded data follows
        // it without a length.
        if (!fn(at, marker, length) || marker == SOS) return;
        at += 2 + length;
    }
}

}  // namespace

size_t plain_raw_encode(int width, int height, const Yuv420Planes &planes, int quality, std::vector<uint8_t> &area) {
    area_encoder enc(width, height, area);
    jpeg_compress_struct &cinfo = enc.cinfo;
    jpeg_set_defaults(&cinfo);
    // Sets default sampling factors too, so it has to precede the assignments below.
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.raw_data_in = TRUE;
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    // Rows past the picture repeat the last one held. With 120 rows the final band covers 112 to
    // 127, where luma stops at row 119 and chroma at row 59.
    const int last_luma = planes.luma_rows - 1, last_chroma = planes.luma_rows / 2 - 1;
    JSAMPROW yr[16], ur[8], vr[8];
    JSAMPARRAY rows[3] = {yr, ur, vr};
    for (int band = 0; band < height; band += 16) {
        for (int i = 0; i < 16; ++i) {
            const size_t row = static_cast<size_t>(std::min(band + i, last_luma));
            yr[i] = const_cast<JSAMPROW>(planes.y + row * static_cast<size_t>(planes.luma_stride));
        }
        for (int k = 0; k < 8; ++k) {
            const size_t at = static_cast<size_t>(std::min(band / 2 + k, last_chroma)) *
                              static_cast<size_t>(planes.chroma_stride);
            ur[k] = const_cast<JSAMPROW>(planes.u + at);
            vr[k] = const_cast<JSAMPROW>(planes.v + at);
        }
        // Raw data goes in by whole MCU rows: 16 luma lines, and 8 of each chroma plane because of
        // the 2x2 sampling.
        jpeg_write_raw_data(&cinfo, rows, 16);
    }
    return enc.finish();
}

std::vector<uint8_t> plain_raw_encode(int width, int height, const std::vector<uint8_t> &y, int luma_stride,
                                      const std::vector<uint8_t> &u, const std::vector<uint8_t> &v, int chroma_stride,
                                      int rows, int quality) {
    std::vector<uint8_t> area;
    // The encode runs first, as the argument, and fills `area`; resize then trims it to the image.
    area.resize(plain_raw_encode(width, height, {y.data(), u.data(), v.data(), luma_stride, chroma_stride, rows},
                                 quality, area));
    return area;
}

size_t plain_rgb_encode(int width, int height, const uint8_t *rgb, int quality, std::vector<uint8_t> &area,
                        const RgbEncodeOptions &options) {
    area_encoder enc(width, height, area);
    jpeg_compress_struct &cinfo = enc.cinfo;
    // jpeg_set_defaults derives the file's colour space from this, so it must be set before that
    // call.
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.optimize_coding = FALSE;  // the standard Huffman tables
    jpeg_set_quality(&cinfo, quality, TRUE);
    // The horizontal factor keeps its default of 2, which gives 2x1.
    if (options.camera_sampling) cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only after the start and before the first scanline.
    if (!options.comment.empty())
        jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(options.comment.data()),
                          static_cast<unsigned>(options.comment.size()));
    const size_t stride = static_cast<size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    return enc.finish();
}

std::vector<uint8_t> plain_rgb_encode(int width, int height, const std::vector<uint8_t> &rgb, int quality,
                                      const RgbEncodeOptions &options) {
    std::vector<uint8_t> area;
    area.resize(plain_rgb_encode(width, height, rgb.data(), quality, area, options));
    return area;
}

std::vector<uint8_t> without_huffman_tables(const std::vector<uint8_t> &jpeg) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + std::min<size_t>(2, jpeg.size()));
    // Stays at the end when no SOS is found, so that nothing is appended after the walk.
    size_t scan = jpeg.size();
    walk_segments(jpeg, [&](size_t at, uint8_t marker, size_t length) {
        if (marker == SOS) {
            scan = at;
            return false;
        }
        // Copies the whole segment: two marker bytes plus the length, which counts itself.
        if (marker != DHT) out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
        return true;
    });
    out.insert(out.end(), jpeg.begin() + long(std::min(scan, jpeg.size())), jpeg.end());
    return out;
}

std::vector<uint8_t> libjpeg_dht_segment() {
    std::vector<uint8_t> rgb(16 * 16 * 3);
    // The pixel values do not matter: the encoder writes fixed tables, not ones fitted to the
    // picture.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 5);
    const std::vector<uint8_t> image = plain_rgb_encode(16, 16, rgb, 75);
    std::map<uint8_t, std::vector<uint8_t>> tables;  // by class and id
    walk_segments(image, [&](size_t at, uint8_t marker, size_t length) {
        if (marker != DHT) return true;
        // One segment may hold several tables: class and id, 16 counts, the values.
        size_t t = at + 4;
        const size_t end = at + 2 + length;
        while (t + 17 <= end) {
            // The 16 counts say how many codes exist per bit length, and their sum is the number
            // of values that follow. A DC table with 12 values takes 17 + 12 = 29 bytes.
            size_t count = 0;
            for (int i = 1; i <= 16; ++i) count += image[t + size_t(i)];
            tables[image[t]].assign(image.begin() + long(t), image.begin() + long(t + 17 + count));
            t += 17 + count;
        }
        return true;
    });
    // The length 0x01A2 is 418: 2 for itself, two DC tables of 29 bytes and two AC tables of 17 +
    // 162 = 179.
    std::vector<uint8_t> segment = {0xFF, DHT, 0x01, 0xA2};
    // The high four bits give the class, 0 for DC and 1 for AC; the low four the table number. The
    // list fixes the output order, whatever order the image used.
    for (uint8_t id : {0x00, 0x01, 0x10, 0x11}) {
        if (!tables.count(id)) return {};
        segment.insert(segment.end(), tables[id].begin(), tables[id].end());
    }
    return segment;
}

long find_marker(const std::vector<uint8_t> &jpeg, uint8_t code) {
    long found = -1;
    walk_segments(jpeg, [&](size_t at, uint8_t marker, size_t) {
        if (marker != code) return true;
        found = long(at);
        return false;
    });
    return found;
}

std::string comment_of(const std::vector<uint8_t> &jpeg) {
    std::string text;
    walk_segments(jpeg, [&](size_t at, uint8_t marker, size_t length) {
        if (marker != 0xFE) return true;
        // The payload starts after marker and length and is two bytes shorter than the length:
        // five characters are stored with length 7. A segment running past the end leaves the text
        // empty.
        if (length >= 2 && at + 2 + length <= jpeg.size())
            text.assign(reinterpret_cast<const char *>(jpeg.data() + at + 4), length - 2);
        return false;
    });
    return text;
}

}  // namespace testjpeg
