/*
 * Writes a camera's kept settings as JSON text, reads them back strictly, and answers what a
 * restore needs to know of V4L2 controls. to_json and parse_record are two halves of one format: a
 * field added to one must be added to the other, or the reader refuses the file. The control
 * helpers share one table pairing automatic modes with the manual controls they take over, from
 * which write_order puts modes ahead of manual values. No function touches a device or the disk;
 * they work on their arguments alone.
 */
#include "inputs/kept_settings.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace camhost {

using nlohmann::json;

namespace {

// Written by to_json and demanded by parse_record, so raising it makes the reader refuse every
// file that carries the earlier number.
constexpr int FORMAT_VERSION = 1;
constexpr const char *BY_ID = "/dev/v4l/by-id/";

// One mode and one control it takes over. A mode may stand in several pairs, but each control
// stands in one, so governing_mode can stop at its first hit.
struct governed {
    uint32_t mode;
    uint32_t control;
};
// Which manual control each automatic mode takes over.
constexpr governed GOVERNED[] = {
    {V4L2_CID_EXPOSURE_AUTO, V4L2_CID_EXPOSURE_ABSOLUTE},
    {V4L2_CID_EXPOSURE_AUTO, V4L2_CID_EXPOSURE},
    {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_WHITE_BALANCE_TEMPERATURE},
    {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_RED_BALANCE},
    {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_BLUE_BALANCE},
    {V4L2_CID_FOCUS_AUTO, V4L2_CID_FOCUS_ABSOLUTE},
    {V4L2_CID_FOCUS_AUTO, V4L2_CID_FOCUS_RELATIVE},
    {V4L2_CID_HUE_AUTO, V4L2_CID_HUE},
    {V4L2_CID_AUTOGAIN, V4L2_CID_GAIN},
    {V4L2_CID_AUTOBRIGHTNESS, V4L2_CID_BRIGHTNESS},
    {V4L2_CID_CHROMA_AGC, V4L2_CID_CHROMA_GAIN},
    {V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_CID_ISO_SENSITIVITY},
};
// Automatic modes that govern no listed partner but still go first.
constexpr uint32_t OTHER_MODES[] = {V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE, V4L2_CID_EXPOSURE_AUTO_PRIORITY};

// Gives the number only if it is a JSON integer from lo to hi; 5.0 and "5" are refused. The range
// is tested before the cast, which would otherwise wrap silently.
template <typename T>
std::optional<T> integer_of(const json &j, long long lo, long long hi) {
    if (!j.is_number_integer()) return std::nullopt;
    // Parsed non-negative numbers are held as unsigned, and reading a huge one as signed would
    // turn it negative. Only hi is tested here, which is enough while callers pass a lo of 0 or
    // less.
    if (j.is_number_unsigned()) {
        const auto v = j.get<unsigned long long>();
        if (v > static_cast<unsigned long long>(hi)) return std::nullopt;
        return static_cast<T>(v);
    }
    const auto v = j.get<long long>();
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<T>(v);
}

bool parse_size(const std::string &text, kept_size &size) {
    const auto x = text.find('x');
    // Eleven characters is the length of "65535x65535". The limit also keeps each part to nine
    // digits at most, so that std::stoul below cannot overflow and throw.
    if (x == std::string::npos || x == 0 || x + 1 == text.size() || text.size() > 11) return false;
    unsigned long dims[2] = {0, 0};
    const std::string parts[2] = {text.substr(0, x), text.substr(x + 1)};
    for (int i = 0; i < 2; ++i) {
        // Checked by hand because std::stoul would accept a sign or leading blanks. This also
        // refuses a second 'x', as in "640x480x2", since it falls into the second part.
        for (char c : parts[i])
            if (c < '0' || c > '9') return false;
        dims[i] = std::stoul(parts[i]);
        if (dims[i] == 0 || dims[i] > 65535) return false;
    }
    size.width = static_cast<uint32_t>(dims[0]);
    size.height = static_cast<uint32_t>(dims[1]);
    return true;
}

}  // namespace

// A by-id path is named after the camera itself, so the bus position is left out and the identity
// still matches after a move to another port. Other nodes, such as /dev/video0, keep bus_info to
// tell cameras apart.
camera_identity identity_of(const std::string &device, const std::string &card, const std::string &bus_info) {
    const bool by_id = device.rfind(BY_ID, 0) == 0;
    return {device, card, by_id ? std::string() : bus_info};
}

// The optional fields are left out when unset, and parse_record takes their absence the same way.
// The controls come last and are always written, so every line before them can end in a comma.
std::string to_json(const kept_record &r) {
    // By hand, for the reader: the fields in a fixed order, one line per control.
    auto text = [](const json &v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string out = "{\n  \"kept_settings\": " + std::to_string(FORMAT_VERSION) + ",\n";
    out += "  \"device\": " + text(r.identity.device) + ",\n";
    out += "  \"card\": " + text(r.identity.card) + ",\n";
    if (!r.identity.bus_info.empty()) out += "  \"bus_info\": " + text(r.identity.bus_info) + ",\n";
    out += "  \"options\": " + text(r.options) + ",\n";
    if (r.size) {
        out += "  \"size\": \"" + std::to_string(r.size->width) + "x" + std::to_string(r.size->height) + "\",\n";
        out += "  \"pixelformat\": " + text(r.size->pixelformat) + ",\n";
    }
    if (r.jpeg_quality) out += "  \"jpeg_quality\": " + std::to_string(*r.jpeg_quality) + ",\n";
    if (r.turn)
        out += "  \"orientation\": {\"rotate\": " + std::to_string(r.turn->rotate) +
               ", \"mirror\": " + (r.turn->mirror ? "true" : "false") +
               ", \"configured_rotate\": " + std::to_string(r.turn->configured_rotate) +
               ", \"configured_mirror\": " + (r.turn->configured_mirror ? "true" : "false") + "},\n";
    out += "  \"controls\": [";
    for (size_t i = 0; i < r.controls.size(); ++i) {
        const kept_control &c = r.controls[i];
        out += (i ? ",\n    " : "\n    ") + std::string("{\"id\": ") + std::to_string(c.id) +
               ", \"name\": " + text(c.name) + ", \"value\": " + std::to_string(c.value) + "}";
    }
    // An empty list closes on the same line, as "controls": [].
    out += r.controls.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

// Returns either a whole record or an error, never a half-filled record: r is built aside and
// moved into out only after the last check.
parsed_record parse_record(const std::string &text) {
    parsed_record out;
    // With exceptions turned off, bad text yields a discarded value instead of a throw.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        out.error = "not JSON";
        return out;
    }
    if (!j.is_object() || !j.contains("kept_settings")) {
        out.error = "not a file of kept settings";
        return out;
    }
    // Tested before the field names, so that a file of another version is reported as such and not
    // as having an unknown field.
    if (j["kept_settings"] != FORMAT_VERSION) {
        out.error = "kept settings of another version (" + j["kept_settings"].dump() + ")";
        return out;
    }
    static const std::set<std::string> KNOWN = {"kept_settings", "device",     "card",        "bus_info",
                                                "options",       "size",       "pixelformat", "controls",
                                                "jpeg_quality",  "orientation"};
    // An unknown field refuses the whole file, so a misspelt optional name is reported instead of
    // being dropped unnoticed.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!KNOWN.count(it.key())) {
            out.error = "unknown field '" + it.key() + "'";
            return out;
        }
    auto fail = [&](const std::string &why) {
        out.error = why;
        return out;
    };
    kept_record r;
    // Each contains must come before its [] throughout: on a const json, [] with an absent key is
    // undefined behaviour.
    if (!j.contains("device") || !j["device"].is_string()) return fail("no device");
    if (!j.contains("card") || !j["card"].is_string()) return fail("no card");
    r.identity.device = j["device"];
    r.identity.card = j["card"];
    if (j.contains("bus_info")) {
        if (!j["bus_info"].is_string()) return fail("bus_info is not a text");
        r.identity.bus_info = j["bus_info"];
    }
    if (!j.contains("options") || !j["options"].is_array()) return fail("no options");
    for (const auto &w : j["options"]) {
        if (!w.is_string()) return fail("an option word is not a text");
        r.options.push_back(w);
    }
    if (j.contains("size") != j.contains("pixelformat")) return fail("size and pixelformat go together");
    if (j.contains("size")) {
        kept_size s;
        if (!j["size"].is_string() || !parse_size(j["size"], s)) return fail("size is not WIDTHxHEIGHT");
        if (!j["pixelformat"].is_string() || j["pixelformat"].get<std::string>().size() != 4)
            return fail("pixelformat is not four characters");
        s.pixelformat = j["pixelformat"];
        r.size = s;
    }
    if (j.contains("jpeg_quality")) {
        const auto q = integer_of<int32_t>(j["jpeg_quality"], 0, 100);
        if (!q) return fail("jpeg_quality is not from 0 to 100");
        r.jpeg_quality = q;
    }
    if (j.contains("orientation")) {
        const json &o = j["orientation"];
        // Accepts 0, 90, 180 and 270; 45 is in range but leaves a remainder. contains answers
        // false when o is no object, so this may run before the is_object test below.
        auto angle = [&](const char *key) -> std::optional<int> {
            if (!o.contains(key)) return std::nullopt;
            const auto a = integer_of<int>(o[key], 0, 270);
            return a && *a % 90 == 0 ? a : std::nullopt;
        };
        const auto rotate = angle("rotate"), configured = angle("configured_rotate");
        // Four entries together with the four named keys leave no room for an extra one.
        if (!o.is_object() || o.size() != 4 || !rotate || !configured || !o.contains("mirror") ||
            !o["mirror"].is_boolean() || !o.contains("configured_mirror") || !o["configured_mirror"].is_boolean())
            return fail("orientation is not {\"rotate\", \"mirror\", \"configured_rotate\", \"configured_mirror\"}");
        r.turn = kept_turn{*rotate, o["mirror"].get<bool>(), *configured, o["configured_mirror"].get<bool>()};
    }
    if (!j.contains("controls") || !j["controls"].is_array()) return fail("no controls");
    std::set<uint32_t> seen;
    for (const auto &c : j["controls"]) {
        if (!c.is_object() || c.size() != 3 || !c.contains("id") || !c.contains("name") || !c.contains("value"))
            return fail("a control is not {\"id\", \"name\", \"value\"}");
        const auto id = integer_of<uint32_t>(c["id"], 0, std::numeric_limits<uint32_t>::max());
        const auto value =
            integer_of<int32_t>(c["value"], std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        if (!id || !value || !c["name"].is_string()) return fail("a control's id, name or value is not of its kind");
        // Two values for one control would leave it to the writing order which one holds, so a
        // repeated id refuses the file.
        if (!seen.insert(*id).second) return fail("control " + std::to_string(*id) + " is there twice");
        r.controls.push_back({*id, c["name"], *value});
    }
    out.record = std::move(r);
    return out;
}

// Makes one flat file name from a device path: "/dev/video0" becomes "dev_video0.json". Leading
// slashes are dropped, inner ones become '_', and other bytes outside the plain set become '-'.
std::string kept_file_name(const std::string &device) {
    std::string name;
    for (char c : device.substr(device.find_first_not_of('/') == std::string::npos ? device.size()
                                                                                   : device.find_first_not_of('/'))) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        name += c == '/' ? '_' : plain ? c : '-';
    }
    // A path of slashes alone gives "device.json", and a leading dot, which would hide the file,
    // gets the same prefix.
    if (name.empty() || name[0] == '.') name = "device" + name;
    // Leaves room for ".json" within the 255 bytes that Linux file systems commonly allow for a
    // name.
    if (name.size() > 200) name.resize(200);
    return name + ".json";
}

// True for a control whose value can be read now and written back later. Buttons, strings and
// 64-bit integers fall to the default. The inactive flag is not among those refused, so a manual
// control that its automatic mode has put out of use still counts.
bool holds_value(uint32_t type, uint32_t flags) {
    switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
    case V4L2_CTRL_TYPE_BITMASK:
        break;
    default:
        return false;
    }
    constexpr uint32_t NOT_KEPT = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_VOLATILE |
                                  V4L2_CTRL_FLAG_EXECUTE_ON_WRITE | V4L2_CTRL_FLAG_DISABLED;
    return (flags & NOT_KEPT) == 0;
}

bool is_automatic_mode(uint32_t id) {
    for (const auto &g : GOVERNED)
        if (g.mode == id) return true;
    return std::find(std::begin(OTHER_MODES), std::end(OTHER_MODES), id) != std::end(OTHER_MODES);
}

// Returns 0 when no mode takes the control over.
uint32_t governing_mode(uint32_t id) {
    for (const auto &g : GOVERNED)
        if (g.control == id) return g.mode;
    return 0;
}

// The plain test for non-zero does not fit exposure, where V4L2_EXPOSURE_AUTO is 0 and manual is
// 1.
bool mode_is_on(uint32_t mode, int32_t value) {
    switch (mode) {
    case V4L2_CID_EXPOSURE_AUTO:
        // Manual and shutter priority leave the exposure time to the user.
        return value == V4L2_EXPOSURE_AUTO || value == V4L2_EXPOSURE_APERTURE_PRIORITY;
    case V4L2_CID_ISO_SENSITIVITY_AUTO:
        return value == V4L2_ISO_SENSITIVITY_AUTO;
    default:
        return value != 0;
    }
}

// Two passes keep the given order within each group: exposure time, exposure mode, brightness
// becomes exposure mode, exposure time, brightness. Modes go first because a driver may refuse or
// override a manual value while its automatic mode is still on.
std::vector<kept_control> write_order(const std::vector<kept_control> &controls) {
    std::vector<kept_control> ordered;
    for (const auto &c : controls)
        if (is_automatic_mode(c.id)) ordered.push_back(c);
    for (const auto &c : controls)
        if (!is_automatic_mode(c.id)) ordered.push_back(c);
    return ordered;
}

}  // namespace camhost
