// The relay's wire records (JSON, snake_case keys). Decoding ignores keys it does not know;
// JSON null or a missing key leaves a field at its zero value (an empty list for lists). A value
// of the wrong JSON type, an integer out of range or a time that is not RFC 3339 text fails the
// decoding. Encoding (used by test servers and the relay) writes the same keys.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/time.h"

namespace parvelin::client {

// Registered is the answer to registration.
struct Registered {
  std::string UserID;  // "user_id"
  std::string Name;    // "name": the name as the relay recorded it
  std::string Token;   // "token": the bearer token for every later request
  friend bool operator==(const Registered&, const Registered&) = default;
};

// Pairing is a pairing code and its expiry (in the zone offset the relay wrote).
struct Pairing {
  std::string Code;  // "code"
  Time ExpiresAt;    // "expires_at"
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// Friend is the relay's view of one friend.
struct Friend {
  std::string ID;                 // "id"
  std::string Name;               // "name"
  std::string Pubkey;             // "pubkey": age recipient text
  bool Online = false;            // "online"
  std::vector<std::string> Tags;  // "tags": null or missing is empty
  std::string Alias;              // "alias": written only when not empty
  int64_t MaxFiles = 0;           // "max_files"
  int64_t MaxBytes = 0;           // "max_bytes"
  friend bool operator==(const Friend&, const Friend&) = default;
};

// UploadedFile is one stored copy of an upload, for one recipient.
struct UploadedFile {
  std::string ID;           // "id"
  std::string RecipientID;  // "recipient_id"
  friend bool operator==(const UploadedFile&, const UploadedFile&) = default;
};

// InboxFile is one file waiting for this device.
struct InboxFile {
  std::string ID;          // "id"
  std::string SenderID;    // "sender_id"
  std::string SenderName;  // "sender_name"
  std::string NameEnc;     // "name_enc": the encrypted name
  int64_t Size = 0;        // "size": the payload's exact length in bytes
  Time CreatedAt;          // "created_at"
  Time Deadline;           // "deadline"
  friend bool operator==(const InboxFile&, const InboxFile&) = default;
};

// OutboxFile is one file this device sent, one entry per recipient.
struct OutboxFile {
  std::string ID;                   // "id"
  std::string RecipientID;          // "recipient_id"
  std::string RecipientName;        // "recipient_name"
  std::string NameEnc;              // "name_enc"
  int64_t Size = 0;                 // "size"
  std::string Status;               // "status": "waiting", "delivered", ... as the relay words it
  int Attempts = 0;                 // "attempts"
  Time CreatedAt;                   // "created_at"
  std::optional<Time> DeliveredAt;  // "delivered_at": missing or null means not delivered
  friend bool operator==(const OutboxFile&, const OutboxFile&) = default;
};

// JSON conversions (nlohmann's ADL hooks). from_json throws a std::exception on a
// malformed value; the Client catches it at its edge and turns it into an Error.
void to_json(nlohmann::json& j, const Time& v);
void from_json(const nlohmann::json& j, Time& v);
void to_json(nlohmann::json& j, const Registered& v);
void from_json(const nlohmann::json& j, Registered& v);
void to_json(nlohmann::json& j, const Pairing& v);
void from_json(const nlohmann::json& j, Pairing& v);
void to_json(nlohmann::json& j, const Friend& v);
void from_json(const nlohmann::json& j, Friend& v);
void to_json(nlohmann::json& j, const UploadedFile& v);
void from_json(const nlohmann::json& j, UploadedFile& v);
void to_json(nlohmann::json& j, const InboxFile& v);
void from_json(const nlohmann::json& j, InboxFile& v);
void to_json(nlohmann::json& j, const OutboxFile& v);
void from_json(const nlohmann::json& j, OutboxFile& v);

}  // namespace parvelin::client
