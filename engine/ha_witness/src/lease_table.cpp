/*
 * Decides which host holds each pair's lease and turns the verdict into the command sent back.
 * answer() reads the peer's values, passes them to ask() and writes its verdict into the answer.
 * ask() does its table work under one lock, so checking and granting are a single step. Nothing
 * sweeps the map: a lapsed entry stays and reads as nobody's until the pair is granted again.
 * now_ms has to come from the same clock as the table's start time.
 */
#include "ha_witness/lease_table.h"

#include "transport/witness_lease.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/stream.h"

lease_table_c::verdict_s lease_table_c::ask(uint32_t pair, const std::string& holder, uint32_t kind, int64_t lease_ms,
                                            int64_t now_ms) {
  using namespace witness_lease_n;
  verdict_s v;
  const bool usable = !holder.empty() && holder.size() <= max_holder_size &&
                      (kind == release || (lease_ms >= min_lease_ms && lease_ms <= max_lease_ms));
  std::lock_guard<std::mutex> l(_lock);
  auto it = _leases.find(pair);
  // A lease lapses at the very millisecond of its expiry: granted at 3100 for 10000, it is held at
  // 13099 and free at 13100.
  const bool held = it != _leases.end() && it->second.expires_ms > now_ms;
  const std::string before = held ? it->second.holder : std::string();
  if (usable && kind == release) {
    // Only the current holder's release frees the lease; another host's is granted too but changes
    // nothing.
    if (held && before == holder) _leases.erase(it);
    v.granted = true;
    v.changed = held && before == holder;
    return v;
  }
  // A lapsed lease is nobody's; a take-over waits until this witness has been
  // up for a whole lease, so that a master it granted before its start has
  // had time to renew.
  const bool own = held && before == holder;
  const bool free_now = !held && (kind == renew || now_ms - _started_ms >= lease_ms);
  // Lapsed entries count towards max_pairs, yet a pair already in the map can be granted again
  // when it is full.
  v.granted = usable && (kind == renew || kind == take_over) && (own || free_now) &&
              (it != _leases.end() || _leases.size() < max_pairs);
  if (v.granted) {
    lease_s& lease = it != _leases.end() ? it->second : _leases[pair];
    lease.holder = holder;
    lease.expires_ms = now_ms + lease_ms;
    // before is empty for a lapsed lease, so the same host regaining it counts as a change.
    v.changed = before != holder;
    v.holder = holder;
    v.left_ms = lease_ms;
    return v;
  }
  v.holder = before;
  v.left_ms = held ? it->second.expires_ms - now_ms : 0;
  return v;
}

z_command_c* lease_table_c::answer(uint32_t pair, z_command_c& command, int64_t now_ms, std::string* said) {
  using namespace witness_lease_n;
  if (command.is_answer() || command.get_type() != z_cmd::ha_witness_lease) return nullptr;
  utl_stream_c holder;
  unsigned kind = ~0u;
  unsigned long long lease_ms = 0;
  z_data_c* d = command.data();
  const bool read = d && d->get_generic_value(holder_key, holder) && d->get_generic_value(ask_key, kind);
  if (read) d->get_generic_value(lease_key, lease_ms);
  const std::string who = read ? std::string(holder.c_str(), holder.length()) : std::string();
  // Compared unsigned before the cast: ~0ull becomes -1 by choice, and no huge length can wrap
  // into an acceptable one.
  const int64_t length = lease_ms > uint64_t(max_lease_ms) ? -1 : static_cast<int64_t>(lease_ms);
  const verdict_s v = read ? ask(pair, who, kind, length, now_ms) : verdict_s{};
  z_command_c* a = command.create_answer(command.from_id());
  if (!a) {
    a = new z_command_c(command.get_type(), 'R', command.from_id());
    a->set_answer(true);
    a->set_id(command.id());
  }
  a->data()->add_generic_value(result_key, v.granted);
  a->data()->add_generic_value(holder_key, v.holder.c_str());
  a->data()->add_generic_value(left_key, static_cast<unsigned long long>(v.left_ms));
  if (said && v.changed)
    *said = "pair " + std::to_string(pair) + ": " +
            (v.holder.empty() ? "lease given back by " + who : "lease held by " + v.holder);
  return a;
}
