// Autostart is "open at login" on a freedesktop session: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/parvelin.desktop (else ~/.config/autostart/parvelin.desktop) makes
// the session start the program when the user logs in. The entry runs the program with
// --autostart, which opens its window minimised. The state lives only in that file, so the
// desktop's own start-up settings and this switch always agree.
#pragma once

#include <string>

#include "base/result.h"

namespace parvelin::platform {

// AutostartEntryPath is the entry's path, from ConfigDir (paths.h); its error when there is none.
Result<std::string> AutostartEntryPath();

// LaunchAtLogin is true when the entry exists and the desktop has not switched it off in it
// ("Hidden=true" or "X-GNOME-Autostart-enabled=false"). A missing or unreadable entry is false.
bool LaunchAtLogin();

// SetLaunchAtLogin(true, program) writes the entry for program (an absolute path), replacing any
// entry there atomically and creating the autostart folder when needed; false removes the entry
// (a missing one is no error). Errors name the file and the system's reason.
Status SetLaunchAtLogin(bool on, const std::string& program);

// AutostartEntry is the entry's text: a desktop entry whose Exec line runs program with
// --autostart, quoted as desktop entries require. An error for a path that a desktop entry
// cannot hold (a control character such as a newline).
Result<std::string> AutostartEntry(const std::string& program);

// ProgramPath is the absolute path of the running program (/proc/self/exe).
Result<std::string> ProgramPath();

}  // namespace parvelin::platform
