/*
 * Turns OpenSSL's C interface into functions that return values or a Result. One group creates
 * keys, certificates and signing requests, another reads and writes PEM, and a third makes the
 * JWK, thumbprint and JWS texts for ACME. MakeChallengeCert and MakeSelfSigned share SelfSign,
 * while the JOSE functions build on Base64URL and PaddedParam. The state shared between calls is
 * OpenSSL's error queue of the thread, which OpenSSLErrors empties into failure messages. Raw
 * pointer arguments stay owned by the caller.
 */
#include "corekit/sslcert/pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace korvid::sslcert {

namespace {

// This deleter and those below let unique_ptr release OpenSSL objects on each early return.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The BIO reads straight from the caller's memory without copying, so data must outlive it. The
// length is passed along, so no terminator is needed.
BioPtr MemReader(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer obtained here leads into the BIO's own buffer, hence the copy before the BIO is
// freed.
std::string DrainBio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  // A missing or unreadable time becomes the epoch, so a certificate with a broken end date looks
  // long expired.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm reads the fields as UTC, as certificate times are; mktime would shift them by the local
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// SAN text for X509V3_EXT_conf_nid: "DNS:a,IP:127.0.0.1". Callers pass names without commas.
std::string SanText(const std::vector<std::string>& names) {
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    // Only the results of inet_pton matter; buf is scratch space large enough for IPv6. "::1"
    // becomes "IP:::1", where the first colon ends the type.
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ',';
    san += (ip ? "IP:" : "DNS:") + n;
  }
  return san;
}

// Guards names that are pasted into extension text. "a,DNS:b" would otherwise add a second name, a
// line break would end the list early, and a NUL would cut the string at c_str().
bool SafeName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c == ',' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// A self-signed v3 certificate for `names` with `key`, plus optional extra extensions.
Result<X509Ptr> SelfSign(EVP_PKEY* key, const std::vector<std::string>& names,
                         std::chrono::seconds back, std::chrono::seconds forward,
                         std::vector<X509_EXTENSION*> extra) {
  for (const auto& n : names) {
    if (!SafeName(n)) return Fail("invalid certificate name");
  }
  X509Ptr cert(X509_new());
  if (!cert) return Fail("X509_new: {}", OpenSSLErrors());
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("RAND_bytes: {}", OpenSSLErrors());
  // Keeps the number below 2^127, so its DER form fits in 16 bytes without an extra leading zero.
  // A first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail("serial: {}", OpenSSLErrors());
  }
  // Starting in the past lets peers accept the certificate even if their clocks run somewhat
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -static_cast<long>(back.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(forward.count()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Without names the certificate gets this fixed CN and no subjectAltName.
  const std::string cn = names.empty() ? std::string("korvid") : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Self-signed means issuer equals subject. The name is copied, so the subject has to be complete
  // by now.
  X509_set_issuer_name(cert.get(), subject);
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail("X509_set_pubkey: {}", OpenSSLErrors());
  if (!names.empty()) {
    const std::string san = SanText(names);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return Fail("subjectAltName: {}", OpenSSLErrors());
    }
  }
  for (X509_EXTENSION* e : extra) {
    // The certificate takes a copy, so the extensions in extra still belong to the caller.
    if (X509_add_ext(cert.get(), e, -1) != 1) return Fail("X509_add_ext: {}", OpenSSLErrors());
  }
  // Signing comes last because the signature covers all the fields set above. The result is the
  // signature's length, so 0 is the failure value.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return Fail("X509_sign: {}", OpenSSLErrors());
  }
  return cert;
}

// Returns a coordinate of the public key as exactly 32 big-endian bytes. JWK needs the full width:
// a value that fits in 31 bytes gets a leading zero byte, where a plain conversion would drop it.
Result<std::string> PaddedParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return Fail("{}", OpenSSLErrors());
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  unsigned char buf[32];
  // A coordinate that needs more than 32 bytes, as on P-384, fails here instead of being cut.
  if (BN_bn2binpad(bn.get(), buf, sizeof buf) != 32) return Fail("EC coordinate too long");
  return std::string(reinterpret_cast<char*>(buf), sizeof buf);
}

}  // namespace

// Adds a reference, so the result and the caller's pointer are released independently. Null gives
// an empty pointer.
PkeyPtr RefKey(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return PkeyPtr(key);
}

// Shares a certificate in the same way as RefKey shares a key.
X509Ptr RefCert(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return X509Ptr(cert);
}

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  // ERR_get_error removes what it returns, oldest first. Emptying the queue keeps these errors out
  // of the message for a later failure.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

std::string Base64URL(std::string_view data) {
  // The encoder writes four characters for every started group of three bytes, plus a terminating
  // NUL. One byte needs 4 + 1 places and ends up as two characters once the padding is gone; empty
  // input gives an empty string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // The returned count leaves out the NUL, so this drops it.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  // The result is the 32 raw bytes, not hex text.
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<PkeyPtr> GenerateECKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("failed in generating key: {}", OpenSSLErrors());
  return key;
}

Result<std::string> KeyToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted, so whoever stores the text has to
  // restrict access to it.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("failed in encoding key: {}", OpenSSLErrors());
  }
  return DrainBio(bio.get());
}

Result<std::string> CertToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Fail("failed in encoding certificate: {}", OpenSSLErrors());
  }
  return DrainBio(bio.get());
}

Result<PkeyPtr> ParseKeyPEM(std::string_view pem) {
  BioPtr bio = MemReader(pem);
  // An encrypted key is refused: OpenSSL's default callback would ask the terminal for a
  // passphrase, and a daemon has nobody to answer.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  // Blocks of other types are skipped, so a file that also holds certificates works. The
  // callback's empty passphrase makes decryption fail and the read return null.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return Fail("no private key found: {}", OpenSSLErrors());
  return key;
}

Result<std::vector<X509Ptr>> ParseCertsPEM(std::string_view pem) {
  BioPtr bio = MemReader(pem);
  std::vector<X509Ptr> certs;
  // Takes the certificates in file order and passes over other blocks, such as a private key. Each
  // one is owned by the vector as soon as it is read.
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(c);
  }
  // The loop ends on "no start line"; anything else is a damaged block.
  unsigned long err = ERR_peek_last_error();
  // Peeking leaves the queue intact, so OpenSSLErrors can still describe a damaged block.
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
    return Fail("invalid certificate: {}", OpenSSLErrors());
  }
  // Reaching the end of the text is expected here; its error must not turn up in a later message.
  ERR_clear_error();
  if (certs.empty()) return Fail("no certificate found");
  return certs;
}

Result<KeyedChain> ParseKeyedChain(std::string_view pem) {
  KeyedChain kc;
  // The text is parsed twice, each time for one kind of block, so the key may stand before or
  // after the certificates.
  auto key = ParseKeyPEM(pem);
  if (!key) return Fail(key.error());
  auto certs = ParseCertsPEM(pem);
  if (!certs) return Fail(certs.error());
  kc.key = std::move(*key);
  kc.chain = std::move(*certs);
  if (X509_check_private_key(kc.leaf(), kc.key.get()) != 1) {
    // The message below does not use the queue, so the mismatch error is dropped here.
    ERR_clear_error();
    return Fail("private key does not match the certificate");
  }
  return kc;
}

// Writes the key first and then the certificates in chain order, a layout that ParseKeyedChain
// reads back. The result contains the private key in the clear.
Result<std::string> KeyedChainToPEM(const KeyedChain& kc) {
  auto out = KeyToPEM(kc.key.get());
  if (!out) return out;
  for (const auto& c : kc.chain) {
    auto pem = CertToPEM(c.get());
    if (!pem) return pem;
    *out += *pem;
  }
  return out;
}

// Lists only the DNS entries of subjectAltName: IP addresses are skipped and the CN is not
// consulted. A certificate without the extension gives an empty list.
std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> names;
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    // ASN.1 strings carry their own length and need not end in NUL, so the length is passed
    // explicitly.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(gens);
  return names;
}

std::chrono::system_clock::time_point NotBefore(X509* cert) {
  return AsnTime(X509_get0_notBefore(cert));
}

std::chrono::system_clock::time_point NotAfter(X509* cert) {
  return AsnTime(X509_get0_notAfter(cert));
}

Result<std::string> MakeCSR(EVP_PKEY* key, const std::string& domain) {
  // The domain is pasted into the extension text below, so it must not contain separators.
  if (!SafeName(domain)) return Fail("invalid certificate name");
  std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
  if (!req) return Fail("X509_REQ_new: {}", OpenSSLErrors());
  // PKCS#10 defines only version 1, which is encoded as 0.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  const std::string san = "DNS:" + domain;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return Fail("subjectAltName: {}", OpenSSLErrors());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  int added = X509_REQ_add_extensions(req.get(), exts);
  // The request holds its own encoding of the extensions by now, so the list and its element are
  // freed whether or not the call succeeded.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return Fail("X509_REQ_add_extensions: {}", OpenSSLErrors());
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) == 0) {
    return Fail("X509_REQ_sign: {}", OpenSSLErrors());
  }
  // A null pointer makes i2d allocate the buffer, which then has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return Fail("i2d_X509_REQ: {}", OpenSSLErrors());
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<KeyedChain> MakeChallengeCert(const std::string& domain,
                                     std::string_view key_authorization) {
  auto key = GenerateECKey();
  if (!key) return Fail(key.error());
  // id-pe-acmeIdentifier; its value is the DER of OCTET STRING (SIZE (32)).
  const std::string digest = Sha256(key_authorization);
  // Tag 0x04 and length 0x20 (32) precede the digest, 34 bytes in total. The digest size is fixed,
  // so the header can be a constant.
  std::string der = std::string("\x04\x20", 2) + digest;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* ext = nullptr;
  if (oid != nullptr && value != nullptr &&
      ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size())) == 1) {
    // The 1 marks the extension critical, as RFC 8737 requires. The DER above is wrapped once
    // more, since every extension value is itself an OCTET STRING.
    ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  }
  // The extension has copies of both, and freeing null does nothing, so these calls fit every
  // outcome above.
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (ext == nullptr) return Fail("acmeIdentifier: {}", OpenSSLErrors());
  // SelfSign adds only a copy, so the original needs an owner here.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext_owner(ext);
  auto cert =
      SelfSign(key->get(), {domain}, std::chrono::hours(1), std::chrono::hours(24 * 7), {ext});
  if (!cert) return Fail(cert.error());
  KeyedChain kc;
  kc.key = std::move(*key);
  kc.chain.push_back(std::move(*cert));
  return kc;
}

Result<KeyedChain> MakeSelfSigned(const std::vector<std::string>& names,
                                  std::chrono::seconds valid_for) {
  auto key = GenerateECKey();
  if (!key) return Fail(key.error());
  // valid_for counts from now and the start lies an hour back, so the whole span is one hour
  // longer than asked for.
  auto cert = SelfSign(key->get(), names, std::chrono::hours(1), valid_for, {});
  if (!cert) return Fail(cert.error());
  KeyedChain kc;
  kc.key = std::move(*key);
  kc.chain.push_back(std::move(*cert));
  return kc;
}

Result<std::string> JWK(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return Fail("account key is not an EC key");
  auto x = PaddedParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return Fail(x.error().Wrap("account key"));
  auto y = PaddedParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return Fail(y.error().Wrap("account key"));
  // The thumbprint hashes exactly this text, so the members must stay in alphabetical order
  // without spaces, as RFC 7638 demands. Any change would give a thumbprint the authority does not
  // expect. Doubled braces are fmt's escape for single ones.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", Base64URL(*x),
                     Base64URL(*y));
}

Result<std::string> JWKThumbprint(EVP_PKEY* key) {
  auto jwk = JWK(key);
  if (!jwk) return jwk;
  // The 32 digest bytes become 43 characters.
  return Base64URL(Sha256(*jwk));
}

Result<std::string> SignJWS(EVP_PKEY* key, std::string_view protected_json,
                            std::string_view payload) {
  const std::string prot = Base64URL(protected_json);
  const std::string body = Base64URL(payload);
  // The signature covers the encoded texts, so the same two strings must go into the result
  // unchanged. An empty payload stays an empty string, which is what POST-as-GET needs.
  const std::string input = prot + "." + body;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first EVP_DigestSign call has no output buffer and only reports the largest possible
  // signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Fail("failed in signing request: {}", OpenSSLErrors());
  }
  std::string der(len, '\0');
  // Now len is set to the size actually written. DER signatures vary in length, so the decoding
  // below uses len and not der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("failed in signing request: {}", OpenSSLErrors());
  }
  // JWS wants r || s, each 32 bytes, instead of the DER sequence OpenSSL produces.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return Fail("failed in signing request: {}", OpenSSLErrors());
  unsigned char rs[64];
  // Padding puts s at offset 32 even when r has leading zero bytes. Without it, an occasional
  // signature would come out short and be rejected.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Fail("failed in signing request: bad signature size");
  // Base64url text needs no JSON escaping, so plain formatting is enough. The 64 signature bytes
  // become 86 characters.
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", prot, body,
                     Base64URL(std::string_view(reinterpret_cast<char*>(rs), sizeof rs)));
}

}  // namespace korvid::sslcert
