/*
 * Checks a drop from the shell and forwards it. The paths must all be texts and the attributes an
 * object; then "data-drop-kind" chooses between sending to a tag and sending to one friend.
 */
#include "shell/drop.h"

#include <string>
#include <vector>

namespace parvelin::shell {
namespace {

// Attr is the attribute's text; empty when it is missing or not a text.
std::string Attr(const nlohmann::json& attributes, const char* name) {
  auto it = attributes.find(name);
  if (it == attributes.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

void RouteDrop(agent::Agent& ag, const nlohmann::json& paths, const nlohmann::json& attributes) {
  if (!attributes.is_object() || !paths.is_array() || paths.empty()) return;
  std::vector<std::string> list;
  for (const auto& p : paths) {
    // One non-text path abandons the whole drop before anything is sent, so a partial list never
    // goes out.
    if (!p.is_string()) return;
    list.push_back(p.get<std::string>());
  }
  std::string kind = Attr(attributes, "data-drop-kind");
  if (kind == "tag") {
    std::string name = Attr(attributes, "data-drop-name");
    if (!name.empty()) ag.SendToTag(name, list);
  } else if (kind == "friend") {
    std::string id = Attr(attributes, "data-drop-id");
    if (!id.empty()) ag.Send(id, list);
  }
}

}  // namespace parvelin::shell
