/*
 * Finds an embedded file by binary search, which needs the table sorted by path in byte order.
 */
#include "src/base/embed.hpp"

#include <algorithm>

namespace brimoth {

std::optional<std::string_view> FindEmbedded(std::span<const EmbeddedFile> files,
                                             std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // The search may stop at a later path, so equality is checked.
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace brimoth
