// The TLS policy of every Korvid server: which protocol versions and cipher suites it accepts,
// in which order it prefers them, and which OpenSSL options it sets. Each server builds its own
// SSL_CTX (from the certificate manager, or from fixed files in tests) and applies this policy
// to it, so that a change of policy reaches every listener at once.
//
// The policy: TLS 1.2 at least (1.0 and 1.1 are deprecated by RFC 8996); the server's order of
// preference wins over the client's, so clients that offer weak suites first still get a strong
// one; no renegotiation (a client-triggered CPU cost and a history of attacks). Servers that
// choose their suites (SMTP's STARTTLS) offer kServerCipherSuites; the rest keep OpenSSL's
// defaults.
//
// Everything here is stateless and may be called from any thread, on a context not yet shared.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <span>

#include "corekit/error.h"

namespace korvid::sslcert {

inline constexpr int kMinServerTLSVersion = TLS1_2_VERSION;

// By IANA number, in preference order. TLS 1.2: ECDHE only (forward secrecy) with an AEAD,
// ChaCha20-Poly1305 first, then AES-128-GCM and AES-256-GCM, ECDSA before RSA in each pair:
// ECDHE-ECDSA-CHACHA20-POLY1305, ECDHE-RSA-CHACHA20-POLY1305, ECDHE-ECDSA-AES128-GCM-SHA256,
// ECDHE-RSA-AES128-GCM-SHA256, ECDHE-ECDSA-AES256-GCM-SHA384, ECDHE-RSA-AES256-GCM-SHA384.
// TLS 1.3: the three standard suites, AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305.
inline constexpr std::uint16_t kServerCipherSuites[] = {0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC02C,
                                                        0xC030, 0x1301, 0x1302, 0x1303};

// Applies the policy to a server context: the minimum version `min_version` (a TLS1_x_VERSION
// constant; kMinServerTLSVersion when 0) and `cipher_suites` by IANA number in preference order
// (TLS 1.3 suites among them replace OpenSSL's TLS 1.3 list; an empty list keeps OpenSSL's
// defaults). Fails on a version outside TLS 1.0-1.3 or a suite OpenSSL does not know.
Status ApplyServerPolicy(SSL_CTX* ctx, int min_version = 0,
                         std::span<const std::uint16_t> cipher_suites = {});

}  // namespace korvid::sslcert
