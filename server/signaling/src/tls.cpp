/*
 * Makes and loads TLS certificates with OpenSSL and checks a server by certificate fingerprint
 * instead of by a trusted issuer. On the server side self_signed_pem produces PEM text, and
 * server_config_from_pem turns that or the operator's own PEM into a context. On the client side
 * pinned_client_config installs FingerprintVerifier as the whole certificate check, and
 * verify_failure later tells whether that check ended the handshake. OpenSSL reports failures
 * through a per-thread error queue, which openssl_error reads and empties.
 */
#include "lumora/signaling/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace lumora::signaling::tls {
namespace {

// The free function is part of the type, so an Owned pointer stores no deleter. Free has to return
// void, which fits BIO_free_all but not BIO_free.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using BnPtr = Owned<BIGNUM, BN_free>;

// Frees the stack together with the names in it, so a name pushed onto it must not be freed
// separately.
void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using GeneralNamesPtr = Owned<GENERAL_NAMES, free_general_names>;

// The reason text of the newest queued OpenSSL error (the queue is cleared), or `fallback`.
Error openssl_error(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      // OpenSSL has no reason text for this code, so its generic form with the numeric code is
      // used.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  // Errors left behind would be taken for the cause of a later failure on this thread, also by
  // next_pem_section, which decides by the newest entry.
  ERR_clear_error();
  return Error(text.empty() ? std::string(fallback) : text);
}

// The BIO reads from `text` without copying it, so the text must outlive the BIO. The length is
// passed along, so no terminating NUL is needed.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Copies the bytes, because the buffer belongs to the BIO and goes away with it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

struct PemSection {
  std::string name;
  std::vector<std::uint8_t> data;
};

// Reads the next PEM section; nothing at the end of the text, an error for a malformed section.
Result<std::optional<PemSection>> next_pem_section(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    unsigned long code = ERR_peek_last_error();
    // OpenSSL reports "no start line" both at the end of the text and for text without any PEM. It
    // therefore means "no more sections", and the callers decide whether they found enough.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemSection>();
    }
    return unexpected(openssl_error("malformed PEM"));
  }
  // PEM_read_bio hands over three buffers that the caller must free, so name and data are copied
  // first.
  PemSection section{name, std::vector<std::uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return std::optional<PemSection>(std::move(section));
}

// Returns the DER bytes of the certificates in the order of the text; the first one is treated as
// the leaf. Sections of other kinds, such as a key in the same file, are skipped. With
// `first_only` reading stops at the first certificate, so a malformed section behind it goes
// unnoticed.
Result<std::vector<std::vector<std::uint8_t>>> cert_sections(std::string_view pem, bool first_only) {
  auto bio = memory_bio(pem);
  std::vector<std::vector<std::uint8_t>> certs;
  while (true) {
    auto section = next_pem_section(bio.get());
    if (!section) return unexpected(std::move(section.error()));
    if (!*section) break;
    if ((*section)->name != PEM_STRING_X509) continue;
    certs.push_back(std::move((*section)->data));
    if (first_only) break;
  }
  if (certs.empty()) return fail("no certificate in PEM");
  return certs;
}

Result<X509Ptr> parse_der(const std::vector<std::uint8_t>& der) {
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return unexpected(openssl_error("malformed certificate"));
  return cert;
}

// The first call only measures, the second writes and advances `p`. The max keeps a negative error
// result from turning into a huge size.
std::vector<std::uint8_t> to_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(std::max(len, 0)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// An IP literal becomes an address entry of 4 or 16 raw bytes, since clients match addresses
// against that kind and not against DNS names. Other text becomes a DNS entry, whose string type
// holds 7-bit ASCII. The caller owns the returned name.
Result<GENERAL_NAME*> subject_alt_name(const std::string& host) {
  unsigned char ip[16];
  int ip_len = 0;
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    ip_len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    ip_len = 16;
  } else if (std::any_of(host.begin(), host.end(),
                         [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return fail("host name is not 7-bit ASCII: {}", host);
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (ip_len != 0) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, ip, ip_len);
    // set0 hands `value` over to `name`, so it is not freed here.
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
  } else {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    ASN1_STRING_set(value, host.data(), static_cast<int>(host.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, value);
  }
  return name;
}

// Builds a version 3 certificate signed by its own key. The `ok` chain skips the remaining steps
// after the first failure, so one check reports them together.
Result<X509Ptr> make_certificate(EVP_PKEY* key, const std::vector<std::string>& hosts) {
  X509Ptr cert(X509_new());
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1;

  // A random positive 127-bit serial: unique enough that browsers never see two certificates with
  // the same issuer and serial.
  std::uint8_t serial[16];
  if (ok) ok = RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;
  BnPtr serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Writes into the certificate's own serial number field, so there is no separate result to free.
  ok = ok && serial_bn && BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) != nullptr;

  // The range is wide enough that neither expiry nor a badly set clock gets in the way. The
  // function picks the encoding X.509 asks for: the short UTCTime for 1975, GeneralizedTime for
  // 4096.
  ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
       ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;

  // Points into the certificate, so the entry added below changes it directly. Setting the same
  // name as issuer makes it self-signed in form.
  X509_NAME* subject = ok ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Lumora Tandem"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return unexpected(openssl_error("certificate generation failed"));

  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& host : hosts) {
    auto name = subject_alt_name(host);
    if (!name) return unexpected(std::move(name.error()));
    sk_GENERAL_NAME_push(names.get(), *name);
  }
  // The signature covers the extension too, so signing must come last. X509_sign returns the
  // signature length, which is why success is tested as above zero and not as 1.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return unexpected(openssl_error("certificate generation failed"));
  }
  return cert;
}

// The first PKCS#8, PKCS#1 or SEC1 private-key section; other sections are skipped.
Result<PkeyPtr> first_private_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  while (true) {
    auto section = next_pem_section(bio.get());
    if (!section) return unexpected(std::move(section.error()));
    if (!*section) return fail("no private key in PEM");
    const auto& name = (*section)->name;
    // Skipping matters for EC key files, which often start with an "EC PARAMETERS" section. An
    // encrypted key has another section name and is passed over as well.
    if (name != PEM_STRING_PKCS8INF && name != PEM_STRING_RSA && name != PEM_STRING_ECPRIVATEKEY) continue;
    const unsigned char* p = (*section)->data.data();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>((*section)->data.size())));
    if (!key) return unexpected(openssl_error("malformed private key"));
    return key;
  }
}

// Adapter to the callback form of OpenSSL; `arg` is the verifier registered in
// pinned_client_config.
int pinned_verify(X509_STORE_CTX* ctx, void* arg) {
  return static_cast<const FingerprintVerifier*>(arg)->verify(ctx) ? 1 : 0;
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

Result<SelfSignedPem> self_signed_pem(const std::vector<std::string>& hosts) {
  // With no hosts given the certificate is issued for "localhost".
  std::vector<std::string> names = hosts.empty() ? std::vector<std::string>{"localhost"} : hosts;
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return unexpected(openssl_error("key generation failed"));
  auto cert = make_certificate(key.get(), names);
  if (!cert) return unexpected(std::move(cert.error()));

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert->get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return unexpected(openssl_error("PEM encoding failed"));
  }
  return SelfSignedPem{bio_text(cert_bio.get()), bio_text(key_bio.get()),
                       fingerprint_sha256(to_der(cert->get()))};
}

Result<std::vector<std::uint8_t>> first_cert_der(std::string_view pem) {
  auto certs = cert_sections(pem, true);
  if (!certs) return unexpected(std::move(certs.error()));
  return std::move(certs->front());
}

Result<std::shared_ptr<boost::asio::ssl::context>> server_config_from_pem(std::string_view cert_pem,
                                                                          std::string_view key_pem) {
  // Repeated calls cost nothing, as call_once runs the setup a single time; that lets the entry
  // points here call it themselves.
  install_crypto_provider();
  auto chain = cert_sections(cert_pem, false);
  if (!chain) return unexpected(std::move(chain.error()));

  auto key = first_private_key(key_pem);
  if (!key) return unexpected(std::move(key.error()));

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  for (std::size_t i = 0; i < chain->size(); ++i) {
    auto cert = parse_der((*chain)[i]);
    if (!cert) return unexpected(std::move(cert.error()));
    // The first certificate is the server's own, the later ones are sent along as its chain. Both
    // calls take their own reference, so `cert` may free its one at the end of the pass.
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert->get()) : SSL_CTX_add1_chain_cert(ctx, cert->get());
    if (ok != 1) return unexpected(openssl_error("unusable certificate"));
  }
  // The key is checked against the leaf loaded above, so a key from another certificate fails here
  // and not at the first handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return unexpected(openssl_error("unusable private key"));
  }
  return context;
}

// verify compares the text exactly, so a fingerprint given in lower case is brought to upper case
// once here.
FingerprintVerifier::FingerprintVerifier(std::string_view expected) : expected_(expected) {
  std::transform(expected_.begin(), expected_.end(), expected_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
}

// Looks at the leaf alone: issuer, dates and host name play no part. The error code is set in both
// cases because it becomes the connection's verify result, which verify_failure reads.
bool FingerprintVerifier::verify(X509_STORE_CTX* ctx) const {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  bool ok = leaf != nullptr && fingerprint_sha256(to_der(leaf)) == expected_;
  X509_STORE_CTX_set_error(ctx, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return ok;
}

std::shared_ptr<boost::asio::ssl::context> pinned_client_config(std::string_view expected_fingerprint) {
  install_crypto_provider();
  struct Pinned {
    explicit Pinned(std::string_view fp) : verifier(fp) {}
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
    FingerprintVerifier verifier;
  };
  auto pinned = std::make_shared<Pinned>(expected_fingerprint);
  SSL_CTX* ctx = pinned->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Without SSL_VERIFY_PEER a client would carry on with the handshake after a failed check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, pinned_verify, &pinned->verifier);
  // The returned pointer addresses the context but owns the whole Pinned object. OpenSSL keeps a
  // bare pointer to the verifier, so the caller must hold this pointer for as long as handshakes
  // run on the context.
  return std::shared_ptr<boost::asio::ssl::context>(pinned, &pinned->context);
}

// Gives a text just for a fingerprint mismatch; a null `ssl` or another verify result yields
// nothing.
std::optional<std::string> verify_failure(const SSL* ssl) {
  if (ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION) {
    return std::string(kFingerprintMismatch);
  }
  return std::nullopt;
}

}  // namespace lumora::signaling::tls
