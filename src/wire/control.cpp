/*
 * Turns typed control messages into canonical CBOR maps and back. To encode, ControlFields visits
 * the variant, the matching FieldsOf overload checks the record and fills a map whose "t" member
 * names the kind, and EncodeCBOR writes it. To decode, DecodeCBOR builds the map, "t" selects a
 * Read instance through ReaderFor, and a Members object pulls the values out while collecting
 * failures in one flag. That flag is tested once after the reads, before the protocol version is
 * judged. Map keys that a kind does not read are ignored.
 */
#include "src/wire/control.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace brimoth::wire {

namespace {

// Shared by FieldsOf and Read, so a code added here is accepted in both directions at once.
// Matching is exact, case included.
constexpr std::array<std::string_view, 5> kAuthFailCodes = {"clock", "proto", "removed",
                                                            "key_expired", "unknown_node"};
constexpr std::array<std::string_view, 2> kNoticeKinds = {"update_available", "version_too_old"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// True when our version is among those listed, whatever else the list holds; an empty list offers
// nothing.
bool Offers(const std::vector<std::uint64_t>& proto) {
  return std::find(proto.begin(), proto.end(), kProtocolVersion) != proto.end();
}

// An empty vector becomes an empty CBOR array, not null. UTF-8 is not checked here: EncodeCBOR
// refuses a bad text later.
Value TextList(const std::vector<std::string>& texts) {
  Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.push_back(Value::Text(t));
  return Value::List(std::move(a));
}

// The members of one record, without its checks.
class Fields {
 public:
  explicit Fields(std::string_view type) { m_.Set("t", Value::Text(std::string(type))); }
  // The order of the Put calls does not affect the bytes, because Map sorts its keys: a status
  // message is written as t, forked, version, restricted, clock_skew_ms. A repeated key replaces
  // the earlier value, so putting "t" would overwrite the kind.
  Fields& Put(std::string key, Value v) {
    m_.Set(std::move(key), std::move(v));
    return *this;
  }
  // Moves the map out, so it must be the last call on the object.
  Value Done() { return Value::MapOf(std::move(m_)); }

 private:
  Map m_;
};

// The nonce length is tested before the version list, so a message failing both gives
// ErrUnsupportedValue. The list is sent as given, with its order and duplicates kept.
Result<Value> FieldsOf(const ChallengeMessage& m) {
  if (m.Nonce.size() != 32) return Fail(ErrUnsupportedValue);
  if (!Offers(m.Proto)) return Fail(ErrUnsupportedProtocol);
  Array proto;
  for (auto p : m.Proto) proto.push_back(Value::Unsigned(p));
  return Fields(m.kType)
      .Put("nonce", Value::ByteString(m.Nonce))
      .Put("server_time", Value::Unsigned(m.ServerTime))
      .Put("proto", Value::List(std::move(proto)))
      .Done();
}

// Here the version is tested first: a wrong version with a short nonce gives
// ErrUnsupportedProtocol, whereas Read reports the same combination as ErrInvalidCBOR.
Result<Value> FieldsOf(const NodeAuthMessage& m) {
  if (m.Proto != kProtocolVersion) return Fail(ErrUnsupportedProtocol);
  if (m.Nonce.size() != 32 || m.Sig.size() != 64) return Fail(ErrUnsupportedValue);
  return Fields(m.kType)
      .Put("node_id", Value::Text(m.NodeID))
      .Put("ts", Value::Unsigned(m.TS))
      .Put("nonce", Value::ByteString(m.Nonce))
      .Put("proto", Value::Unsigned(m.Proto))
      .Put("version", Value::Text(m.Version))
      .Put("sig", Value::ByteString(m.Sig))
      .Done();
}

Result<Value> FieldsOf(const AuthOKMessage& m) {
  if (m.TrustHead.size() != 32) return Fail(ErrInvalidCBOR);
  return Fields(m.kType)
      .Put("server_time", Value::Unsigned(m.ServerTime))
      .Put("latest_version", Value::Text(m.LatestVersion))
      .Put("min_version", Value::Text(m.MinVersion))
      .Put("warn_version", Value::Text(m.WarnVersion))
      .Put("trust_head", Value::ByteString(m.TrustHead))
      .Put("central_addrs", TextList(m.CentralAddrs))
      .Done();
}

Result<Value> FieldsOf(const AuthFailMessage& m) {
  if (!OneOf(kAuthFailCodes, m.Code)) return Fail(ErrUnsupportedValue);
  return Fields(m.kType).Put("code", Value::Text(m.Code)).Done();
}

Result<Value> FieldsOf(const StatusMessage& m) {
  return Fields(m.kType)
      .Put("version", Value::Text(m.Version))
      .Put("clock_skew_ms", Value::Int(m.ClockSkewMS))
      .Put("restricted", Value::Bool(m.Restricted))
      .Put("forked", Value::Bool(m.Forked))
      .Done();
}

Result<Value> FieldsOf(const NoticeMessage& m) {
  if (!OneOf(kNoticeKinds, m.Kind)) return Fail(ErrUnsupportedValue);
  return Fields(m.kType).Put("kind", Value::Text(m.Kind)).Done();
}

// The head may have any length, and Read accepts any length in turn.
Result<Value> FieldsOf(const TrustHeadMessage& m) {
  return Fields(m.kType)
      .Put("seq", Value::Unsigned(m.Seq))
      .Put("head", Value::ByteString(m.Head))
      .Put("at", Value::Unsigned(m.At))
      .Done();
}

Result<Value> FieldsOf(const TrustFetchMessage& m) {
  return Fields(m.kType).Put("from_seq", Value::Unsigned(m.FromSeq)).Done();
}

Result<Value> FieldsOf(const TrustAppendMessage& m) {
  return Fields(m.kType).Put("entries", TextList(m.Entries)).Done();
}

Result<Value> FieldsOf(const SessionOpenMessage& m) {
  if (m.SID.size() != 16) return Fail(ErrInvalidCBOR);
  return Fields(m.kType)
      .Put("sid", Value::ByteString(m.SID))
      .Put("device_id", Value::Text(m.DeviceID))
      .Done();
}

// Unlike in a session open message, neither the length of the sid nor the code text is restricted,
// here or in Read.
Result<Value> FieldsOf(const SessionClosedMessage& m) {
  return Fields(m.kType)
      .Put("sid", Value::ByteString(m.SID))
      .Put("code", Value::Text(m.Code))
      .Done();
}

// Reads the members of a decoded map, taking texts and byte strings out of it. Any member that is
// missing or of another CBOR type marks the whole message as refused.
class Members {
 public:
  // Keeps a reference, so the decoded value that owns the map must outlive this object.
  explicit Members(Map& m) : m_(m) {}
  // Once false it stays false. Getters keep returning empty values after a refusal, so their
  // results count only if this is still true after the last read.
  bool ok() const { return ok_; }

  std::uint64_t Uint(std::string_view key) {
    const Value* v = m_.Find(key);
    if (v == nullptr || v->GetUnsigned() == nullptr) return Refuse(0);
    return *v->GetUnsigned();
  }
  // Accepts both integer kinds within the signed range: 2^63 - 1 passes, 2^63 is refused.
  std::int64_t Int64(std::string_view key) {
    const Value* v = m_.Find(key);
    auto i = v ? v->GetInt64() : std::nullopt;
    if (!i) return Refuse(0);
    return *i;
  }
  bool Bool(std::string_view key) {
    const Value* v = m_.Find(key);
    if (v == nullptr || v->GetBool() == nullptr) return Refuse(false);
    return *v->GetBool();
  }
  // Moves the text out of the map, so a key should be read only once.
  std::string Text(std::string_view key) {
    Value* v = m_.Find(key);
    if (v == nullptr || v->GetMutableText() == nullptr) return Refuse(std::string());
    return std::move(*v->GetMutableText());
  }
  // A byte string; `size` other than -1 is the one length accepted.
  Bytes ByteString(std::string_view key, std::ptrdiff_t size = -1) {
    Value* v = m_.Find(key);
    Bytes* b = v ? v->GetMutableBytes() : nullptr;
    // The length is tested before the move, so a refused string stays in the map.
    if (b == nullptr || (size >= 0 && b->size() != static_cast<std::size_t>(size))) {
      return Refuse(Bytes());
    }
    return std::move(*b);
  }
  std::vector<std::string> TextArray(std::string_view key) {
    std::vector<std::string> out;
    Array* a = Find(key);
    // Find has already marked the refusal. A present but empty array also returns an empty vector,
    // yet leaves the message accepted.
    if (a == nullptr) return out;
    out.reserve(a->size());
    for (Value& e : *a) {
      std::string* t = e.GetMutableText();
      // One element of another type refuses the whole list; the texts moved so far are dropped.
      if (t == nullptr) return Refuse(std::vector<std::string>());
      out.push_back(std::move(*t));
    }
    return out;
  }
  std::vector<std::uint64_t> UintArray(std::string_view key) {
    std::vector<std::uint64_t> out;
    Array* a = Find(key);
    if (a == nullptr) return out;
    out.reserve(a->size());
    for (const Value& e : *a) {
      if (e.GetUnsigned() == nullptr) return Refuse(std::vector<std::uint64_t>());
      out.push_back(*e.GetUnsigned());
    }
    return out;
  }
  // A text that must be one of `set`.
  template <std::size_t N>
  std::string Code(std::string_view key, const std::array<std::string_view, N>& set) {
    std::string t = Text(key);
    // A missing or mistyped text has already cleared the flag, so the set is searched only while
    // nothing has been refused.
    if (ok_ && !OneOf(set, t)) ok_ = false;
    return t;
  }

 private:
  // T follows from the argument, so the caller's placeholder fixes the type returned.
  template <class T>
  T Refuse(T empty) {
    ok_ = false;
    return empty;
  }
  Array* Find(std::string_view key) {
    Value* v = m_.Find(key);
    Array* a = v ? v->GetMutableArray() : nullptr;
    if (a == nullptr) ok_ = false;
    return a;
  }

  Map& m_;
  bool ok_ = true;
};

// Fills the record of kind T; ErrInvalidCBOR for a refused member, then the protocol checks.
template <class T>
Result<ControlMessage> Read(Members& r) {
  T m;
  if constexpr (std::is_same_v<T, ChallengeMessage>) {
    m.Nonce = r.ByteString("nonce", 32);
    m.ServerTime = r.Uint("server_time");
    m.Proto = r.UintArray("proto");
  } else if constexpr (std::is_same_v<T, NodeAuthMessage>) {
    m.NodeID = r.Text("node_id");
    m.TS = r.Uint("ts");
    m.Nonce = r.ByteString("nonce", 32);
    m.Proto = r.Uint("proto");
    m.Version = r.Text("version");
    m.Sig = r.ByteString("sig", 64);
  } else if constexpr (std::is_same_v<T, AuthOKMessage>) {
    m.ServerTime = r.Uint("server_time");
    m.LatestVersion = r.Text("latest_version");
    m.MinVersion = r.Text("min_version");
    m.WarnVersion = r.Text("warn_version");
    m.TrustHead = r.ByteString("trust_head", 32);
    m.CentralAddrs = r.TextArray("central_addrs");
  } else if constexpr (std::is_same_v<T, AuthFailMessage>) {
    m.Code = r.Code("code", kAuthFailCodes);
  } else if constexpr (std::is_same_v<T, StatusMessage>) {
    m.Version = r.Text("version");
    m.ClockSkewMS = r.Int64("clock_skew_ms");
    m.Restricted = r.Bool("restricted");
    m.Forked = r.Bool("forked");
  } else if constexpr (std::is_same_v<T, NoticeMessage>) {
    m.Kind = r.Code("kind", kNoticeKinds);
  } else if constexpr (std::is_same_v<T, TrustHeadMessage>) {
    m.Seq = r.Uint("seq");
    m.Head = r.ByteString("head");
    m.At = r.Uint("at");
  } else if constexpr (std::is_same_v<T, TrustFetchMessage>) {
    m.FromSeq = r.Uint("from_seq");
  } else if constexpr (std::is_same_v<T, TrustAppendMessage>) {
    m.Entries = r.TextArray("entries");
  } else if constexpr (std::is_same_v<T, SessionOpenMessage>) {
    m.SID = r.ByteString("sid", 16);
    m.DeviceID = r.Text("device_id");
  } else {
    // Stops compilation when a kind is added to the variant without a branch of its own above.
    static_assert(std::is_same_v<T, SessionClosedMessage>);
    m.SID = r.ByteString("sid");
    m.Code = r.Text("code");
  }
  // Must precede the version checks, since a refused "proto" reads as 0 or an empty list. A
  // missing list thus gives ErrInvalidCBOR, while a present empty one gives
  // ErrUnsupportedProtocol.
  if (!r.ok()) return Fail(ErrInvalidCBOR);
  // The protocol is judged only once the message is otherwise well formed.
  if constexpr (std::is_same_v<T, ChallengeMessage>) {
    if (!Offers(m.Proto)) return Fail(ErrUnsupportedProtocol);
  } else if constexpr (std::is_same_v<T, NodeAuthMessage>) {
    if (m.Proto != kProtocolVersion) return Fail(ErrUnsupportedProtocol);
  }
  return ControlMessage(std::move(m));
}

using Reader = Result<ControlMessage> (*)(Members&);

// The reader of the kind named `t`, found by trying each alternative's type name.
template <std::size_t I = 0>
Reader ReaderFor(std::string_view t) {
  // Ends the recursion after the last alternative. It has to be a compile-time test, because
  // naming an alternative past the end would not compile.
  if constexpr (I == std::variant_size_v<ControlMessage>) {
    return nullptr;
  } else {
    using T = std::variant_alternative_t<I, ControlMessage>;
    // The first match wins, so two kinds sharing a type name would leave the later one
    // unreachable.
    if (t == T::kType) return &Read<T>;
    return ReaderFor<I + 1>(t);
  }
}

}  // namespace

Result<Value> ControlFields(const ControlMessage& message) {
  // The one way a variant holds no message.
  if (message.valueless_by_exception()) {
    return Fail(Error::Wrap("encode control message", ErrUnknownMessageType));
  }
  // Overload resolution picks the FieldsOf for the held type; a new kind without one fails to
  // compile.
  return std::visit([](const auto& m) { return FieldsOf(m); }, message);
}

Result<Bytes> EncodeControlMessage(const ControlMessage& message) {
  BRIMOTH_ASSIGN_OR_RETURN(Value fields, ControlFields(message));
  return EncodeCBOR(fields, MaxPayloadSize);
}

Result<ControlMessage> DecodeControlMessage(BytesView data) {
  BRIMOTH_ASSIGN_OR_RETURN(Value v, DecodeCBOR(data, MaxPayloadSize));
  Map* m = v.GetMutableMap();
  // A valid item that is not a map, such as an empty array, is refused with the same error as
  // malformed bytes.
  if (m == nullptr) return Fail(ErrInvalidCBOR);
  const Value* t = m->Find("t");
  if (t == nullptr || t->GetText() == nullptr) return Fail(ErrInvalidCBOR);
  // A missing or non-text "t" was refused above as ErrInvalidCBOR; a text naming no kind gives
  // ErrUnknownMessageType instead.
  Reader read = ReaderFor(*t->GetText());
  if (read == nullptr) return Fail(ErrUnknownMessageType);
  Members r(*m);
  // The reader moves strings out of v, which stays alive until the call returns.
  return read(r);
}

}  // namespace brimoth::wire
