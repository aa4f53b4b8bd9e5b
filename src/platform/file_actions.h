// Desktop file actions on received files: open with the default application, show in the file
// manager, move to the trash. File names come from remote senders, so a path reaches the system
// only as an argument of a GIO or D-Bus call (a file URI built by GIO), never as text that a
// shell or script parses. Every call blocks until the system has answered; call them off the
// GUI thread.
#pragma once

#include <string>

#include "base/result.h"

namespace parvelin::platform {

// OpenPath launches the default application for the file's type with the file
// (g_app_info_launch_default_for_uri). Returns once the application was started, or GIO's error
// ("No application is registered as handling this file") when it could not be.
Status OpenPath(const std::string& path);

// RevealPath shows the file selected in the file manager through the session bus
// (org.freedesktop.FileManager1.ShowItems); when no file manager answers there, it opens the
// containing folder with the default application for folders. Failures are ignored.
void RevealPath(const std::string& path);

// TrashPath moves the file or folder to the freedesktop trash (g_file_trash), from where the file
// manager can restore it. Returns GIO's error when the file cannot be moved there.
Status TrashPath(const std::string& path);

}  // namespace parvelin::platform
