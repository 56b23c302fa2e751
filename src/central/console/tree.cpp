/*
 * Answers file and directory look-ups from one vector of files sorted by path without duplicates.
 * A directory is the run of paths that begin with its name and a slash, found by binary search.
 * The factories, Merge and the cutting out of a subtree go through the private constructor, which
 * sets up that order. File bytes are only viewed, so the owners travel along into each derived
 * tree to keep the views valid.
 */
#include "src/central/console/tree.hpp"

#include <algorithm>

namespace brimoth::console {

namespace {

// Index of the first file whose path is not less than `p`.
size_t LowerBound(const std::vector<Tree::File>& files, std::string_view p) {
  auto it = std::lower_bound(files.begin(), files.end(), p,
                             [](const Tree::File& f, std::string_view q) { return f.path < q; });
  return static_cast<size_t>(it - files.begin());
}

// The trailing slash keeps "files" from matching "files2/x"; the root's empty prefix matches every
// path.
std::string DirPrefix(std::string_view name) {
  return name == "." ? std::string() : std::string(name) + "/";
}

}  // namespace

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // At the last element slash is npos and substr clips the count to the end. "a/" yields "a" and
    // then an empty element, so it is refused.
    std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Tree::Tree(std::vector<File> files, std::vector<std::shared_ptr<const void>> owners)
    : files_(std::move(files)), owners_(std::move(owners)) {
  // The sort must be stable: unique keeps the first of equal paths, which is how the first tree
  // wins in Merge.
  std::stable_sort(files_.begin(), files_.end(),
                   [](const File& a, const File& b) { return a.path < b.path; });
  files_.erase(std::unique(files_.begin(), files_.end(),
                           [](const File& a, const File& b) { return a.path == b.path; }),
               files_.end());
}

Tree Tree::FromEmbedded(std::span<const EmbeddedFile> files, std::string_view prefix) {
  std::vector<File> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back({std::string(prefix) + std::string(f.path), f.data});
  return Tree(std::move(out), {});
}

Tree Tree::FromFiles(std::vector<std::pair<std::string, std::string>> files) {
  auto owned = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(files));
  std::vector<File> out;
  out.reserve(owned->size());
  // The loop binds by reference, so each view points into the strings held by `owned`, not into a
  // copy that would end with the loop.
  for (const auto& [path, data] : *owned) out.push_back({path, data});
  return Tree(std::move(out), {owned});
}

Tree Tree::Merge(const Tree& a, const Tree& b) {
  std::vector<File> files = a.files_;
  files.insert(files.end(), b.files_.begin(), b.files_.end());
  std::vector<std::shared_ptr<const void>> owners = a.owners_;
  owners.insert(owners.end(), b.owners_.begin(), b.owners_.end());
  return Tree(std::move(files), std::move(owners));
}

Result<Tree::Kind> Tree::Stat(std::string_view name) const {
  if (!ValidPath(name)) return Fail(ErrInvalidPath);
  if (name == ".") return Kind::kDir;
  if (ReadFile(name) != nullptr) return Kind::kFile;
  std::string prefix = DirPrefix(name);
  size_t i = LowerBound(files_, prefix);
  if (i < files_.size() && files_[i].path.starts_with(prefix)) return Kind::kDir;
  return Fail(ErrNotExist);
}

// The pointer leads into files_ and is good only while this tree lives.
const std::string_view* Tree::ReadFile(std::string_view name) const {
  size_t i = LowerBound(files_, name);
  if (i < files_.size() && files_[i].path == name) return &files_[i].data;
  return nullptr;
}

std::vector<Tree::DirEntry> Tree::ReadDir(std::string_view name) const {
  std::vector<DirEntry> out;
  if (!ValidPath(name)) return out;
  std::string prefix = DirPrefix(name);
  // Every path below the directory shares its prefix, so they sit side by side.
  for (size_t i = LowerBound(files_, prefix);
       i < files_.size() && files_[i].path.starts_with(prefix); ++i) {
    std::string_view rest = std::string_view(files_[i].path).substr(prefix.size());
    size_t slash = rest.find('/');
    std::string_view child = rest.substr(0, slash);
    // Paths below one child directory are neighbours, so comparing with the last entry is enough
    // to list it once.
    if (!out.empty() && out.back().name == child) continue;
    out.push_back({std::string(child), slash != std::string_view::npos});
  }
  // Path order is not name order: "a.txt" comes before "a/x" because "." is less than "/", yet the
  // name "a" comes before "a.txt".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<Tree> Tree::Sub(std::string_view dir) const {
  if (!ValidPath(dir)) return Fail(ErrInvalidPath);
  if (dir == ".") return *this;
  std::string prefix = DirPrefix(dir);
  std::vector<File> out;
  // A missing directory gives an empty tree, not an error.
  for (size_t i = LowerBound(files_, prefix);
       i < files_.size() && files_[i].path.starts_with(prefix); ++i) {
    out.push_back({files_[i].path.substr(prefix.size()), files_[i].data});
  }
  return Tree(std::move(out), owners_);
}

}  // namespace brimoth::console
