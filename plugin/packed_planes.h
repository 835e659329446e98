// Packed 4:2:2 frames (YUYV, UYVY) turned into the YU12 planes the encoders read, as
// libv4l2's own conversion makes them: luma copied, each chroma sample the truncated
// mean of the two rows it covers. A frame's strips can be converted on different
// threads: each call writes only the rows it is given.
#pragma once

#include <cstddef>
#include <cstdint>

enum class packed_order { yuyv, uyvy };

// Bytes of the YU12 planes of a width x height frame: width x height of luma, then
// (width / 2) x (height / 2) of U, then of V, which starts width x height / 4 bytes
// after U (libv4l2's layout; for odd heights that leaves a gap).
size_t yuv420_plane_bytes(int width, int height);

// Writes luma rows [first_row, first_row + rows) and the chroma rows they cover of the
// planes of a width x height frame (width even, first_row even) from a packed frame of
// `stride` bytes per row. An odd height's last luma row has no chroma row of its own
// (the encoders repeat the one above), so nothing past the frame is read.
void packed422_to_yuv420(const unsigned char *packed, size_t stride, int width, int height, packed_order order,
                         int first_row, int rows, unsigned char *planes);
