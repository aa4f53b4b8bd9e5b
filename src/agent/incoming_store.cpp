// The download records in the download folder: "." + id + ".incoming".
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "agent/internal.h"
#include "agent/store.h"

namespace parvelin::agent {

std::string incomingPath(const std::string& dir, const std::string& id) {
  return dir + "/." + id + ".incoming";
}

Status writeIncoming(const std::string& dir, const SealedMeta& m) {
  if (!ValidFileID(m.ID)) return Error("invalid file id");
  return writeFileAtomic(incomingPath(dir, m.ID), EncodeMeta(m));
}

void dropIncoming(const std::string& dir, const std::string& id) {
  if (ValidFileID(id)) (void)::unlink(incomingPath(dir, id).c_str());
}

std::vector<SealedMeta> loadIncoming(const std::string& dir) {
  std::vector<SealedMeta> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name.size() > 9 && name.front() == '.' && name.ends_with(".incoming")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto data = readWholeFile(dir + "/" + name);
    if (!data || !data->has_value()) continue;
    auto meta = DecodeMeta(**data);
    if (!meta || !ValidFileID(meta->ID)) continue;
    out.push_back(std::move(*meta));
  }
  return out;
}

}  // namespace parvelin::agent
