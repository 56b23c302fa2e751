#include "src/base/error.hpp"

namespace brimoth {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = "error";
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  auto node = std::make_shared<Node>();
  node->message.reserve(prefix.size() + 2 + cause.Message().size());
  node->message.append(prefix).append(": ").append(cause.Message());
  node->causes.push_back(std::move(cause));
  node->kind = "wrap";
  return Error(std::move(node));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->kind = "error";
  return Error(std::move(node));
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

const void* Error::FindRecord(const std::type_info& type) const {
  if (node_->record_type != nullptr && *node_->record_type == type) return node_->record.get();
  for (const Error& cause : node_->causes) {
    if (const void* found = cause.FindRecord(type)) return found;
  }
  return nullptr;
}

}  // namespace brimoth
