// The HTTP face of camhost: page, streams, snapshots, descriptions, commands.
#pragma once

#include <httplib.h>

#include <string>

#include "host.h"

namespace camhost {

constexpr size_t max_body = 4096;  // a command is a few dozen bytes

// Installs every route of camhost on `server` for the inputs of `host`.
void install_routes(httplib::Server &server, PluginHost &host);

// The embedded page files.
struct Asset {
    const char *path;
    const char *type;
    const char *body;
};
extern const Asset assets[];
extern const size_t asset_count;

}  // namespace camhost
