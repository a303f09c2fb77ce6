#pragma once
// The command line of the load generator: a workload name followed by "--name value",
// "--name=value" or bare switches. Getters check ranges and mark a flag as used, so that a
// flag that no workload reads is refused instead of being silently ignored.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "bin/io/error.h"

namespace zolt::loadgen {

class Args {
 public:
  // Parses args (the words after the workload name); switches names the flags that take no
  // value. Returns an error for a word that is not a flag, a flag given twice, or a missing
  // value.
  static bin::Result<Args> Parse(std::span<const std::string_view> args,
                                 const std::set<std::string, std::less<>>& switches);

  // Returns the flag's integer value, or def when it is absent; an error when it does not
  // parse or lies outside [min, max].
  bin::Result<int64_t> Int(std::string_view name, int64_t def, int64_t min, int64_t max);
  // Returns the flag's text, or def when it is absent.
  std::string Text(std::string_view name, std::string_view def);
  // Returns whether the switch was given.
  bool Switch(std::string_view name);
  // Returns an error naming the first flag that no getter asked for.
  bin::Result<void> CheckAllUsed() const;

 private:
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> used;
};

// Checks that address ("host:port") names this machine: 127.x.x.x, ::1, localhost or an
// empty host. Returns the error to print otherwise.
bin::Result<void> CheckLoopback(std::string_view address);

}  // namespace zolt::loadgen
