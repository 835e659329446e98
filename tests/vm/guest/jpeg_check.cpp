#include "jpeg_check.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {
struct ErrorTrap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void trap_exit(j_common_ptr cinfo)
{
    auto *trap = reinterpret_cast<ErrorTrap *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, trap->message);
    longjmp(trap->jump, 1);
}

void quiet_output(j_common_ptr) {}

// Annex K.3, Tables K.3 to K.6: the counts of codes of each length 1..16
// followed by the symbol values, for each of the four tables.
const unsigned char dc_lum_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const unsigned char dc_chr_bits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const unsigned char dc_vals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const unsigned char ac_lum_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const unsigned char ac_lum_vals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
const unsigned char ac_chr_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const unsigned char ac_chr_vals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

void append_table(std::vector<unsigned char> &out, unsigned char class_id, const unsigned char *bits,
                  const unsigned char *vals, size_t nvals)
{
    out.push_back(class_id);
    out.insert(out.end(), bits, bits + 16);
    out.insert(out.end(), vals, vals + nvals);
}

// Walks the segments between SOI and SOS; calls fn(offset, code, length).
template <typename Fn> void walk_segments(const std::vector<unsigned char> &j, Fn fn)
{
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8)
        return;
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        unsigned char code = j[p + 1];
        size_t len = (size_t(j[p + 2]) << 8) | j[p + 3];
        if (!fn(p, code, len) || code == 0xDA)
            return;
        p += 2 + len;
    }
}
}  // namespace

DecodedImage decode_jpeg(const unsigned char *data, size_t size)
{
    DecodedImage img;
    jpeg_decompress_struct d{};
    ErrorTrap trap{};
    d.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = trap_exit;
    trap.mgr.output_message = quiet_output;
    if (setjmp(trap.jump)) {
        img.ok = false;
        img.error = trap.message;
        jpeg_destroy_decompress(&d);
        return img;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    img.width = static_cast<int>(d.output_width);
    img.height = static_cast<int>(d.output_height);
    img.rgb.resize(size_t(img.width) * img.height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = img.rgb.data() + size_t(d.output_scanline) * img.width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    img.warnings = static_cast<int>(trap.mgr.num_warnings);
    jpeg_destroy_decompress(&d);
    img.ok = true;
    return img;
}

std::vector<unsigned char> encode_rgb(const std::vector<unsigned char> &rgb, int width, int height, int quality,
                                      const std::string &comment)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    if (!comment.empty())
        jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET *>(comment.data()),
                          static_cast<unsigned>(comment.size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<unsigned char *>(rgb.data()) + size_t(c.next_scanline) * width * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<unsigned char> out(buf, buf + len);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
}

std::vector<unsigned char> strip_huffman_tables(const std::vector<unsigned char> &jpeg)
{
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    size_t scan_start = jpeg.size();
    walk_segments(jpeg, [&](size_t p, unsigned char code, size_t len) {
        if (code == 0xDA) {
            scan_start = p;
            return false;
        }
        if (code != 0xC4)
            out.insert(out.end(), jpeg.begin() + long(p), jpeg.begin() + long(p + 2 + len));
        return true;
    });
    out.insert(out.end(), jpeg.begin() + long(scan_start), jpeg.end());
    return out;
}

long find_marker(const std::vector<unsigned char> &jpeg, unsigned char code)
{
    long found = -1;
    walk_segments(jpeg, [&](size_t p, unsigned char c, size_t) {
        if (c == code) {
            found = long(p);
            return false;
        }
        return true;
    });
    return found;
}

std::string comment_of(const std::vector<unsigned char> &jpeg)
{
    std::string text;
    walk_segments(jpeg, [&](size_t p, unsigned char c, size_t len) {
        if (c == 0xFE) {
            text.assign(reinterpret_cast<const char *>(jpeg.data() + p + 4), len - 2);
            return false;
        }
        return true;
    });
    return text;
}

const std::vector<unsigned char> &standard_dht_segment()
{
    static const std::vector<unsigned char> seg = [] {
        std::vector<unsigned char> s = {0xFF, 0xC4, 0x01, 0xA2};
        append_table(s, 0x00, dc_lum_bits, dc_vals, sizeof dc_vals);
        append_table(s, 0x01, dc_chr_bits, dc_vals, sizeof dc_vals);
        append_table(s, 0x10, ac_lum_bits, ac_lum_vals, sizeof ac_lum_vals);
        append_table(s, 0x11, ac_chr_bits, ac_chr_vals, sizeof ac_chr_vals);
        return s;
    }();
    return seg;
}

std::vector<unsigned char> libjpeg_dht_segment()
{
    std::vector<unsigned char> rgb(16 * 16 * 3, 128);
    std::vector<unsigned char> j = encode_rgb(rgb, 16, 16, 80, "");
    std::map<unsigned char, std::vector<unsigned char>> tables;  // by class/id byte
    walk_segments(j, [&](size_t p, unsigned char code, size_t len) {
        if (code == 0xC4) {
            // One segment may hold several tables: class/id, 16 counts, values.
            size_t q = p + 4, end = p + 2 + len;
            while (q + 17 <= end) {
                size_t n = 0;
                for (int i = 1; i <= 16; ++i)
                    n += j[q + size_t(i)];
                tables[j[q]].assign(j.begin() + long(q), j.begin() + long(q + 17 + n));
                q += 17 + n;
            }
        }
        return true;
    });
    std::vector<unsigned char> s = {0xFF, 0xC4, 0x01, 0xA2};
    for (unsigned char id : {0x00, 0x01, 0x10, 0x11})
        s.insert(s.end(), tables[id].begin(), tables[id].end());
    return s;
}

Rgb mean_rgb(const DecodedImage &img, int x0, int y0, int x1, int y1)
{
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
    if (n == 0)
        return {0, 0, 0};
    return {r / n, g / n, b / n};
}
