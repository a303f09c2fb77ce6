#pragma once
// Runs the programs of the build for the end-to-end tests of marvek: a `database` on a free
// loopback port over a fresh directory, and marvek runs to their end with given standard
// input, returning status and output.

#include <memory>
#include <string>
#include <vector>

namespace zolt::cli::testing {

struct ProgramRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Returns the path of a program in the build's program directory (MARVEK_BIN_DIR).
std::string ProgramPath(const std::string& name);

// Runs path with args, the extra environment entries (replacing inherited ones of the same
// name) and stdinText as its standard input; waits for its end.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& stdinText);

// A fresh temporary directory, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Writes text to the file name in the directory and returns the file's path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path;
};

// A `database` serving a fresh directory on a free loopback port with TZ=UTC, stopped with
// SIGTERM (SIGKILL when it lingers) when the object goes.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns whether the server listens; the test should stop when it does not.
  bool Started() const { return started; }
  int Port() const { return port; }
  // Returns what the server printed so far.
  std::string Output() const;
  // Sends SIGTERM, waits for the end and returns the exit status (-1 when killed).
  int Stop();

 private:
  TempDir dir;
  int port = 0;
  int pid = -1;
  int status = -1;
  bool started = false;
};

}  // namespace zolt::cli::testing
