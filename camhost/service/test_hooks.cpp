/*
 * Reads a duration override from the environment on each call; without CAMHOST_TEST_HOOKS the
 * environment is never consulted.
 */
#include "service/test_hooks.h"

#include <cstdlib>
#include <string>

namespace camhost {

#ifdef CAMHOST_TEST_HOOKS
std::chrono::milliseconds fixed_time(const char *name, std::chrono::milliseconds fixed) {
    const char *v = std::getenv(("CAMHOST_TEST_" + std::string(name) + "_MS").c_str());
    if (!v || !*v) return fixed;
    char *end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    // Trailing text or a negative number falls back: "250" and "0" are taken, "250ms" and "-5"
    // give `fixed`.
    return *end == '\0' && ms >= 0 ? std::chrono::milliseconds(ms) : fixed;
}
#else
std::chrono::milliseconds fixed_time(const char *, std::chrono::milliseconds fixed) { return fixed; }
#endif

}  // namespace camhost
