#include "platform/tls_trust.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vyn::platform {

std::string ExtraCACertsFile() {
  const char* v = std::getenv(std::string(kExtraCACertsEnv).c_str());
  return v ? std::string(v) : std::string();
}

base::Status AddPEMCertificates(SSL_CTX* ctx, const std::string& pemFile) {
  if (ctx == nullptr) return base::Error("extra CA certificates: no TLS context");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return base::Errorf("extra CA certificates: cannot read {}", pemFile);
  }
  // Read them all first so that a damaged file adds nothing.
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c, X509_free);
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) return base::Errorf("extra CA certificates: no certificate in {}", pemFile);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (auto& c : certs) {
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      // Already present is fine; anything else is not.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return base::Errorf("extra CA certificates: cannot add a certificate of {}", pemFile);
    }
  }
  return base::Ok();
}

}  // namespace vyn::platform
