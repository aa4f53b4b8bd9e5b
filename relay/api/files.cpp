// Files in transit: the streaming upload of one ciphertext for several recipients
// ("PUT /v1/files?name=...&to=..."), the inbox and outbox, the ranged download
// ("GET /v1/files/{id}") and the sender's withdrawal ("DELETE /v1/files/{id}").
//
// An upload is checked before its body is read (recipients are friends, each recipient's
// limits for the sender, the sender's quota and uploads in flight, the disk's free space and the
// sender's fair share of it), streamed into a temporary file (never past its declared length;
// chunked bodies are refused), flushed and renamed off the event loop, and only then recorded,
// durably, before the answer: a cut-off upload is never listed, and a listed one survives a
// power cut.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "relay/api/common.h"
#include "relay/api/routes.h"
#include "relay/clock.h"
#include "relay/http/range.h"
#include "relay/log.h"
#include "relay/store/unavailable.h"
#include "relay/text_rules.h"

namespace parvelin::relay::api {

namespace {

constexpr size_t kMaxRecipients = 50;
constexpr int kOutboxLimit = 1000;
// One account's uploads in flight may reserve at most this part of the disk's headroom (free
// space above --min-free), so that a few accounts declaring large bodies cannot starve the rest.
constexpr int64_t kFairShareDivisor = 8;
// With a blob store whose writes wait on the network, the body is handed to a worker in pieces
// of this size while the connection waits (reading no more of it, holding no thread).
constexpr size_t kHandOffBytes = 1 << 20;

// UploadRefusal judges an upload of `size` bytes for the recipients' loads with `extra_files`
// more files per recipient and `extra_bytes` more stored bytes already on their way; returns
// the refusal, or nothing when the upload may go ahead.
std::optional<http::Response> UploadRefusal(const Services& s,
                                            const std::vector<RecipientLoad>& loads, int64_t stored,
                                            int64_t size, const Reservations::Usage* usage) {
  for (const auto& l : loads) {
    if (!l.is_friend) {
      return ErrorResponse(403, "not_friend",
                           "You can send files only to your friends, and one of the recipients "
                           "is not (or no longer) your friend.");
    }
  }
  for (const auto& l : loads) {
    if (size > l.max_bytes) {
      return ErrorResponse(413, "file_too_large",
                           l.name + " accepts files of at most " + HumanBytes(l.max_bytes) +
                               " from you; this one is " + HumanBytes(size) + ".");
    }
  }
  for (const auto& l : loads) {
    int64_t on_way = 0;
    if (usage) {
      if (auto it = usage->files_to.find(l.id); it != usage->files_to.end()) on_way = it->second;
    }
    if (l.live_files + on_way + 1 > l.max_files) {
      std::string count = std::to_string(l.live_files + on_way);
      return ErrorResponse(429, "too_many_files",
                           l.name + " already has " + count + (count == "1" ? " file" : " files") +
                               " from you waiting (their limit is " + std::to_string(l.max_files) +
                               "). Send more once they have downloaded some.");
    }
  }
  int64_t on_way_bytes = usage ? usage->sender_bytes : 0;
  if (stored + on_way_bytes + size > s.config.quota_bytes) {
    return ErrorResponse(507, "quota_exceeded",
                         "Your files waiting at the relay would use more than your " +
                             HumanBytes(s.config.quota_bytes) +
                             " of storage. Send more once your friends have downloaded some.");
  }
  return std::nullopt;
}

class UploadExchange final : public http::Exchange {
 public:
  UploadExchange(Services& s, std::string sender, std::vector<std::string> recipients,
                 std::string name_enc, int64_t size, std::string blob_id,
                 std::unique_ptr<BlobWrite> blob)
      : s_(s),
        sender_(std::move(sender)),
        recipients_(std::move(recipients)),
        name_enc_(std::move(name_enc)),
        size_(size),
        blob_id_(std::move(blob_id)),
        blob_(std::move(blob)) {}

  // An upload that never committed discards its blob (and aborts its multipart upload).
  ~UploadExchange() override {
    if (!released_) s_.reservations.Release(sender_, recipients_, size_);
  }

  void Body(std::span<const uint8_t> data) override {
    // Never a byte past the declared length (the server refuses chunked bodies before this).
    uint64_t room = static_cast<uint64_t>(size_) - std::min<uint64_t>(received_, size_);
    if (data.size() > room) too_long_ = true;
    data = data.first(std::min<uint64_t>(data.size(), room));
    received_ += data.size();
    if (failed() || data.empty()) return;
    if (s_.blobs.SlowWrites()) {
      held_.insert(held_.end(), data.begin(), data.end());
      return;
    }
    if (Status st = blob_->Write(data); !st) fail(st.error());
  }

  // With slow writes (an object store), a full piece goes to a worker; the connection reads
  // on once the worker is done with it.
  bool BodyBusy(http::Pending& pending) override {
    if (held_.size() < kHandOffBytes || failed()) return false;
    auto piece = std::make_shared<std::vector<uint8_t>>(std::move(held_));
    held_ = {};
    bool posted = s_.workers.Post([this, &pending, piece] {
      if (Status st = blob_->Write(*piece); !st) fail(st.error());
      pending.Wake();
    });
    if (!posted) {
      fail(Error::WithDetail(StoreUnavailable{}, "the relay is stopping"));
      return false;
    }
    return true;
  }

  std::optional<http::Response> Finish(http::Pending& pending) override {
    if (!started_) {
      started_ = true;
      if (failed()) {
        std::lock_guard lock(mu_);
        return StoreFailure(*write_error_, "storing an upload: ");
      }
      if (too_long_) {
        return ErrorResponse(400, "upload_too_long",
                             "The upload sent more bytes than its Content-Length declared.");
      }
      if (received_ != static_cast<uint64_t>(size_)) {
        return ErrorResponse(400, "incomplete_upload",
                             "The upload ended before all of the file arrived.");
      }
      // Flushing to disk or completing the object may take a while: off the event loop.
      bool posted = s_.workers.Post([this, &pending] {
        http::Response r = Store();
        {
          std::lock_guard lock(mu_);
          result_ = std::move(r);
        }
        pending.Wake();
      });
      if (!posted) {
        return ErrorResponse(503, "shutting_down",
                             "The relay is restarting. Please send the file again in a moment.");
      }
      // Park even if the worker is already done: its Wake must not outlive this exchange,
      // and a parked exchange lives until it is woken.
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    if (!result_) return std::nullopt;
    return std::move(*result_);
  }

 private:
  // Store runs on a worker: makes the temporary file a blob, then records the deliveries if
  // the limits still allow them (they may have changed while the body arrived).
  http::Response Store() {
    const std::string& blob_id = blob_id_;
    if (!held_.empty()) {
      if (Status st = blob_->Write(held_); !st) {
        blob_.reset();
        return StoreFailure(st.error(), "storing an upload: ");
      }
      held_ = {};
    }
    if (Status st = blob_->Commit(); !st) {
      blob_.reset();
      return StoreFailure(st.error(), "storing an upload: ");
    }
    int64_t now = NowMs();
    UploadPlan plan;
    plan.sender_id = sender_;
    plan.blob_id = blob_id;
    plan.name_enc = name_enc_;
    plan.size = size_;
    plan.created_at = now;
    plan.deadline = now + s_.config.retention_ms;
    for (const auto& r : recipients_) plan.copies.push_back({NewId(), r});
    std::optional<http::Response> refusal;
    auto stored = s_.store.CommitUpload(
        plan, [&](const std::vector<RecipientLoad>& loads, int64_t stored_bytes) {
          refusal = UploadRefusal(s_, loads, stored_bytes, size_, nullptr);
          return !refusal;
        });
    // Recorded (or refused): the upload no longer counts as on its way.
    s_.reservations.Release(sender_, recipients_, size_);
    released_ = true;
    if (!stored || !*stored) s_.blobs.Remove({blob_id});
    if (!stored) return StoreFailure(stored.error());
    if (!*stored) return std::move(*refusal);
    Json files = Json::array();
    for (const auto& c : plan.copies) {
      files.push_back(Json{{"id", c.delivery_id}, {"recipient_id", c.recipient_id}});
    }
    return JsonResponse(200, Json{{"files", std::move(files)}});
  }

  Services& s_;
  std::string sender_;
  std::vector<std::string> recipients_;
  std::string name_enc_;
  int64_t size_;
  std::string blob_id_;
  std::unique_ptr<BlobWrite> blob_;
  // fail records the first failure to write (from the event loop or a worker).
  void fail(Error err) {
    std::lock_guard lock(mu_);
    if (!write_error_) write_error_ = std::move(err);
    write_failed_ = true;
  }
  bool failed() const { return write_failed_.load(); }

  uint64_t received_ = 0;
  bool too_long_ = false;
  std::vector<uint8_t> held_;  // body bytes not yet handed to the blob (slow writes)
  std::atomic<bool> write_failed_{false};
  std::optional<Error> write_error_;  // guarded by mu_
  bool started_ = false;
  bool released_ = false;  // written by the worker before it wakes the exchange
  std::mutex mu_;
  std::optional<http::Response> result_;
};

http::Begun BeginUpload(Services& s, http::Request& req) {
  if (req.chunked || !req.content_length) {
    return ErrorResponse(411, "length_required",
                         "An upload must declare its size in a Content-Length header.");
  }
  if (*req.content_length > static_cast<uint64_t>(INT64_MAX)) {
    return ErrorResponse(413, "file_too_large", "The file is too large.");
  }
  int64_t size = static_cast<int64_t>(*req.content_length);
  std::string name_enc = req.QueryValue("name").value_or("");
  if (std::string msg = CheckNameEnc(name_enc); !msg.empty()) {
    return ErrorResponse(400, "invalid_name", msg);
  }
  std::vector<std::string> recipients;
  std::set<std::string> seen;
  std::string to = req.QueryValue("to").value_or("");
  size_t start = 0;
  while (start <= to.size() && !to.empty()) {
    size_t comma = to.find(',', start);
    if (comma == std::string::npos) comma = to.size();
    std::string id = to.substr(start, comma - start);
    if (!id.empty() && seen.insert(id).second) recipients.push_back(id);
    start = comma + 1;
  }
  if (recipients.empty()) {
    return ErrorResponse(400, "no_recipients", "The upload names no recipient (parameter \"to\").");
  }
  if (recipients.size() > kMaxRecipients) {
    return ErrorResponse(400, "too_many_recipients",
                         "One upload can go to at most 50 friends at once.");
  }
  for (const auto& id : recipients) {
    if (!ValidId(id) || id == req.user_id) {
      return ErrorResponse(403, "not_friend",
                           "You can send files only to your friends, and one of the recipients "
                           "is not (or no longer) your friend.");
    }
  }
  int64_t now = NowMs();
  auto loads = s.store.RecipientLoads(req.user_id, recipients, now);
  if (!loads) return StoreFailure(loads.error());
  auto stored = s.store.StoredBytes(req.user_id, now);
  if (!stored) return StoreFailure(stored.error());
  auto free_bytes = s.blobs.FreeBytes();
  if (!free_bytes) return StoreFailure(free_bytes.error());
  std::optional<http::Response> refusal;
  auto reserved =
      s.reservations.Reserve(req.user_id, recipients, size, [&](const Reservations::Usage& usage) {
        if (usage.sender_uploads >= s.config.uploads_per_account) {
          refusal = ErrorResponse(429, "too_many_uploads",
                                  "You have " + std::to_string(usage.sender_uploads) +
                                      " uploads in progress already. Send more once they are "
                                      "done.");
          return false;
        }
        refusal = UploadRefusal(s, *loads, *stored, size, &usage);
        int64_t headroom = *free_bytes - s.config.min_free_bytes;
        if (!refusal && (headroom - usage.total_bytes - size < 0 ||
                         usage.sender_bytes + size > headroom / kFairShareDivisor)) {
          refusal = ErrorResponse(507, "storage_full",
                                  "The relay is running out of storage space. Please try again "
                                  "later.");
        }
        return !refusal;
      });
  if (!reserved) return StoreFailure(reserved.error());
  if (!*reserved) return std::move(*refusal);
  std::string blob_id = NewId();
  auto blob = s.blobs.Create(blob_id);
  if (!blob) {
    s.reservations.Release(req.user_id, recipients, size);
    return StoreFailure(blob.error(), "storing an upload: ");
  }
  return std::make_unique<UploadExchange>(s, req.user_id, std::move(recipients),
                                          std::move(name_enc), size, std::move(blob_id),
                                          std::move(*blob));
}

// AppendJsonString writes text as a JSON string, byte for byte as Json::dump does: plain
// printable ASCII is copied, anything else goes through the JSON library.
void AppendJsonString(std::string& out, std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The inbox is asked for on every poll, so its answer is written directly rather than through
// a JSON tree; the bytes are those JsonResponse writes for
// {"files":[{"id","sender_id","sender_name","name_enc","size","created_at","deadline"}]}.
http::Response InboxAnswer(const std::vector<Delivery>& files) {
  http::Response r;
  std::string& out = r.body;
  out.reserve(16 + files.size() * 256);
  out += "{\"files\":[";
  for (const auto& d : files) {
    if (&d != &files.front()) out += ',';
    out += "{\"id\":";
    AppendJsonString(out, d.id);
    out += ",\"sender_id\":";
    AppendJsonString(out, d.sender_id);
    out += ",\"sender_name\":";
    AppendJsonString(out, d.sender_name);
    out += ",\"name_enc\":";
    AppendJsonString(out, d.name_enc);
    out += ",\"size\":";
    out += std::to_string(d.size);
    out += ",\"created_at\":\"";  // times are plain ASCII: no escaping needed
    AppendRfc3339(out, d.created_at);
    out += "\",\"deadline\":\"";
    AppendRfc3339(out, d.deadline);
    out += "\"}";
  }
  out += "]}";
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Response Inbox(Services& s, http::Request& req) {
  auto list = s.store.Inbox(req.user_id, NowMs());
  if (!list) return StoreFailure(list.error());
  return InboxAnswer(*list);
}

// Answered hands over an answer made as the request began; the server sends it once the
// request is complete, as it sends every answer that is not a refusal (a refusal made before
// the request is read closes the connection).
class Answered final : public http::Exchange {
 public:
  explicit Answered(http::Response r) : r_(std::move(r)) {}
  void Body(std::span<const uint8_t>) override {}
  std::optional<http::Response> Finish(http::Pending&) override { return std::move(r_); }

 private:
  http::Response r_;
};

// PollInbox takes a poll without a body (every client's) from one read of the account and its
// inbox together, and answers as the general path (Authed, then Inbox) does.
http::Begun PollInbox(Services& s, http::Request& req) {
  auto token = BearerHash(req);
  if (!token) return Unauthorized();
  auto polled = s.store.PollInbox(*token, NowMs());
  if (!polled) return StoreFailure(polled.error());
  if (!*polled) return Unauthorized();
  SignedIn(s, req, (*polled)->user);
  return std::make_unique<Answered>(InboxAnswer((*polled)->files));
}

// InboxRoute sends a poll without a body (every client's) to PollInbox; one with a body is read
// and checked as every other JSON request is.
http::Handler InboxRoute(Services& s) {
  http::Handler general =
      Authed(s, [&s](http::Request& req, const Json&) { return Inbox(s, req); });
  return [&s, general](http::Request& req) -> http::Begun {
    if (req.chunked || req.content_length.value_or(0) > 0) return general(req);
    return PollInbox(s, req);
  };
}

http::Response Outbox(Services& s, http::Request& req) {
  int64_t now = NowMs();
  auto list = s.store.Outbox(req.user_id, now, now - s.config.history_ms, kOutboxLimit);
  if (!list) return StoreFailure(list.error());
  Json files = Json::array();
  for (const auto& d : *list) {
    Json f{{"id", d.id},
           {"recipient_id", d.recipient_id},
           {"recipient_name", d.recipient_name},
           {"name_enc", d.name_enc},
           {"size", d.size},
           {"status", d.status},
           {"attempts", d.attempts},
           {"created_at", Rfc3339(d.created_at)}};
    f["delivered_at"] = d.delivered_at > 0 ? Json(Rfc3339(d.delivered_at)) : Json(nullptr);
    files.push_back(std::move(f));
  }
  return JsonResponse(200, Json{{"files", std::move(files)}});
}

http::Response DownloadRefused(DownloadRefusal why) {
  switch (why) {
    case DownloadRefusal::kNone:
    case DownloadRefusal::kNotFound:
      break;
    case DownloadRefusal::kDelivered:
      return ErrorResponse(410, "delivered", "This file was already delivered.");
    case DownloadRefusal::kCanceled:
      return ErrorResponse(410, "canceled", "The sender withdrew this file.");
    case DownloadRefusal::kExpired:
      return ErrorResponse(410, "expired", "This file expired before it was downloaded.");
    case DownloadRefusal::kFailed:
      return ErrorResponse(410, "lost",
                           "This file was lost at the relay. Ask the sender to send it again.");
  }
  return ErrorResponse(404, "not_found", "No such file is waiting for you.");
}

// DownloadExchange serves the bytes chosen at its start and records the delivery once a
// response that reaches the file's end went out completely; the bytes stay for the grace period
// (--delivered-grace), since the socket taking them is not the recipient having them.
class DownloadExchange final : public http::Exchange {
 public:
  DownloadExchange(Services& s, std::string id, http::Response response, bool reaches_end)
      : s_(s), id_(std::move(id)), response_(std::move(response)), reaches_end_(reaches_end) {}

  void Body(std::span<const uint8_t>) override {}
  std::optional<http::Response> Finish(http::Pending&) override { return std::move(response_); }
  void Done(bool sent) override {
    if (!sent || !reaches_end_) return;
    // Sent is not received: the last byte reached the socket, not the recipient. The file
    // reads as delivered from now on but can still be fetched for the grace period.
    int64_t now = NowMs();
    auto freed = s_.store.FinishDownload(id_, now, now + s_.config.delivered_grace_ms);
    if (!freed) {
      (void)StoreFailure(freed.error());
      return;
    }
    s_.blobs.Remove(*freed);
  }

 private:
  Services& s_;
  std::string id_;
  http::Response response_;
  bool reaches_end_;
};

http::Begun BeginDownload(Services& s, http::Request& req) {
  const std::string& id = req.params["id"];
  int64_t now = NowMs();
  if (!ValidId(id)) return DownloadRefused(DownloadRefusal::kNotFound);
  auto found = s.store.FindDownload(id, req.user_id, now);
  if (!found) return StoreFailure(found.error());
  auto& [why, d] = *found;
  if (why != DownloadRefusal::kNone) return DownloadRefused(why);
  uint64_t size = static_cast<uint64_t>(d.size);
  http::RangeResult range = http::ParseRange(req.Header("Range"), size);
  if (range.kind == http::RangeResult::kUnsatisfiable) {
    http::Response r = ErrorResponse(
        416, "range_not_satisfiable",
        "The requested range lies outside the file (" + std::to_string(size) + " bytes).");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  auto blob = s.blobs.Open(d.blob_id, range.first, range.length);
  if (!blob || (blob->missing && !s.blobs.Authoritative())) {
    // A passing failure (the store unreachable, out of file descriptors), or a file missing
    // from this instance's folder that another instance may keep: the file is still there.
    if (!blob) {
      (void)StoreFailure(blob.error(), "opening a stored file: ");
    } else {
      LogLine("error: stored file " + d.blob_id + " is not in this instance's folder");
    }
    http::Response r = ErrorResponse(503, "unavailable",
                                     "The relay cannot read this file right now. Please try "
                                     "again in a moment.");
    r.headers.emplace_back("Retry-After", "10");
    return r;
  }
  if (blob->missing) {
    LogLine("error: stored file missing: " + d.blob_id);
    if (Status st = s.store.FailBlob(d.blob_id, now); !st) return StoreFailure(st.error());
    return DownloadRefused(DownloadRefusal::kFailed);
  }
  auto started = s.store.StartDownload(id, now, now + s.config.resume_window_ms);
  if (!started) return StoreFailure(started.error());
  if (!*started) {
    auto again = s.store.FindDownload(id, req.user_id, now);
    if (!again) return StoreFailure(again.error());
    return DownloadRefused(again->first == DownloadRefusal::kNone ? DownloadRefusal::kExpired
                                                                  : again->first);
  }
  http::Response r;
  r.status = range.kind == http::RangeResult::kPartial ? 206 : 200;
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Cache-Control", "no-store");
  if (range.kind == http::RangeResult::kPartial) {
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.first + range.length - 1) +
                                                "/" + std::to_string(size));
  }
  r.file = std::move(blob->file);
  r.stream = std::move(blob->stream);
  r.offset = blob->offset;
  r.length = range.length;
  bool reaches_end = range.first + range.length == size;
  return std::make_unique<DownloadExchange>(s, id, std::move(r), reaches_end);
}

http::Response Cancel(Services& s, http::Request& req) {
  const std::string& id = req.params["id"];
  if (!ValidId(id)) {
    return ErrorResponse(404, "not_found", "No such file among those you sent.");
  }
  auto r = s.store.Cancel(id, req.user_id, NowMs());
  if (!r) return StoreFailure(r.error());
  switch (r->outcome) {
    case CancelResult::kNotFound:
      return ErrorResponse(404, "not_found", "No such file among those you sent.");
    case CancelResult::kNotWaiting: {
      std::string why = r->status == "downloading" ? "the recipient has started downloading it."
                        : r->status == "delivered" ? "it was already delivered."
                        : r->status == "expired"   ? "it has expired."
                        : r->status == "canceled"  ? "it was already withdrawn."
                                                   : "it is no longer waiting.";
      return ErrorResponse(409, "not_waiting", "This file can no longer be withdrawn: " + why);
    }
    case CancelResult::kOk:
      break;
  }
  s.blobs.Remove(r->freed);
  return NoContent();
}

}  // namespace

void AddFileRoutes(http::Router& router, Services& s) {
  router.Add("PUT", "/v1/files",
             AuthedExchange(s, [&s](http::Request& req) { return BeginUpload(s, req); }));
  router.Add("GET", "/v1/inbox", InboxRoute(s));
  router.Add("GET", "/v1/outbox",
             Authed(s, [&s](http::Request& req, const Json&) { return Outbox(s, req); }));
  router.Add("GET", "/v1/files/{id}",
             AuthedExchange(s, [&s](http::Request& req) { return BeginDownload(s, req); }));
  router.Add("DELETE", "/v1/files/{id}",
             Authed(s, [&s](http::Request& req, const Json&) { return Cancel(s, req); }));
}

}  // namespace parvelin::relay::api
