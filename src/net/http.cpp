/*
 * Stores header fields in one vector that lookups scan from the front, ignoring name case. Lookups
 * return views into the stored strings, so a later Add, Set or Del can leave them dangling.
 */
#include "src/net/http.hpp"

#include <algorithm>

#include "src/net/internal/text.hpp"

namespace brimoth::net {

using detail::EqualsFold;

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::string_view Headers::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Deleting must come first, or the new field would be erased too; the replacement therefore
  // lands at the end.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsFold(f.name, name); });
}

std::string_view Request::Param(std::string_view name) const {
  // Unlike header names, these match case-sensitively.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace brimoth::net
