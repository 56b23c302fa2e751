/*
 * Keeps running counts of connections and body bytes, in all and per address, and grants or
 * refuses each claim under one mutex. Admit hands out a pointer into the address table, through
 * which later holds and releases reach the same counts, so every grant must be given back once, in
 * the same amount. Refused bodies are tallied under a second mutex, apart from the counts.
 */
#include "src/net/internal/bounds.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace brimoth::net::detail {

void Bounds::SetMaxConnections(std::size_t n) {
  MutexLock lk(mu_);
  max_connections_ = n;
}

bool Bounds::Admit(const std::string* key, AddressEntry*& entry) {
  MutexLock lk(mu_);
  // Tested before the table is touched, so a refusal here leaves no empty entry behind. The bound
  // starts at 0, which admits nothing until SetMaxConnections.
  if (open_ >= max_connections_) return false;
  if (key != nullptr) {
    auto [it, added] = per_address_.try_emplace(*key);
    if (it->second.connections >= max_per_address_) return false;  // never a new entry
    ++it->second.connections;
    entry = &*it;
  }
  ++open_;
  return true;
}

void Bounds::Release(AddressEntry* entry, bool total) {
  MutexLock lk(mu_);
  if (total) --open_;
  if (entry != nullptr) {
    --entry->second.connections;
    EraseIfUnused(entry);
  }
}

const char* Bounds::HoldBody(AddressEntry* entry, std::size_t n) {
  MutexLock lk(mu_);
  if (body_bytes_ + n > max_body_bytes_) return "total";
  if (entry != nullptr) {
    // Both bounds are tested before either count moves, so a refusal leaves nothing to undo. With
    // 800 bytes in all an address may hold 100: at 90, 10 more fit and 11 do not.
    if (entry->second.body_bytes + n > max_body_bytes_per_address_) return "address";
    entry->second.body_bytes += n;
  }
  body_bytes_ += n;
  return nullptr;
}

void Bounds::ReleaseBody(AddressEntry* entry, std::size_t n) {
  MutexLock lk(mu_);
  body_bytes_ -= n;
  if (entry != nullptr) {
    entry->second.body_bytes -= n;
    EraseIfUnused(entry);
  }
}

void Bounds::EraseIfUnused(AddressEntry* entry) {
  // Body bytes can outlast the address's last connection, so both counts must be zero. The
  // caller's pointer dangles after the erase.
  if (entry->second.connections == 0 && entry->second.body_bytes == 0) {
    per_address_.erase(per_address_.find(entry->first));
  }
}

void Bounds::RefusalTally::Add(std::string_view address, std::string_view budget) {
  ++count;
  for (Of& o : by) {
    if (o.address == address && o.budget == budget) {
      ++o.n;
      return;
    }
  }
  if (by.size() < kAddresses) by.push_back({std::string(address), std::string(budget), 1});
}

void Bounds::BodyRefused(const std::shared_ptr<Bounds>& self, std::string_view address,
                         std::string_view budget, const boost::asio::any_io_executor& exec) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> flush_at;
  {
    MutexLock lk(self->refusal_mu_);
    self->refusals_.Add(address, budget);
    if (self->refusal_flush_armed_) return;
    if (now - self->refusal_logged_ < kRefusalInterval) {
      self->refusal_flush_armed_ = true;
      // Last record at 10.0 s, refusal at 10.3 s: the timer fires at 11.0 s and covers those
      // arriving meanwhile.
      flush_at = self->refusal_logged_ + kRefusalInterval;
    }
  }
  if (!flush_at) return self->FlushRefusals();
  auto timer = std::make_shared<boost::asio::steady_timer>(exec, *flush_at);
  // The handler's copy of the timer keeps it alive until it fires.
  timer->async_wait([self, timer](boost::system::error_code) {
    try {
      self->FlushRefusals();
    } catch (...) {  // memory ran out: the record is lost, the I/O thread goes on
    }
  });
}

void Bounds::FlushRefusals() {
  RefusalTally t;
  {
    MutexLock lk(refusal_mu_);
    refusal_flush_armed_ = false;
    refusal_logged_ = std::chrono::steady_clock::now();
    t = std::exchange(refusals_, {});
  }
  // Two immediate flushes can race, and the later one may find the tally already taken. A nonzero
  // count means `by` has an element, so `top` is valid.
  if (t.count == 0) return;
  const auto top = std::max_element(t.by.begin(), t.by.end(),
                                    [](const auto& a, const auto& b) { return a.n < b.n; });
  logger_.Warn("http request bodies refused", {{"count", t.count},
                                               {"address", top->address},
                                               {"budget", top->budget},
                                               {"address_count", top->n}});
}

}  // namespace brimoth::net::detail
