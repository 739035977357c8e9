// Reader of authentication requests: the first two bytes pick the exchange
// number and whether the request starts one first; the rest is the message
// record as it arrives. Steps run on the test mechanism against a scratch
// host, so the token values reach a real package step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_host_root.h"
#include "platform/sspi.h"
#include "transport/auth_manager.h"
#include "transport/z_message.h"
#include "utl/serial_data.h"

namespace {

bool scratch_root() {
  fuzz_host_root("auth_request_fuzz");
  plat::sspi_set_mechanism(plat::sspi_test_mechanism());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = scratch_root();
  (void)ready;
  if (size < 2) return 0;
  const uint64_t auth_id = data[0] & 7;
  if (data[1] & 1) {
    // An exchange waiting for its second leg.
    z_c start;
    start.data()->add_generic_value("Type", 0);
    start.data()->add_generic_value("data_len", 3);
    start.data()->add_generic_value("void_data", "VE0x");
    z_c reply;
    int level = 0;
    auth_manager_n::authorize(auth_id, &level, start, reply, 1);
  }
  base_serial_data_c in(data + 2, size - 2);
  in.rewind();
  z_c request;
  if (!request._unserialize(in)) return 0;
  z_c reply;
  int level = -1;
  auth_manager_n::authorize(auth_id, &level, request, reply, 1);
  if (level != 0 && level != 3) std::abort();
  if (auth_manager_n::pending_count() > auth_manager_n::max_pending) std::abort();
  return 0;
}
