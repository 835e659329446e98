/*
 * Turns the JSON body of a command into three numbers, or into a text that says what is wrong with
 * it. The group is read before the other two fields because it decides which of them may be left
 * out. Results are gathered in locals and copied to the caller's variables at the very end, so a
 * refused body leaves those untouched.
 */
#include "http/command.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include <host_interface.h>

namespace camhost {

using nlohmann::json;

std::string parse_command(const std::string &body, uint32_t &control, uint32_t &group, int32_t &value) {
    // With exceptions switched off, a syntax error gives a discarded value instead of a throw.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return "the body must be a JSON object like {\"control\": 9963776, \"group\": 1, \"value\": 128}";
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "control" && it.key() != "group" && it.key() != "value")
            return "unknown field '" + it.key() + "': a command has control, group and value";

    // at() throws on an absent key, so contains() must be checked before each call.
    auto number = [&](const char *name, long long lo, long long hi, long long &out) -> std::string {
        const json &v = j.at(name);
        if (!v.is_number_integer()) return std::string("'") + name + "' must be an integer, got " + v.dump();
        // A literal without a minus sign is held as unsigned and compared as such:
        // 18446744073709551615 would turn into -1 as a long long. Skipping `lo` in that branch
        // holds only while no caller passes a positive `lo`.
        if (v.is_number_unsigned() ? v.get<unsigned long long>() > static_cast<unsigned long long>(hi)
                                   : (v.get<long long>() < lo || v.get<long long>() > hi))
            return std::string("'") + name + "' must lie from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", got " + v.dump();
        out = v.is_number_unsigned() ? static_cast<long long>(v.get<unsigned long long>()) : v.get<long long>();
        return "";
    };

    long long g = 0, ctl = 0, v = 0;
    if (!j.contains("group")) return "'group' is missing: 0 generic, 1 control, 2 frame size, 3 JPEG quality";
    if (auto e = number("group", 0, UINT32_MAX, g); !e.empty()) return e;
    const bool needs_control = g == GROUP_GENERIC || g == GROUP_V4L2_CONTROL;
    const bool needs_value = g != GROUP_GENERIC;
    if (j.contains("control")) {
        if (auto e = number("control", 0, UINT32_MAX, ctl); !e.empty()) return e;
    } else if (needs_control) {
        return "'control' is missing: the id of a control from the control list";
    }
    // An optional field that is absent goes out as 0; one that is present is range-checked even if
    // the group has no need of it.
    if (j.contains("value")) {
        if (auto e = number("value", INT32_MIN, INT32_MAX, v); !e.empty()) return e;
    } else if (needs_value) {
        return "'value' is missing";
    }
    control = static_cast<uint32_t>(ctl);
    group = static_cast<uint32_t>(g);
    value = static_cast<int32_t>(v);
    return "";
}

}  // namespace camhost
