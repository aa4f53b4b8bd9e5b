// The download records in the download folder: "." + id + ".incoming".
#include <unistd.h>

#include "agent/internal.h"
#include "agent/store.h"

namespace parvelin::agent {

std::string incomingPath(const std::string& dir, const std::string& id) {
  return dir + "/." + id + ".incoming";
}

// Rejects an id that ValidFileID refuses before it becomes part of a path. The record is written
// atomically, so a crash leaves either the old record or the new one.
Status writeIncoming(const std::string& dir, const SealedMeta& m) {
  if (!ValidFileID(m.ID)) return Error("invalid file id");
  return writeFileAtomic(incomingPath(dir, m.ID), EncodeMeta(m));
}

// An id that fails validation is skipped, and a failed unlink, such as for a record already gone,
// is ignored.
void dropIncoming(const std::string& dir, const std::string& id) {
  if (ValidFileID(id)) (void)::unlink(incomingPath(dir, id).c_str());
}

std::vector<SealedMeta> loadIncoming(const std::string& dir) {
  return readRecords(dir, ".incoming");
}

}  // namespace parvelin::agent
