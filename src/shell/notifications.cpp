/*
 * Builds held-file notifications, hands them to the shell, and turns the user's answers into agent
 * actions or a window show.
 */
#include "shell/notifications.h"

namespace parvelin::shell {

Notification HeldFileNotification(const std::string& file_id, const std::string& name,
                                  const std::string& sender_name, bool first_time) {
  Notification n;
  n.id = file_id;
  n.user_data[kUserDataFileID] = file_id;
  if (first_time) {
    n.title = sender_name + " wants to send you " + name;
    n.body = "Open Parvelin: always accept, ask every time, or deny.";
  } else {
    n.title = sender_name + " sent " + name;
    n.body = "Accept or deny in Parvelin.";
    // Only the later form gets the category, so the first-time notification carries no Accept or
    // Deny buttons.
    n.category = kCategory;
  }
  return n;
}

emitter::NotifyFn makeNotifier(Shell& shell) {
  // The shell is captured by reference, so it must outlive the returned notifier.
  return [&shell](const std::string& file_id, const std::string& name,
                  const std::string& sender_name, bool first_time) {
    shell.Notify(HeldFileNotification(file_id, name, sender_name, first_time));
  };
}

void HandleResponse(agent::Agent& ag, Shell& shell, const std::string& action,
                    const std::map<std::string, std::string>& user_data) {
  std::string file_id;
  // A missing fileId leaves file_id empty, so Accept and Deny then do nothing.
  if (auto it = user_data.find(kUserDataFileID); it != user_data.end()) file_id = it->second;
  if (action == kActionDeny) {
    if (!file_id.empty()) ag.DenyFile(file_id);
    return;
  }
  if (action == kActionAccept) {
    if (!file_id.empty()) ag.AcceptFile(file_id);
    return;
  }
  shell.ShowWindow();
}

}  // namespace parvelin::shell
