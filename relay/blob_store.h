// BlobStore is where the relay keeps ciphertexts: the data folder (BlobFiles) or an
// S3-compatible object store shared by several instances (S3Blobs). A blob is written in
// pieces as its upload arrives and becomes visible under its id only once committed; a write
// dropped before that leaves nothing behind. Reads serve a byte range, from a file (sent with
// sendfile) or as a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/result.h"

namespace parvelin::relay {

// BlobWrite is one blob being written. Destroying it uncommitted discards what was written.
class BlobWrite {
 public:
  virtual ~BlobWrite() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Commit makes the blob visible under its id (it may block: run it off the event loop).
  virtual Status Commit() = 0;
};

// BlobRead is an opened range of a blob: a file and its offset, or a stream of the bytes.
// `missing` is set instead when the blob surely does not exist.
struct BlobRead {
  bool missing = false;
  std::optional<File> file;
  uint64_t offset = 0;
  std::unique_ptr<Reader> stream;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Create begins writing the blob `id`.
  virtual Result<std::unique_ptr<BlobWrite>> Create(const std::string& id) = 0;
  // Open opens `length` bytes of the blob from `first`. An error means the blob could not be
  // read for the moment (it may well exist).
  virtual Result<BlobRead> Open(const std::string& id, uint64_t first, uint64_t length) = 0;
  // Remove deletes blobs; a missing one is no error, a failure is logged.
  virtual void Remove(const std::vector<std::string>& ids) = 0;
  // Names lists the stored blobs; nullopt when this store does not list them (a store shared
  // by instances, where an object nobody names yet may be an upload being recorded).
  virtual Result<std::optional<std::set<std::string>>> Names() = 0;
  // FreeBytes is the room left for uploads (an object store has no limit of its own).
  virtual Result<int64_t> FreeBytes() = 0;
  // Authoritative is true when a blob missing here is missing for every instance (one relay
  // alone, or a store that all instances share), and so lost rather than kept elsewhere.
  virtual bool Authoritative() const = 0;
  // Renew keeps this process's writes in progress known as alive to other processes (call it
  // every few seconds); Tidy clears away what writes of processes that died left behind (an
  // object store's multipart uploads whose lease ended at or before stale_at). Both do
  // nothing for a store that leaves nothing behind.
  virtual void Renew() {}
  // SlowWrites is true when a Write may wait on the network (an object store's part upload):
  // the relay then writes on a worker, never on an event loop.
  virtual bool SlowWrites() const { return false; }
  virtual void Tidy(int64_t /*stale_at*/) {}
};

}  // namespace parvelin::relay
