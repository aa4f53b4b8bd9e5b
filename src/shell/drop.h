// Drop routing: files dropped on a row of the friends list go to the agent. The page marks each
// friend row with "data-drop-kind" = "friend" and "data-drop-id", and each group row with
// "data-drop-kind" = "tag" and "data-drop-name"; the shell delivers the dropped paths with the
// attributes of the marked element under the drop point.
#pragma once

#include <nlohmann/json.hpp>

#include "agent/agent.h"

namespace parvelin::shell {

// RouteDrop calls Send (kind "friend", non-empty id) or SendToTag (kind "tag", non-empty name)
// with all the paths in their order. It does nothing when `paths` is not a non-empty list of
// texts, `attributes` is not an object, the kind is anything else (compared exactly), or the
// id or name is empty or not a text. Nothing is reported back.
void RouteDrop(agent::Agent& ag, const nlohmann::json& paths, const nlohmann::json& attributes);

}  // namespace parvelin::shell
