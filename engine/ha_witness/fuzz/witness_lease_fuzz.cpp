// The witness's reader of a peer's lease asks: bytes become the values of an
// HAWitnessLease (the holder's text, the kind, the lease's length, the pair)
// asked of one table at moving times. Nothing may crash, and no verdict may
// grant a lease to a holder out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ha_witness/lease_table.h"
#include "transport/witness_lease.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool inited = z_command_c::init(nullptr);
  (void)inited;
  lease_table_c table(0);
  int64_t now = 0;
  // Records: pair (1), kind (1), lease (4, little-endian), time step (2), holder length (1), holder.
  for (size_t at = 0; at + 9 <= size;) {
    const uint32_t pair = data[at] % 8;
    const uint32_t kind = data[at + 1] % 4;
    uint32_t lease = 0;
    std::memcpy(&lease, data + at + 2, 4);
    now += data[at + 6] | (data[at + 7] << 8);
    const size_t n = data[at + 8];
    at += 9;
    const size_t take = n < size - at ? n : size - at;
    const std::string holder(reinterpret_cast<const char*>(data + at), take);
    at += take;
    z_command_c c(z_cmd::ha_witness_lease, 'P', 1);
    c.set_id(1);
    c.data()->add_generic_value(witness_lease_n::holder_key, holder.c_str());
    c.data()->add_generic_value(witness_lease_n::ask_key, kind);
    c.data()->add_generic_value(witness_lease_n::lease_key, static_cast<unsigned long long>(lease));
    std::unique_ptr<z_command_c> a(table.answer(pair, c, now));
    bool granted = false;
    if (!a || !a->data()->get_generic_value(witness_lease_n::result_key, granted)) std::abort();
    const size_t held = std::strlen(holder.c_str());
    if (granted && kind != witness_lease_n::release && (held == 0 || held > witness_lease_n::max_holder_size))
      std::abort();
  }
  return 0;
}
