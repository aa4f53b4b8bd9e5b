// Routes registers every endpoint of the relay API, version 1, on a router. Each area keeps
// its handlers in a file of its own: accounts, pairing, friends and files.
#pragma once

#include "relay/api/services.h"
#include "relay/http/router.h"

namespace parvelin::relay::api {

void AddRoutes(http::Router& router, Services& s);

void AddAccountRoutes(http::Router& router, Services& s);
void AddPairingRoutes(http::Router& router, Services& s);
void AddFriendRoutes(http::Router& router, Services& s);
void AddFileRoutes(http::Router& router, Services& s);

}  // namespace parvelin::relay::api
