// The body of a command as the HTTP side reads it.
#pragma once

#include <cstdint>
#include <string>

#include "inputs/picture_turn.h"

namespace camhost {

// The body of a command: {"control": ID, "group": G, "value": V}. Returns an
// error text, or "" with the three numbers filled in.
std::string parse_command(const std::string &body, uint32_t &control, uint32_t &group, int32_t &value);

// The body of an orientation: {"rotate": 0|90|180|270, "mirror": bool}, either
// field may be left out (it keeps its value in `o`). Returns an error text or "".
std::string parse_orientation(const std::string &body, orientation &o);

}  // namespace camhost
