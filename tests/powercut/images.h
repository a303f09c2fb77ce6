#pragma once
// The disk images a power cut may leave, built from a trace (trace.h) replayed one record at
// a time. What a file had synced is there; each of its pages holds any version it went
// through since that sync (none, the newest, one between), possibly torn at a sector
// boundary, and the file has any size it had meanwhile; entries of the directory made since
// its last sync (creations, renames, removals) are there or not. Used by one test thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "trace.h"

namespace powercut {

inline constexpr int64_t kPage = 4096;
inline constexpr int kSector = 512;

using Page = std::array<uint8_t, kPage>;
using PagePtr = std::shared_ptr<const Page>;  // nullptr reads as zeros

// One page of an image: its first `sectors` sectors from a, the rest from b.
struct ImagePage {
  int64_t index = 0;
  PagePtr a, b;
  int sectors = kPage / kSector;
};

struct ImageFile {
  int64_t size = 0;
  std::vector<ImagePage> pages;
  // Returns the file's bytes.
  std::vector<uint8_t> Bytes() const;
};

// What a power cut at trace position `cut` may leave in the directory.
struct Image {
  int64_t cut = 0;
  std::string how;  // which choice made it
  std::map<std::string, ImageFile> files;

  // Equal for images with the same names and bytes made the same way.
  std::string Key() const;
  // Writes every file into dir, which must exist.
  void WriteTo(const std::string& dir) const;
};

// The files of the directory `dir` as a trace leaves them. Records for other directories
// are left out.
class Disk {
 public:
  explicit Disk(std::string dir) : dir(std::move(dir)) {}

  void Apply(const Record& r);

  // The images a power cut now may leave: nothing unsynced ("synced"), everything
  // ("everything"), the writes without the directory's new entries and the other way
  // round, and `randoms` random choices.
  std::vector<Image> Images(int64_t cut, int randoms, std::mt19937& rng) const;

  // Whether anything is unsynced: without it every image is the same.
  bool HasPending() const;

 private:
  struct Content {
    int64_t size = 0;
    std::map<int64_t, PagePtr> pages;
    PagePtr At(int64_t i) const;
  };
  // A file: its content at its last sync, its content now, and every version each page and
  // the size went through since that sync, oldest first.
  struct FileState {
    Content durable, current;
    std::map<int64_t, std::vector<PagePtr>> versions;
    std::vector<int64_t> sizes;

    void Write(int64_t off, const std::vector<uint8_t>& b);
    void Truncate(int64_t size);
    void Sync();
  };
  struct DirOp {
    Kind kind;
    std::string name, name2;
    uint64_t file = 0;
  };
  enum class Mode { Dropped, Kept, Random };

  std::optional<std::string> name(const std::string& path) const;
  static void applyDirOp(std::map<std::string, uint64_t>& names, const DirOp& op);
  void addDirOp(const DirOp& op);
  Image build(int64_t cut, const char* how, const std::vector<bool>& chosen, Mode mode,
              std::mt19937& rng) const;

  const std::string dir;
  std::map<uint64_t, FileState> files;
  std::map<std::string, uint64_t> durableNames, currentNames;
  std::vector<DirOp> pendingDir;
};

}  // namespace powercut
