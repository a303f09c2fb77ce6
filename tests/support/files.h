#pragma once
// Files for the tests: a fresh temporary directory that goes with everything in it, and whole
// files read and written in one call. Any test thread may use them.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory (TMPDIR), named after `prefix`;
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "marvek_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Returns the path of the entry `name` in the directory.
  std::string File(const std::string& name) const { return path + "/" + name; }
  // Writes text to the file `name` in the directory and returns the file's path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path;
};

// Returns the whole file ("" or nothing when it cannot be read).
std::string ReadFile(const std::string& path);
Bytes ReadBytes(const std::string& path);
// Replaces the file's contents; returns whether all of it was written.
bool WriteFile(const std::string& path, const std::string& text);
bool WriteBytes(const std::string& path, const Bytes& b);
// Returns the names of the entries of dir, without "." and "..", nothing when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace testsupport
