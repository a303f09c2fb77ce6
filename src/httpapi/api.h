#pragma once
// The HTTP API under /api/v1, served on the monitoring listener's threads: the metrics, their
// measures, periods and current values as JSON (by default) or CSV, and, when writes are on,
// adding and deleting metrics and appending and deleting measures. Every answer comes from
// the server's Backend, which runs the binary protocol's own operations; lists are streamed
// to the client as the scan produces them. Registered once by the server's main task, before
// the listener binds.

#include <functional>
#include <string_view>

#include "httpapi/backend.h"

namespace httplib {
class Server;
}

namespace zolt::httpapi {

struct Options {
  Backend* Server = nullptr;  // must outlive the listener
  bool Write = false;         // whether POST and DELETE are served (else refused with 403)
  // Logs a failure met while an answer was streamed (damage on a stored page); any thread.
  std::function<void(std::string_view)> Log;
};

// Adds the API's routes to s, which must not outlive opts.Server.
void Register(httplib::Server& s, Options opts);

// The OpenAPI document served at /api/v1/openapi.json.
std::string_view OpenAPIDocument();

}  // namespace zolt::httpapi
