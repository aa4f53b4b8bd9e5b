// StoreUnavailable marks an error that means the records could not be reached for the moment
// (the database is down, restarting or unreachable): the request was not carried out, or its
// outcome is unknown, and the relay answers 503 so that the client tries again later.
#pragma once

#include "base/error.h"

namespace parvelin::relay {

struct StoreUnavailable {};

// IsUnavailable is true when err (or one of its causes) is a StoreUnavailable error.
inline bool IsUnavailable(const Error& err) { return err.Find<StoreUnavailable>() != nullptr; }

}  // namespace parvelin::relay
