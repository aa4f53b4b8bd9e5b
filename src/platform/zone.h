// The zone marker records on a received file that it came from the Internet, so that the desktop
// treats it with the care due to downloads. Windows keeps it in the ":Zone.Identifier" stream;
// Linux has no alternate data streams and no such marker, so there it writes nothing (and never
// creates a file named "name:Zone.Identifier"). Every received file goes through this one call,
// so a platform that has a marker adds it here.
#pragma once

#include <string>

#include "base/result.h"

namespace parvelin::platform {

// MarkFromInternet marks the file at path as downloaded from the Internet. On Linux it does
// nothing and succeeds.
Status MarkFromInternet(const std::string& path);

}  // namespace parvelin::platform
