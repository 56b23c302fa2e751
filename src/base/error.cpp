/*
 * Builds the nodes behind Error values and searches the trees they form. Each factory fills a
 * fresh node and hands it over as const, so copies of an Error can share it. The searches go depth
 * first through the causes in their stored order. An Error that has lost its node reads from one
 * static stand-by node instead.
 */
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
  // Moved only after its message has been copied above; read later, it would give the moved-from
  // text.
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

const Error::Node& Error::MovedFrom() {
  static const Node moved_from{.message = "moved-from error",
                               .causes = {},
                               .kind = "moved-from",
                               .record_type = nullptr,
                               .record = nullptr};
  return moved_from;
}

namespace {

void AppendHiddenCauses(const Error& err, std::string& out) {
  for (const Error& cause : err.Causes()) {
    // Searches the text built so far, not just the first message, so a cause repeated in the tree
    // is added once.
    if (!cause.Message().empty() && out.find(cause.Message()) == std::string::npos) {
      out.append(" (cause: ").append(cause.Message()).append(")");
    }
    AppendHiddenCauses(cause, out);
  }
}

}  // namespace

std::string Error::LogText() const {
  std::string out = Message();
  AppendHiddenCauses(*this, out);
  return out;
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& cause : Causes()) {
    if (cause.Is(target)) return true;
  }
  return false;
}

const void* Error::FindRecord(const std::type_info& type) const {
  const Node& n = node();
  // The pointer is owned by the node, so it lasts only while some Error still holds that node.
  if (n.record_type != nullptr && *n.record_type == type) return n.record.get();
  for (const Error& cause : n.causes) {
    if (const void* found = cause.FindRecord(type)) return found;
  }
  return nullptr;
}

}  // namespace brimoth
