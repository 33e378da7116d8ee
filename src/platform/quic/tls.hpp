// TLS 1.3 for the QUIC endpoint library: GnuTLS sessions that authenticate both ends with raw Ed25519
// public keys (RFC 7250) and nothing else (an X.509 certificate fails the handshake), ALPN mandatory,
// compatibility mode off.
//
// One TlsContext per endpoint holds the priority cache and the credentials made from the endpoint's
// 32-byte secret. Each connection gets its own session; the peer's key reaches the connection through
// TlsPeer after GnuTLS has checked the peer's CertificateVerify signature, so a key handed over there is
// proven. Thread-safety: a TlsContext is immutable after make() and may be shared; a session belongs to
// the thread (strand) of its connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <tl/expected.hpp>

#include "platform/quic/types.hpp"

namespace kiv::quic {

// What a connection learns from its TLS session. The session's user pointer must be an
// ngtcp2_crypto_conn_ref whose user_data points at the TlsPeer.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  // The peer proved possession of `key`. Returning a text rejects the peer (bad_certificate).
  virtual std::optional<std::string> on_peer_key(const Key32& key) = 0;
  // The peer's certificate could not be read as an Ed25519 key.
  virtual void on_peer_key_error(const std::string& why) = 0;
};

class TlsContext {
 public:
  // `without_key` makes a context that presents no certificate at all, `x509` one that presents its key
  // in a self-signed X.509 certificate (both for tests of refused clients).
  [[nodiscard]] static tl::expected<std::shared_ptr<TlsContext>, QuicError> make(const Key32& secret,
                                                                                 bool without_key = false,
                                                                                 bool x509 = false);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const Key32& public_key() const { return public_; }

  // A session set up for QUIC (client: exactly one ALPN; server: the whole list). `conn_ref` becomes
  // the session's user pointer.
  [[nodiscard]] tl::expected<gnutls_session_t, QuicError> new_session(bool server,
                                                                      const std::vector<std::string>& alpns,
                                                                      void* conn_ref) const;

 private:
  TlsContext() = default;
  Key32 public_{};
  gnutls_priority_t priority_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The negotiated ALPN of a finished handshake, empty when none.
std::string negotiated_alpn(gnutls_session_t session);

// The 32-byte public key derived from a secret (libsodium's Ed25519 seed expansion).
Key32 public_key_of(const Key32& secret);

}  // namespace kiv::quic
