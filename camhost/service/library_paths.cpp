/*
 * Looks for a readable library relative to the running executable and falls back to the given path
 * when there is none.
 */
#include "service/library_paths.h"

#include <limits.h>
#include <unistd.h>

namespace camhost {

std::string default_library(const std::string &relative_dir, const std::string &name,
                            const std::string &build_tree_path) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && !relative_dir.empty()) {
        std::string dir(exe, static_cast<size_t>(n));
        // Keeps the slash: "/usr/bin/camhost" becomes "/usr/bin/". readlink adds no terminator,
        // hence the explicit length above.
        dir.resize(dir.find_last_of('/') + 1);
        const std::string installed = dir + relative_dir + "/" + name;
        if (::access(installed.c_str(), R_OK) == 0) return installed;
    }
    return build_tree_path;
}

}  // namespace camhost
