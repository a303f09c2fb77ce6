// play: connects to a server, creates a cumulative metric, appends about two months of
// quarter-hourly readings and prints them back.

#include <fmt/format.h>

#include <cstdio>

#include "client/client.h"
#include "log/log.h"
#include "play/requests.h"

int main(int argc, char** argv) {
  const play::Flags flags = play::parseFlags(argc, argv, stderr);
  if (flags.exit) return flags.exitCode;
  zolt::log::SetTrace(true);

  auto cfg = play::loadConfig(flags.configPath);
  if (!cfg) zolt::log::Fatal(cfg.error().Text());

  auto conn = zolt::client::Connect(cfg->DatabaseAddr);
  if (!conn)
    zolt::log::Fatal(
        fmt::format("client.Connect({}): {}\n", cfg->DatabaseAddr, conn.error().Text()));
  fmt::print("Connected to database\n");

  play::sendRequests(**conn);
  return 0;
}
