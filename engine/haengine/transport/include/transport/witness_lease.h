// HAWitnessLease (132) between an engine and a witness (the ha_witness
// program): the one exchange of leases, on a "Prod" 2 connection whose
// "CfgId" is the pair's forward scenario. The master renews its lease every
// heartbeat; its replica asks for it only once the master has not answered
// for the is-alive time-out, and gets it only when the master has not
// renewed for the lease's length.
//
//   values  "Holder"  the asking host's address in the scenario (text)
//           "Ask"     renew (the master), take_over (its replica) or release
//           "LeaseMs" the lease's length: the pair's is-alive time-out
//   answer  "Result"  True when the lease is the holder's now
//           "Holder"  whose it is ("" for nobody's)
//           "LeftMs"  how long it still runs
#pragma once
#include <cstdint>

namespace witness_lease_n {

inline constexpr const char* holder_key = "Holder";
inline constexpr const char* ask_key = "Ask";
inline constexpr const char* lease_key = "LeaseMs";
inline constexpr const char* result_key = "Result";
inline constexpr const char* left_key = "LeftMs";

inline constexpr uint32_t renew = 0;
inline constexpr uint32_t take_over = 1;
// A master that stops by its own choice gives its lease back.
inline constexpr uint32_t release = 2;

// What a witness takes from any peer: a holder's text, a lease's length, and
// the pairs it keeps at once.
inline constexpr uint32_t max_holder_size = 64;
inline constexpr int64_t min_lease_ms = 1000;
inline constexpr int64_t max_lease_ms = 3600 * 1000;
inline constexpr uint32_t max_pairs = 4096;

}  // namespace witness_lease_n
