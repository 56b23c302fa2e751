// Files built into the executable (see cmake/BrimothEmbed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace brimoth {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated
  std::string_view data;
};

// The file at `path` in a sorted embedded table, if present.
std::optional<std::string_view> FindEmbedded(std::span<const EmbeddedFile> files,
                                             std::string_view path);

}  // namespace brimoth
