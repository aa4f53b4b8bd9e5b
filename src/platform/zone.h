// The zone marker records on a received file where it came from, so that the desktop treats it
// with the care due to downloads. Windows keeps it in the ":Zone.Identifier" stream; Linux has no
// alternate data streams (and no file named "name:Zone.Identifier" is ever created), so there the
// file gets the freedesktop extended attribute "user.xdg.origin.url" that browsers and download
// tools set on downloads. Every received file goes through this one call.
#pragma once

#include <string>

#include "base/result.h"

namespace parvelin::platform {

// kOriginAttribute is the extended attribute that names where a download came from.
inline constexpr const char kOriginAttribute[] = "user.xdg.origin.url";

// MarkFromInternet marks the file at path as downloaded from origin_url (the relay's URL). Any
// user name and password in the URL are left out of the mark. Succeeds without writing anything
// when origin_url is empty or the file system keeps no user attributes (ENOTSUP); other failures
// are returned ("setxattr PATH: ...") and callers may ignore them.
Status MarkFromInternet(const std::string& path, const std::string& origin_url);

// OriginForMark is origin_url without the user information of its authority
// ("https://ann:pw@relay.example/x" gives "https://relay.example/x").
std::string OriginForMark(const std::string& origin_url);

}  // namespace parvelin::platform
