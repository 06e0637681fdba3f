#pragma once
// Turns an event frame from the network into a wa::Event plus what the client must change in
// its device store, as plain data: no store, no connection, and nothing a peer sends throws.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "wa/device_store.hpp"
#include "wa/event.hpp"

namespace vyn::wa::sim {

// Readers of the network's JSON: a missing key or a value of another type gives the empty value.
std::string JStr(const base::Json& j, const char* key);
int64_t JInt(const base::Json& j, const char* key);
bool JBool(const base::Json& j, const char* key);
JID JJid(const base::Json& j, const char* key);
std::vector<JID> JJids(const base::Json& j, const char* key);

// The network's number for an event that waits for the device's acknowledgement.
std::optional<int64_t> EventSeq(const base::Json& data);

struct PutContact {
  JID jid;
  ContactInfo info;
};
struct PutLIDMapping {
  JID lid;
  JID pn;
};
// Someone's new push name: the device's own (when jid is the stored identity) or a contact's,
// whose hidden identity the store may map to a phone number.
struct PushNameChange {
  JID jid;
  std::string name;
};
using StoreChange = std::variant<PutContact, PutLIDMapping, PushNameChange>;

struct IdentityToSave {
  JID jid;
  std::string pushName, platform, token;
};

struct DecodedEvent {
  // None: nothing to hand on (the store changes only, or a malformed event that is dropped).
  std::optional<Event> event;
  // Acknowledged once every handler has taken the event; none: never acknowledged.
  std::optional<int64_t> seq;
  // Applied in order before the event is handed on.
  std::vector<StoreChange> changes;
  // A pairing finished: saved first; when saving fails nothing else happens.
  std::optional<IdentityToSave> saveIdentity;
  // The network forgot the device: identity cleared, no reconnection.
  bool clearIdentity = false;
};

// None for an event name the client does not know (the caller acknowledges it at once).
std::optional<DecodedEvent> DecodeEvent(const std::string& name, const base::Json& data);

}  // namespace vyn::wa::sim
