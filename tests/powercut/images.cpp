/*
 * Replays recorded file operations into a model of a disk and builds the directory contents that a
 * power cut could leave behind. Apply keeps a current and a durable state side by side; a file
 * sync moves only that file's contents to durable, a directory sync only the names. Images then
 * mixes durable state with pending changes, and WriteTo puts a result on a real disk. Names map to
 * file ids, so contents follow a file through renames. Pages are shared between states and images,
 * so a change always makes a new page.
 */
#include "images.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace powercut {

namespace fs = std::filesystem;

namespace {
// The same directory however its path was written ("d", "d/", "./d/../d").
bool SameDir(const fs::path& a, const fs::path& b) {
  // Normalising leaves "d/" with an empty last part, which parent_path strips to "d". The
  // comparison is purely textual and does not follow symbolic links.
  auto plain = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
  };
  return plain(a) == plain(b);
}
}  // namespace

std::vector<uint8_t> ImageFile::Bytes() const {
  // Starts as zeros, so holes and null pages read as zeros without further work.
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
  for (const ImagePage& p : pages) {
    const int64_t start = p.index * kPage;
    for (int s = 0; s < kPage / kSector; ++s) {
      const int64_t at = start + s * kSector;
      if (at >= size) break;
      // A torn page takes its first sectors from a and the rest from b: with sectors at 3, sectors
      // 0 to 2 come from a.
      const PagePtr& from = s < p.sectors ? p.a : p.b;
      // The file may end inside a sector, so the last copy is cut to what is left.
      const size_t n = static_cast<size_t>(std::min<int64_t>(kSector, size - at));
      if (from) std::memcpy(bytes.data() + at, from->data() + s * kSector, n);
    }
  }
  return bytes;
}

// Identifies pages by address, not by content, so it is cheap but tells apart equal bytes held in
// two pages. The cut and the description are left out, so images built in different ways can share
// a key. Compare keys only while the pages are alive.
std::string Image::Key() const {
  std::string k;
  for (const auto& [name, f] : files) {
    k += name + ":" + std::to_string(f.size) + ";";
    for (const ImagePage& p : f.pages)
      k += fmt::format("{}/{}/{}/{},", p.index, static_cast<const void*>(p.a.get()),
                       static_cast<const void*>(p.b.get()), p.sectors);
  }
  return k;
}

// The directory must exist. Files of the same name are overwritten, others stay, so a clean image
// needs an empty directory.
void Image::WriteTo(const std::string& dir) const {
  for (const auto& [name, f] : files) {
    const std::vector<uint8_t> bytes = f.Bytes();
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

PagePtr Disk::Content::At(int64_t i) const {
  auto it = pages.find(i);
  return it == pages.end() ? nullptr : it->second;
}

void Disk::FileState::Write(int64_t off, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    // Splits the write at page borders: 30 bytes that begin 10 before the end of page 0 put 10
    // there and 20 at the start of page 1.
    const int64_t at = off + static_cast<int64_t>(done);
    const int64_t i = at / kPage, in = at % kPage;
    const size_t n = std::min(b.size() - done, static_cast<size_t>(kPage - in));
    // Always a fresh copy, because the durable state and older versions may share the old page and
    // must keep its bytes.
    auto p = std::make_shared<Page>();
    if (PagePtr old = current.At(i))
      *p = *old;
    else
      p->fill(0);
    std::memcpy(p->data() + in, b.data() + done, n);
    current.pages[i] = p;
    versions[i].push_back(p);
    done += n;
  }
  current.size = std::max(current.size, off + static_cast<int64_t>(b.size()));
  // Recorded even when the size did not change: a non-empty list is what marks the file as having
  // unsynced work.
  sizes.push_back(current.size);
}

void Disk::FileState::Truncate(int64_t size) {
  // Starts at the page that holds the new end. When growing, the missing pages stay holes.
  for (auto it = current.pages.lower_bound(size / kPage); it != current.pages.end();) {
    const int64_t start = it->first * kPage;
    if (start >= size) {
      // A null version records that the page became a hole, so an image can pick that state as
      // well.
      versions[it->first].push_back(nullptr);
      it = current.pages.erase(it);
      continue;
    }
    auto p = std::make_shared<Page>(*it->second);
    // Clears the part past the new end, so that a later extension reads zeros there and not old
    // bytes.
    std::fill(p->begin() + (size - start), p->end(), 0);
    it->second = p;
    versions[it->first].push_back(p);
    ++it;
  }
  current.size = size;
  sizes.push_back(size);
}

void Disk::FileState::Sync() {
  // Nothing older than this can come back after a cut, so the history is dropped. The file's name
  // is not made durable by this.
  durable = current;
  versions.clear();
  sizes.clear();
}

void Disk::Apply(const Record& r) {
  switch (r.kind) {
    case Kind::Write:
      files[r.file].Write(r.offset, r.bytes);
      break;
    case Kind::Truncate:
      files[r.file].Truncate(r.offset);
      break;
    case Kind::Sync:
    case Kind::DataSync:
      files[r.file].Sync();
      break;
    case Kind::Create:
      // Only the name is entered; the file's contents appear with its first write, truncation or
      // sync. Names outside the directory are ignored.
      if (auto n = name(r.name)) addDirOp({Kind::Create, *n, "", r.file});
      break;
    case Kind::Rename: {
      auto from = name(r.name), to = name(r.name2);
      if (from && to) addDirOp({Kind::Rename, *from, *to, 0});
      break;
    }
    case Kind::Unlink:
      if (auto n = name(r.name)) addDirOp({Kind::Unlink, *n, "", 0});
      break;
    case Kind::DirSync:
      if (SameDir(r.name, dir)) {
        // Makes all pending name changes durable together, but none of the file contents.
        durableNames = currentNames;
        pendingDir.clear();
      }
      break;
  }
}

std::vector<Image> Disk::Images(int64_t cut, int randoms, std::mt19937& rng) const {
  std::vector<Image> out;
  const std::vector<bool> none(pendingDir.size(), false), all(pendingDir.size(), true);
  // The four extremes come first: names and contents each wholly lost or wholly kept, in all
  // combinations.
  out.push_back(build(cut, "synced", none, Mode::Dropped, rng));
  out.push_back(build(cut, "everything", all, Mode::Kept, rng));
  out.push_back(build(cut, "writes without directory entries", none, Mode::Kept, rng));
  out.push_back(build(cut, "directory entries without writes", all, Mode::Dropped, rng));
  for (int i = 0; i < randoms; ++i) {
    std::vector<bool> chosen(pendingDir.size());
    const bool prefix = rng() % 3 != 0;
    const size_t k = pendingDir.empty() ? 0 : rng() % (pendingDir.size() + 1);
    // Two times in three the names survive as a prefix: with three pending and k at 2, the first
    // two are chosen. Otherwise each is drawn on its own, so a later change can survive without an
    // earlier one.
    for (size_t j = 0; j < chosen.size(); ++j) chosen[j] = prefix ? j < k : rng() % 2 == 0;
    out.push_back(build(cut,
                        prefix ? "random writes, a prefix of the directory entries"
                               : "random writes, some directory entries",
                        chosen, Mode::Random, rng));
  }
  return out;
}

bool Disk::HasPending() const {
  if (!pendingDir.empty()) return true;
  for (const auto& [id, f] : files)
    if (!f.sizes.empty()) return true;
  return false;
}

std::optional<std::string> Disk::name(const std::string& path) const {
  const fs::path p(path);
  if (!SameDir(p.parent_path(), dir)) return std::nullopt;
  return p.filename().string();
}

void Disk::applyDirOp(std::map<std::string, uint64_t>& names, const DirOp& op) {
  switch (op.kind) {
    case Kind::Create:
      names[op.name] = op.file;
      break;
    case Kind::Rename: {
      auto it = names.find(op.name);
      if (it == names.end()) break;  // its creation did not make it
      // The id is taken before the erase, and the erase comes before the new entry, so renaming a
      // file to its own name keeps it.
      const uint64_t f = it->second;
      names.erase(it);
      names[op.name2] = f;
      break;
    }
    default:
      names.erase(op.name);
      break;
  }
}

void Disk::addDirOp(const DirOp& op) {
  applyDirOp(currentNames, op);
  pendingDir.push_back(op);
}

Image Disk::build(int64_t cut, const char* how, const std::vector<bool>& chosen, Mode mode,
                  std::mt19937& rng) const {
  Image img{cut, how, {}};
  // Starts from the durable names and replays the chosen changes in their recorded order.
  std::map<std::string, uint64_t> names = durableNames;
  for (size_t j = 0; j < pendingDir.size(); ++j)
    if (chosen[j]) applyDirOp(names, pendingDir[j]);
  for (const auto& [n, id] : names) {
    ImageFile& f = img.files[n];
    auto it = files.find(id);
    if (it == files.end()) continue;  // created, never written
    const FileState& s = it->second;
    if (mode != Mode::Random) {
      const Content& c = mode == Mode::Kept ? s.current : s.durable;
      f.size = c.size;
      for (const auto& [i, p] : c.pages) f.pages.push_back({i, p, nullptr});
      continue;
    }
    // 0 stands for the durable size, v for the v-th size since the sync. It is drawn apart from
    // the pages, so size and contents can come from different moments.
    const size_t v = rng() % (s.sizes.size() + 1);
    f.size = v == 0 ? s.durable.size : s.sizes[v - 1];
    // Pages from either source, in ascending order, which is why the loop below can stop at the
    // first page past the end.
    std::set<int64_t> indexes;
    for (const auto& [i, p] : s.durable.pages) indexes.insert(i);
    for (const auto& [i, vs] : s.versions) indexes.insert(i);
    for (int64_t i : indexes) {
      if (i * kPage >= f.size) break;
      auto vs = s.versions.find(i);
      if (vs == s.versions.end()) {
        f.pages.push_back({i, s.durable.At(i), nullptr});
        continue;
      }
      auto version = [&](size_t k) { return k == 0 ? s.durable.At(i) : vs->second[k - 1]; };
      const size_t pick = rng() % (vs->second.size() + 1);
      ImagePage p{i, version(pick), nullptr};
      // One in six of the newer picks is torn: the picked version in front, the one before it
      // behind. The split leaves at least one sector to each; with 8 sectors a page it would be 1
      // to 7.
      if (pick > 0 && rng() % 6 == 0) {
        p.b = version(pick - 1);
        p.sectors = 1 + static_cast<int>(rng() % (kPage / kSector - 1));
      }
      f.pages.push_back(p);
    }
  }
  return img;
}

}  // namespace powercut
