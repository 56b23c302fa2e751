/*
 * Turns an appended trust entry into queued notification mails, one for each owner of the
 * workspace. EnqueueTrustEntry parses the entry, maps its kind to a template, looks up the owners,
 * builds one cleaned parameter set and hands the whole batch to the enqueuer; sending happens
 * elsewhere. EnqueueMail uses the same enqueuer for a single mail whose content the caller has
 * already prepared. The lookup and the enqueuer are interfaces, with store-backed versions here
 * that the New functions at the end wire together.
 */
#include "src/central/mail/trust_notify.hpp"

#include <boost/json.hpp>

#include "src/base/json_depth.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/store/queries/queries.hpp"

namespace brimoth::mail {
namespace {

// Holds the store by plain pointer without owning it, so the store must outlive this object.
class storeOwners final : public OwnerLookup {
 public:
  explicit storeOwners(const store::Store* store) : store_(store) {}
  Result<std::vector<Recipient>> WorkspaceOwners(const Context& ctx,
                                                 std::string_view workspaceID) override {
    std::vector<Recipient> out;
    BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
      BRIMOTH_ASSIGN_OR_RETURN(auto rows,
                               queries::New(tx).GetWorkspaceOwnerEmails(ctx, workspaceID));
      // The strings are moved into a list declared outside the callback, so the result does not
      // depend on the transaction once it has ended.
      for (auto& r : rows) out.push_back({std::move(r.Email), std::move(r.Locale)});
      return Ok();
    }));
    return out;
  }

 private:
  const store::Store* store_;
};

// Puts a batch through one transaction. The first item that fails ends the loop and its error
// leaves the callback, so no later item is tried.
class storeEnqueuer final : public Enqueuer {
 public:
  storeEnqueuer(const store::Store* store, std::shared_ptr<OutboxStore> outbox)
      : store_(store), outbox_(std::move(outbox)) {}
  Status EnqueueAll(const Context& ctx, const std::vector<OutboxItem>& items) override {
    return store_->Normal(ctx, [&](db::Tx& tx) -> Status {
      for (const auto& item : items) BRIMOTH_RETURN_IF_ERROR(outbox_->Enqueue(ctx, &tx, item));
      return Ok();
    });
  }

 private:
  const store::Store* store_;
  std::shared_ptr<OutboxStore> outbox_;
};

// Gives null both for an absent member and for a value that is not an object. The pointer reaches
// into `v` and is good only while `v` lives unchanged.
const boost::json::value* Member(const boost::json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(name);
}

// Accepts null so that it can wrap Member directly: with {"device":{"name":5}}, or with no device
// at all, the name is simply "".
std::string StringMember(const boost::json::value* v, std::string_view name) {
  if (v == nullptr) return "";
  const auto* m = Member(*v, name);
  if (m == nullptr || !m->is_string()) return "";
  return std::string(m->as_string());
}

// The entry's members this notifier reads; no signature, hash or chain check (the append has
// checked the entry already).
struct entryView {
  std::string kind;
  std::string ts;
  std::string signerType;
  std::string signerID;
  boost::json::value body;
};

// Strict about the outer shape and lenient inside it. A kind or ts that is present but not a
// string fails the entry, while a missing or null one stays empty; the signer's own members become
// "" when they are not strings.
Result<entryView> ParseEntry(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec, {}, JSONParseOptions());
  if (ec) return Fail(Error::New(ec.message()));
  if (!v.is_object()) return Fail(Error::New("entry is not a JSON object"));
  entryView e;
  const auto& o = v.as_object();
  auto str = [&](std::string_view name, std::string& out) -> Status {
    const auto* m = o.if_contains(name);
    if (m == nullptr || m->is_null()) return Ok();
    if (!m->is_string())
      return Fail(Error::New("entry member " + std::string(name) + " is not a string"));
    out = std::string(m->as_string());
    return Ok();
  };
  BRIMOTH_RETURN_IF_ERROR(str("kind", e.kind));
  BRIMOTH_RETURN_IF_ERROR(str("ts", e.ts));
  if (const auto* s = o.if_contains("signer"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return Fail(Error::New("entry member signer is not an object"));
    e.signerType = StringMember(s, "type");
    e.signerID = StringMember(s, "id");
  }
  // Copied, because the parsed document ends with this function. Without a body the member stays
  // JSON null, from which the lookups below get "".
  if (const auto* b = o.if_contains("body")) e.body = *b;
  return e;
}

// The name lies in a different place for each kind: {"node":{"hostname":"web-1"}} gives "web-1"
// for add_node, while the revoke and remove kinds carry only an id, directly in the body. Other
// kinds, rotate_recovery among them, give "", which the mail shows as a dash.
std::string TargetName(std::string_view kind, const boost::json::value& body) {
  if (kind == "genesis") return StringMember(Member(body, "root_device"), "name");
  if (kind == "add_device") return StringMember(Member(body, "device"), "name");
  if (kind == "revoke_device") return StringMember(&body, "device_id");
  if (kind == "add_node") return StringMember(Member(body, "node"), "hostname");
  if (kind == "remove_node") return StringMember(&body, "node_id");
  return "";
}

}  // namespace

// The second value tells whether the kind sends mail at all. A genesis entry brings the first
// device and so shares the template of add_device. A new kind stays silent until it is added here,
// and needs a line in TargetName too if its mail should name something.
std::pair<std::string_view, bool> TrustTemplate(std::string_view kind) {
  if (kind == "genesis" || kind == "add_device") return {kTemplateDeviceAdded, true};
  if (kind == "revoke_device") return {kTemplateDeviceRevoked, true};
  if (kind == "add_node") return {kTemplateNodeAdded, true};
  if (kind == "remove_node") return {kTemplateNodeRemoved, true};
  if (kind == "rotate_recovery") return {kTemplateRecoveryRotated, true};
  return {"", false};
}

Status TrustNotifier::EnqueueTrustEntry(const Context& ctx, std::string_view workspaceID,
                                        std::string_view entryJSON) {
  auto entry = ParseEntry(entryJSON);
  if (!entry) return Fail(Error::Wrap("trust notifier: parse entry", entry.error()));
  auto [key, mails] = TrustTemplate(entry->kind);
  // A kind without a mail is a success, and it returns before the owners are looked up.
  if (!mails) return Ok();

  auto owners = owners_->WorkspaceOwners(ctx, workspaceID);
  if (!owners) return Fail(Error::Wrap("trust notifier: lookup owners", owners.error()));
  if (owners->empty()) return Ok();

  TemplateParams p;
  p.TargetName = TargetName(entry->kind, entry->body);
  p.OccurredAt = entry->ts;
  // A signer of type "device" with id "dev_1" reads "device dev_1".
  p.Detail = entry->signerType + " " + entry->signerID;
  // Cleaned before storing, so a device called "My Token Laptop" enters the outbox as
  // "[REDACTED]". The contact is fixed here from the settings as well, whereas the link is left
  // unset and chosen when the mail is rendered.
  std::string params = Sanitize(settings_, p).JSON();

  std::vector<OutboxItem> items;
  items.reserve(owners->size());
  // Each owner gets a separate mail, so no owner sees another's address. Only the address and the
  // locale differ between them.
  for (const Recipient& r : *owners) {
    OutboxItem it;
    it.ToEmail = r.Email;
    it.Template = std::string(key);
    it.Locale = r.Locale;
    it.Params = params;
    items.push_back(std::move(it));
  }
  // The batch goes over in one call, which lets the enqueuer treat all owners' mails as one unit.
  if (Status st = enqueuer_->EnqueueAll(ctx, items); !st) {
    return Fail(Error::Wrap("trust notifier: enqueue", st.error()));
  }
  return Ok();
}

// Stores key and parameters as given, without Sanitize or a check of the key. An unknown key or
// malformed parameters therefore surface only when the mail is rendered.
Status TrustNotifier::EnqueueMail(const Context& ctx, std::string_view to,
                                  std::string_view templateKey, std::string_view locale,
                                  std::string_view paramsJSON) {
  OutboxItem it;
  it.ToEmail = std::string(to);
  it.Template = std::string(templateKey);
  it.Locale = std::string(locale);
  it.Params = std::string(paramsJSON);
  if (Status st = enqueuer_->EnqueueAll(ctx, {it}); !st) {
    return Fail(Error::Wrap("trust notifier: enqueue mail", st.error()));
  }
  return Ok();
}

std::shared_ptr<TrustNotifier> NewTrustNotifier(std::shared_ptr<OwnerLookup> owners,
                                                std::shared_ptr<Enqueuer> enqueuer,
                                                Settings settings) {
  return std::make_shared<TrustNotifier>(std::move(owners), std::move(enqueuer),
                                         std::move(settings));
}

std::shared_ptr<OwnerLookup> NewStoreOwners(const store::Store* store) {
  return std::make_shared<storeOwners>(std::move(store));
}

std::shared_ptr<Enqueuer> NewStoreEnqueuer(const store::Store* store,
                                           std::shared_ptr<OutboxStore> outbox) {
  return std::make_shared<storeEnqueuer>(std::move(store), std::move(outbox));
}

// The same store pointer goes to the outbox, the owner lookup and the enqueuer, and none of the
// code here takes ownership, so the store must outlive the notifier.
std::shared_ptr<TrustNotifier> NewStoreTrustNotifier(const store::Store* store, Settings settings) {
  auto outbox = NewSQLOutboxStore(store);
  return NewTrustNotifier(NewStoreOwners(store), NewStoreEnqueuer(store, std::move(outbox)),
                          std::move(settings));
}

}  // namespace brimoth::mail
