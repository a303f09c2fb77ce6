#pragma once
// The server's configuration as read from its INI file. Read once by the program entry
// before anything else starts.

#include <cstdint>
#include <string>

#include "bin/io/error.h"

namespace zolt::database {

struct Config {
  int64_t TcpPort = 0;
  std::string Dir;
  std::string REDODir;  // echoed at start-up only
  std::string DatabaseName;
  bool Trace = false;  // "trace = on": per-measure and per-record trace lines
  // "rotateAfterBytes": bytes after which the log is rotated and a snapshot written. A
  // testing knob: tests set it low to rotate often; it defaults to 1073741824.
  int64_t RotateAfterBytes = 1073741824;

  // The "starting options:" block printed at start-up, one line per option.
  std::string String() const;
};

// Reads the top-level keys of the INI file `iniFileName`. Fails with the reader's error when
// the file cannot be read or parsed, with "'tcpPort' option is required in config file"
// when tcpPort is missing or not an integer, and with "'trace' option must be on or off in
// config file" for any other trace value, and with "'rotateAfterBytes' option must be a
// positive integer in config file". Missing text keys read as empty text.
bin::Result<Config> loadConfig(const std::string& iniFileName);

}  // namespace zolt::database
