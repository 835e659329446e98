// The port a camhost started by a benchmark serves on, read from the serving line it writes to
// standard output ("... at http://127.0.0.1:PORT/ ...").
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace bench {

// Looks at the file camhost's standard output goes to until the serving line is there, at most
// `bound`; 0 when it never came (camhost did not start).
inline int serving_port(const std::string &output, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(output);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.find("http://127.0.0.1:");
        if (at != std::string::npos) return std::atoi(text.c_str() + at + 17);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

}  // namespace bench
