// Small file-system helpers shared by the packages: creating a folder with its missing parents.
// Errors keep the system's text and name the path ("mkdir /x/y: Not a directory").
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace parvelin {

// MkdirAll creates path and every missing parent with mode (like "mkdir -p"). An existing
// folder (or a link to one) is fine; an existing non-folder anywhere on the way fails with
// "mkdir PATH: Not a directory". An empty path does nothing.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace parvelin
