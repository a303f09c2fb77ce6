// marvek: the command-line client for people: inspect metrics, import measures from CSV and
// export lists and aggregates as tables, CSV or JSON.

#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zolt::cli::Main(args, stdin, stdout, stderr);
}
