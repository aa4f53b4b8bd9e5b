// Outgoing transfers: Send and SendToTag post a batch to the upload worker, which packs folders,
// uploads one path after another with a row each, toasts one summary line and refreshes the
// friends and outbox. Cancel withdraws a sent file that still waits at the relay.
#include <cstdio>

#include "agent/agent.h"
#include "agent/zip.h"
#include "xfer/upload.h"

namespace parvelin::agent {
namespace {

// lastElement is the last element of a path, trailing slashes ignored.
std::string lastElement(std::string p) {
  // An empty path gives "." and trailing slashes are dropped, but a lone "/" stays: "a/b//" gives
  // "b" and "///" gives "/".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string percent(int pct) { return std::to_string(pct) + "%"; }

}  // namespace

// Finds the friend by id under the lock and copies it, so the batch keeps its recipient even if
// the friend list changes later. The label is the alias when one is set, otherwise the name.
void Agent::Send(const std::string& friend_id, const std::vector<std::string>& paths) {
  std::optional<client::Friend> found;
  {
    std::lock_guard lock(mu);
    for (const auto& f : friends) {
      if (f.ID == friend_id) {
        found = f;
        break;
      }
    }
  }
  if (!found) {
    emit->Toast("That friend isn\u2019t in your list anymore.");
    return;
  }
  std::string label = found->Alias.empty() ? found->Name : found->Alias;
  postBatch({*found}, std::move(label), paths);
}

// Each friend carrying the tag is taken once, even when the tag appears more than once in its
// list.
void Agent::SendToTag(const std::string& tag, const std::vector<std::string>& paths) {
  std::vector<client::Friend> kept;
  {
    std::lock_guard lock(mu);
    for (const auto& f : friends) {
      for (const auto& t : f.Tags) {
        if (t == tag) {
          kept.push_back(f);
          break;
        }
      }
    }
  }
  if (kept.empty()) {
    emit->Toast("The group " + tag + " is empty.");
    return;
  }
  postBatch(std::move(kept), tag, paths);
}

void Agent::postBatch(std::vector<client::Friend> recipients, std::string label,
                      std::vector<std::string> paths) {
  // Push waits while the upload queue is full. A batch pushed after the queue is closed is
  // dropped, and no toast is shown for it.
  uploadQ.Push([this, recipients = std::move(recipients), label = std::move(label),
                paths = std::move(paths)] { runBatch(recipients, label, paths); });
}

// Uploads the paths one after another on the upload worker. A path counts as sent only with no
// error text and no zip failure, and only the last error text is kept for the summary.
void Agent::runBatch(const std::vector<client::Friend>& recipients, const std::string& label,
                     const std::vector<std::string>& paths) {
  size_t sent = 0;
  int zipFailed = 0;
  int zipped = 0;
  std::string lastError;
  for (const auto& path : paths) {
    uploadOutcome o = uploadOne(recipients, label, path);
    if (o.errText.empty() && !o.zipFailed) ++sent;
    if (o.zipFailed) ++zipFailed;
    if (o.zipped) ++zipped;
    if (!o.errText.empty()) lastError = o.errText;
  }

  std::string note;
  if (zipped == 1) {
    note = " A folder was zipped first.";
  } else if (zipped > 1) {
    note = " " + std::to_string(zipped) + " folders were zipped first.";
  }

  // Every path sent: one path is named and more are counted, with a note when recipients are
  // offline. With no paths neither branch toasts. Example: 3 paths with 2 sent and one error give
  // "Sent 2 of 3 to label." followed by that error.
  if (!paths.empty() && sent == paths.size()) {
    std::string what =
        paths.size() == 1 ? lastElement(paths[0]) : std::to_string(paths.size()) + " files";
    int offline = 0;
    for (const auto& r : recipients) offline += r.Online ? 0 : 1;
    if (offline == 0) {
      emit->Toast("Sent " + what + " to " + label + "." + note);
    } else {
      emit->Toast("Sent " + what + " to " + label + ". " + std::to_string(offline) +
                  " offline, they have 20 min to start downloading." + note);
    }
  } else if (!lastError.empty() || zipFailed > 0) {
    std::string reasons = lastError;
    // Joins the reasons with single spaces and no leading space when the error text is empty.
    auto add = [&](const std::string& r) { reasons += (reasons.empty() ? "" : " ") + r; };
    if (zipFailed == 1) {
      add("A folder couldn\u2019t be zipped.");
    } else if (zipFailed > 1) {
      add(std::to_string(zipFailed) + " folders couldn\u2019t be zipped.");
    }
    std::string head = paths.size() == 1
                           ? "Couldn\u2019t send " + lastElement(paths[0]) + " to " + label + "."
                           : "Sent " + std::to_string(sent) + " of " +
                                 std::to_string(paths.size()) + " to " + label + ".";
    emit->Toast(head + " " + reasons + note);
  }
  (void)refreshSlow();
}

Agent::uploadOutcome Agent::uploadOne(const std::vector<client::Friend>& recipients,
                                      const std::string& label, const std::string& path) {
  std::string pubkey;
  std::shared_ptr<client::Client> c;
  auto started_at = now();
  auto row = std::make_shared<TransferRow>();
  row->Kind = RowKind::kUp;
  row->Name = lastElement(path);
  row->Peer = label;
  row->Status = RowStatus::kUploading;
  row->At = isoTime(started_at);
  {
    std::lock_guard lock(mu);
    if (!cfg || !api) return {"not ready to send yet.", false, false};
    pubkey = cfg->Pubkey;
    c = api;
    // Two drops of the same path get two rows; a clock that repeats itself cannot merge them.
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started_at.time_since_epoch()).count();
    // The key ends in nanoseconds since the epoch and is bumped until no row has it. Two drops of
    // /tmp/a at the same instant ns get keys ending ns and ns+1.
    do {
      row->Key = "up:" + path + ":" + std::to_string(ns++);
    } while (local.count(row->Key) != 0);
    local[row->Key] = row;
  }
  changed();

  std::string upload_path = path;
  std::function<void()> cleanup;
  bool zipped = false;
  // The status moves between kUploading and kZipping only when it still holds the expected value,
  // so a status set elsewhere in between is kept.
  if (isDir(path)) {
    {
      std::lock_guard lock(mu);
      if (row->Status == RowStatus::kUploading) row->Status = RowStatus::kZipping;
    }
    changed();
    auto z = zipDir(path);
    if (!z) {
      {
        std::lock_guard lock(mu);
        row->Status = RowStatus::kFailed;
        row->Detail = "could not zip folder: " + errMessage(z.error());
      }
      changed();
      return {"", false, true};
    }
    {
      std::lock_guard lock(mu);
      if (row->Status == RowStatus::kZipping) {
        row->Name = lastElement(z->path);
        row->Status = RowStatus::kUploading;
      }
    }
    changed();
    upload_path = z->path;
    cleanup = z->cleanup;
    zipped = true;
  }

  int last = -1;
  // Updates only when the whole percentage changes, so a file makes at most 101 updates. A zero
  // total shows 0%. Example: 512 of 2048 bytes gives 25. The size and detail are written only
  // while the row is uploading.
  auto progress = [this, &last, row](int64_t done_bytes, int64_t total) {
    int pct = total > 0 ? static_cast<int>(done_bytes * 100 / total) : 0;
    if (pct == last) return;
    last = pct;
    {
      std::lock_guard lock(mu);
      if (row->Status == RowStatus::kUploading) {
        row->Size = total;
        row->Detail = percent(pct);
      }
    }
    changed();
  };
  // Runs with the client and key copied under the lock, so the upload itself holds no lock.
  auto result = xfer::Send(*c, pubkey, upload_path, recipients, progress);
  if (!result) {
    std::string msg = errMessage(result.error());
    {
      std::lock_guard lock(mu);
      row->Status = RowStatus::kFailed;
      row->Detail = msg;
    }
    changed();
    // The zip's cleanup runs after the row is updated, on failure and on success alike.
    if (cleanup) cleanup();
    return {msg, zipped, false};
  }
  {
    std::lock_guard lock(mu);
    // A successful upload removes its row, and the batch summary toast in runBatch reports it.
    local.erase(row->Key);
  }
  changed();
  if (cleanup) cleanup();
  return {"", zipped, false};
}

// The relay's error is returned as it is. The refresh that follows ignores its result.
Status Agent::Cancel(const std::string& file_id) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  PV_TRY(c->Cancel(file_id));
  (void)refreshSlow();
  return Ok();
}

}  // namespace parvelin::agent
