// The process-wide TLS layer of the transport: four shared contexts (two
// accepting, two connecting), the engine's certificate and the trust settings
// of the certificate store, the revocation list the store names, and the
// comparison of packed version numbers.
#pragma once
#include <cstdint>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct x509_st;
struct X509_crl_st;
class ssl_cert_info;

class ssl_utility_c {
 public:
  static int initialize_ssl();
  static int uninitialize_ssl();
  static void _init_ssl_ctx();
  static ssl_ctx_st* get_server_ctx(bool verifying);
  static ssl_ctx_st* get_client_ctx(bool from_store);
  // Whether a connection may build the client context beside its TCP connect and
  // proof: not built yet, and no revocation list to fetch first (that fetch waits
  // on another host and stays where the handshake starts).
  static bool client_ctx_wanted_early(bool from_store);
  static bool _initialize_ssl_ctx_certificate(X509_crl_st* crl, ssl_ctx_st* ctx,
                                              const std::string& cert_pem,
                                              const std::string& key_pem);
  static void _init_ssl_verify_ctx(ssl_ctx_st* ctx, const ssl_cert_info& info);
  static X509_crl_st* _get_crl_from_url(const std::string& url, const ssl_cert_info& info);
  // Splits a CRL URL: secure flag, host (with an optional ":port"), request target.
  static bool _split_crl_url(const std::string& url, bool* secure, std::string* host,
                             std::string* target);
  static void print_SSL_last_errors();
  // The layer's CRL slot (null when none).
  static X509_crl_st* crl();
  // The per-host default pair, made at first need: RSA 2048, self-signed,
  // key file readable by the engine only.
  static bool default_pair(std::string* cert_pem, std::string* key_pem);
  // Third-party HTTPS: verify the server against the system's CA store (and
  // the authorities of the PEM file extra_trust when it exists) and its name.
  static bool verify_third_party(ssl_st* ssl, const std::string& host, const char* extra_trust = nullptr);
  // Cipher list a server uses for a client's list: only the client's ciphers
  // that the server's own strong set also holds ("" when none).
  static std::string narrow_ciphers(ssl_ctx_st* ctx, const std::string& client_list);
  // The server's own list when neither the peer nor the user gave one.
  static constexpr const char* builtin_server_ciphers = "AES128-SHA256:AES256-SHA256";
  // Makes a cipher list govern one session: its TLS 1.2 names through the
  // cipher list, its TLS 1.3 suites ("TLS_AES_256_GCM_SHA384") through the
  // suites. A version of which the list names nothing is left out, except that
  // the built-in list leaves TLS 1.3 as it is. A server only narrows its own
  // set. False (traced) when no cipher is left for the allowed versions.
  static bool set_session_ciphers(ssl_st* ssl, const std::string& list, bool server);
  // A stream's session reads what its socket holds, a few records at a time,
  // instead of each record's header and body in reads of their own. Records
  // read ahead wait in the session, where a poll of the socket does not see
  // them: SSL_has_pending, not SSL_pending, tells of them.
  static void read_records_ahead(ssl_st* ssl);
  // The session's records go to a buffer in front of the socket, so that the
  // records of one write (a frame's) leave in one send instead of one send
  // each; the writer then flushes it (BIO_flush of the write side). Without
  // memory for the buffer the records go out one by one, as before.
  static void gather_records(ssl_st* ssl);
};

void ssl_init_once();
std::string ssl_util_x509_fingerprint(x509_st* cert);
bool ssl_util_x509_is_revoked(X509_crl_st* crl, x509_st* cert);
void ssl_util_x509_print_revoked_cert(x509_st* cert);

// Negative, 0 or positive as a is below, equal to or above b, field by field.
int compare_packed_version(const uint32_t& a, uint32_t b);
