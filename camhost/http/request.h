// What the server and its routes share: the state of one request.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <microhttpd.h>

#include "http/reply.h"
#include "http/waits.h"

namespace camhost {

constexpr const char *CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct request {
    std::chrono::steady_clock::time_point start;
    std::string client, method, path, user;
    std::string counted_as;  // the client as the limits and the throttling count it (address or IPv6 /64)
    std::string body;
    bool answered = false;
    bool checked = false;  // Host and Origin passed
    bool authorised = false;
    bool snapshot_waited = false;
    uint64_t snapshot_after = 0;  // a waiting snapshot takes a frame newer than this one
    bool periodic = false;        // the page's state poll
    std::shared_ptr<suspension> waiting;
    std::shared_ptr<stream_viewer> viewer;
    int stream_input = -1;  // the input whose stream this request holds
    unsigned status = 0;
    unsigned long long bytes = 0;
};

reply unauthorised_reply(const std::string &message);

}  // namespace camhost
