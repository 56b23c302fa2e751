// An immutable in-memory tree of files: "/"-separated relative paths with their bytes.
// Directories are not stored; a directory exists when some file lies below it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/embed.hpp"
#include "src/base/error.hpp"

namespace brimoth::console {

inline const Error ErrNotExist = Error::New("console: file does not exist");
inline const Error ErrInvalidPath = Error::New("console: invalid path");

class Tree {
 public:
  struct File {
    std::string path;
    std::string_view data;
  };
  enum class Kind { kFile, kDir };
  struct DirEntry {
    std::string name;
    bool dir;
  };

  Tree() = default;
  // Files whose bytes outlive the tree (such as embedded data), each path prefixed by `prefix`.
  static Tree FromEmbedded(std::span<const EmbeddedFile> files, std::string_view prefix = "");
  // Files whose bytes the tree keeps itself.
  static Tree FromFiles(std::vector<std::pair<std::string, std::string>> files);
  // The files of both trees; on equal paths `a` wins.
  static Tree Merge(const Tree& a, const Tree& b);

  // `name` is "." for the root or a clean relative path ("a/b", no leading or trailing "/",
  // no empty, "." or ".." element); anything else is ErrInvalidPath. A missing name is
  // ErrNotExist.
  Result<Kind> Stat(std::string_view name) const;
  // The bytes of the file `name`, or null when it is not a file.
  const std::string_view* ReadFile(std::string_view name) const;
  // The entries directly inside the directory `name`, sorted by name.
  std::vector<DirEntry> ReadDir(std::string_view name) const;
  // The tree below the directory `dir`, as a tree of its own.
  Result<Tree> Sub(std::string_view dir) const;

  const std::vector<File>& Files() const { return files_; }

 private:
  Tree(std::vector<File> files, std::vector<std::shared_ptr<const void>> owners);

  std::vector<File> files_;  // sorted by path, unique
  // Keeps alive the bytes that `files_` points into, when the tree owns them.
  std::vector<std::shared_ptr<const void>> owners_;
};

// Whether `name` is acceptable to Tree's look-ups.
bool ValidPath(std::string_view name);

}  // namespace brimoth::console
