#pragma once
// The simulated WhatsApp network: accounts by phone number with linked devices, pairing by QR
// code, delivery with receipts and offline queues, presence, groups, privacy, blocklists,
// statuses, profile pictures and media blobs. State lives in one SQLite file under the data
// directory and survives restarts. Listens on 127.0.0.1 only.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace vyn::wa::sim {

struct ServerOptions {
  uint16_t port = 7300;  // 0 picks a free port
  std::string dataDir;   // holds network.db
  bool demo = false;     // phones linking for the first time get contacts, a group and chats
  int flushBatch = 500;  // queued events sent to a device per round, the next after all are acked
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& opts);
  virtual ~Server() = default;
  virtual uint16_t Port() const = 0;
  // ws://127.0.0.1:PORT/ws: the address clients connect to.
  virtual std::string NetworkURL() const = 0;
  // http://127.0.0.1:PORT/phone: the phone page.
  virtual std::string PhoneURL() const = 0;
  // Closes every connection and the database. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace vyn::wa::sim
