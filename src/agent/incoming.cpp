// Incoming downloads: the admission of inbox entries (maybeDownload, on the poll loop) and the
// download worker's downloadOne. With the sender's policy "auto" the file is decrypted while it
// arrives (into "." + id + ".recv", beside its resume record) and lands under its final name;
// otherwise the ciphertext is fetched into "." + id + ".part", the sidecar written, and the
// file held and announced.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/agent.h"
#include "agent/internal.h"
#include "e2ecrypt/e2ecrypt.h"
#include "platform/zone.h"
#include "xfer/download.h"
#include "xfer/receive.h"

namespace parvelin::agent {
namespace {

constexpr const char* kCorrupted = "arrived corrupted, ask the sender to resend";

// recvPath is the partial plaintext of a download decrypted as it arrives.
std::string recvPath(const std::string& dir, const std::string& id) {
  return dir + "/." + id + ".recv";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// metaOf is what the folder keeps of an inbox entry (the plain name is never stored).
SealedMeta metaOf(const client::InboxFile& f) {
  SealedMeta meta;
  meta.ID = f.ID;
  meta.NameEnc = f.NameEnc;
  meta.Size = f.Size;
  meta.SenderID = f.SenderID;
  meta.SenderName = f.SenderName;
  meta.CreatedAt =
      isoTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(f.CreatedAt.At));
  return meta;
}

}  // namespace

void Agent::maybeDownload(const client::InboxFile& f) {
  if (!ValidFileID(f.ID)) return;
  {
    std::lock_guard lock(mu);
    if (downloading.count(f.ID) != 0 || done.count(f.ID) != 0 || sealed.count(f.ID) != 0) return;
    downloading.insert(f.ID);
  }
  bool posted = downloadQ.Push([this, f] {
    downloadOne(f);
    bool ended = false;
    {
      std::lock_guard lock(mu);
      downloading.erase(f.ID);
      ended = done.count(f.ID) != 0;
    }
    if (ended) dropIncoming(downloadDir, f.ID);
  });
  if (!posted) {
    std::lock_guard lock(mu);
    downloading.erase(f.ID);
  }
}

// waitForFolder shows the download row "failed" with the reason the download folder cannot be
// written; true when the row changed.
bool Agent::waitForFolder(const client::InboxFile& f, const std::string& name,
                          const std::string& reason) {
  std::lock_guard lock(mu);
  auto& row = local["down:" + f.ID];
  if (row && row->Status == RowStatus::kFailed && row->Detail == reason) return false;
  row = std::make_shared<TransferRow>(
      downRow(f.ID, name, f.SenderName, f.SenderID, f.Size, RowStatus::kFailed, isoNow()));
  row->Detail = reason;
  return true;
}

void Agent::downloadOne(const client::InboxFile& f) {
  std::shared_ptr<client::Client> c;
  std::string identity, relay;
  Policy policy;
  {
    std::lock_guard lock(mu);
    if (!cfg || !api) return;
    c = api;
    identity = cfg->Identity;
    relay = cfg->Server;
    policy = policyLocked(f.SenderID);
  }
  std::string name = displayName(f.NameEnc);
  if (auto usable = usableFolder(downloadDir); !usable) {
    // Nothing can be stored: the row says why, and the next poll admits the file again, so it
    // arrives once the folder is back.
    if (waitForFolder(f, name, errMessage(usable.error()))) changed();
    return;
  }
  // The record finds this download again after a crash, also once the relay stopped listing
  // the file (it does after sending the last byte). Without it only a crash in that last
  // moment would lose the file, so a failure to write it does not stop the download.
  (void)writeIncoming(downloadDir, metaOf(f));
  auto row = std::make_shared<TransferRow>(
      downRow(f.ID, name, f.SenderName, f.SenderID, f.Size, RowStatus::kDownloading, isoNow()));
  {
    std::lock_guard lock(mu);
    local[row->Key] = row;
  }
  changed();

  int last = -1;
  auto progress = [this, &last, row](int64_t have, int64_t total) {
    int pct = total > 0 ? static_cast<int>(have * 100 / total) : 0;
    if (pct == last) return;
    last = pct;
    {
      std::lock_guard lock(mu);
      row->Detail = std::to_string(pct) + "%";
    }
    changed();
  };
  xfer::FetchOptions fetch_options;
  fetch_options.stop = stopSource.get_token();
  fetch_options.pause = opts.fetch_pause;
  // A download goes on the way it began: decrypting when its resume record exists, keeping
  // the ciphertext when its partial file does; a new one decrypts when the policy is "auto".
  const std::string part = partPath(downloadDir, f.ID), recv = recvPath(downloadDir, f.ID);
  if (exists(xfer::ResumePath(recv)) || (policy == Policy::kAuto && !exists(part))) {
    auto out = xfer::FetchAndUnseal(*c, f.ID, f.Size, identity, name, downloadDir, recv, progress,
                                    fetch_options);
    if (out) (void)platform::MarkFromInternet(*out, relay);
    {
      std::lock_guard lock(mu);
      const auto* refusal = out ? nullptr : out.error().Find<client::APIError>();
      bool temporary =
          !out && ((refusal != nullptr && refusal->Status == 429) || !usableFolder(downloadDir));
      if (!temporary) done.insert(f.ID);
      if (out) {
        row->Status = RowStatus::kReceived;
        row->Detail.clear();
        row->Path = *out;
        row->Name = std::filesystem::path(*out).filename().string();
      } else {
        row->Status = RowStatus::kFailed;
        row->Detail = out.error().Find<e2ecrypt::ErrorKind>() != nullptr ? std::string(kCorrupted)
                                                                         : errMessage(out.error());
      }
    }
    changed();
    return;
  }
  ::unlink(recv.c_str());  // a partial plaintext without its record cannot be resumed

  auto fetched = xfer::FetchToPart(*c, f.ID, f.Size, part, progress, fetch_options);
  if (!fetched) {
    const auto* refusal = fetched.error().Find<client::APIError>();
    bool temporary = (refusal != nullptr && refusal->Status == 429) || !usableFolder(downloadDir);
    {
      std::lock_guard lock(mu);
      if (!temporary) done.insert(f.ID);
      row->Status = RowStatus::kFailed;
      row->Detail = errMessage(fetched.error());
    }
    changed();
    return;
  }

  SealedMeta meta = metaOf(f);
  meta.SealedAt = isoNow();
  if (auto w = writeMeta(downloadDir, meta); !w) {
    {
      std::lock_guard lock(mu);
      done.insert(f.ID);
      row->Status = RowStatus::kFailed;
      row->Detail = errMessage(w.error());
    }
    changed();
    return;
  }

  {
    std::lock_guard lock(mu);
    done.insert(f.ID);
    local.erase(row->Key);
    sealed[f.ID] = std::make_shared<SealedMeta>(meta);
    // The policy as it is now: it may have changed while the ciphertext arrived.
    policy = policyLocked(f.SenderID);
  }
  if (policy == Policy::kAuto) {
    unsealOne(f.ID, /*automatic=*/true);
    return;
  }
  changed();
  emit->Sealed(f.ID, name, f.SenderName, policy == Policy::kNone);
}

// resumeRecorded admits the downloads whose records outlived the last run but which the inbox no
// longer lists (the relay sent their last byte before the crash and still serves them for a
// while). Files the inbox lists take the usual way.
void Agent::resumeRecorded(const std::vector<client::InboxFile>& inbox) {
  for (const SealedMeta& m : loadIncoming(downloadDir)) {
    bool listed = std::any_of(inbox.begin(), inbox.end(),
                              [&](const client::InboxFile& f) { return f.ID == m.ID; });
    if (listed) continue;
    client::InboxFile f;
    f.ID = m.ID;
    f.SenderID = m.SenderID;
    f.SenderName = m.SenderName;
    f.NameEnc = m.NameEnc;
    f.Size = m.Size;
    if (auto t = client::Time::Parse(m.CreatedAt)) f.CreatedAt = *t;
    maybeDownload(f);
  }
}

}  // namespace parvelin::agent
