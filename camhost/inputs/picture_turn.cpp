#include "inputs/picture_turn.h"

#include <turbojpeg.h>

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
    auto *h = static_cast<tjhandle>(handle_);
    tjtransform t;
    std::memset(&t, 0, sizeof t);
    t.op = operation_of(o);
    t.options = TJXOPT_TRIM | TJXOPT_COPYNONE;
    // TurboJPEG writes into the kept buffer; when a picture needs more it moves to a
    // larger one of its own and leaves the old one to its owner.
    unsigned long written = capacity_;
    unsigned char *before = buffer_;
    const int rc = tjTransform(h, reinterpret_cast<const unsigned char *>(jpeg), size, 1, &buffer_, &written, &t, 0);
    if (buffer_ != before) {
        if (before) tjFree(before);
        capacity_ = written;  // at least that large
    }
    // A warning (a damaged but readable picture) still leaves a whole picture.
    if (rc != 0 && (tjGetErrorCode(h) != TJERR_WARNING || !buffer_ || written == 0)) return tjGetErrorStr2(h);
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, buffer_, written, &width_, &height_, &subsamp, &colorspace) != 0)
        return tjGetErrorStr2(h);
    out.assign(reinterpret_cast<const char *>(buffer_), written);
    return "";
}

}  // namespace camhost
