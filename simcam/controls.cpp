// Control requests, answered as the kernel's control framework answers them:
// QUERYCTRL (with V4L2_CTRL_FLAG_NEXT_CTRL walking ids in order), QUERYMENU,
// G/S_CTRL and G/S/TRY_EXT_CTRLS with clamping and validation. Writes of a manual control
// while its automatic mode is on answer EACCES, as uvcvideo answers them.
#include "model.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace simcam::detail {

namespace {

// Either flag turns a query into a walk. Both must be masked off before the rest can be compared
// with a control id.
constexpr uint32_t NEXT_FLAGS = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

// Keeps the class bits of an id, the form in which an extended request names a class: 0x00980900
// gives 0x00980000.
uint32_t ctrl_class(uint32_t id) { return id & 0x0fff0000; }

// A governed control is active only while its automatic mode holds the manual value; `mode`
// is that mode's value (the device's, or the one a request writes with it).
bool active_at(const control_config &c, int64_t mode) { return c.auto_id == 0 || mode == c.manual_value; }

// A control whose automatic mode the camera does not have counts as active. With automatic white
// balance at 1 and a manual value of 0, the temperature is inactive.
bool inactive(const camera_config &cfg, const control_config &c) {
    if (c.auto_id == 0) return false;
    const control_config *mode = find_control(cfg, c.auto_id);
    return mode && !active_at(c, mode->value);
}

// Flags as the framework reports them: some follow from the type, INACTIVE from the automatic mode.
uint32_t flags_of(const camera_config &cfg, const control_config &c) {
    // Worked out anew on each call, since INACTIVE changes whenever the automatic mode is written.
    // The stored flags are not modified.
    uint32_t f = c.flags;
    if (inactive(cfg, c)) f |= V4L2_CTRL_FLAG_INACTIVE;
    if (!c.readable) f |= V4L2_CTRL_FLAG_WRITE_ONLY;
    if (c.type == V4L2_CTRL_TYPE_BUTTON) f |= V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE;
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS) f |= V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    return f;
}

// The range alone is not enough, because a menu may have holes between its minimum and maximum.
bool has_item(const control_config &c, int64_t index) {
    if (index < c.minimum || index > c.maximum) return false;
    for (auto &m : c.menu)
        if (m.index == index) return true;
    return false;
}

// G_CTRL and S_CTRL carry a single 32-bit value, so 64-bit, string and compound controls are
// refused there and need the extended requests.
bool is_int(const control_config &c) {
    return c.type != V4L2_CTRL_TYPE_INTEGER64 && c.type != V4L2_CTRL_TYPE_STRING && c.type < V4L2_CTRL_COMPOUND_TYPES;
}

// Brings a new value into the control's range or rejects it.
int validate(const control_config &c, int64_t &v) {
    switch (c.type) {
    case V4L2_CTRL_TYPE_INTEGER: {
        // At least 1, because the step is a divisor below.
        int64_t step = std::max(1, c.step);
        // Clamping comes first so that the distance from the minimum is not negative and the
        // integer division rounds as intended.
        v = std::clamp<int64_t>(v, c.minimum, c.maximum);
        // Rounds to the nearest step counted from the minimum. For pan, -36000 to 36000 in steps
        // of 3600, a value of 5000 gives (41000 + 1800) / 3600 = 11 steps, which is 3600.
        v = c.minimum + (v - c.minimum + step / 2) / step * step;
        // Rounding up can pass the maximum when the range is not a whole number of steps: 10 in a
        // range of 0 to 10 with step 4 rounds to 12 and is brought back to 8.
        if (v > c.maximum) v -= step;
        return 0;
    }
    case V4L2_CTRL_TYPE_INTEGER64:
        v = std::clamp(v, c.minimum64, c.maximum64);
        return 0;
    case V4L2_CTRL_TYPE_BOOLEAN:
        v = v != 0;
        return 0;
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        // Outside the range is ERANGE, while a hole inside it is EINVAL.
        if (v < c.minimum || v > c.maximum) return ERANGE;
        return has_item(c, v) ? 0 : EINVAL;
    case V4L2_CTRL_TYPE_BITMASK:
        // For a bitmask the maximum is the set of permitted bits, and one bit outside it rejects
        // the whole value.
        return (uint32_t(v) & ~uint32_t(c.maximum)) ? ERANGE : 0;
    case V4L2_CTRL_TYPE_BUTTON:
        v = 0;
        return 0;
    default:
        return 0;
    }
}

int queryctrl(camera_config &cfg, v4l2_queryctrl *q) {
    uint32_t id = q->id & ~NEXT_FLAGS;
    const control_config *c = nullptr;
    if (q->id & NEXT_FLAGS) {
        // A camera configured without the walk refuses it, so callers have to query each id
        // directly.
        if (!cfg.next_ctrl) return EINVAL;
        for (auto &e : cfg.controls)  // sorted by id
            if (e.id > id) {
                // The first id greater than the given one. A caller starts at 0 and passes each
                // returned id back with the flag; after the last control nothing is found and
                // EINVAL ends the walk.
                c = &e;
                break;
            }
    } else {
        c = find_control(cfg, id);
    }
    if (!c) return EINVAL;
    // The requested id was copied out above, because this clears it. The clearing also terminates
    // the name, which is cut one byte short of its field.
    memset(q, 0, sizeof *q);
    q->id = c->id;
    q->type = c->type;
    size_t n = std::min(sizeof q->name - 1, c->name.size());
    memcpy(q->name, c->name.data(), n);
    switch (c->type) {
    case V4L2_CTRL_TYPE_INTEGER64:
    case V4L2_CTRL_TYPE_BUTTON:
    case V4L2_CTRL_TYPE_CTRL_CLASS:
        break;  // the framework reports no range for these
    default:
        q->minimum = c->minimum;
        q->maximum = c->maximum;
        q->step = c->step;
        q->default_value = c->default_value;
    }
    q->flags = flags_of(cfg, *c);
    return 0;
}

int querymenu(camera_config &cfg, v4l2_querymenu *m) {
    const control_config *c = find_control(cfg, m->id);
    if (!c || (c->type != V4L2_CTRL_TYPE_MENU && c->type != V4L2_CTRL_TYPE_INTEGER_MENU)) return EINVAL;
    int64_t index = m->index;
    if (!has_item(*c, index)) return EINVAL;
    const menu_item *item = nullptr;
    // has_item has already ensured a match, so item is set after the loop. If an index is listed
    // twice, the last entry is used.
    for (auto &e : c->menu)
        if (e.index == index) item = &e;
    uint32_t id = m->id;
    // The id and index were saved first because the answer is built in the same structure.
    memset(m, 0, sizeof *m);
    m->id = id;
    m->index = uint32_t(index);
    // Name and value share storage in this structure, so only the one that fits the menu type is
    // written.
    if (c->type == V4L2_CTRL_TYPE_MENU)
        memcpy(m->name, item->name.data(), std::min(sizeof m->name - 1, item->name.size()));
    else
        m->value = item->value;
    return 0;
}

// One control of an extended request: find and check access.
int lookup(camera_config &cfg, uint32_t which, const v4l2_ext_control &e, bool set, control_config *&out) {
    control_config *c = find_control(cfg, e.id);
    if (!c) return EINVAL;
    // A `which` of 0 accepts controls of mixed classes; a class value demands that each control
    // belongs to it.
    if (which != 0 && which != V4L2_CTRL_WHICH_DEF_VAL && ctrl_class(c->id) != which) return EINVAL;
    if (c->flags & V4L2_CTRL_FLAG_DISABLED) return EINVAL;
    uint32_t f = flags_of(cfg, *c);
    if (set && (f & V4L2_CTRL_FLAG_READ_ONLY)) return EACCES;
    // Default values may be read even from write-only controls, as they reveal nothing of the
    // current state.
    if (!set && which != V4L2_CTRL_WHICH_DEF_VAL && (f & V4L2_CTRL_FLAG_WRITE_ONLY)) return EACCES;
    out = c;
    return 0;
}

// Serves get, set and try in passes: access to all controls, governed controls for a set, then
// reading or validating, and finally storing. A set that fails in an earlier pass therefore leaves
// the device unchanged.
int ext_ctrls(camera_config &cfg, unsigned long code, v4l2_ext_controls *cs) {
    const bool set = code != VIDIOC_G_EXT_CTRLS;
    const uint32_t which = cs->which;
    if (which == V4L2_CTRL_WHICH_DEF_VAL && set) return EINVAL;
    if (cs->count == 0) return 0;
    // The bound is checked before the vectors are sized from the caller's count.
    if (!cs->controls || cs->count > 1024) return EFAULT;
    std::vector<control_config *> ctrls(cs->count);
    // Every control is checked before any is read or written.
    for (uint32_t i = 0; i < cs->count; ++i) {
        if (int err = lookup(cfg, which, cs->controls[i], set, ctrls[i])) {
            // A failed set or try reports the count instead of an index, while a failed get
            // reports the control at fault.
            cs->error_idx = set ? cs->count : i;
            if (code == VIDIOC_G_EXT_CTRLS) cs->error_idx = i;
            return err;
        }
    }
    // As uvcvideo: a write of a governed control is refused unless its automatic mode is
    // manual, as the same request writes it (its last occurrence) or else as the device holds it.
    if (code == VIDIOC_S_EXT_CTRLS) {
        for (uint32_t i = 0; i < cs->count; ++i) {
            const control_config &c = *ctrls[i];
            if (c.auto_id == 0) continue;
            std::optional<int64_t> mode;
            // Searches backwards because the last write of the mode is the one that ends up
            // stored. Automatic white balance 0 and a temperature sent together pass in either
            // order, even while the device still holds 1.
            for (uint32_t j = cs->count; j-- > 0 && !mode;)
                if (cs->controls[j].id == c.auto_id) mode = int64_t{cs->controls[j].value};
            if (mode ? !active_at(c, *mode) : inactive(cfg, c)) {
                cs->error_idx = i;
                return EACCES;
            }
        }
    }
    std::vector<int64_t> values(cs->count);
    for (uint32_t i = 0; i < cs->count; ++i) {
        v4l2_ext_control &e = cs->controls[i];
        control_config &c = *ctrls[i];
        if (!set) {
            if (c.type == V4L2_CTRL_TYPE_STRING) {
                const std::string &v = c.string_value;
                // The caller is told the size needed, terminator included, and can retry: "abc"
                // needs 4.
                if (e.size < v.size() + 1) {
                    e.size = uint32_t(v.size() + 1);
                    cs->error_idx = i;
                    return ENOSPC;
                }
                memcpy(e.string, v.c_str(), v.size() + 1);
                continue;
            }
            int64_t v = which == V4L2_CTRL_WHICH_DEF_VAL ? c.default_value : c.value;
            if (c.type == V4L2_CTRL_TYPE_INTEGER64)
                e.value64 = v;
            else
                e.value = int32_t(v);
            continue;
        }
        if (c.type == V4L2_CTRL_TYPE_STRING) {
            if (!e.string) return EFAULT;
            // The length is bounded by the caller's size, so the text need not be terminated. For
            // strings the control's minimum and maximum limit the length.
            size_t len = strnlen(e.string, e.size);
            if (len < size_t(c.minimum) || len > size_t(c.maximum)) {
                cs->error_idx = cs->count;
                return ERANGE;
            }
            continue;
        }
        values[i] = c.type == V4L2_CTRL_TYPE_INTEGER64 ? e.value64 : e.value;
        if (int err = validate(c, values[i])) {
            cs->error_idx = cs->count;
            return err;
        }
    }
    if (!set) return 0;
    // Runs once all values have passed. Adjusted values go back to the caller for a try as well: a
    // brightness of 300 returns as 255.
    for (uint32_t i = 0; i < cs->count; ++i) {
        v4l2_ext_control &e = cs->controls[i];
        control_config &c = *ctrls[i];
        if (c.type == V4L2_CTRL_TYPE_STRING) {
            if (code == VIDIOC_S_EXT_CTRLS) c.string_value.assign(e.string, strnlen(e.string, e.size));
            continue;
        }
        if (c.type == V4L2_CTRL_TYPE_INTEGER64)
            e.value64 = values[i];
        else
            e.value = int32_t(values[i]);
        // Only a set changes the device. Of two entries for one control the later wins, and a
        // button keeps no value.
        if (code == VIDIOC_S_EXT_CTRLS && c.type != V4L2_CTRL_TYPE_BUTTON) c.value = values[i];
    }
    return 0;
}

}  // namespace

// Returns 0 or a positive errno, which v4l2_ioctl turns into -1 and errno. It locks nothing itself
// and works on the shared device, so the caller must hold the model's mutex.
int control_request(device_model &dev, unsigned long code, void *arg) {
    camera_config &cfg = dev.cfg;
    switch (code) {
    case VIDIOC_QUERYCTRL:
        return queryctrl(cfg, static_cast<v4l2_queryctrl *>(arg));
    case VIDIOC_QUERYMENU:
        return querymenu(cfg, static_cast<v4l2_querymenu *>(arg));
    case VIDIOC_G_CTRL: {
        auto *v = static_cast<v4l2_control *>(arg);
        control_config *c = find_control(cfg, v->id);
        if (!c || !is_int(*c)) return EINVAL;
        // Only write-only controls are refused; an inactive one can still be read.
        if (flags_of(cfg, *c) & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
        v->value = int32_t(c->value);
        return 0;
    }
    case VIDIOC_S_CTRL: {
        auto *v = static_cast<v4l2_control *>(arg);
        control_config *c = find_control(cfg, v->id);
        if (!c || !is_int(*c)) return EINVAL;
        if (flags_of(cfg, *c) & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
        if (inactive(cfg, *c)) return EACCES;  // as uvcvideo, before the value is looked at
        int64_t value = v->value;
        if (int err = validate(*c, value)) return err;
        if (c->type != V4L2_CTRL_TYPE_BUTTON) c->value = value;
        v->value = int32_t(value);
        return 0;
    }
    default:
        return ext_ctrls(cfg, code, static_cast<v4l2_ext_controls *>(arg));
    }
}

}  // namespace simcam::detail
