#pragma once
// Extra certificate authorities beside the system's, for every TLS connection to the CRM side
// (enrollment, relay, uploads, media downloads): the PEM file named by VYN_EXTRA_CA_CERTS.
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/error.hpp"

namespace vyn::platform {

inline constexpr std::string_view kExtraCACertsEnv = "VYN_EXTRA_CA_CERTS";

// The file named by VYN_EXTRA_CA_CERTS, or empty when it is unset or empty. Read at each call.
std::string ExtraCACertsFile();

// Adds every certificate of the PEM file to ctx's trust store, keeping what the store already
// trusts. An error when the file cannot be read or holds no certificate (nothing is added then).
// Thread-safe for distinct contexts.
base::Status AddPEMCertificates(SSL_CTX* ctx, const std::string& pemFile);

}  // namespace vyn::platform
