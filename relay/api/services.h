// Services are the parts of the relay that the API handlers share. The handlers hold a
// reference; the Relay owns every part and outlives the HTTP server.
#pragma once

#include "relay/blob_store.h"
#include "relay/config.h"
#include "relay/pairing_waits.h"
#include "relay/presence.h"
#include "relay/reservations.h"
#include "relay/store/store.h"
#include "relay/worker_pool.h"

namespace parvelin::relay::api {

struct Services {
  const Config& config;
  Store& store;
  BlobStore& blobs;
  Presence& presence;
  PairingWaits& waits;
  WorkerPool& workers;
  Reservations& reservations;
};

}  // namespace parvelin::relay::api
