/*
 * Lets two engines prove to each other that they hold the same deployment secret, and ties that
 * proof to the TLS session between them. The server's challenge carries a nonce; the client
 * answers with its own nonce and a MAC over both nonces and the connect data; the server checks it
 * and returns a verdict with a MAC of its own, which the client checks in turn. Both sides then
 * derive the same binding key, which binding_c later mixes with keying material exported from TLS.
 * The code only fills and checks buffers; carrying them to the peer is the caller's work.
 */
#include "transport/engine_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>

#include "platform/deploy_secret.h"
#include "platform/last_error.h"
#include "transport/z_connect_data.h"
#include "utl/byte_order.h"
#include "utl/config.h"

namespace engine_proof_n {
namespace {

// Both ends derive their key with this label, so changing it makes engines with the old and the
// new label refuse each other.
constexpr const char* key_label = "haengine engine handshake";
constexpr size_t key_size = 32;

// The key of this host's deployment, cleared by its destructor.
class key_c {
 public:
  // The secret is read anew for each object. Callers must ask ok() before they use mac(), and
  // why() holds the reason when it is false.
  key_c() {
    if (!plat::derive_deploy_key(key_label, _bytes, key_size)) {
      _why = "the deployment secret " + plat::deploy_secret_path() + " cannot be used (error " +
             std::to_string(plat::last_error()) + ")";
      return;
    }
    _ok = true;
  }
  ~key_c() { OPENSSL_cleanse(_bytes, sizeof _bytes); }
  key_c(const key_c&) = delete;
  key_c& operator=(const key_c&) = delete;
  bool ok() const { return _ok; }
  const std::string& why() const { return _why; }

  // The MAC of one side over both nonces and the connect data.
  void mac(const char* side, const unsigned char* server_nonce, const unsigned char* client_nonce,
           const std::string& text, unsigned char out[mac_size]) const {
    // The +1 keeps the terminating zero as a separator after the side's name. The nonces have a
    // fixed size and the text comes last, so no two different inputs give the same message. The
    // side's name keeps the "client", "server" and "channel" MACs apart: a client's answer sent
    // back to it does not pass as the server's.
    std::string message(side, std::strlen(side) + 1);
    message.append(reinterpret_cast<const char*>(server_nonce), nonce_size);
    message.append(reinterpret_cast<const char*>(client_nonce), nonce_size);
    message += text;
    unsigned int n = mac_size;
    HMAC(EVP_sha256(), _bytes, key_size, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
         out, &n);
    OPENSSL_cleanse(message.data(), message.size());
  }

 private:
  unsigned char _bytes[key_size] = {};
  bool _ok = false;
  std::string _why;
};

bool fresh(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// RFC 9266: the exporter label of the "tls-exporter" channel binding.
constexpr char exporter_label[] = "EXPORTER-Channel-Binding";

}  // namespace

// ---------------------------------------------------------------- binding

binding_c::~binding_c() { clear(); }

void binding_c::clear() {
  OPENSSL_cleanse(_key, sizeof _key);
  _set = false;
}

// Moves the key: the source is wiped, so one object holds it afterwards. The two must be different
// objects, or clear would wipe the key just copied.
void binding_c::take(binding_c& other) {
  std::memcpy(_key, other._key, sizeof _key);
  _set = other._set;
  other.clear();
}

bool binding_c::answer(bool client_side, SSL* tls, unsigned char out[binding_size]) const {
  // Cleared first, so a failure leaves zeros in out and not old data.
  std::memset(out, 0, binding_size);
  if (!_set || !tls) return false;
  unsigned char exported[binding_size];
  // The label goes in without its terminating zero, hence the -1, and no context is given. Both
  // ends of one TLS session export the same bytes; two separate sessions, as with a host in
  // between, export different ones.
  if (SSL_export_keying_material(tls, exported, sizeof exported, exporter_label, sizeof exporter_label - 1, nullptr,
                                 0, 0) != 1)
    return false;
  const char* side = client_side ? "client" : "server";
  // The 7 is "client" or "server", six letters each, with the terminating zero. A longer side name
  // would need a larger array.
  unsigned char message[7 + binding_size];
  const size_t side_size = std::strlen(side) + 1;
  std::memcpy(message, side, side_size);
  std::memcpy(message + side_size, exported, sizeof exported);
  unsigned int n = binding_size;
  HMAC(EVP_sha256(), _key, sizeof _key, message, side_size + sizeof exported, out, &n);
  OPENSSL_cleanse(exported, sizeof exported);
  OPENSSL_cleanse(message, sizeof message);
  return true;
}

// The flag names the peer's role, not this side's: the value is computed as the peer should have
// done it, so this side's own answer sent back does not match.
bool binding_c::check(bool peer_is_client, SSL* tls, const unsigned char peer[binding_size], std::string& why) const {
  unsigned char expected[binding_size];
  if (!answer(peer_is_client, tls, expected)) {
    why = _set ? "its TLS session exports no channel binding" : "no deployment proof ran before TLS";
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing tells nothing
  // about the expected value.
  const bool same = CRYPTO_memcmp(expected, peer, binding_size) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!same)
    why = "its proof does not hold on this TLS channel (a host between the two engines, or another deployment)";
  return same;
}

bool enabled() {
  // An absent key means on; only a value that reads as false switches the proof off.
  cfg_value_c* v = cfg_find_value("EngineAuthentication", nullptr);
  return !v || v->as_bool();
}

bool tls_between_engines() {
  cfg_value_c* v = cfg_find_value("EngineTLS", nullptr);
  return !v || v->as_bool();
}

bool engine_kind(int32_t prod) {
  switch (prod) {
    case z_connect_data_c::prod_replication:
    case z_connect_data_c::prod_ha:
    case z_connect_data_c::prod_ha2:
    case z_connect_data_c::prod_group:
    case z_connect_data_c::prod_additional_stream:
    case z_connect_data_c::prod_nat:
      return true;
    default:
      return false;
  }
}

// Missing or unreadable connect data wants no proof. A product outside engine_kind can still ask
// for it with engine_auth, but the configuration switch overrides both.
bool wanted(const char* connect_data) {
  z_connect_data_c cd;
  if (!connect_data || !cd.from_string(connect_data) || !enabled()) return false;
  return engine_kind(cd.prod) || cd.engine_auth;
}

// ---------------------------------------------------------------- server

server_c::server_c(std::string connect_data) : _text(std::move(connect_data)) {
  // Layout of the challenge: the magic in the first 4 bytes, big-endian, then the nonce.
  be_n::put32(_challenge, magic);
  // Without a nonce of its own the server proves nothing: a zero nonce makes
  // the check below fail (the random source of this host is broken).
  if (!fresh(_challenge + 4, nonce_size)) std::memset(_challenge + 4, 0, nonce_size);
}

server_c::~server_c() { OPENSSL_cleanse(_challenge, sizeof _challenge); }

bool server_c::check(const unsigned char* response, unsigned char* verdict, std::string& why) {
  // The verdict starts as a refusal, so each early return below leaves one that can be sent as it
  // is.
  std::memset(verdict, 0, verdict_size);
  be_n::put32(verdict, static_cast<uint32_t>(refused));
  static const unsigned char zero[nonce_size] = {};
  if (CRYPTO_memcmp(_challenge + 4, zero, nonce_size) == 0) {
    why = "this host has no random source for its challenge";
    return false;
  }
  key_c key;
  if (!key.ok()) {
    why = key.why();
    return false;
  }
  // The response is the client's nonce followed by its MAC, the order client_c::answer writes.
  const unsigned char* client_nonce = response;
  unsigned char expected[mac_size];
  key.mac("client", _challenge + 4, client_nonce, _text, expected);
  const bool proven = CRYPTO_memcmp(expected, response + nonce_size, mac_size) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!proven) {
    why = "its answer does not match this deployment's secret (another deployment, or a replayed exchange)";
    return false;
  }
  // Only a proven client gets the zero word and the server's own MAC.
  be_n::put32(verdict, 0);
  key.mac("server", _challenge + 4, client_nonce, _text, verdict + 4);
  // The client computes the same value in its check. This key is not put into the verdict, so it
  // does not travel with the exchange.
  key.mac("channel", _challenge + 4, client_nonce, _text, _binding._key);
  _binding._set = true;
  return true;
}

// ---------------------------------------------------------------- client

client_c::client_c(std::string connect_data) : _text(std::move(connect_data)) {}

client_c::~client_c() {
  OPENSSL_cleanse(_server_nonce, sizeof _server_nonce);
  OPENSSL_cleanse(_own_nonce, sizeof _own_nonce);
}

// Fills the response only when the challenge has the right magic and both the secret and a nonce
// are at hand; otherwise it stays all zeros. Both nonces are kept because check needs them again.
bool client_c::answer(const unsigned char* challenge, unsigned char* response, std::string& why) {
  std::memset(response, 0, response_size);
  if (be_n::get32(challenge) != magic) {
    why = "it sent no deployment challenge (it is no engine of this release, or its proof is switched off)";
    return false;
  }
  key_c key;
  if (!key.ok()) {
    why = key.why();
    return false;
  }
  if (!fresh(_own_nonce, nonce_size)) {
    why = "this host has no random source for its nonce";
    return false;
  }
  std::memcpy(_server_nonce, challenge + 4, nonce_size);
  std::memcpy(response, _own_nonce, nonce_size);
  key.mac("client", _server_nonce, _own_nonce, _text, response + nonce_size);
  _answered = true;
  return true;
}

// Returns 0 when the server has proven itself, otherwise refused with the reason in why. It must
// follow a successful answer, which sets the nonces used here.
int32_t client_c::check(const unsigned char* verdict, std::string& why) {
  if (!_answered) {
    why = "no challenge was answered";
    return refused;
  }
  // A zero word alone proves nothing; the MAC behind it is still compared below.
  if (be_n::get32(verdict) != 0) {
    why = "it refused this engine's proof (another deployment's secret, or its own secret cannot be used)";
    return refused;
  }
  key_c key;
  if (!key.ok()) {
    why = key.why();
    return refused;
  }
  unsigned char expected[mac_size];
  key.mac("server", _server_nonce, _own_nonce, _text, expected);
  const bool proven = CRYPTO_memcmp(expected, verdict + 4, mac_size) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!proven) {
    why = "its answer does not match this deployment's secret";
    return refused;
  }
  // Same label and inputs as on the server, so both ends now hold the same binding key. It is set
  // only after the server's proof held.
  key.mac("channel", _server_nonce, _own_nonce, _text, _binding._key);
  _binding._set = true;
  return 0;
}

}  // namespace engine_proof_n
