#include "platform/zone.h"

namespace parvelin::platform {

Status MarkFromInternet(const std::string& /*path*/) { return Ok(); }

}  // namespace parvelin::platform
