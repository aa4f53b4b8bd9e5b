/*
 * Registers the health check, which answers {"status": "ok"} through Public rather than Authed,
 * and then adds each area's routes to the same router.
 */
#include "relay/api/routes.h"

#include "relay/api/common.h"

namespace parvelin::relay::api {

void AddRoutes(http::Router& router, Services& s) {
  router.Add("GET", "/v1/health", Public(s, [](http::Request&, const Json&) {
               return JsonResponse(200, Json{{"status", "ok"}});
             }));
  AddAccountRoutes(router, s);
  AddPairingRoutes(router, s);
  AddFriendRoutes(router, s);
  AddFileRoutes(router, s);
}

}  // namespace parvelin::relay::api
