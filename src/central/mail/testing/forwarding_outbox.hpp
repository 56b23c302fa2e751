// An outbox store that hands every call to another, for tests that change one or two of them.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "src/central/mail/outbox.hpp"

namespace brimoth::mail::testing {

// Derive from this and override only the calls a test wants to change; the rest reach the inner
// store with arguments and results untouched. Calls the inner store makes on itself do not come
// back through an override here.
class ForwardingOutbox : public OutboxStore {
 public:
  explicit ForwardingOutbox(std::shared_ptr<OutboxStore> inner) : inner_(std::move(inner)) {}
  // The caller's transaction pointer goes on as it is, so the inner store works with the very
  // transaction the caller opened.
  Status Enqueue(const Context& c, db::Tx* tx, const OutboxItem& it) override {
    return inner_->Enqueue(c, tx, it);
  }
  Status EnqueueNormal(const Context& c, const OutboxItem& it) override {
    return inner_->EnqueueNormal(c, it);
  }
  Result<OutboxItem> Get(const Context& c, std::string_view id) override {
    return inner_->Get(c, id);
  }
  Result<std::vector<OutboxItem>> ListPending(const Context& c, int limit) override {
    return inner_->ListPending(c, limit);
  }
  Result<std::vector<OutboxItem>> ListDue(const Context& c, Time now, Duration base,
                                          int limit) override {
    return inner_->ListDue(c, now, base, limit);
  }
  Status MarkFailed(const Context& c, std::string_view id, int n, std::string_view e, bool p,
                    Time t) override {
    return inner_->MarkFailed(c, id, n, e, p, t);
  }
  Status MarkSent(const Context& c, std::string_view id, Time t) override {
    return inner_->MarkSent(c, id, t);
  }
  Result<bool> Deliver(const Context& c, std::string_view id, const DeliverFunc& d) override {
    return inner_->Deliver(c, id, d);
  }

 protected:
  // Open to derived classes so that an override can still reach the real store before or after its
  // own step. It must not be null, since each call goes through it unchecked.
  std::shared_ptr<OutboxStore> inner_;
};

}  // namespace brimoth::mail::testing
