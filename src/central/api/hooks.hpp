// What follows a stored trust entry: the workspace's connected nodes are brought up to the new
// head, and the owners are told by mail of notable entries. The append is already committed when
// these run, so neither may fail it: AfterAppend only logs what goes wrong.
//
// Also the reply bodies of the trust endpoints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"

namespace brimoth::api {

// Sends the workspace's connected nodes the entries they lack.
class Propagator {
 public:
  virtual ~Propagator() = default;
  virtual Status UpdateHead(const Context& ctx, std::string_view workspace_id,
                            std::string_view head, std::int64_t seq) = 0;
};

// Queues mails for the outbox worker to send.
class MailQueue {
 public:
  virtual ~MailQueue() = default;
  // `params_json` is the JSON text of the template's parameters.
  virtual Status EnqueueMail(const Context& ctx, std::string_view to, std::string_view template_key,
                             std::string_view locale, std::string_view params_json) = 0;
  // Queues the mails that a newly stored entry (its JSON text) calls for, if any.
  virtual Status EnqueueTrustEntry(const Context& ctx, std::string_view workspace_id,
                                   std::string_view entry_json) = 0;
};

class NoopPropagator final : public Propagator {
 public:
  Status UpdateHead(const Context&, std::string_view, std::string_view, std::int64_t) override {
    return Ok();
  }
};

class NoopMailQueue final : public MailQueue {
 public:
  Status EnqueueMail(const Context&, std::string_view, std::string_view, std::string_view,
                     std::string_view) override {
    return Ok();
  }
  Status EnqueueTrustEntry(const Context&, std::string_view, std::string_view) override {
    return Ok();
  }
};

struct TrustHooks {
  std::shared_ptr<::brimoth::api::Propagator> Propagator;  // null: nothing is propagated
  std::shared_ptr<::brimoth::api::MailQueue> MailQueue;    // null: nothing is queued
  ::brimoth::Logger Logger;                                // default: discards

  // Runs the propagator, then the mail queue, one after the other. Their failures are logged
  // (by the error's kind, never its text, which may carry stored data) and go no further: the
  // entry stays stored and the caller answers as usual.
  void AfterAppend(const Context& ctx, std::string_view workspace_id, std::string_view head,
                   std::int64_t seq, std::string_view entry_json) const;
};

// Hooks whose missing parts are the no-op ones.
TrustHooks NewTrustHooks(std::shared_ptr<Propagator> propagator,
                         std::shared_ptr<MailQueue> mail_queue, Logger logger);

// One page of a workspace's trust entries: {"entries":[...],"next_seq":N|null}.
struct TrustListResponse {
  std::vector<std::string> Entries;     // each the stored JSON text of one entry
  std::optional<std::int64_t> NextSeq;  // nullopt: no further page

  // The compact body, entries written as JSON values, with <, > and & inside strings escaped
  // like every other body of the API. Fails when an entry is not valid JSON.
  Result<std::string> JSON() const;
};

// The answer of a trust append: {"seq":N,"head":"..."}.
struct AppendResponse {
  std::int64_t Seq = 0;
  std::string Head;

  std::string JSON() const;
};

}  // namespace brimoth::api
