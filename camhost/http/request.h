// What the server and its routes share: the state of one request.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <microhttpd.h>

#include "http/connections.h"
#include "http/reply.h"
#include "http/stream_sender.h"
#include "http/waits.h"

namespace camhost {

constexpr const char *CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct request {
    std::chrono::steady_clock::time_point start;
    bool seen = false;      // the request's handler has been called (else only its target is known)
    size_t raw_target = 0;  // bytes of the target as it came, up to a NUL
    std::string client, method, path, version, user;
    std::string counted_as;  // the client as the limits and the throttling count it (address or IPv6 /64)
    std::string body;
    bool answered = false;
    bool checked = false;  // Host and Origin passed
    bool authorised = false;
    bool snapshot_waited = false;
    bool periodic = false;  // the page's state poll
    std::shared_ptr<suspension> waiting;
    std::shared_ptr<stream_viewer> viewer;
    std::shared_ptr<stream_sender::account> sent;  // a stream of camhost's own sender: its connection is
                                                   // resumed only to be closed
    int stream_input = -1;                         // the input whose stream this request holds
    unsigned status = 0;
    unsigned long long bytes = 0;
};

reply unauthorised_reply(const std::string &message);
// camhost's account of the connection (null before the library told of it).
connection_table::entry *entry_of(MHD_Connection *c);

}  // namespace camhost
