// What the clients (z_sender, ha_status) check of their own before and after a
// connection fails, so that a user's mistake names its cause and its fix at
// once instead of after a wait: nothing listening at the address, no
// deployment secret under the host root the client runs over.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace client_checks_n {

// "nothing listens at <ip>:<port>: is the engine started with -p <port>?" when
// a plain TCP connection to the address is refused within the bound; empty
// when something listens there or the address cannot be told (no answer in time).
std::string nothing_listens(const std::string& ip, uint16_t port, std::chrono::milliseconds bound);

// A connection of a scenario's host proves that the client belongs to the
// deployment, with the secret under its host root. Empty when that secret is
// there (or the proof is off in the host root's haengine.cfg); otherwise what
// to set. The client must not go on: the proof would make a new secret of its
// own, which no engine of the deployment shares.
std::string missing_secret();

}  // namespace client_checks_n
