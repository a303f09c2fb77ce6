// The console's routes on an in-process listener: every file the page loads is embedded and
// served with the media type a browser demands of it (module scripts are refused otherwise),
// under a policy that allows nothing from another origin; other names are not found.

#include "console/console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

namespace zolt::console {
namespace {

struct Listener {
  Listener() {
    Register(server);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~Listener() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

TEST(Console, ServesThePageAndEveryFileItLoads) {
  if (!Built()) GTEST_SKIP() << "the console was not built";
  Listener l;
  httplib::Client c("127.0.0.1", l.port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  struct Case {
    std::string name, type, starts;
  };
  const Case cases[] = {
      {"app.js", "text/javascript; charset=utf-8", "// The console page"},
      {"api.js", "text/javascript; charset=utf-8", "// The HTTP API"},
      {"chart.js", "text/javascript; charset=utf-8", "// The chart"},
      {"list.js", "text/javascript; charset=utf-8", "// The metrics list"},
      {"style.css", "text/css; charset=utf-8", ":root"},
      {"uPlot.iife.min.js", "text/javascript; charset=utf-8", ""},
      {"uPlot.min.css", "text/css; charset=utf-8", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Get("/console/" + k.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), k.type);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r->body.starts_with(k.starts));
    EXPECT_GT(r->body.size(), 100u);
  }
  // The page loads its files, and app.js its modules, by the names they are served under.
  for (const char* name : {"app.js", "style.css", "uPlot.iife.min.js", "uPlot.min.css"})
    EXPECT_NE(page->body.find(std::string("/console/") + name), std::string::npos) << name;
  auto app = c.Get("/console/app.js");
  ASSERT_TRUE(app);
  for (const char* name : {"'./api.js'", "'./chart.js'", "'./list.js'"})
    EXPECT_NE(app->body.find(name), std::string::npos) << name;
}

TEST(Console, NamesOutsideTheEmbeddedFilesAreNotFound) {
  Listener l;
  httplib::Client c("127.0.0.1", l.port);
  for (const char* path : {"/console/nope.js", "/console/../console.h", "/console/%2e%2e/x",
                           "/console/", "/console/package.json", "/index.html"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

TEST(Console, WithoutTheConsoleThePageSaysItWasNotBuilt) {
  if (Built()) GTEST_SKIP() << "the console was built";
  Listener l;
  httplib::Client c("127.0.0.1", l.port);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("The web console was not built"), std::string::npos);
}

}  // namespace
}  // namespace zolt::console
