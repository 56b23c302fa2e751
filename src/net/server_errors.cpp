#include "src/net/server_errors.hpp"

namespace brimoth::net {

namespace {

// The noted failure lives on the request, which every layer shares as the same object, so a
// writer wrapped any number of times between here and the handler cannot hide it.
struct ServerErrorNote {
  Error err;
};

// Passes everything through to the server's writer and remembers whether the handler took the
// connection over, after which its status means nothing.
class TakeoverWatchingWriter final : public ResponseWriter {
 public:
  explicit TakeoverWatchingWriter(ResponseWriter& inner) : inner_(inner) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override { inner_.Write(data); }
  int StatusCode() const override { return inner_.StatusCode(); }
  std::unique_ptr<Upgraded> TakeConnection() override {
    auto taken = inner_.TakeConnection();
    if (taken) upgraded_ = true;
    return taken;
  }

  bool TookOver() const { return upgraded_; }

 private:
  ResponseWriter& inner_;
  bool upgraded_ = false;
};

}  // namespace

Middleware LogServerErrors(Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      TakeoverWatchingWriter watching(w);
      next(watching, r);
      const int status = watching.StatusCode();
      if (watching.TookOver() || status < 500) return;
      if (const auto* note = r.Value<ServerErrorNote>()) {
        logger.Error(
            "http server error",
            {{"method", r.method}, {"route", r.route}, {"status", status}, {"err", note->err}});
      } else {
        logger.Error("http server error",
                     {{"method", r.method}, {"route", r.route}, {"status", status}});
      }
    };
  };
}

void NoteServerError(Request& r, const Error& err) { r.SetValue(ServerErrorNote{err}); }

}  // namespace brimoth::net
