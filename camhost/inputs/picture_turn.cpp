#include "inputs/picture_turn.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace camhost {

namespace {

// Each rotation, mirrored afterwards or not, is one of TurboJPEG's operations.
int operation_of(orientation o) {
    switch (o.rotate) {
    case 90:
        return o.mirror ? TJXOP_TRANSPOSE : TJXOP_ROT90;
    case 180:
        return o.mirror ? TJXOP_VFLIP : TJXOP_ROT180;
    case 270:
        return o.mirror ? TJXOP_TRANSVERSE : TJXOP_ROT270;
    default:
        return o.mirror ? TJXOP_HFLIP : TJXOP_NONE;
    }
}

}  // namespace

picture_turner::picture_turner() : handle_(tjInitTransform()) {}

picture_turner::~picture_turner() {
    if (buffer_) tjFree(buffer_);
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

std::string picture_turner::turn(const char *jpeg, size_t size, orientation o, std::string &out) {
    if (!handle_) return "the JPEG transform cannot be set up";
    auto *tj = static_cast<tjhandle>(handle_);
    tjtransform t;
    std::memset(&t, 0, sizeof t);
    t.op = operation_of(o);
    t.options = TJXOPT_TRIM | TJXOPT_COPYNONE;
    // The kept buffer, large enough for the worst case of either orientation, so that
    // TurboJPEG never reallocates it (its own reallocation frees buffers it kept from
    // earlier calls).
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const auto *src = reinterpret_cast<const unsigned char *>(jpeg);
    if (tjDecompressHeader3(tj, src, size, &w, &h, &subsamp, &colorspace) != 0) return tjGetErrorStr2(tj);
    const unsigned long need = std::max(tjBufSize(w, h, subsamp), tjBufSize(h, w, subsamp));
    if (need == static_cast<unsigned long>(-1)) return tjGetErrorStr2(tj);
    if (need > capacity_) {
        if (buffer_) tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(need));
        capacity_ = buffer_ ? need : 0;
        if (!buffer_) return "no memory for a turned picture";
    }
    unsigned long written = capacity_;
    const int rc = tjTransform(tj, src, size, 1, &buffer_, &written, &t, TJFLAG_NOREALLOC);
    // A warning (a damaged but readable picture) still leaves a whole picture.
    if (rc != 0 && (tjGetErrorCode(tj) != TJERR_WARNING || written == 0)) return tjGetErrorStr2(tj);
    if (tjDecompressHeader3(tj, buffer_, written, &width_, &height_, &subsamp, &colorspace) != 0)
        return tjGetErrorStr2(tj);
    out.assign(reinterpret_cast<const char *>(buffer_), written);
    return "";
}

}  // namespace camhost
