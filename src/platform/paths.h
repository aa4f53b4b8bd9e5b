// Paths are the user's folders as the desktop defines them: the home folder, the configuration
// folder (XDG base directories) and the temporary folder. Each reads the environment on every
// call, so a test or a second instance can point them elsewhere.
#pragma once

#include <string>

#include "base/result.h"

namespace parvelin::platform {

// HomeDir is $HOME; an error "$HOME is not defined" when it is unset or empty.
Result<std::string> HomeDir();

// ConfigDir is $XDG_CONFIG_HOME when it is set, else $HOME/.config; an error
// "neither $XDG_CONFIG_HOME nor $HOME are defined" when neither is set. An XDG_CONFIG_HOME that is
// not absolute is ignored, as the base-directory rules ask.
Result<std::string> ConfigDir();

// TempDir is $TMPDIR when set and non-empty, else "/tmp".
std::string TempDir();

}  // namespace parvelin::platform
