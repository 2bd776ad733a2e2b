#include "corekit/sslcert/tls_policy.h"

#include <string>

#include "corekit/sslcert/pki.h"

namespace korvid::sslcert {

namespace {

// OpenSSL takes suites by name, in two lists (TLS 1.2 and below, TLS 1.3); the names come from
// OpenSSL's own table so that an IANA number it does not know is an error, not a silent gap.
Status SetCipherSuites(SSL_CTX* ctx, std::span<const std::uint16_t> suites) {
  if (suites.empty()) return Ok();
  SslCtxPtr all(SSL_CTX_new(TLS_method()));
  if (!all || SSL_CTX_set_cipher_list(all.get(), "ALL:COMPLEMENTOFALL") != 1) {
    return Fail("failed in listing cipher suites: {}", OpenSSLErrors());
  }
  STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(all.get());
  std::string tls12, tls13;
  for (std::uint16_t id : suites) {
    const SSL_CIPHER* found = nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(known); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
      if (SSL_CIPHER_get_protocol_id(c) == id) found = c;
    }
    if (found == nullptr) return Fail("unknown cipher suite 0x{:04X}", id);
    std::string& list = (id >> 8) == 0x13 ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(found);
  }
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return Fail("failed in setting cipher suites: {}", OpenSSLErrors());
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return Fail("failed in setting cipher suites: {}", OpenSSLErrors());
  }
  return Ok();
}

}  // namespace

Status ApplyServerPolicy(SSL_CTX* ctx, int min_version, std::span<const std::uint16_t> suites) {
  if (min_version == 0) min_version = kMinServerTLSVersion;
  if (min_version < TLS1_VERSION || min_version > TLS1_3_VERSION) {
    return Fail("invalid minimum TLS version 0x{:04X}", min_version);
  }
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1) {
    return Fail("failed in setting minimum TLS version: {}", OpenSSLErrors());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  return SetCipherSuites(ctx, suites);
}

}  // namespace korvid::sslcert
