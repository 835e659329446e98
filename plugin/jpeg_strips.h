// Strip encoding of raw frames: a frame is cut into horizontal strips of whole MCU rows,
// each strip is compressed on its own (on any thread), and the strips are joined into
// one baseline JPEG whose restart interval is one strip, with RST0..RST7 in turn between
// strips. A strip starts with zero DC predictions and ends on a byte boundary, exactly
// as a restart interval does, so the quantised coefficients are those of a single
// encode with the same settings.
#pragma once

#include "jpeg_utils.h"
#include "packed_planes.h"

#include <cstddef>
#include <cstdint>

// yuv420: YU12 planes; yuyv: YUYV encoded through RGB rows; packed_yuyv and packed_uyvy:
// packed 4:2:2 that each strip turns into its rows of YU12 planes before encoding them.
enum class raw_layout { yuv420, yuyv, packed_yuyv, packed_uyvy };

inline bool is_packed(raw_layout layout) {
    return layout == raw_layout::packed_yuyv || layout == raw_layout::packed_uyvy;
}

// One raw frame to encode and how it is cut.
struct strip_plan {
    raw_layout layout = raw_layout::yuv420;
    const unsigned char *frame = nullptr;
    // Packed layouts: the planes each strip writes its rows into (yuv420_plane_bytes), and
    // the packed frame's bytes per row.
    unsigned char *planes = nullptr;
    size_t packed_stride = 0;
    int width = 0;
    int height = 0;
    int quality = 0;
    int capacity = 0;    // bytes of the destination: no strip may need more
    int strip_rows = 0;  // image rows per strip, a multiple of 16 (the last may be shorter)
    int strip_count = 0;
    unsigned restart_interval = 0;  // MCUs per strip
};

// Largest restart interval a DRI segment can carry.
inline constexpr unsigned MAX_RESTART_INTERVAL = 65535;

// Cuts a width x height frame into at most `strips` (up to MAX_STRIPS) strips of equal
// numbers of MCU rows. False when the frame cannot be cut into two or more strips with
// a valid interval.
bool plan_strips(strip_plan &plan, int strips);

enum class strip_result { ok, no_room, no_memory };

// Where an encoded strip lies in its lane's buffer.
struct strip_piece {
    const unsigned char *data = nullptr;  // the strip's own stream, from SOI
    size_t entropy_begin = 0;             // first byte after its SOS segment
    size_t entropy_end = 0;               // its EOI marker
    size_t sof_height_at = 0;             // its SOF0 height field (strip 0's header is kept)
};

// Room for one strip's own markers beyond its share of the joined image, so that a lane
// holding several strips runs out of room only when the joined image would not fit.
inline constexpr size_t STRIP_HEADER_ROOM = 1024;
inline constexpr int MAX_STRIPS = 16;

// A compressor and an output buffer for any number of strips of one frame, kept from
// frame to frame. Used by one thread at a time.
class strip_lane {
  public:
    strip_lane();
    ~strip_lane();
    strip_lane(const strip_lane &) = delete;
    strip_lane &operator=(const strip_lane &) = delete;

    // Empties the buffer for a new frame and makes room for the plan's strips.
    strip_result start_frame(const strip_plan &plan);
    // Compresses strip `index` behind the strips already in the buffer and describes it
    // in `piece`; the pieces stay valid until the next start_frame.
    strip_result encode(const strip_plan &plan, int index, strip_piece &piece);

  private:
    jpeg_compress_struct cinfo_{};
    jpeg_error_mgr jerr_{};
    yuv420_band_writer bands_;
    unsigned char *rgb_row_ = nullptr;
    size_t rgb_row_size_ = 0;
    unsigned char *buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

// Joins the encoded strips (pieces[i] describes strip i) into destination: strip 0's
// header with the whole frame's height (its DRI segment included), then each strip's data
// with RSTn between them, then EOI. Returns the length, or 0 when it does not fit in
// plan.capacity bytes (nothing is written then).
int join_strips(const strip_plan &plan, const strip_piece *pieces, unsigned char *destination);
