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
