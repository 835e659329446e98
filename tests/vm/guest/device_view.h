// A second handle on a capture device, through libv4l2 as the plugin sees
// it, for comparing the plugin's lists with the driver's answers.
#pragma once

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A second handle on the device, through libv4l2 as the plugin sees it.
class DeviceView {
  public:
    explicit DeviceView(const std::string &node) : fd_(v4l2_open(node.c_str(), O_RDWR)) {}
    ~DeviceView() {
        if (fd_ >= 0) v4l2_close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int request(unsigned long code, void *arg) const { return v4l2_ioctl(fd_, code, arg); }

    std::vector<v4l2_fmtdesc> formats() const {
        std::vector<v4l2_fmtdesc> out;
        for (uint32_t i = 0;; ++i) {
            v4l2_fmtdesc d{};
            d.index = i;
            d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (request(VIDIOC_ENUM_FMT, &d) != 0) return out;
            out.push_back(d);
        }
    }

    std::vector<std::pair<uint32_t, uint32_t>> sizes(uint32_t fourcc) const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0;; ++i) {
            v4l2_frmsizeenum s{};
            s.index = i;
            s.pixel_format = fourcc;
            if (request(VIDIOC_ENUM_FRAMESIZES, &s) != 0) return out;
            out.emplace_back(s.discrete.width, s.discrete.height);
        }
    }

    std::vector<v4l2_queryctrl> controls() const {
        std::vector<v4l2_queryctrl> out;
        v4l2_queryctrl q{};
        q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        while (request(VIDIOC_QUERYCTRL, &q) == 0) {
            out.push_back(q);
            q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        return out;
    }

    // The control's value as the driver reports it now: VIDIOC_G_CTRL for
    // the user class, VIDIOC_G_EXT_CTRLS for the others; nothing on failure.
    std::optional<int32_t> value(uint32_t id) const {
        if ((id & 0xFFFF0000u) == V4L2_CTRL_CLASS_USER) {
            v4l2_control c{};
            c.id = id;
            if (request(VIDIOC_G_CTRL, &c) != 0) return std::nullopt;
            return c.value;
        }
        v4l2_ext_control c{};
        c.id = id;
        v4l2_ext_controls cs{};
        cs.count = 1;
        cs.controls = &c;
        if (request(VIDIOC_G_EXT_CTRLS, &cs) != 0) return std::nullopt;
        return int32_t{c.value};
    }

  private:
    int fd_;
};

inline std::string fourcc_text(uint32_t f) {
    return {char(f & 0xff), char((f >> 8) & 0xff), char((f >> 16) & 0xff), char((f >> 24) & 0xff)};
}
