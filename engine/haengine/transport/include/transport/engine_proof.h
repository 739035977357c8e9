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
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine_proof_n {

inline constexpr uint32_t magic = 0x5A4B4450;
inline constexpr size_t nonce_size = 32;
inline constexpr size_t mac_size = 32;
inline constexpr size_t challenge_size = 4 + nonce_size;
inline constexpr size_t response_size = nonce_size + mac_size;
inline constexpr size_t verdict_size = 4 + mac_size;
// The verdict of a refusal, and what either side's handshake then returns.
inline constexpr int32_t refused = 33;

// "EngineAuthentication" (default True), read now.
bool enabled();
// Whether the step runs for a connection with this connect data text: the
// step is on, and the text is connect data of an engine kind or with "EngineAuth".
bool wanted(const char* connect_data);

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

 private:
  std::string _text;
  unsigned char _challenge[challenge_size];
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

 private:
  std::string _text;
  unsigned char _server_nonce[nonce_size] = {};
  unsigned char _own_nonce[nonce_size] = {};
  bool _answered = false;
};

}  // namespace engine_proof_n
