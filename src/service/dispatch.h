// Dispatch makes every method of App callable by name with positional JSON arguments and a JSON
// result: the single entry point through which the shells (the window's page bridge and the
// headless JSON lines) reach App. The page addresses a method by its qualified name,
// kQualifiedPrefix + method ("parvelin/service.App.GetState"); the bare method name is accepted
// too.
//
// A call whose arguments do not fit the method fails with a text naming the method and the
// argument ("SetLimits: argument 2 (maximum files) must be an integer"); a method that fails
// fails the call with its error's text; a method without a result answers JSON null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "service/app.h"

namespace parvelin::service {

// kQualifiedPrefix is the App service's full package path and type, before the method name.
inline constexpr std::string_view kQualifiedPrefix = "parvelin/service.App.";

// Call runs the method `name` of app with `args` (a JSON array; null counts as no arguments)
// and gives the result as JSON text. Safe to call from several threads at once.
Result<std::string> Call(App& app, std::string_view name, const nlohmann::json& args);

// CallJSON is Call with the arguments as JSON text (a malformed text fails the call).
Result<std::string> CallJSON(App& app, std::string_view name, std::string_view args_json);

// MethodNames lists the callable methods (bare names) in the table's order.
std::vector<std::string> MethodNames();

}  // namespace parvelin::service
