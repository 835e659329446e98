// Where camhost finds the plugin and the simulated camera by default.
#pragma once

#include <string>

namespace camhost {

// The installed library `name` next to camhost's own executable
// (<bindir>/<relative_dir>/<name>) when it exists, else `build_tree_path`, the
// library of the build tree camhost was built in. An installed camhost, or
// one unpacked anywhere from its package, thus uses its own libraries.
std::string default_library(const std::string &relative_dir, const std::string &name,
                            const std::string &build_tree_path);

}  // namespace camhost
