// Strip encoding of raw frames: a frame is cut into horizontal strips of whole MCU rows,
// each strip is compressed on its own (on any thread), and the strips are joined into
// one baseline JPEG whose restart interval is one strip, with RST0..RST7 in turn between
// strips. A strip starts with zero DC predictions and ends on a byte boundary, exactly
// as a restart interval does, so the quantised coefficients are those of a single
// encode with the same settings.
#pragma once

#include "jpeg_utils.h"

#include <cstddef>
#include <cstdint>

enum class raw_layout { yuv420, yuyv };

// One raw frame to encode and how it is cut.
struct strip_plan {
    raw_layout layout = raw_layout::yuv420;
    const unsigned char *frame = nullptr;
    int width = 0;
    int height = 0;
    int quality = 0;
    int capacity = 0;        // bytes of the destination: no strip may need more
    int strip_rows = 0;      // image rows per strip, a multiple of 16 (the last may be shorter)
    int strip_count = 0;
    unsigned restart_interval = 0;  // MCUs per strip
};

// Largest restart interval a DRI segment can carry.
inline constexpr unsigned MAX_RESTART_INTERVAL = 65535;

// Cuts a width x height frame into at most `lanes` strips of equal numbers of MCU rows.
// False when the frame cannot be cut into two or more strips with a valid interval.
bool plan_strips(strip_plan &plan, int lanes);

enum class strip_result { ok, no_room, no_memory };

// Compressor and output of one strip, kept from frame to frame. Owned by one thread at
// a time.
class strip_lane {
  public:
    strip_lane();
    ~strip_lane();
    strip_lane(const strip_lane &) = delete;
    strip_lane &operator=(const strip_lane &) = delete;

    // Compresses strip `index` of the plan into the lane's buffer; no_room when the
    // strip does not fit in plan.capacity bytes.
    strip_result encode(const strip_plan &plan, int index);

    // Header (strip 0 only) and entropy-coded data of the last strip encoded.
    const unsigned char *data() const { return buffer_; }
    size_t entropy_begin() const { return entropy_begin_; }
    size_t entropy_end() const { return entropy_end_; }
    size_t sof_height_at() const { return sof_height_at_; }

  private:
    bool reserve(size_t bytes);

    jpeg_compress_struct cinfo_{};
    jpeg_error_mgr jerr_{};
    yuv420_band_writer bands_;
    unsigned char *rgb_row_ = nullptr;
    size_t rgb_row_size_ = 0;
    unsigned char *buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t entropy_begin_ = 0;  // first byte after the SOS segment
    size_t entropy_end_ = 0;    // the EOI marker
    size_t sof_height_at_ = 0;  // offset of the SOF0 height field
};

// Joins the encoded strips (lanes[i] holds strip i) into destination: strip 0's header
// with the whole frame's height and a DRI segment, then each strip's data with RSTn
// between them, then EOI. Returns the length, or 0 when it does not fit in capacity
// bytes (nothing is written then).
int join_strips(const strip_plan &plan, strip_lane *const *lanes, unsigned char *destination);
