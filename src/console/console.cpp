#include "console/console.h"

#include <httplib.h>

namespace zolt::console {

namespace {

// Nothing the page loads may come from another origin; uPlot sets inline styles.
constexpr const char* policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

constexpr std::string_view notBuilt =
    "<!doctype html><title>Marvek</title><p>The web console was not built: configure with "
    "MARVEK_CONSOLE=ON where npm is installed. The HTTP API is at /api/v1.</p>\n";

const File* find(std::string_view name) {
  for (const File& f : Files())
    if (f.Name == name) return &f;
  return nullptr;
}

// The media type of a file, from its name's ending.
const char* typeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

void send(httplib::Response& res, const File& f) {
  res.set_header("Content-Security-Policy", policy);
  res.set_header("X-Content-Type-Options", "nosniff");
  // The files change only with the program; the browser asks again after a restart.
  res.set_header("Cache-Control", "no-cache");
  res.set_content(f.Bytes.data(), f.Bytes.size(), typeOf(f.Name));
}

}  // namespace

void Register(httplib::Server& s) {
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    const File* page = find("index.html");
    if (!Built() || !page) {
      res.set_content(notBuilt.data(), notBuilt.size(), "text/html; charset=utf-8");
      return;
    }
    send(res, *page);
  });
  // Only the embedded names answer: a path is looked up, never opened.
  s.Get(R"(/console/([A-Za-z0-9._-]+))", [](const httplib::Request& req, httplib::Response& res) {
    const File* f = find(req.matches[1].str());
    if (!f) {
      res.status = 404;
      res.set_content("no such console file\n", "text/plain; charset=utf-8");
      return;
    }
    send(res, *f);
  });
}

}  // namespace zolt::console
