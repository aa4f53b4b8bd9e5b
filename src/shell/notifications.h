// Notifications about held files and the user's answers to them. A file from a sender without
// an acceptance policy raises a plain notification that invites the user into the window; a
// file from a sender whose policy is "ask" raises one with the buttons Accept and Deny
// (category "pv-decide"). Both carry the file's id as their id and as the user data "fileId".
#pragma once

#include <map>
#include <string>

#include "agent/agent.h"
#include "shell/emitter.h"
#include "shell/shell.h"

namespace parvelin::shell {

inline constexpr const char* kCategory = "pv-decide";
inline constexpr const char* kActionAccept = "ACCEPT";
inline constexpr const char* kActionDeny = "DENY";
inline constexpr const char* kUserDataFileID = "fileId";

// HeldFileNotification builds the notification for a held file (the two shapes above).
Notification HeldFileNotification(const std::string& file_id, const std::string& name,
                                  const std::string& sender_name, bool first_time);

// makeNotifier gives the notifier that shows held-file notifications through the shell;
// sending failures are ignored and nothing is retried.
emitter::NotifyFn makeNotifier(Shell& shell);

// HandleResponse is the response handler: "DENY" denies and "ACCEPT" accepts the held file named
// by the user data "fileId" (nothing when it is missing or empty), without showing the window;
// any other action (a click on the notification's body) shows and focuses the window. Action ids
// are compared exactly. Runs the agent's work on the calling thread.
void HandleResponse(agent::Agent& ag, Shell& shell, const std::string& action,
                    const std::map<std::string, std::string>& user_data);

}  // namespace parvelin::shell
