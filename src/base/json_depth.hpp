// The one nesting bound of JSON text in this system. The trust engine, the request-body readers
// and every later re-parse of a stored entry or body use it, so that a text one of them
// accepted is never refused by another (the JSON library's own default is 32 levels).
#pragma once

#include <boost/json/parse_options.hpp>
#include <cstddef>

namespace brimoth {

// Arrays and objects nested at most this deep; a deeper text is refused by every parser.
inline constexpr std::size_t kMaxJSONDepth = 10000;

// The JSON library's parse options with kMaxJSONDepth and its strict defaults otherwise.
inline boost::json::parse_options JSONParseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  return opts;
}

}  // namespace brimoth
