#pragma once
// The web console: the page served at / on the monitoring listener and the files it loads
// (its scripts, its style sheet and the charting library), all embedded in the program at
// build time, so the browser never loads anything from another origin and no file is read
// from disk. The page draws what the HTTP API under /api/v1 answers. Registered once by the
// server's main task, before the listener binds; answered on the listener's threads.

#include <span>
#include <string_view>

namespace httplib {
class Server;
}

namespace zolt::console {

// One embedded file: its name under /console/ and its bytes.
struct File {
  std::string_view Name;
  std::string_view Bytes;
};

// Whether the build embedded the console; without it / answers a one-line page saying so.
bool Built();

// The embedded files; index.html is the page itself. The views point at static storage.
std::span<const File> Files();

// Adds GET / and GET /console/<name> to s.
void Register(httplib::Server& s);

}  // namespace zolt::console
