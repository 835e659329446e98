// Fixed times of camhost that its tests may shorten, so that they need not
// wait them out.
#pragma once

#include <chrono>

namespace camhost {

// `fixed`, the product's time. In builds with tests (CAMHOST_TEST_HOOKS),
// CAMHOST_TEST_<name>_MS in the environment, a whole number of milliseconds,
// takes its place.
std::chrono::milliseconds fixed_time(const char *name, std::chrono::milliseconds fixed);

}  // namespace camhost
