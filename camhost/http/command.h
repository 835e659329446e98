// The body of a command as the HTTP side reads it.
#pragma once

#include <cstdint>
#include <string>

namespace camhost {

// The body of a command: {"control": ID, "group": G, "value": V}. Returns an
// error text, or "" with the three numbers filled in.
std::string parse_command(const std::string &body, uint32_t &control, uint32_t &group, int32_t &value);

}  // namespace camhost
