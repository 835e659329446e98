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

// -1 when length is short of a whole frame; 0 after a conversion.
TESSIK_EXPORT int yuv420p_to_bgr(videoIn *vd, const unsigned char *input, int length,
                                 unsigned char *output);

}  // extern "C"
