#pragma once
// The simulated WhatsApp network: accounts by phone number with linked devices, pairing by QR
// code, delivery with receipts and offline queues, presence, groups, privacy, blocklists,
// statuses, profile pictures and media blobs. State lives in one SQLite file under the data
// directory and survives restarts. Listens on 127.0.0.1 only.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace vyn::simnet {

// Operations (requests, see wa/sim/frame.hpp) a device connection may send:
//   pairing   pair.start {os, platform, full_sync, full_sync_days} → {refs}; pair.code {code}; pair.stop
//             (then the event pair.success {jid, push_name, token, platform})
//   session   login {jid, token} → {push_name}, followed by the events contacts and every queued
//             event; logout
//   messages  send {to, message, id?} → {id, ts}; mark_read {ids, chat, sender?, type?} (type
//             "read" or "played"); presence {state}; chat_presence {chat, state, media};
//             is_on_whatsapp {phones} → {results}
//   groups    group.create/info/joined/leave/subject/topic/participants
//   account   about.set, picture.set/get, privacy.get/set, blocklist.get/update
// and the phone side (vyn-wa-sim, the phone page): phone.scan, phone.send, phone.pairing,
// phone.state, phone.unlink, phone.push_name.
// Events to devices: message, receipt, history, group_info, contacts, push_name, presence,
// chat_presence, logged_out, pair.success. Events carrying a "seq" are kept until the device
// answers with the event ack {seqs}; a device's acknowledgement of a message is its delivery
// receipt.
// HTTP: GET /phone, POST /upload?type=KIND (encrypted blob) → {url, direct_path},
// GET /mms/... (blobs), GET /pic/PHONE (profile pictures).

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

}  // namespace vyn::simnet
