/*
 * Builds the GnuTLS side of a QUIC connection in which both ends identify themselves by a bare
 * Ed25519 key. A context is made once from a 32-byte secret and holds the priorities and
 * credentials; new_session then derives client or server sessions that borrow them. During the
 * handshake GnuTLS calls back into verify_peer, which extracts the peer's key and lets the TlsPeer
 * found through the session pointer accept or refuse it. Once a protocol has been agreed, it can
 * be read back from the session as a string.
 */
#include "platform/quic/tls.hpp"

#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace kiv::quic {

namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode; only Ed25519 signatures and raw keys are used.
// Every peer is this library, so X25519 is the only group: a second group would cost each dial a key
// share that is never used.
constexpr const char* TLS_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
// Tests only: a dialler that presents an X.509 certificate (and still takes the server's raw key).
constexpr const char* X509_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK";

QuicError tls_error(const char* what, int rv) {
  return QuicError{fmt::format("{}: {}", what, gnutls_strerror(rv))};
}

// The session pointer is the conn_ref given to new_session, in the layout ngtcp2's crypto helpers
// expect. Its user_data goes through void*, so it must have been stored as a TlsPeer* exactly; a
// pointer to another type would be misread without a diagnostic.
TlsPeer* peer_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<TlsPeer*>(ref->user_data) : nullptr;
}

// Reads the peer's Ed25519 key from its raw public key. Any other certificate type is refused: no X.509
// parsing stands in front of peers that have proven nothing yet.
tl::expected<Key32, std::string> peer_key(gnutls_session_t s) {
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return tl::unexpected(std::string("peer certificate is not a raw public key"));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return tl::unexpected(std::string("peer sent no key"));
  gnutls_datum_t x{nullptr, 0};
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return tl::unexpected(std::string("out of memory"));
  // With raw keys the first entry is a DER SubjectPublicKeyInfo instead of a certificate, and
  // there is no chain to walk.
  int rv = gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv >= 0 && gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    gnutls_pubkey_deinit(pub);
    return tl::unexpected(std::string("peer key is not Ed25519"));
  }
  gnutls_ecc_curve_t curve{};
  // For Ed25519 the whole public key comes out in x, so no y is requested. The export allocates
  // x.data, which is why it is freed below on both the matching and the wrong-length path.
  if (rv >= 0) rv = gnutls_pubkey_export_ecc_raw(pub, &curve, &x, nullptr);
  gnutls_pubkey_deinit(pub);
  if (rv < 0) return tl::unexpected(fmt::format("peer key unreadable: {}", gnutls_strerror(rv)));
  Key32 key{};
  // The length is compared before the copy, since memcpy reads key.size() bytes whatever x holds.
  bool ok = x.size == key.size();
  if (ok) std::memcpy(key.data(), x.data, key.size());
  gnutls_free(x.data);
  if (!ok) return tl::unexpected(std::string("peer key has the wrong length"));
  return key;
}

// Tests only: a self-signed X.509 certificate of the endpoint's own key, set as the credential.
int set_x509_key(gnutls_certificate_credentials_t cred, gnutls_privkey_t priv, gnutls_pubkey_t pub) {
  // Each step runs only while rv is not negative, so the first failure skips the rest and its code
  // reaches the caller.
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  const unsigned char serial = 1;
  const std::time_t now = std::time(nullptr);
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, &serial, 1);
  // Valid from one hour before now to one hour after, so clocks that differ by a few minutes still
  // agree that it is current.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "kiv", 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_pubkey(crt, pub);
  // The certificate is passed as its own issuer, which makes it self-signed. Ed25519 has SHA-512
  // built in, hence that digest.
  if (rv >= 0) rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
  gnutls_pcert_st pcert{};
  if (rv >= 0) rv = gnutls_pcert_import_x509(&pcert, crt, 0);
  // pcert carries its own encoded copy and public key by now, so crt can go whether or not the
  // import worked.
  if (crt) gnutls_x509_crt_deinit(crt);
  if (rv < 0) return rv;
  // On success the credentials own priv and the contents of pcert. On failure only pcert is
  // released here; priv stays with the caller, as pub does in both cases.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  if (rv < 0) gnutls_pcert_deinit(&pcert);
  return rv;
}

// GnuTLS calls this after it has checked the peer's CertificateVerify, so the key is proven here.
int verify_peer(gnutls_session_t s) {
  // A non-zero return aborts the handshake, so a session with no peer object attached fails
  // instead of passing unchecked.
  TlsPeer* peer = peer_of(s);
  if (!peer) return GNUTLS_E_CERTIFICATE_ERROR;
  auto key = peer_key(s);
  if (!key) {
    peer->on_peer_key_error(key.error());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // A value returned here is the reason for refusal, an empty one means accepted. Refusals and
  // unreadable keys both go to on_peer_key_error, so the peer object learns the text that GnuTLS's
  // single error code cannot carry.
  if (auto refused = peer->on_peer_key(*key)) {
    peer->on_peer_key_error(*refused);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace

// The secret is the 32-byte Ed25519 seed. libsodium expands it into a 64-byte secret key that
// contains the seed again, so that stack copy is wiped before returning.
Key32 public_key_of(const Key32& secret) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  Key32 out{};
  std::memcpy(out.data(), pk, out.size());
  return out;
}

tl::expected<std::shared_ptr<TlsContext>, QuicError> TlsContext::make(const Key32& secret, bool without_key,
                                                                      bool x509) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->public_ = public_key_of(secret);
  const char* err_pos = nullptr;
  int rv = gnutls_priority_init2(&ctx->priority_, x509 ? X509_PRIORITY : TLS_PRIORITY, &err_pos, 0);
  if (rv < 0) return tl::unexpected(tls_error("TLS priority", rv));
  rv = gnutls_certificate_allocate_credentials(&ctx->cred_);
  if (rv < 0) return tl::unexpected(tls_error("TLS credentials", rv));
  // A context without a key still has its priorities, credentials and public_ set, but presents
  // nothing to the peer. Servers from new_session require a certificate, so dialling one with it
  // fails the handshake.
  if (without_key) return ctx;

  gnutls_datum_t x{const_cast<unsigned char*>(ctx->public_.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // The credentials copy this struct and take ownership of what it points to.
  gnutls_pcert_st pcert{};
  rv = gnutls_privkey_init(&priv);
  if (rv >= 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv >= 0) rv = gnutls_pubkey_init(&pub);
  if (rv >= 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  // A failure in the steps above skips this branch even when x509 is set, and is cleaned up by the
  // shared path below.
  if (rv >= 0 && x509) {
    rv = set_x509_key(ctx->cred_, priv, pub);
    // The certificate holds its own copy of the public key, so pub is released on success too,
    // unlike in the raw-key path.
    gnutls_pubkey_deinit(pub);
    if (rv < 0) {
      gnutls_privkey_deinit(priv);
      return tl::unexpected(tls_error("TLS key", rv));
    }
    return ctx;
  }
  if (rv >= 0)
    rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // takes `pub`
  else if (pub)
    gnutls_pubkey_deinit(pub);
  if (rv < 0) {
    if (priv) gnutls_privkey_deinit(priv);
    return tl::unexpected(tls_error("TLS key", rv));
  }
  // From a successful return on, priv belongs to the credentials and must not be freed here; after
  // a failure both it and pcert are still ours.
  rv = gnutls_certificate_set_key(ctx->cred_, nullptr, 0, &pcert, 1, priv);
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return tl::unexpected(tls_error("TLS key", rv));
  }
  return ctx;
}

// Each member is tested because make can drop a half-built context, for example when the
// credentials could not be allocated. Freeing the credentials also frees the key they took over.
TlsContext::~TlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (priority_) gnutls_priority_deinit(priority_);
}

// The caller owns the returned session and must deinit it. The session refers to cred_ without
// copying it and keeps conn_ref as a plain pointer, so the context and conn_ref must both outlive
// it.
tl::expected<gnutls_session_t, QuicError> TlsContext::new_session(bool server,
                                                                  const std::vector<std::string>& alpns,
                                                                  void* conn_ref) const {
  gnutls_session_t s = nullptr;
  // QUIC has no EndOfEarlyData message, so GnuTLS must not send or expect one. Without tickets
  // there is no resumption, so each connection runs the full key check. Raw keys are off in GnuTLS
  // unless enabled here.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_NO_TICKETS | GNUTLS_ENABLE_RAWPK;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return tl::unexpected(tls_error("TLS session", rv));
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helper's result is not a GnuTLS error code, so it gets a fixed text instead of
  // going through tls_error.
  if (rv != 0) {
    gnutls_deinit(s);
    return tl::unexpected(QuicError{"TLS session: QUIC set-up failed"});
  }
  rv = gnutls_priority_set(s, priority_);
  if (rv >= 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv >= 0) {
    gnutls_session_set_ptr(s, conn_ref);
    gnutls_session_set_verify_function(s, verify_peer);
    // A TLS server does not ask for a client certificate by default; requiring one makes the
    // dialler prove its key as well.
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> list;
    for (const auto& a : alpns)
      list.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                    static_cast<unsigned>(a.size())});
    // GnuTLS copies the names, so the list and the strings behind it may go after this call.
    // Mandatory means that a handshake with no protocol in common fails instead of continuing
    // without one.
    rv = gnutls_alpn_set_protocols(s, list.data(), static_cast<unsigned>(list.size()), GNUTLS_ALPN_MANDATORY);
  }
  if (rv < 0) {
    gnutls_deinit(s);
    return tl::unexpected(tls_error("TLS session", rv));
  }
  return s;
}

// Empty while no protocol has been selected. The name is copied by length out of the session's
// memory, so the result stays valid after the session is gone.
std::string negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t d{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &d) != 0 || !d.data) return "";
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace kiv::quic
