#pragma once
// Runs a program of the build to its end with given arguments and extra environment, and
// returns its exit status and everything it wrote to standard output and standard error.

#include <string>
#include <vector>

namespace play::testing {

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Returns the path of a program in the build's program directory (MARVEK_BIN_DIR).
std::string ProgramPath(const std::string& name);

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});

// A program started in the background, its output going to files; stopped with SIGTERM
// (then SIGKILL if it lingers) when the object goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& path, const std::vector<std::string>& args,
                    const std::string& outFile, const std::vector<std::string>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // True while the process has not ended.
  bool Running();
  // Sends SIGTERM and waits for the end; returns the exit status (-1 when killed).
  int Stop();

 private:
  int pid = -1;
  int status = -1;
};

// Returns a TCP port that was free a moment ago.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port, for at most the given
// seconds or until the program ends; returns whether it does.
bool WaitForListener(int port, BackgroundProgram& program, int seconds);

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Writes text to the file `name` in the directory and returns the file's path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path;
};

}  // namespace play::testing
