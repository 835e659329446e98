/*
 * Decodes a JPEG to RGB with libjpeg and, separately, finds the end of a JPEG stream by walking
 * its bytes. The decoder replaces two of libjpeg's error callbacks: a fatal error jumps back into
 * decode(), while warnings are counted and make the finished result not ok. The walk uses no
 * libjpeg and reports malformed or truncated input as 0.
 */
#include "jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace testjpeg {

namespace {

// `mgr` has to stay the first member: libjpeg only knows a pointer to it, and the callbacks cast
// that pointer back to the whole struct.
struct error_trap {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void trap_error(j_common_ptr cinfo) {
    auto *trap = reinterpret_cast<error_trap *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, trap->message);
    // libjpeg requires that error_exit does not return, so control goes back to the setjmp in
    // decode().
    std::longjmp(trap->jump, 1);
}

// Warnings are counted and the first one kept; nothing is printed.
void keep_warning(j_common_ptr cinfo, int level) {
    auto *trap = reinterpret_cast<error_trap *>(cinfo->err);
    if (level >= 0) return;  // trace messages
    if (trap->mgr.num_warnings++ == 0) (*cinfo->err->format_message)(cinfo, trap->message);
}

bool is_restart(uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

}  // namespace

Decoded decode(const uint8_t *data, size_t size) {
    Decoded result;
    Decoded &out = result;  // written through a reference, so it survives the long jump
    jpeg_decompress_struct cinfo;
    error_trap trap{};
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = trap_error;
    trap.mgr.emit_message = keep_warning;
    // Has to come before the first libjpeg call that can fail, since the jump needs a live target.
    if (setjmp(trap.jump)) {
        out.ok = false;
        out.error = trap.message;
        jpeg_destroy_decompress(&cinfo);
        return result;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char *>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    out.width = static_cast<int>(cinfo.image_width);
    out.height = static_cast<int>(cinfo.image_height);
    out.components = cinfo.num_components;
    out.baseline = !cinfo.progressive_mode && !cinfo.arith_code && cinfo.data_precision == 8;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        out.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
        out.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
        out.quant_table_of[c] = cinfo.comp_info[c].quant_tbl_no;
    }
    for (int t = 0; t < 2; ++t)
        if (cinfo.quant_tbl_ptrs[t] != nullptr)
            for (int k = 0; k < 64; ++k) out.quant[t][k] = cinfo.quant_tbl_ptrs[t]->quantval[k];
    cinfo.out_color_space = JCS_RGB;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(out.width) * 3;
    out.rgb.resize(stride * static_cast<size_t>(out.height));
    // libjpeg advances output_scanline itself, so it also selects the row to write.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    out.ok = trap.mgr.num_warnings == 0;
    if (!out.ok) out.error = trap.message;
    return result;
}

size_t stream_length(const uint8_t *data, size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    size_t pos = 2;
    for (;;) {
        while (pos + 1 < size && data[pos] == 0xFF && data[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 2 > size || data[pos] != 0xFF) return 0;
        const uint8_t marker = data[pos + 1];
        // The smallest accepted stream is FF D8 FF D9: `pos` is 2 and the result 4.
        if (marker == 0xD9) return pos + 2;
        if (pos + 4 > size) return 0;
        const size_t length = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
        // The length includes its own two bytes, so less than 2 is malformed.
        if (length < 2) return 0;
        pos += 2 + length;
        if (marker != 0xDA) continue;
        // Entropy-coded data: stuffed 0xFF 0x00 and restart markers belong to it.
        while (pos + 1 < size && !(data[pos] == 0xFF && data[pos + 1] != 0x00 && !is_restart(data[pos + 1]))) ++pos;
        // Otherwise `pos` is at a real marker, such as EOI or the tables of a further scan, and
        // the walk goes on.
        if (pos + 1 >= size) return 0;
    }
}

}  // namespace testjpeg
