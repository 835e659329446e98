// Control discovery into the slot's list, and control access.
#include "controls.h"

#include "diagnostics.h"

#include <libv4l2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr uint32_t CTRL_CLASS_MASK = 0xFFFF0000;
constexpr uint32_t FIRST_STANDARD_ID = V4L2_CID_BASE;
constexpr uint32_t STANDARD_ID_COUNT = 43;  // 0x00980900 .. 0x0098092A
constexpr uint32_t JPEG_QUALITY_PSEUDO_ID = 1;
// isv4l2Control sorts a control by two bits of its type number, not by the type
// itself, as hosts have always seen it; its callers only tell a result below 0.
// Bit 1 (BOOLEAN, MENU, CTRL_CLASS, STRING) gives 1, else bit 0 (INTEGER,
// INTEGER64, INTEGER_MENU) gives 0; a type with neither (BUTTON, BITMASK) is refused.
constexpr uint32_t TYPE_BIT_GIVING_ONE = 1u << 1;
constexpr uint32_t TYPE_BIT_GIVING_ZERO = 1u << 0;

// Grows the slot's control list by one zeroed entry; null leaves it unchanged.
control_entry *append_control(input_slot &slot) {
    // The count is left alone here. Each caller raises slot.control_count only after filling the
    // entry, so a half-filled one is never counted.
    int32_t count = slot.control_count;
    if (!append_zeroed(slot.controls, count)) return nullptr;
    return &slot.controls[count];
}

// The value an extended control request holds, as the list keeps it: the low 32 bits of a 64-bit one.
int32_t listed_value(const v4l2_ext_control &control, uint32_t type) {
    // A 64-bit value of 0x100000005 is therefore listed as 5.
    return type == V4L2_CTRL_TYPE_INTEGER64 ? int32_t(uint32_t(uint64_t(control.value64))) : control.value;
}

bool read_ext_control(videoIn *vd, uint32_t id, uint32_t type, int32_t &value) {
    v4l2_ext_control control{};
    control.id = id;
    // The class field stays 0, which lets the request carry a control of any class and asks for
    // its current value.
    v4l2_ext_controls controls{};
    controls.count = 1;
    controls.controls = &control;
    if (xioctl(vd->fd, VIDIOC_G_EXT_CTRLS, &controls) != 0) return false;
    value = listed_value(control, type);
    return true;
}

// Sends a control write; on success `taken` is the value the driver answered (clamped, rounded).
bool write_control(videoIn *vd, const control_entry &entry, int32_t value, int32_t &taken) {
    // User-class controls go through the plain request, all others through the extended one, the
    // only one of the two with room for a 64-bit value.
    if (entry.ctrl_class == V4L2_CTRL_CLASS_USER) {
        v4l2_control request{};
        request.id = entry.query.id;
        request.value = value;
        if (xioctl(vd->fd, VIDIOC_S_CTRL, &request) < 0) return false;
        // The driver writes the value it settled on back into the request, so it is read only
        // after success.
        taken = request.value;
        return true;
    }
    v4l2_ext_control ext{};
    ext.id = entry.query.id;
    if (entry.query.type == V4L2_CTRL_TYPE_INTEGER64)
        ext.value64 = int64_t(value);
    else
        ext.value = value;
    v4l2_ext_controls controls{};
    controls.count = 1;
    controls.controls = &ext;
    if (xioctl(vd->fd, VIDIOC_S_EXT_CTRLS, &controls) < 0) return false;
    taken = listed_value(ext, entry.query.type);
    return true;
}

// The control as listed: a menu is cut to MENU_ITEM_LIMIT items, so that what a device
// claims cannot make discovery allocate or ask without bound.
v4l2_queryctrl listed_query(const v4l2_queryctrl &ctrl, const char *path) {
    v4l2_queryctrl listed = ctrl;
    // Items count from 0, so a maximum of 1024 already means 1025 items. A claimed 5000 becomes
    // 1023, which leaves 1024 items.
    if (ctrl.type == V4L2_CTRL_TYPE_MENU && ctrl.maximum >= MENU_ITEM_LIMIT) {
        // The precision bounds the read to the name array, so a name that fills it without a
        // terminator is not overrun.
        report_error(text::MENU_CUT, int(sizeof ctrl.name), reinterpret_cast<const char *>(ctrl.name), path,
                     ctrl.maximum, MENU_ITEM_LIMIT - 1);
        listed.maximum = MENU_ITEM_LIMIT - 1;
    }
    return listed;
}

// The line after a refused write: the device, the request, the control, the value and why.
void report_write_failure(const videoIn *vd, const control_entry &entry, int32_t value) {
    const int saved = errno;
    const unsigned long request = entry.ctrl_class == V4L2_CTRL_CLASS_USER ? VIDIOC_S_CTRL : VIDIOC_S_EXT_CTRLS;
    report_error(text::CONTROL_WRITE_FAILED, device_name(vd->fd).c_str(), request_name(request).c_str(),
                 int(strnlen(reinterpret_cast<const char *>(entry.query.name), sizeof entry.query.name)),
                 reinterpret_cast<const char *>(entry.query.name), value, strerror(saved));
    errno = saved;
}

// Reads a device control's value as discovery does; false when the device does not answer.
bool read_value(videoIn *vd, const v4l2_queryctrl &ctrl, int32_t &value) {
    if ((ctrl.id & CTRL_CLASS_MASK) == V4L2_CTRL_CLASS_USER) {
        v4l2_control control{};
        control.id = ctrl.id;
        if (xioctl(vd->fd, VIDIOC_G_CTRL, &control) != 0) return false;
        value = control.value;
        return true;
    }
    return read_ext_control(vd, ctrl.id, ctrl.type, value);
}

// Has to run after the JPEG settings have been read, since the listed value comes from
// slot.jpeg_params. If the list cannot grow, the control is simply left out.
void add_jpeg_quality_control(input_slot &slot) {
    control_entry *entry = append_control(slot);
    if (!entry) return;
    entry->query.id = JPEG_QUALITY_PSEUDO_ID;
    entry->query.type = V4L2_CTRL_TYPE_INTEGER;
    // The entry starts zeroed and the copy stops one byte short, so the name stays terminated.
    strncpy(reinterpret_cast<char *>(entry->query.name), "JPEG quality", sizeof entry->query.name - 1);
    entry->query.minimum = 0;
    entry->query.maximum = 100;
    entry->query.step = 1;
    entry->query.default_value = 50;
    entry->value = slot.jpeg_params.quality;
    entry->menu = nullptr;
    entry->ctrl_class = 0;
    entry->group = GROUP_JPEG_QUALITY;
    slot.control_count += 1;
}

}  // namespace

void control_readed(videoIn *vd, const struct v4l2_queryctrl *queried, host_globals *host, int id) {
    input_slot &slot = host->inputs[id];
    const v4l2_queryctrl listed = listed_query(*queried, vd->device_path ? vd->device_path : "?");
    const v4l2_queryctrl *const ctrl = &listed;

    // The menu first: a control whose menu cannot be allocated is not listed.
    v4l2_querymenu *menu = nullptr;
    if (ctrl->type == V4L2_CTRL_TYPE_MENU) {
        const int64_t items = ctrl->maximum >= 0 ? int64_t(ctrl->maximum) + 1 : 0;
        if (uint64_t(items) > std::numeric_limits<size_t>::max() / sizeof(v4l2_querymenu)) return;
        menu = static_cast<v4l2_querymenu *>(calloc(size_t(items > 0 ? items : 1), sizeof(v4l2_querymenu)));
        if (!menu) return;
        for (int64_t i = ctrl->minimum < 0 ? 0 : ctrl->minimum; i <= ctrl->maximum; ++i) {
            v4l2_querymenu item{};
            item.id = ctrl->id;
            item.index = uint32_t(i);
            if (xioctl(vd->fd, VIDIOC_QUERYMENU, &item) == 0) menu[i] = item;
        }
    }

    control_entry *entry = append_control(slot);
    if (!entry) {
        free(menu);
        return;
    }
    entry->query = *ctrl;
    entry->group = GROUP_V4L2_CONTROL;
    entry->menu = menu;
    entry->value = 0;
    entry->ctrl_class = ctrl->id & CTRL_CLASS_MASK;

    int32_t value = 0;
    if (read_value(vd, *ctrl, value)) entry->value = value;
    slot.control_count += 1;
}

// Fills the slot's list in three steps: walk the controls with the next-control flag, or probe id
// ranges if the driver does not know that flag, then add the JPEG quality control. Setting
// controls through v4l2SetControl works only after this.
void enumerateControls(videoIn *vd, host_globals *host, int id) {
    input_slot &slot = host->inputs[id];
    slot.control_count = 0;
    slot.controls = nullptr;

    v4l2_queryctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    if (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &query) == 0) {
        do {
            control_readed(vd, &query, host, id);
            // The driver has replaced the id with that of the control it found, so the flag must
            // be set again to get the one after it. Without it the same control would be returned
            // forever.
            query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        } while (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &query) == 0);
    } else {
        // Gaps are normal in the standard range, so a refused id is skipped and all 43 are tried.
        for (uint32_t cid = FIRST_STANDARD_ID; cid < FIRST_STANDARD_ID + STANDARD_ID_COUNT; ++cid) {
            v4l2_queryctrl probe{};
            probe.id = cid;
            if (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &probe) == 0) control_readed(vd, &probe, host, id);
        }
        // Private ids are taken to be consecutive: the first refusal ends the loop, which has no
        // other bound.
        for (uint32_t cid = V4L2_CID_PRIVATE_BASE;; ++cid) {
            v4l2_queryctrl probe{};
            probe.id = cid;
            if (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &probe) != 0) break;
            control_readed(vd, &probe, host, id);
        }
    }

    memset(&slot.jpeg_params, 0, sizeof slot.jpeg_params);
    // Only EINVAL is taken to mean that the device has no JPEG settings; it marks the quality as
    // -1 and lists no pseudo-control. After other errors the pseudo-control is still listed.
    if (xioctl(vd->fd, VIDIOC_G_JPEGCOMP, &slot.jpeg_params) != 0 && errno == EINVAL) {
        slot.jpeg_params.quality = -1;
        return;
    }
    add_jpeg_quality_control(slot);
}

int isv4l2Control(videoIn *vd, int control, struct v4l2_queryctrl *queryctrl) {
    memset(queryctrl, 0, sizeof *queryctrl);
    queryctrl->id = uint32_t(control);
    if (xioctl(vd->fd, VIDIOC_QUERYCTRL, queryctrl) < 0) return -1;
    if (queryctrl->flags & V4L2_CTRL_FLAG_DISABLED) return -1;
    if (queryctrl->type & TYPE_BIT_GIVING_ONE) return 1;
    if (queryctrl->type & TYPE_BIT_GIVING_ZERO) return 0;
    report_error(text::CONTROL_UNSUPPORTED, reinterpret_cast<const char *>(queryctrl->name));
    return -1;
}

// Asks the device, not the slot's list. A result of -1 can be a failure or the control's own
// value.
int v4l2GetControl(videoIn *vd, int control) {
    v4l2_queryctrl query;
    if (isv4l2Control(vd, control, &query) < 0) return -1;
    v4l2_control request{};
    request.id = uint32_t(control);
    if (xioctl(vd->fd, VIDIOC_G_CTRL, &request) < 0) return -1;
    return request.value;
}

// The default comes from the query just made, not from the list, and the slot's listed value is
// not touched.
int v4l2ResetControl(videoIn *vd, int control) {
    v4l2_queryctrl query;
    if (isv4l2Control(vd, control, &query) < 0) return -1;
    v4l2_control request{};
    request.id = uint32_t(control);
    request.value = query.default_value;
    return xioctl(vd->fd, VIDIOC_S_CTRL, &request) < 0 ? -1 : 0;
}

int v4l2SetControl(videoIn *vd, int control, int value, int plugin_number, host_globals *host) {
    input_slot &slot = host->inputs[plugin_number];
    control_entry *entry = slot.control_count > 0 ? find_control(slot, uint32_t(control)) : nullptr;
    if (!entry) {
        errno = EINVAL;  // not a listed control
        return -1;
    }

    // Out of range: refused without a request, so the list never disagrees with the device.
    if (entry->ctrl_class == V4L2_CTRL_CLASS_USER && (value < entry->query.minimum || value > entry->query.maximum)) {
        errno = ERANGE;
        return -1;
    }
    int32_t taken = 0;
    if (!write_control(vd, *entry, value, taken)) {
        report_write_failure(vd, *entry, value);
        return -1;
    }
    record_control_value(*entry, taken);
    return 0;
}


// A linear search in which the first match wins. The pointer leads into the slot's own array, so
// changes through it change the list.
control_entry *find_control(input_slot &slot, uint32_t id) {
    for (int i = 0; i < slot.control_count; ++i)
        if (slot.controls[i].query.id == id) return &slot.controls[i];
    return nullptr;
}

void record_control_value(control_entry &entry, int32_t taken) { entry.value = taken; }

void refresh_controls(videoIn *vd, input_slot &slot) {
    const int saved = errno;
    for (int i = 0; i < slot.control_count; ++i) {
        control_entry &entry = slot.controls[i];
        if (entry.group != GROUP_V4L2_CONTROL) continue;
        v4l2_queryctrl now{};
        now.id = entry.query.id;
        if (xioctl(vd->fd, VIDIOC_QUERYCTRL, &now) == 0 && now.id == entry.query.id) entry.query.flags = now.flags;
        if ((entry.query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) != 0) continue;
        int32_t value = 0;
        if (read_value(vd, entry.query, value)) entry.value = value;
    }
    errno = saved;
}
