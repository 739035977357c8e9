// The deployment proof: a mutual challenge and response that a connection
// between two engines runs inside the handshake, after the connect data and
// before the acceptance status, so that neither side takes a command or a
// file from a peer that does not hold the deployment secret
// (platform/deploy_secret.h). Every engine kind of connection runs it
// (scenario, additional stream, HA, group, NAT); a management kind only when
// its connect data says "EngineAuth" (one engine asking another on the
// management side's behalf, or a parent's configuration change).
//
//   S -> C  challenge  u32 0x5A4B4450 ("ZKDP"), the server's 32-byte nonce Ns
//   C -> S  response   the client's 32-byte nonce Nc, then
//                      HMAC-SHA256(K, "client" NUL Ns Nc connect-data)
//   S -> C  verdict    u32 status (0 accepted, 33 refused), then
//                      HMAC-SHA256(K, "server" NUL Ns Nc connect-data)
//                      (32 zero bytes with a refusal)
//
// K is derived from the secret under its own label; the connect data is the
// text as sent, without its NUL. Both nonces are fresh for every connection,
// so a recorded exchange proves nothing a second time, and the server's
// answer is bound to the same text as the client's. "EngineAuthentication =
// False" in the configuration turns the step off on this engine: only for a
// trial, on every engine of the deployment at once (the two sides must
// agree), and with the risk that any peer reaching the port may then act as
// a scenario's parent, a NAT host or an HA peer.
//
// The exchange above runs before TLS, so by itself a host between the two
// engines could relay it and keep the connection. Engine kinds of connection
// therefore speak TLS ("EngineTLS", default True), and the first bytes inside
// TLS bind the proof to that channel (the RFC 9266 "tls-exporter" binding):
//
//   C -> S  HMAC-SHA256(B, "client" NUL E)
//   S -> C  HMAC-SHA256(B, "server" NUL E)
//
// B = HMAC-SHA256(K, "channel" NUL Ns Nc connect-data) is known only to the
// two sides of the proof, and E is 32 bytes of the session's exporter under
// "EXPORTER-Channel-Binding" with no context: a relay that ends TLS on either
// side has another E there and cannot make the answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_st;

namespace engine_proof_n {

inline constexpr uint32_t magic = 0x5A4B4450;
inline constexpr size_t nonce_size = 32;
inline constexpr size_t mac_size = 32;
inline constexpr size_t challenge_size = 4 + nonce_size;
inline constexpr size_t response_size = nonce_size + mac_size;
inline constexpr size_t verdict_size = 4 + mac_size;
// The verdict of a refusal, and what either side's handshake then returns.
inline constexpr int32_t refused = 33;
// The channel binding's key and each side's answer.
inline constexpr size_t binding_size = 32;

// The key of a passed proof that binds it to a TLS channel, cleared with it.
class binding_c {
 public:
  binding_c() = default;
  ~binding_c();
  binding_c(const binding_c&) = delete;
  binding_c& operator=(const binding_c&) = delete;
  void take(binding_c& other);
  bool set() const { return _set; }
  void clear();
  // The answer of one side over the session's exporter; false when the
  // session gives none (no TLS 1.3 or 1.2 session with its extended master secret).
  bool answer(bool client_side, ::ssl_st* tls, unsigned char out[binding_size]) const;
  // Whether the peer's answer matches this side's session; false with why.
  bool check(bool peer_is_client, ::ssl_st* tls, const unsigned char peer[binding_size], std::string& why) const;

 private:
  friend class server_c;
  friend class client_c;
  unsigned char _key[binding_size] = {};
  bool _set = false;
};

// "EngineAuthentication" (default True), read now.
bool enabled();
// Whether the step runs for a connection with this connect data text: the
// step is on, and the text is connect data of an engine kind or with "EngineAuth".
bool wanted(const char* connect_data);
// "EngineTLS" (default True), read now: engine kinds of connection speak TLS,
// and a proven one binds its proof to the channel.
bool tls_between_engines();
// Whether a connection kind ("Prod") is one between engines (scenario,
// additional stream, HA, group, NAT).
bool engine_kind(int32_t prod);

// The accepting side of one connection.
class server_c {
 public:
  explicit server_c(std::string connect_data);
  ~server_c();
  server_c(const server_c&) = delete;
  server_c& operator=(const server_c&) = delete;

  // challenge_size bytes with a fresh nonce.
  const unsigned char* challenge() const { return _challenge; }
  // Reads the peer's response_size bytes and writes the verdict_size bytes to
  // send back. True when the peer proved it holds the secret; false with why.
  bool check(const unsigned char* response, unsigned char* verdict, std::string& why);
  // After a passed check: the key that binds the proof to a channel.
  binding_c& binding() { return _binding; }

 private:
  std::string _text;
  unsigned char _challenge[challenge_size];
  binding_c _binding;
};

// The connecting side.
class client_c {
 public:
  explicit client_c(std::string connect_data);
  ~client_c();
  client_c(const client_c&) = delete;
  client_c& operator=(const client_c&) = delete;

  // Reads the challenge_size bytes of the server and writes response_size
  // bytes; false with why (not a challenge, no secret).
  bool answer(const unsigned char* challenge, unsigned char* response, std::string& why);
  // Reads the verdict_size bytes: 0 when the server accepted and proved it
  // holds the secret too, else 33 with why.
  int32_t check(const unsigned char* verdict, std::string& why);
  // After a passed check: the key that binds the proof to a channel.
  binding_c& binding() { return _binding; }

 private:
  binding_c _binding;
  std::string _text;
  unsigned char _server_nonce[nonce_size] = {};
  unsigned char _own_nonce[nonce_size] = {};
  bool _answered = false;
};

}  // namespace engine_proof_n
