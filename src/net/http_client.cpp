#include "src/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/text.hpp"
#include "src/base/thread_annotations.hpp"

namespace brimoth::net {
namespace {

Error Detail(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(sentinel.Message() + ": " + std::string(detail), {sentinel});
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value may not carry anything that would end the field or the header block.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// True for an absolute http or https URL that libcurl can parse.
bool IsHttpURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      ok = EqualFold(s, "http") || EqualFold(s, "https");
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return ok;
}

// The methods HTTP defines as idempotent: sending one twice has the effect of sending it once.
// Method names are case-sensitive; one spelled otherwise is not known to be idempotent.
bool SafeToRepeat(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  ClientResponse response;
  std::size_t max_body = 0;
  int status = 0;                // of the last status line seen
  int header_done = 0;           // the status of the last header block read whole
  bool stop_at_success = false;  // end the transfer once a 2xx header block is in
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = t->max_body - t->response.body.size();
  if (len > room) {
    t->response.body.append(data, room);
    t->response.body_cut = true;
    return 0;  // ends the transfer; Do reads this as a cut body, not a failure
  }
  t->response.body.append(data, len);
  return len;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer): only the last answer's fields count.
    t->response.headers = Headers();
    t->status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return len;
      }
      t->status = (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
    }
    return len;
  }
  if (TrimOWS(line).empty()) {
    t->header_done = t->status;
    // Ends the transfer (libcurl reports a write error, which Do reads as the success it is).
    if (t->stop_at_success && t->status >= 200 && t->status <= 299) return 0;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(std::string(line.substr(0, colon)),
                            std::string(TrimOWS(line.substr(colon + 1))));
  }
  return len;
}

// Wakes the transfer's poll from the thread that cancels the context. The transfer clears
// `multi` under the mutex before the handle goes back to the pool, so a late cancellation never
// touches a handle in use by another request.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  Mutex mu;
  CURLM* multi BRIMOTH_GUARDED_BY(mu);
};

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// The steps of one request (CurlClient::Do).

// The request's URL, method and header fields are ones this client sends.
Status CheckRequest(const ClientRequest& req);

// How long the transfer may take: the earlier of the client's limit and the context's deadline,
// in whole milliseconds rounded up, so the transfer never ends before the deadline it stands
// for; `deadline_rules` when the deadline is the earlier.
struct Limit {
  long ms = 0;
  bool deadline_rules = false;
};
Result<Limit> TransferLimit(const Context& ctx, std::chrono::nanoseconds timeout);

// The request's header fields as libcurl takes them (the caller frees `list`), with an empty
// Expect unless the caller gave one.
struct RequestHeaders {
  curl_slist* list = nullptr;
  bool has_agent = false;  // the caller names its own User-Agent
};
Result<RequestHeaders> HeaderList(const Headers& fields);

// The request's method and body on the easy handle.
void SetMethod(CURL* easy, const ClientRequest& req);

// How the transfer ended: libcurl's code, or the context done meanwhile, or the multi handle
// failing.
struct Run {
  CURLcode code = CURLE_OK;
  bool aborted = false;
  bool multi_failed = false;
};
// Runs the transfer to its end, woken when the context is done.
Run Perform(const Context& ctx, CURLM* multi, CURL* easy);

// What the caller is given for the transfer's end: the answer, or the error that stands for
// how it failed.
Result<ClientResponse> Outcome(const Context& ctx, const ClientRequest& req, const Limit& limit,
                               const Run& run, int status, ClientResponse response, int header_done,
                               const char* errbuf);

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}
  ~CurlClient() override {
    MutexLock lock(mu_);
    for (Slot& s : idle_) Destroy(s);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Status Init() {
    if (GlobalInit() != CURLE_OK)
      return Fail(Detail(ErrTransport, "libcurl initialisation failed"));
    share_ = curl_share_init();
    if (share_ == nullptr) return Fail(Detail(ErrTransport, "libcurl share initialisation failed"));
    // Name lookups and TLS sessions are shared; connections stay with each pooled multi handle
    // (libcurl's shared connection cache is not safe across concurrent threads).
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Ok();
  }

  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) override;

 private:
  // Sets up the easy handle for `req`, collecting into `t`, its errors into `errbuf`.
  void Prepare(CURL* easy, const ClientRequest& req, const Limit& limit,
               const RequestHeaders& headers, Transfer& t, char* errbuf);

  // libcurl pairs each Lock with an Unlock of the same data around its use of the shared name
  // and TLS session caches; the pairing is libcurl's, out of the analysis' sight.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) BRIMOTH_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlClient*>(user)->locks_[Index(data)].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) BRIMOTH_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlClient*>(user)->locks_[Index(data)].Unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static void Destroy(Slot& s) {
    if (s.easy != nullptr) curl_easy_cleanup(s.easy);
    if (s.multi != nullptr) curl_multi_cleanup(s.multi);
    s = Slot{};
  }

  // The most recently used idle handle pair, so a caller's next request finds its connection.
  Result<Slot> Take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    Slot s{curl_multi_init(), curl_easy_init()};
    if (s.multi == nullptr || s.easy == nullptr) {
      Destroy(s);
      return Fail(Detail(ErrTransport, "out of libcurl handles"));
    }
    return s;
  }

  void Give(Slot s) {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(s);
      return;
    }
    Destroy(s);
  }

  static constexpr std::size_t kLocks = static_cast<std::size_t>(CURL_LOCK_DATA_LAST);
  static constexpr std::size_t kMaxIdle = 16;

  const HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<Mutex, kLocks> locks_;
  Mutex mu_;
  std::vector<Slot> idle_ BRIMOTH_GUARDED_BY(mu_);
};

Result<ClientResponse> CurlClient::Do(const Context& ctx, const ClientRequest& req) {
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());
  BRIMOTH_RETURN_IF_ERROR(CheckRequest(req));
  auto limit = TransferLimit(ctx, options_.timeout);
  if (!limit) return Fail(limit.error());
  auto headers = HeaderList(req.headers);
  if (!headers) return Fail(headers.error());
  auto slot = Take();
  if (!slot) {
    curl_slist_free_all(headers->list);
    return Fail(slot.error());
  }

  Transfer t;
  t.max_body = req.max_body_bytes;
  t.stop_at_success = !req.success_needs_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Prepare(slot->easy, req, *limit, *headers, t, errbuf);
  const Run run = Perform(ctx, slot->multi, slot->easy);
  long status = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
  // The easy handle keeps pointers to this call's header list and buffers; drop them before the
  // handle is pooled.
  curl_easy_reset(slot->easy);
  curl_slist_free_all(headers->list);
  Give(*slot);
  return Outcome(ctx, req, *limit, run, static_cast<int>(status), std::move(t.response),
                 t.header_done, errbuf);
}

Status CheckRequest(const ClientRequest& req) {
  if (!IsHttpURL(req.url)) return Fail(ErrUnsupportedURL);
  if (!IsToken(req.method)) return Fail(Detail(ErrInvalidRequest, "bad method"));
  for (const auto& f : req.headers.Fields()) {
    if (!IsToken(f.name) || !IsFieldValue(f.value)) {
      return Fail(Detail(ErrInvalidRequest, "bad header field"));
    }
  }
  return Ok();
}

Result<Limit> TransferLimit(const Context& ctx, std::chrono::nanoseconds timeout) {
  Limit out;
  auto limit = timeout;
  if (auto d = ctx.Deadline()) {
    auto left = *d - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return Fail(ErrDeadlineExceeded);
    if (left < limit) {
      limit = left;
      out.deadline_rules = true;
    }
  }
  out.ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  return out;
}

Result<RequestHeaders> HeaderList(const Headers& fields) {
  RequestHeaders out;
  bool has_expect = false;
  for (const auto& f : fields.Fields()) {
    out.has_agent = out.has_agent || EqualFold(f.name, "User-Agent");
    has_expect = has_expect || EqualFold(f.name, "Expect");
    // "Name;" is libcurl's way to send a field with an empty value.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    curl_slist* next = curl_slist_append(out.list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(out.list);
      return Fail(Detail(ErrTransport, "out of memory"));
    }
    out.list = next;
  }
  if (!has_expect) {
    // No "Expect: 100-continue" round trip for larger bodies.
    if (curl_slist* next = curl_slist_append(out.list, "Expect:")) out.list = next;
  }
  return out;
}

void CurlClient::Prepare(CURL* easy, const ClientRequest& req, const Limit& limit,
                         const RequestHeaders& headers, Transfer& t, char* errbuf) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit.ms);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (!headers.has_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (!SafeToRepeat(req.method)) {
    // libcurl sends a request again, on a new connection, when a kept connection closes before
    // any answer: right for a connection the server dropped while idle, but the server may have
    // read the request and acted on it. A request that may not be repeated therefore gets a
    // connection of its own, which libcurl never retries on, and which closes after it.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  SetMethod(easy, req);
}

void SetMethod(CURL* easy, const ClientRequest& req) {
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

Run Perform(const Context& ctx, CURLM* multi, CURL* easy) {
  Run run;
  auto waker = std::make_shared<Waker>(multi);
  auto reg = ctx.OnDone([waker] {
    MutexLock lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  curl_multi_add_handle(multi, easy);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      run.multi_failed = true;
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      run.aborted = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      run.multi_failed = true;
      break;
    }
  }
  if (!run.aborted && !run.multi_failed) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) run.code = msg->data.result;
    }
  }
  // Removing a transfer still in flight closes its connection.
  curl_multi_remove_handle(multi, easy);
  MutexLock lock(waker->mu);
  waker->multi = nullptr;
  return run;
}

Result<ClientResponse> Outcome(const Context& ctx, const ClientRequest& req, const Limit& limit,
                               const Run& run, int status, ClientResponse response, int header_done,
                               const char* errbuf) {
  // The status decides for this caller: the transfer ended at a whole 2xx header block.
  if (!req.success_needs_body && header_done >= 200 && header_done <= 299 &&
      (run.aborted || run.multi_failed || run.code != CURLE_OK)) {
    response.status = header_done;
    return response;
  }
  if (run.aborted) return Fail(ctx.Err().error());
  if (run.multi_failed) return Fail(Detail(ErrTransport, "libcurl multi interface failure"));
  CURLcode code = run.code;
  if (code == CURLE_WRITE_ERROR && response.body_cut) code = CURLE_OK;
  if (code == CURLE_OK) {
    response.status = status;
    return response;
  }
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (limit.deadline_rules) return Fail(ErrDeadlineExceeded);
    return Fail(ErrRequestTimeout);
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return Fail(ErrUnsupportedURL);
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  return Fail(Detail(ErrTransport, detail));
}

}  // namespace

Result<std::shared_ptr<HttpClient>> NewHttpClient(HttpClientOptions options) {
  auto client = std::make_shared<CurlClient>(std::move(options));
  BRIMOTH_RETURN_IF_ERROR(client->Init());
  return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace brimoth::net
