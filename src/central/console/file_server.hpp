// A static file server over a Tree: index pages and their redirects, directory listings,
// single byte ranges and content types by extension or by the content's first bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/central/console/tree.hpp"
#include "src/net/http.hpp"

namespace brimoth::console {

// Serves `root` at "/". Every method is answered as GET; HEAD gets the headers only.
net::Handler FileServer(std::shared_ptr<const Tree> root);

// Lexical clean-up of a "/"-separated path: duplicate slashes, "." and ".." resolved
// ("/a/../b/" -> "/b", "" -> ".", "/.." -> "/").
std::string CleanPath(std::string_view path);

// The media type for a file name's extension (case ignored), or "" when unknown.
std::string_view ContentTypeByExtension(std::string_view file_name);

// The media type sniffed from the first bytes of `data`; "application/octet-stream" when
// nothing fits and the bytes do not look like text.
std::string_view DetectContentType(std::string_view data);

}  // namespace brimoth::console
