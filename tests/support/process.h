#pragma once
// Programs of the build run from the tests: started in the background with their output in
// files and stopped by signal, or run to their end with their output captured; and the
// loopback ports they listen on. A Process belongs to the thread that made it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Returns the path of a program in the build's program directory (MARVEK_BIN_DIR, "bin"
// when unset), and whether it exists there (the tests that need it skip without it).
std::string ProgramPath(const std::string& name);
bool ProgramBuilt(const std::string& name);

// Sets MARVEK_BIN_DIR, when it is unset, to the bin/ directory beside the one this program
// runs from: a benchmark in <build>/bench finds the server in <build>/bin.
void UseProgramsBesideThisOne();

// Returns the environment of this process with `extra` ("NAME=value" entries) put first and
// replacing inherited entries of the same name.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

// Returns a loopback TCP port that nothing listened on a moment ago.
int FreePort();
// Returns whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port);

// How a program is started.
struct ProcessOptions {
  std::vector<std::string> env{};  // entries replacing inherited ones of the same name
  std::string argv0{};             // the program's path when empty
  std::string cwd{};               // this process's working directory when empty
  // Files for standard input, output and error; empty leaves the stream inherited. When err
  // names the same file as out, both streams share it.
  std::string in = "/dev/null";
  std::string out{};
  std::string err{};
};

// A program started in the background; stopped with SIGTERM (then SIGKILL when it lingers)
// when the object goes.
class Process {
 public:
  // Starts path with args; throws std::runtime_error when it cannot be started.
  Process(const std::string& path, const std::vector<std::string>& args,
          const ProcessOptions& opt = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The process ID, -1 once the process has ended and been reaped.
  pid_t Pid() const { return pid; }
  // True while the process has not ended.
  bool Running();
  // Waits at most `limit` for the process to end by itself; returns its exit status (-1 for
  // a signal), or nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Sends sig and waits at most `limit` for the end; returns the exit status (-1 for a
  // signal), or nullopt when it had to be killed with SIGKILL after the limit. Returns the
  // status it had when it had already ended.
  std::optional<int> Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends SIGKILL and reaps the process.
  void Kill();

 private:
  pid_t pid = -1;
  int status = -1;
};

// What a program run to its end left behind.
struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit normally (a signal or the limit)
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env{};  // entries replacing inherited ones of the same name
  std::string argv0{};             // the program's path when empty
  std::string cwd{};               // this process's working directory when empty
  std::string stdinText{};         // the program's standard input
  std::chrono::milliseconds limit = std::chrono::seconds(60);  // killed after it
};

// Runs path with args to its end and returns its status and everything it wrote.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opt = {});

}  // namespace testsupport
