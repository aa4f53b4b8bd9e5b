// Folder packing: the encrypted upload takes single files only, so a dropped folder is packed
// into a ZIP archive (every entry Deflate, names relative to the folder's parent with forward
// slashes, so every name begins with the folder's own name) in a private temporary folder
// "pv-zip-*" (mode 0700), and the archive is uploaded like any file. Links are never followed;
// anything but folders and regular files is left out. Runs on the upload worker only.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace parvelin::agent {

// isDir: the path exists and is a folder, links followed; false when it cannot be examined.
bool isDir(const std::string& path);

// Zipped is a finished archive and the clean-up that removes its temporary folder.
struct Zipped {
  std::string path;               // "<tmp>/pv-zip-XXXXXX/<folder name>.zip"
  std::function<void()> cleanup;  // removes the temporary folder and everything in it
};

// zipDir packs the folder at path. On error nothing remains on disk.
Result<Zipped> zipDir(const std::string& path);

}  // namespace parvelin::agent
