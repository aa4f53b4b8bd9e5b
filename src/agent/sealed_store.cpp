// The held-file store in the download folder: "." + id + ".part" (ciphertext) and
// "." + id + ".meta" (sidecar).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/internal.h"
#include "agent/store.h"
#include "base/json.h"

namespace parvelin::agent {

// Each byte is checked on its own, so multi-byte UTF-8 characters pass. Only path separators, ":",
// ASCII control bytes and DEL are refused, since any of them could take the name out of dir or
// split the path.
bool ValidFileID(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Both names start with "." so the files stay hidden in the download folder; id "ab" in "/d" gives
// "/d/.ab.part".
std::string partPath(const std::string& dir, const std::string& id) {
  return dir + "/." + id + ".part";
}

std::string metaPath(const std::string& dir, const std::string& id) {
  return dir + "/." + id + ".meta";
}

std::string EncodeMeta(const SealedMeta& m) {
  // ordered_json keeps insertion order, so the sidecar's keys come out in exactly this order.
  nlohmann::ordered_json j;
  j["id"] = m.ID;
  j["name_enc"] = m.NameEnc;
  j["size"] = m.Size;
  j["sender_id"] = m.SenderID;
  j["sender_name"] = m.SenderName;
  j["created_at"] = m.CreatedAt;
  j["sealed_at"] = m.SealedAt;
  return DumpLossy(j);
}

Result<SealedMeta> DecodeMeta(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Error("invalid sidecar");
  SealedMeta m;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f : {Field{"id", &m.ID}, Field{"name_enc", &m.NameEnc},
                         Field{"sender_id", &m.SenderID}, Field{"sender_name", &m.SenderName},
                         Field{"created_at", &m.CreatedAt}, Field{"sealed_at", &m.SealedAt}}) {
    auto it = j.find(f.key);
    // A missing or null key leaves the field empty, while a value of any other non-string type
    // rejects the whole sidecar.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Error("invalid sidecar");
    *f.out = it->get<std::string>();
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error("invalid sidecar");
    // An unsigned value above INT64_MAX could not be read back as int64_t, so it is refused;
    // negative integers are accepted as they are.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error("invalid sidecar");
    }
    m.Size = it->get<int64_t>();
  }
  return m;
}

Status writeMeta(const std::string& dir, const SealedMeta& m) {
  if (!ValidFileID(m.ID)) return Error("invalid file id");
  return writeFileAtomic(metaPath(dir, m.ID), EncodeMeta(m));
}

void discardSealed(const std::string& dir, const std::string& id) {
  if (!ValidFileID(id)) return;
  (void)::unlink(partPath(dir, id).c_str());
  (void)::unlink(metaPath(dir, id).c_str());
}

std::vector<SealedMeta> readRecords(const std::string& dir, std::string_view suffix) {
  std::vector<SealedMeta> out;
  // closedir as the deleter closes the stream on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  // Names are collected and sorted first so the result follows name order, not the order readdir
  // happens to give.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    // Requiring a length above the suffix's excludes a bare name such as ".meta", which carries no
    // id.
    if (name.size() > suffix.size() && name.front() == '.' && name.ends_with(suffix)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto data = readWholeFile(dir + "/" + name);
    if (!data || !data->has_value()) continue;
    auto meta = DecodeMeta(**data);
    // The id checked is the one inside the record; the file name is not compared with it.
    if (!meta || !ValidFileID(meta->ID)) continue;
    out.push_back(std::move(*meta));
  }
  return out;
}

std::vector<SealedMeta> loadSealed(const std::string& dir) {
  std::vector<SealedMeta> out;
  for (SealedMeta& meta : readRecords(dir, ".meta")) {
    // sizeOf gives 0 for a missing part file, so Size 1000 with 400 bytes on disk removes both
    // files, while a part of 1000 or more bytes keeps the record.
    if (meta.Size > sizeOf(partPath(dir, meta.ID))) {
      discardSealed(dir, meta.ID);
      continue;
    }
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace parvelin::agent
