// MJPEG completion: the standard tables, the whole-frame check, table detection and insertion.
#include "mjpeg.h"

#include <cstring>

namespace {

// The typical Huffman tables of ITU-T T.81 Annex K.3 to K.6, in one DHT segment.
constexpr std::array<unsigned char, 16> DC_LUMINANCE_BITS = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<unsigned char, 12> DC_LUMINANCE_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<unsigned char, 16> DC_CHROMINANCE_BITS = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<unsigned char, 12> DC_CHROMINANCE_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Entry i counts the codes that are i + 1 bits long. The last entry, 0x7d, therefore stands for
// 125 codes of 16 bits, which with the 37 shorter ones makes the 162 values listed below.
constexpr std::array<unsigned char, 16> AC_LUMINANCE_BITS = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<unsigned char, 162> AC_LUMINANCE_VALUES = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::array<unsigned char, 16> AC_CHROMINANCE_BITS = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<unsigned char, 162> AC_CHROMINANCE_VALUES = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Adds up the 16 per-length counts of a table. For DC_LUMINANCE_BITS that is 1 + 5 + six times 1 =
// 12.
template <size_t N>
constexpr unsigned code_count(const std::array<unsigned char, N> &bits) {
    unsigned sum = 0;
    for (unsigned char b : bits) sum += b;
    return sum;
}
// A decoder learns from the counts how many value bytes follow. A mismatch would make it read the
// next table from the wrong offset, so it must not compile.
static_assert(code_count(DC_LUMINANCE_BITS) == DC_LUMINANCE_VALUES.size());
static_assert(code_count(DC_CHROMINANCE_BITS) == DC_CHROMINANCE_VALUES.size());
static_assert(code_count(AC_LUMINANCE_BITS) == AC_LUMINANCE_VALUES.size());
static_assert(code_count(AC_CHROMINANCE_BITS) == AC_CHROMINANCE_VALUES.size());

// Lays the four tables out back to back: 4 bytes of marker and length, 4 selector bytes, 4 * 16
// counts and 12 + 12 + 162 + 162 values, 420 bytes in all.
constexpr std::array<unsigned char, DHT_SEGMENT_SIZE> build_dht_segment() {
    std::array<unsigned char, DHT_SEGMENT_SIZE> out{};
    size_t at = 0;
    auto put = [&](auto const &bytes) {
        for (unsigned char b : bytes) out[at++] = b;
    };
    // The length field counts itself but not the two marker bytes, high byte first: 418 is stored
    // as 0x01, 0xA2.
    put(std::array<unsigned char, 4>{0xFF, 0xC4, (DHT_SEGMENT_SIZE - 2) >> 8, (DHT_SEGMENT_SIZE - 2) & 0xFF});
    // Each table starts with a selector: the high four bits give the class (0 for DC, 1 for AC),
    // the low four the table number.
    put(std::array<unsigned char, 1>{0x00});
    put(DC_LUMINANCE_BITS);
    put(DC_LUMINANCE_VALUES);
    put(std::array<unsigned char, 1>{0x01});
    put(DC_CHROMINANCE_BITS);
    put(DC_CHROMINANCE_VALUES);
    put(std::array<unsigned char, 1>{0x10});
    put(AC_LUMINANCE_BITS);
    put(AC_LUMINANCE_VALUES);
    put(std::array<unsigned char, 1>{0x11});
    put(AC_CHROMINANCE_BITS);
    put(AC_CHROMINANCE_VALUES);
    // Reaching a throw during constant evaluation stops the build, so a segment shorter than its
    // declared length cannot go unnoticed.
    if (at != DHT_SEGMENT_SIZE) throw "DHT segment size";  // compile-time check
    return out;
}

constexpr unsigned char MARKER = 0xFF;
constexpr unsigned char MARKER_SOS = 0xDA;
constexpr unsigned char MARKER_DHT = 0xC4;
constexpr unsigned char MARKER_SOF0 = 0xC0;
constexpr unsigned char MARKER_SOI = 0xD8;
constexpr unsigned char MARKER_EOI = 0xD9;
constexpr uint32_t HUFFMAN_SCAN_LAST_DHT = 2048;  // last offset where a DHT counts
constexpr uint32_t HUFFMAN_SCAN_LENGTH = 2051;    // bytes the exported scan reads

}  // namespace

// constinit forces the table to be built at compile time, so code running during static
// initialisation can already read it.
constinit const std::array<unsigned char, DHT_SEGMENT_SIZE> dht_data = build_dht_segment();

// Looks at markers only and decodes nothing. A frame without a start of scan gets the same fault
// as one without an end of image.
frame_fault jpeg_frame_fault(const unsigned char *frame, uint32_t length) {
    if (length < 2 || frame[0] != MARKER || frame[1] != MARKER_SOI) return frame_fault::no_start_of_image;
    // The first start of scan, then the last end of image searched back from the end: cameras pad
    // frames with trailing bytes, and FF D9 cannot occur inside the entropy-coded data.
    const unsigned char *sos = nullptr;
    // The search leaves out the frame's last byte, so at[1] is within the frame. After a miss it
    // moves on by one byte only, which lets FF FF DA match at its second FF.
    for (const unsigned char *at = frame; at + 1 < frame + length; ++at) {
        at = static_cast<const unsigned char *>(memchr(at, MARKER, size_t(frame + length - 1 - at)));
        if (!at) break;
        if (at[1] == MARKER_SOS) {
            sos = at;
            break;
        }
    }
    if (!sos) return frame_fault::no_end_of_image;
    // Starting behind the scan marker keeps an FF D9 in the headers, such as that of an embedded
    // thumbnail, from passing as the end of the image.
    const unsigned char *const after_sos = sos + 2;
    const unsigned char *const end = frame + length;
    // Pairs starting in [after_sos, end - 1), from the last one back.
    size_t span = end - after_sos > 1 ? size_t(end - 1 - after_sos) : 0;
    // Each miss cuts the span to just before the FF found, so the loop ends. With 10 bytes after
    // the marker the span starts at 9; a lone FF at offset 8 reduces it to 8.
    while (span > 0) {
        const auto *at = static_cast<const unsigned char *>(memrchr(after_sos, MARKER, span));
        if (!at) break;
        if (at[1] == MARKER_EOI) return frame_fault::none;
        span = size_t(at - after_sos);
    }
    return frame_fault::no_end_of_image;
}

bool has_huffman_tables(const unsigned char *buf, uint32_t length) {
    const uint32_t limit = length < HUFFMAN_SCAN_LENGTH ? length : HUFFMAN_SCAN_LENGTH;
    // No pair fits in fewer than two bytes, and for a length of 0 the limit - 1 below would point
    // before the buffer.
    if (limit < 2) return false;
    // Jump from one 0xFF byte to the next: the pair's first byte must be a marker byte.
    const unsigned char *const last = buf + limit - 1;  // a pair starts before this
    for (const unsigned char *at = buf; at < last; ++at) {
        at = static_cast<const unsigned char *>(memchr(at, MARKER, size_t(last - at)));
        if (!at) return false;
        // Tables for the first scan have to come before it, so a later DHT is of no use.
        if (at[1] == MARKER_SOS) return false;
        // With the full 2051 bytes the last pair starts at offset 2049, so this test turns down a
        // DHT at exactly that offset.
        if (at[1] == MARKER_DHT && uint32_t(at - buf) <= HUFFMAN_SCAN_LAST_DHT) return true;
    }
    return false;
}

// There is no length to go by, so buf needs 2051 readable bytes even when the frame is shorter.
int is_huffman(const unsigned char *buf) { return has_huffman_tables(buf, HUFFMAN_SCAN_LENGTH) ? 1 : 0; }

// out must have room for size + DHT_SEGMENT_SIZE bytes and must not overlap buf. When 0 is
// returned, out has not been written.
uint32_t memcpy_picture(unsigned char *out, const unsigned char *buf, uint32_t size) {
    if (has_huffman_tables(buf, size)) {
        memcpy(out, buf, size);
        return size;
    }
    // First SOF0 marker, by raw byte pairs.
    const unsigned char *cursor = buf;
    // For a size of 0 or 1 this equals buf, so the loop is skipped and the result is 0.
    const unsigned char *const last = buf + (size >= 2 ? size - 1 : 0);
    const unsigned char *sof = nullptr;
    while (cursor < last) {
        cursor = static_cast<const unsigned char *>(memchr(cursor, MARKER, size_t(last - cursor)));
        if (!cursor) break;
        if (cursor[1] == MARKER_SOF0) {
            sof = cursor;
            break;
        }
        ++cursor;
    }
    if (!sof) return 0;
    const size_t head = size_t(sof - buf);
    memcpy(out, buf, head);
    memcpy(out + head, dht_data.data(), DHT_SEGMENT_SIZE);
    // The tail begins with the SOF0 marker itself. With size 10000 and SOF0 at 158, the copies are
    // 158, 420 and 9842 bytes, and 10420 is returned.
    memcpy(out + head + DHT_SEGMENT_SIZE, sof, size - head);
    return size + DHT_SEGMENT_SIZE;
}
