// An HTTP answer as the routes build it, before libmicrohttpd queues it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace camhost {

// An answer before it is queued.
struct reply {
    unsigned status = 200;
    std::string type = "application/json";
    std::string body;
    const char *cache = "no-store";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON error answer: {"error": message}.
reply error_reply(unsigned status, const std::string &message);

}  // namespace camhost
