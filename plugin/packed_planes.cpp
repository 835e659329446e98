// Packed 4:2:2 to YU12 planes. The loops are written so that the compiler vectorises
// them (two rows at a time, byte lanes only); on 32-bit ARM, where NEON is not part of
// the baseline, a NEON build of the same loops is chosen at run time.
#include "packed_planes.h"

#include <algorithm>

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// (a + b) / 2 truncated, without widening: vectorises on byte lanes.
__attribute__((always_inline)) inline unsigned char mean(unsigned char a, unsigned char b) {
    // The shared bits plus half of the differing bits give the truncated mean with no carry out of
    // the byte: for 5 and 8, 0 + (13 >> 1) = 6.
    return static_cast<unsigned char>((a & b) + ((a ^ b) >> 1));
}

// Offsets within a 4-byte group of two pixels.
struct group_layout {
    // The two pixels have a luma byte each and share one u and one v.
    int y0, u, y1, v;
};
constexpr group_layout YUYV_GROUP{0, 1, 2, 3};
constexpr group_layout UYVY_GROUP{1, 0, 3, 2};

// The layout is a template argument, so the offsets are constants in each instantiation and the
// loop has no per-pixel choice of order.
template <group_layout L>
__attribute__((always_inline)) inline void row_pair(const unsigned char *__restrict p0,
                                                    const unsigned char *__restrict p1, int pairs,
                                                    unsigned char *__restrict y0, unsigned char *__restrict y1,
                                                    unsigned char *__restrict u, unsigned char *__restrict v) {
    for (int x = 0; x < pairs; ++x) {
        const unsigned char *a = p0 + 4 * x;
        const unsigned char *b = p1 + 4 * x;
        y0[2 * x] = a[L.y0];
        y0[2 * x + 1] = a[L.y1];
        y1[2 * x] = b[L.y0];
        y1[2 * x + 1] = b[L.y1];
        // Packed 4:2:2 already has half the chroma across, so only the two rows are averaged.
        u[x] = mean(a[L.u], b[L.u]);
        v[x] = mean(a[L.v], b[L.v]);
    }
}

template <group_layout L>
__attribute__((always_inline)) inline void luma_row(const unsigned char *__restrict p, int pairs,
                                                    unsigned char *__restrict y) {
    for (int x = 0; x < pairs; ++x) {
        y[2 * x] = p[4 * x + L.y0];
        y[2 * x + 1] = p[4 * x + L.y1];
    }
}

// Both pointers address the whole frame, not the strip; rows count from the frame's top and
// end_row is exclusive.
struct band {
    const unsigned char *packed;
    size_t stride;
    int width, height, first_row, end_row;
    unsigned char *planes;
};

template <group_layout L>
__attribute__((always_inline)) inline void convert_band(const band &b) {
    const size_t area = size_t(b.width) * size_t(b.height);
    const int pairs = b.width / 2;
    const int chroma_rows = b.height / 2;
    unsigned char *luma = b.planes;
    unsigned char *u_plane = b.planes + area;
    // At 4 x 5, area is 20: U starts at 20 and fills 4 bytes, V starts at 25.
    unsigned char *v_plane = u_plane + area / 4;
    int row = b.first_row;
    for (; row + 1 < b.end_row && row / 2 < chroma_rows; row += 2) {
        // Taken from the frame's row number, so each strip finds its own place: at width 640, row
        // 6 gives 3 * 320 = 960.
        const size_t chroma_at = size_t(row / 2) * size_t(pairs);
        row_pair<L>(b.packed + size_t(row) * b.stride, b.packed + size_t(row + 1) * b.stride, pairs,
                    luma + size_t(row) * size_t(b.width), luma + size_t(row + 1) * size_t(b.width),
                    u_plane + chroma_at, v_plane + chroma_at);
    }
    // Takes the row left without a partner. Strips before the last need an even row count, or the
    // next one would start on an odd row and pair the wrong rows for chroma.
    for (; row < b.end_row; ++row)
        luma_row<L>(b.packed + size_t(row) * b.stride, pairs, luma + size_t(row) * b.width);
}

void convert_plain(const band &b, packed_order order) {
    if (order == packed_order::yuyv)
        convert_band<YUYV_GROUP>(b);
    else
        convert_band<UYVY_GROUP>(b);
}

#if defined(__arm__) && !defined(__ARM_NEON)
// The always_inline helpers are compiled into this function, so their loops get its NEON target.
__attribute__((target("fpu=neon"))) void convert_neon(const band &b, packed_order order) {
    if (order == packed_order::yuyv)
        convert_band<YUYV_GROUP>(b);
    else
        convert_band<UYVY_GROUP>(b);
}

bool has_neon() {
    // Initialised once, even when strips on several threads arrive together.
    static const bool neon = (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
    return neon;
}
#endif

}  // namespace

size_t yuv420_plane_bytes(int width, int height) {
    const size_t area = size_t(width) * size_t(height);
    return area + area / 4 + size_t(width / 2) * size_t(height / 2);
}

void packed422_to_yuv420(const unsigned char *packed, size_t stride, int width, int height, packed_order order,
                         int first_row, int rows, unsigned char *planes) {
    if (width <= 0 || height <= 0 || first_row < 0 || rows <= 0 || first_row >= height) return;
    // The end is clamped to the frame: at height 480, first_row 470 with 20 rows stops at 480.
    const band b{packed, stride, width, height, first_row, std::min(height, first_row + rows), planes};
#if defined(__arm__) && !defined(__ARM_NEON)
    if (has_neon()) return convert_neon(b, order);
#endif
    convert_plain(b, order);
}
