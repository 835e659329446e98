// Turning published pictures the way the camera hangs: a lossless transform of
// each JPEG (its DCT blocks are moved, not decoded and compressed again).
#pragma once

#include <cstddef>
#include <string>

namespace camhost {

// How an input's pictures are turned: clockwise by `rotate` degrees, then
// mirrored left to right as they are shown.
struct orientation {
    int rotate = 0;  // 0, 90, 180 or 270
    bool mirror = false;
    bool unturned() const { return rotate == 0 && !mirror; }
    bool operator==(const orientation &) const = default;
};

// Turns one JPEG at a time; one per input, used by one thread. Keeps its
// TurboJPEG handle and output buffer between frames.
class picture_turner {
  public:
    picture_turner();
    ~picture_turner();
    picture_turner(const picture_turner &) = delete;
    picture_turner &operator=(const picture_turner &) = delete;

    // Turns `jpeg` into `out`. Partial blocks (MCUs) at the edges that the
    // transform would move inside the picture are dropped: a 1920x1080 4:2:0
    // picture turned by 90 is 1072x1920. Returns "" or why it could not.
    std::string turn(const char *jpeg, size_t size, orientation o, std::string &out);
    // The size of the last picture turned.
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    void *handle_ = nullptr;  // tjhandle
    unsigned char *buffer_ = nullptr;
    unsigned long capacity_ = 0;
    int width_ = 0, height_ = 0;
};

}  // namespace camhost
