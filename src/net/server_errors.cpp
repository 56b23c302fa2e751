#include "src/net/server_errors.hpp"

#include <optional>

namespace brimoth::net {

namespace {

// Passes everything through to the server's writer and keeps the noted error beside it.
class NotingWriter final : public ResponseWriter {
 public:
  explicit NotingWriter(ResponseWriter& inner) : inner_(inner) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override { inner_.Write(data); }
  int StatusCode() const override { return inner_.StatusCode(); }
  std::unique_ptr<Upgraded> TakeConnection() override {
    auto taken = inner_.TakeConnection();
    if (taken) upgraded_ = true;
    return taken;
  }

  void Note(const Error& err) { err_ = err; }
  const std::optional<Error>& Noted() const { return err_; }
  bool TookOver() const { return upgraded_; }

 private:
  ResponseWriter& inner_;
  std::optional<Error> err_;
  bool upgraded_ = false;
};

}  // namespace

Middleware LogServerErrors(Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      NotingWriter noting(w);
      next(noting, r);
      const int status = noting.StatusCode();
      if (noting.TookOver() || status < 500) return;
      if (const auto& err = noting.Noted()) {
        logger.Error("http server error",
                     {{"method", r.method}, {"route", r.route}, {"status", status}, {"err", *err}});
      } else {
        logger.Error("http server error",
                     {{"method", r.method}, {"route", r.route}, {"status", status}});
      }
    };
  };
}

void NoteServerError(ResponseWriter& w, const Error& err) {
  if (auto* noting = dynamic_cast<NotingWriter*>(&w)) noting->Note(err);
}

}  // namespace brimoth::net
