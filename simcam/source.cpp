// A timed input: the source's DV timings, signal loss and source-change events, as
// an HDMI receiver answers them. Two controls switch the source, as vivid's do.
#include "model.h"

#include <sys/socket.h>

#include <cstring>

namespace simcam {

namespace detail {

namespace {

// The urgent byte that makes poll() report POLLPRI, sent when the first event is queued and
// taken when the last is dequeued.
void mark_event(open_handle &h, bool pending) {
    char byte = 'e';
    // The byte's value carries nothing; its urgent mark is what counts. MSG_DONTWAIT keeps both
    // calls from blocking the caller, which may hold the model's lock, and MSG_NOSIGNAL turns a
    // closed other end into an ignored error instead of a SIGPIPE.
    if (pending)
        (void)send(h.peer, &byte, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        (void)recv(h.fd, &byte, 1, MSG_OOB | MSG_DONTWAIT);
}

// The index is the value of the "DV Timings" menu, so the cases must keep the order of the menu in
// hdmi_receiver(): 0, like a value outside the menu, gives 1280x720.
v4l2_dv_timings timings_for(int64_t index) {
    switch (index) {
    case 1:
        return dv_timings(1920, 1080, 60);
    case 2:
        return dv_timings(640, 480, 60);
    default:
        return dv_timings(1280, 720, 60);
    }
}

// The caller holds the model's lock. Without `timings` the last source stays in place, and an
// `err` of 0 becomes ENOLINK, because a zero source_errno would make VIDIOC_QUERY_DV_TIMINGS
// report a signal. With `timings`, `err` is ignored. The timings the application has set,
// dev.timings, are left alone.
void set_source_locked(model_state &s, device_model &dev, std::optional<v4l2_dv_timings> timings, int err) {
    if (timings) {
        dev.source = *timings;
        dev.source_errno = 0;
    } else {
        dev.source_errno = err ? err : ENOLINK;
    }
    source_changed(s, dev);
}

}  // namespace

// Frames per second, rounded to the nearest whole number and at least 1, even for empty timings.
// For 1280x720 the whole frame is 1650 x 750 = 1237500 pixels: a clock of 74250000 gives 60, and
// one of 74175824 (59.94) also gives 60.
uint32_t timings_rate(const v4l2_dv_timings &t) {
    const v4l2_bt_timings &bt = t.bt;
    const uint64_t total = uint64_t(V4L2_DV_BT_FRAME_WIDTH(&bt)) * V4L2_DV_BT_FRAME_HEIGHT(&bt);
    return total ? std::max<uint32_t>(1, uint32_t((bt.pixelclock + total / 2) / total)) : 1;
}

// Queues an event for each subscribed handle of this device; the caller holds the model's lock.
// Nothing compares the old source with the new one, so writing the same source again is an event
// too.
void source_changed(model_state &s, device_model &dev) {
    for (auto &[fd, h] : s.handles) {
        if (h->dev.get() != &dev || !h->source_events) continue;
        v4l2_event e{};
        e.type = V4L2_EVENT_SOURCE_CHANGE;
        e.u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
        e.sequence = h->event_sequence++;
        clock_gettime(CLOCK_MONOTONIC, &e.timestamp);
        // Read before the push: one urgent byte stands for the whole queue, so it is sent on the
        // step from empty to one event, and VIDIOC_DQEVENT takes it back on the step to empty.
        const bool first = h->events.empty();
        h->events.push_back(e);
        if (first) mark_event(*h, true);
    }
    // Wakes threads blocked in VIDIOC_DQBUF, which check their conditions again.
    dev.cv.notify_all();
}

// The controls that switch the source, when `id` is one of them.
void source_control_written(model_state &s, device_model &dev, uint32_t id) {
    if (!dev.cfg.timings || (id != SIGNAL_MODE_CONTROL && id != TIMINGS_CONTROL)) return;
    // Both controls are read back from the configuration, so the new value must be stored there
    // before this call.
    const control_config *mode = find_control(dev.cfg, SIGNAL_MODE_CONTROL);
    const control_config *which = find_control(dev.cfg, TIMINGS_CONTROL);
    if (!mode || !which) return;
    // Indexed by the value of the "DV Timings Signal Mode" menu: 2, "No Lock", gives ENOLCK. A
    // value outside the table counts as no signal.
    static constexpr int MODE_ERRNO[] = {0, ENOLINK, ENOLCK, ERANGE};
    const int err = mode->value >= 0 && mode->value < 4 ? MODE_ERRNO[mode->value] : ENOLINK;
    // While the mode is an error, choosing other timings leaves the error standing. The choice
    // takes effect when the mode returns to 0, as `which` is read again then.
    if (err)
        set_source_locked(s, dev, std::nullopt, err);
    else
        set_source_locked(s, dev, timings_for(which->value), 0);
}

// Answers 0 or an errno value, with ENOTTY for a request that is not handled here. `arg` must
// point to the structure that belongs to `code`.
int source_request(device_model &dev, open_handle &h, unsigned long code, void *arg) {
    const bool timed = dev.cfg.timings.has_value();
    switch (code) {
    case VIDIOC_QUERY_DV_TIMINGS:
        if (!timed) return ENODATA;
        // The query tells what arrives at the input and fails with the signal's error, while
        // VIDIOC_G_DV_TIMINGS below returns what was last set, signal or not.
        if (dev.source_errno) return dev.source_errno;
        *static_cast<v4l2_dv_timings *>(arg) = dev.source;
        return 0;
    case VIDIOC_G_DV_TIMINGS:
        if (!timed) return ENODATA;
        *static_cast<v4l2_dv_timings *>(arg) = dev.timings;
        return 0;
    case VIDIOC_S_DV_TIMINGS: {
        if (!timed) return ENODATA;
        // Buffers take their length from fmt.sizeimage, which this request changes.
        if (!dev.buffers.empty()) return EBUSY;  // as videobuf2 drivers refuse while buffers exist
        const auto &t = *static_cast<const v4l2_dv_timings *>(arg);
        if (t.type != V4L2_DV_BT_656_1120 || t.bt.width == 0 || t.bt.height == 0) return EINVAL;
        dev.timings = t;
        // The format follows the timings. The pixel format stays, so line length and image size
        // are computed again for the new width and height.
        dev.fmt.width = t.bt.width;
        dev.fmt.height = t.bt.height;
        dev.fmt.bytesperline = line_bytes(dev.fmt.pixelformat, t.bt.width);
        dev.fmt.sizeimage = image_size(dev.fmt.pixelformat, t.bt.width, t.bt.height);
        return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT: {
        const auto &sub = *static_cast<const v4l2_event_subscription *>(arg);
        // V4L2_EVENT_ALL is accepted for unsubscribing alone; a subscription to it falls through
        // to EINVAL.
        if (code == VIDIOC_UNSUBSCRIBE_EVENT && sub.type == V4L2_EVENT_ALL) {
            h.source_events = false;
            return 0;
        }
        if (sub.type != V4L2_EVENT_SOURCE_CHANGE || !timed) return EINVAL;
        h.source_events = code == VIDIOC_SUBSCRIBE_EVENT;
        return 0;
    }
    case VIDIOC_DQEVENT: {
        if (h.events.empty()) return ENOENT;
        auto *e = static_cast<v4l2_event *>(arg);
        *e = h.events.front();
        h.events.pop_front();
        // Counted after the removal: with three events queued, the first one dequeued says 2.
        e->pending = uint32_t(h.events.size());
        if (h.events.empty()) mark_event(h, false);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

}  // namespace detail

using namespace detail;

// Every size gets the same blanking, 370 pixels per line and 30 lines per frame, so 1920x1080 has
// a whole frame of 2290 x 1110.
v4l2_dv_timings dv_timings(uint32_t width, uint32_t height, uint32_t fps) {
    v4l2_dv_timings t{};
    t.type = V4L2_DV_BT_656_1120;
    v4l2_bt_timings &bt = t.bt;
    bt.width = width;
    bt.height = height;
    bt.hfrontporch = 110;
    bt.hsync = 40;
    bt.hbackporch = 220;
    bt.vfrontporch = 5;
    bt.vsync = 5;
    bt.vbackporch = 20;
    bt.polarities = V4L2_DV_HSYNC_POS_POL | V4L2_DV_VSYNC_POS_POL;
    // Must come after the sizes, porches and syncs, which the frame macros add up. timings_rate()
    // divides by the same total and so gets `fps` back.
    bt.pixelclock = uint64_t(V4L2_DV_BT_FRAME_WIDTH(&bt)) * V4L2_DV_BT_FRAME_HEIGHT(&bt) * fps;
    bt.standards = V4L2_DV_BT_STD_CEA861;
    return t;
}

camera_config hdmi_receiver(const std::string &path, const v4l2_dv_timings &timings) {
    camera_config c;
    c.path = path;
    c.driver = "simhdmi";
    c.card = "Simulated HDMI Receiver";
    c.jpegcomp_errno = ENOTTY;
    // The sizes are the timings'; one listed size per format only gives negotiation a fallback.
    c.formats = {format(V4L2_PIX_FMT_MJPEG, {{timings.bt.width, timings.bt.height, 60}}),
                 format(V4L2_PIX_FMT_YUV420, {{timings.bt.width, timings.bt.height, 60}})};
    // The menu values are the indexes of MODE_ERRNO in source_control_written(), and those of the
    // next menu are the cases of timings_for(); change them together.
    control_config mode{SIGNAL_MODE_CONTROL, V4L2_CTRL_TYPE_MENU, "DV Timings Signal Mode"};
    mode.maximum = 3;
    mode.menu = {{0, "Current DV Timings"}, {1, "No Signal"}, {2, "No Lock"}, {3, "Out of Range"}};
    control_config which{TIMINGS_CONTROL, V4L2_CTRL_TYPE_MENU, "DV Timings"};
    which.maximum = 2;
    which.menu = {{0, "1280x720p60"}, {1, "1920x1080p60"}, {2, "640x480p60"}};
    c.controls = {mode, which};
    // Having a value here is what turns on the DV timings requests, the source-change event and
    // the two controls above.
    c.timings = timings;
    return c;
}

// Takes the model's lock itself, so it must not be called with the lock held. A path that no
// device has changes nothing.
void set_source(const std::string &path, std::optional<v4l2_dv_timings> timings, int err) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    for (auto &d : s.devices)
        if (d->cfg.path == path) set_source_locked(s, *d, timings, err);
}

// The timings set on the device, not those of the source; all zero when no device has this path.
v4l2_dv_timings current_timings(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    for (auto &d : s.devices)
        if (d->cfg.path == path) return d->timings;
    return {};
}

}  // namespace simcam
