// Strip encoding of raw frames and the join into one JPEG.
#include "jpeg_strips.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Turns one raw frame into a baseline JPEG by compressing horizontal slices as separate libjpeg
// images and splicing their entropy-coded data together. plan_strips fixes the cut first;
// start_frame then readies a lane, and each encode call appends one slice to that lane's buffer
// and records its offsets in a strip_piece. join_strips copies from those pieces in strip order,
// so the lanes must keep their buffers untouched until it returns.
constexpr int MCU_SIZE = 16;  // both encoders sample luma 2 x 2: 16 x 16 pixels per MCU
constexpr unsigned char MARKER = 0xFF;
constexpr unsigned char SOF0 = 0xC0;
constexpr unsigned char SOS = 0xDA;
constexpr unsigned char EOI = 0xD9;
constexpr unsigned char RST0 = 0xD0;

unsigned read16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

}  // namespace

bool plan_strips(strip_plan &plan, int strips) {
    if (plan.frame == nullptr || plan.width <= 0 || plan.height <= 0 || strips < 2) return false;
    const int mcu_rows = (plan.height + MCU_SIZE - 1) / MCU_SIZE;
    const unsigned mcus_per_row = unsigned(plan.width + MCU_SIZE - 1) / MCU_SIZE;
    if (mcu_rows < 2) return false;
    const int wanted = std::min({strips, mcu_rows, MAX_STRIPS});
    // Rounding up can leave fewer strips than wanted: 9 MCU rows cut for 4 give 3 rows per strip
    // and so 3 strips. A 1920 x 1080 frame cut for 4 has 68 MCU rows, 17 per strip, and an
    // interval of 17 * 120 = 2040.
    const int rows_per_strip = (mcu_rows + wanted - 1) / wanted;
    const uint64_t interval = uint64_t(rows_per_strip) * mcus_per_row;
    if (interval > MAX_RESTART_INTERVAL) return false;
    plan.strip_rows = rows_per_strip * MCU_SIZE;
    plan.strip_count = (mcu_rows + rows_per_strip - 1) / rows_per_strip;
    plan.restart_interval = unsigned(interval);
    return plan.strip_count >= 2;
}

strip_lane::strip_lane() {
    // The error manager must be in place before jpeg_create_compress, which reports its own
    // failures through it.
    cinfo_.err = jpeg_std_error(&jerr_);
    jpeg_create_compress(&cinfo_);
}

strip_lane::~strip_lane() {
    jpeg_destroy_compress(&cinfo_);
    free(rgb_row_);
    free(buffer_);
}

strip_result strip_lane::start_frame(const strip_plan &plan) {
    used_ = 0;
    if (plan.capacity <= 0) return strip_result::no_room;
    const size_t bytes = size_t(plan.capacity) + size_t(plan.strip_count) * STRIP_HEADER_ROOM;
    if (bytes > capacity_) {
        // The old content is of no use: no copy.
        free(buffer_);
        buffer_ = static_cast<unsigned char *>(malloc(bytes));
        // A failed allocation leaves capacity 0, so encode refuses to run and the next start_frame
        // tries again.
        capacity_ = buffer_ ? bytes : 0;
        if (!buffer_) return strip_result::no_memory;
    }
    return strip_result::ok;
}

strip_result strip_lane::encode(const strip_plan &plan, int index, strip_piece &piece) {
    const int first_row = index * plan.strip_rows;
    // The last strip takes what is left: with 1080 rows in strips of 272, strip 3 starts at row
    // 816 and has 264.
    const int rows = std::min(plan.strip_rows, plan.height - first_row);
    if (rows <= 0 || buffer_ == nullptr || used_ >= capacity_) return strip_result::no_room;
    unsigned char *out = buffer_ + used_;
    const size_t room = std::min(capacity_ - used_, size_t(INT32_MAX));

    const bool planar = plan.layout != raw_layout::yuyv;
    if (planar) {
        // Prepared with the whole frame's height, not the strip's, because write locates the
        // chroma planes and clamps rows by it.
        if (!bands_.prepare(plan.width, plan.height)) return strip_result::no_memory;
        set_yuv420_parameters(&cinfo_, plan.width, rows, plan.quality);
    } else {
        const size_t row_bytes = size_t(plan.width) * 3;
        if (row_bytes > rgb_row_size_) {
            free(rgb_row_);
            rgb_row_ = static_cast<unsigned char *>(calloc(row_bytes, 1));
            rgb_row_size_ = rgb_row_ ? row_bytes : 0;
            if (!rgb_row_) return strip_result::no_memory;
        }
        set_yuyv_parameters(&cinfo_, plan.width, rows, plan.quality);
    }
    const bool first = index == 0;
    if (first) {
        // Strip 0 carries the header of the joined image, DRI included; it holds exactly
        // one interval, so libjpeg writes no restart marker into it.
        cinfo_.restart_interval = plan.restart_interval;
    } else {
        // Set again for every strip, since the parameter calls above restore libjpeg's defaults.
        // Only the entropy data of later strips is joined, so their JFIF header and tables would
        // be wasted bytes.
        cinfo_.write_JFIF_header = FALSE;
        jpeg_suppress_tables(&cinfo_, TRUE);
    }
    int written = 0;
    dest_buffer(&cinfo_, out, int(room), &written);
    jpeg_start_compress(&cinfo_, first ? TRUE : FALSE);
    if (is_packed(plan.layout)) {
        // This strip's rows of the planes, then the strip from them.
        const packed_order order = plan.layout == raw_layout::packed_yuyv ? packed_order::yuyv : packed_order::uyvy;
        packed422_to_yuv420(plan.frame, plan.packed_stride, plan.width, plan.height, order, first_row, rows,
                            plan.planes);
        bands_.write(&cinfo_, plan.planes, first_row);
    } else if (planar) {
        bands_.write(&cinfo_, plan.frame, first_row);
    } else {
        write_yuyv_rows(&cinfo_, plan.frame, plan.width, plan.height, first_row, rgb_row_);
    }
    jpeg_finish_compress(&cinfo_);
    // Read only after jpeg_finish_compress, which flushes the last scratch block and may itself
    // overflow.
    if (reinterpret_cast<mem_destination *>(cinfo_.dest)->overflowed) return strip_result::no_room;

    // Walk the marker segments up to SOS; the stream ends with EOI.
    const size_t size = size_t(written);
    if (size < 4 || out[size - 2] != MARKER || out[size - 1] != EOI) return strip_result::no_room;
    // Advanced only for a complete stream, so the next strip overwrites the bytes of one that
    // overflowed.
    used_ += size;
    piece = strip_piece{out, 0, 0, 0};
    // Starts behind the two SOI bytes. A segment's length counts its own two bytes but not the
    // marker, so the next marker lies 2 + length further on.
    for (size_t at = 2; at + 4 <= size && out[at] == MARKER;) {
        const unsigned char marker = out[at + 1];
        const size_t length = read16(out + at + 2);
        // The height follows the marker (2 bytes), the length (2) and the sample precision (1).
        if (marker == SOF0) piece.sof_height_at = at + 5;
        if (marker == SOS) {
            piece.entropy_begin = at + 2 + length;
            piece.entropy_end = size - 2;
            const bool whole = piece.entropy_begin <= piece.entropy_end && (!first || piece.sof_height_at != 0);
            return whole ? strip_result::ok : strip_result::no_room;
        }
        at += 2 + length;
    }
    return strip_result::no_room;
}

int join_strips(const strip_plan &plan, const strip_piece *pieces, unsigned char *destination) {
    const strip_piece &head = pieces[0];
    uint64_t total = head.entropy_end + 2;
    // The 2 is the RSTn marker ahead of each later strip; the 2 added to the head's size above is
    // the final EOI.
    for (int i = 1; i < plan.strip_count; ++i) total += 2 + pieces[i].entropy_end - pieces[i].entropy_begin;
    if (total > uint64_t(std::max(plan.capacity, 0))) return 0;

    unsigned char *out = destination;
    std::memcpy(out, head.data, head.entropy_end);
    // Strip 0's header holds only its own row count, so the frame's height replaces it, high byte
    // first: 1080 becomes 0x04 0x38.
    out[head.sof_height_at] = static_cast<unsigned char>(plan.height >> 8);
    out[head.sof_height_at + 1] = static_cast<unsigned char>(plan.height);
    out += head.entropy_end;
    for (int i = 1; i < plan.strip_count; ++i) {
        // Strip 1 follows RST0 and strip 8 RST7; strip 9 starts over at RST0, the cycle decoders
        // expect.
        const strip_piece &piece = pieces[i];
        *out++ = MARKER;
        *out++ = static_cast<unsigned char>(RST0 + ((i - 1) & 7));
        const size_t n = piece.entropy_end - piece.entropy_begin;
        std::memcpy(out, piece.data + piece.entropy_begin, n);
        out += n;
    }
    *out++ = MARKER;
    *out++ = EOI;
    return int(out - destination);
}
