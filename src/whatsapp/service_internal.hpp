#pragma once
// Shared by the service's source files only.
#include <optional>
#include <string>

#include "whatsapp/media_descriptor.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// A message ready to be stored, with what happens to its media afterwards.
struct Service::Prepared {
  Message message;
  std::optional<Descriptor> descriptor;
  bool eligible = false;
};

// The error of operations that need a connection (or a client) the service does not have.
inline base::Error notConnected() { return base::Error(std::string(kNotConnected), std::string(kNotConnected)); }

// True for JIDs of groups.
inline bool IsGroupChat(std::string_view jid) { return jid.find("@g.us") != std::string_view::npos; }

}  // namespace vyn::whatsapp
