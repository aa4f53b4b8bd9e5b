/*
 * Converts the relay's JSON records to and from the structs of records.h. Each from_json first
 * resets its record to the zero value, then reads only the keys it names through the typed Get
 * helpers, so unknown keys are never looked at and a missing or null key leaves the reset value. A
 * type mismatch throws std::invalid_argument whose text names the key. The to_json functions write
 * the same keys, with times as RFC3339Nano text in their own offset.
 */
#include "client/records.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace parvelin::client {
namespace {

using nlohmann::json;

// Every field failure below goes through here, so its message starts with "json: field" and the
// key, e.g. json: field "size": expected an integer, got string.
[[noreturn]] void Fail(std::string_view key, const std::string& why) {
  throw std::invalid_argument("json: field \"" + std::string(key) + "\": " + why);
}

std::string TypeName(const json& v) { return v.type_name(); }

// Field returns the value under key, or nullptr when it is missing or null.
const json* Field(const json& j, std::string_view key) {
  if (j.is_null()) return nullptr;  // null decodes to the zero record
  // Only an object or null can carry fields; a list or a number where a record belongs throws
  // instead of decoding to zeros.
  if (!j.is_object()) throw std::invalid_argument("json: expected an object, got " + TypeName(j));
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void Get(const json& j, std::string_view key, std::string& out) {
  const json* v = Field(j, key);
  if (!v) return;
  if (!v->is_string()) Fail(key, "expected a string, got " + TypeName(*v));
  out = v->get<std::string>();
}

void Get(const json& j, std::string_view key, bool& out) {
  const json* v = Field(j, key);
  if (!v) return;
  if (!v->is_boolean()) Fail(key, "expected a boolean, got " + TypeName(*v));
  out = v->get<bool>();
}

template <class Int>
void GetInt(const json& j, std::string_view key, Int& out) {
  const json* v = Field(j, key);
  if (!v) return;
  // nlohmann keeps a parsed non-negative integer as unsigned, so the range check is split:
  // 9223372036854775808 under max_bytes is unsigned and above int64's max, so it fails, while -1
  // takes the signed branch and fits.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      Fail(key, "number " + v->dump() + " out of range");
    }
    out = static_cast<Int>(u);
  } else if (v->is_number_integer()) {
    auto s = v->get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        s > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      Fail(key, "number " + v->dump() + " out of range");
    }
    out = static_cast<Int>(s);
  } else {
    // A number with a fraction or exponent lands here and its own text is quoted, so 1.5 gives
    // "got 1.5"; a string gives "got string".
    Fail(key, "expected an integer, got " + (v->is_number() ? v->dump() : TypeName(*v)));
  }
}

void Get(const json& j, std::string_view key, Time& out) {
  const json* v = Field(j, key);
  if (!v) return;
  if (!v->is_string()) Fail(key, "expected RFC 3339 text, got " + TypeName(*v));
  auto t = Time::Parse(v->get_ref<const std::string&>());
  if (!t) Fail(key, t.error().Text());
  out = *t;
}

void Get(const json& j, std::string_view key, std::optional<Time>& out) {
  // Missing or null resets to nullopt, so an OutboxFile without delivered_at reads as not
  // delivered; any other value must parse as a Time or throw.
  if (!Field(j, key)) {
    out.reset();
    return;
  }
  Time t;
  Get(j, key, t);
  out = t;
}

void Get(const json& j, std::string_view key, std::vector<std::string>& out) {
  // Cleared first so a reused vector keeps no old entries; a null element inside the list becomes
  // an empty string rather than a failure.
  out.clear();
  const json* v = Field(j, key);
  if (!v) return;
  if (!v->is_array()) Fail(key, "expected a list, got " + TypeName(*v));
  for (const json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      Fail(key, "expected a list of strings, got " + TypeName(e) + " inside");
    }
  }
}

}  // namespace

void to_json(json& j, const Time& v) { j = v.RFC3339Nano(); }
void from_json(const json& j, Time& v) {
  // Unlike the Get helper, this standalone decoder accepts no null: anything but a string throws.
  if (!j.is_string()) throw std::invalid_argument("json: expected RFC 3339 text");
  auto t = Time::Parse(j.get_ref<const std::string&>());
  if (!t) throw std::invalid_argument("json: " + t.error().Text());
  v = *t;
}

void to_json(json& j, const Registered& v) {
  j = json{{"user_id", v.UserID}, {"name", v.Name}, {"token", v.Token}};
}
void from_json(const json& j, Registered& v) {
  v = {};
  Get(j, "user_id", v.UserID);
  Get(j, "name", v.Name);
  Get(j, "token", v.Token);
}

void to_json(json& j, const Pairing& v) {
  j = json{{"code", v.Code}, {"expires_at", v.ExpiresAt.RFC3339Nano()}};
}
void from_json(const json& j, Pairing& v) {
  v = {};
  Get(j, "code", v.Code);
  Get(j, "expires_at", v.ExpiresAt);
}

void to_json(json& j, const Friend& v) {
  j = json{
      {"id", v.ID},     {"name", v.Name},          {"pubkey", v.Pubkey},     {"online", v.Online},
      {"tags", v.Tags}, {"max_files", v.MaxFiles}, {"max_bytes", v.MaxBytes}};
  // The key is left out when empty, which decodes back to the same empty Alias.
  if (!v.Alias.empty()) j["alias"] = v.Alias;
}
void from_json(const json& j, Friend& v) {
  v = {};
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "pubkey", v.Pubkey);
  Get(j, "online", v.Online);
  Get(j, "tags", v.Tags);
  Get(j, "alias", v.Alias);
  GetInt(j, "max_files", v.MaxFiles);
  GetInt(j, "max_bytes", v.MaxBytes);
}

void to_json(json& j, const UploadedFile& v) {
  j = json{{"id", v.ID}, {"recipient_id", v.RecipientID}};
}
void from_json(const json& j, UploadedFile& v) {
  v = {};
  Get(j, "id", v.ID);
  Get(j, "recipient_id", v.RecipientID);
}

void to_json(json& j, const InboxFile& v) {
  j = json{{"id", v.ID},
           {"sender_id", v.SenderID},
           {"sender_name", v.SenderName},
           {"name_enc", v.NameEnc},
           {"size", v.Size},
           {"created_at", v.CreatedAt.RFC3339Nano()},
           {"deadline", v.Deadline.RFC3339Nano()}};
}
void from_json(const json& j, InboxFile& v) {
  v = {};
  Get(j, "id", v.ID);
  Get(j, "sender_id", v.SenderID);
  Get(j, "sender_name", v.SenderName);
  Get(j, "name_enc", v.NameEnc);
  GetInt(j, "size", v.Size);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "deadline", v.Deadline);
}

void to_json(json& j, const OutboxFile& v) {
  j = json{{"id", v.ID},
           {"recipient_id", v.RecipientID},
           {"recipient_name", v.RecipientName},
           {"name_enc", v.NameEnc},
           {"size", v.Size},
           {"status", v.Status},
           {"attempts", v.Attempts},
           {"created_at", v.CreatedAt.RFC3339Nano()}};
  // Only a delivered file gets delivered_at, matching the decoder's missing-means-nullopt rule, so
  // a record survives encoding and decoding unchanged.
  if (v.DeliveredAt) j["delivered_at"] = v.DeliveredAt->RFC3339Nano();
}
void from_json(const json& j, OutboxFile& v) {
  v = {};
  Get(j, "id", v.ID);
  Get(j, "recipient_id", v.RecipientID);
  Get(j, "recipient_name", v.RecipientName);
  Get(j, "name_enc", v.NameEnc);
  GetInt(j, "size", v.Size);
  Get(j, "status", v.Status);
  GetInt(j, "attempts", v.Attempts);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "delivered_at", v.DeliveredAt);
}

}  // namespace parvelin::client
