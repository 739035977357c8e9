// The service manager's question to the Exchange helper program.
#include "application_services/ex2k7_stub.h"
#include "exchange/ex2k7_stub.h"
#include "tlog/zktr.h"

namespace {

class ex2k7_program_helper_c final : public ex2k7_stub_i {
 public:
  bool is_switch_DNS(const char* master_fqdn, const char* replica_fqdn) override {
    ZKTR_ENTRY("ex2k7_program_helper_c::is_switch_DNS");
    ex2k7_stub_c stub;
    utl_stream_c out, err;
    const bool yes = stub.is_switch_DNS(master_fqdn, replica_fqdn, out, err);
    if (!yes) ZKTR_PRINT(TR_DEBUG, "No DNS switch: %s%s\n", out.c_str() ? out.c_str() : "", err.c_str() ? err.c_str() : "");
    return yes;
  }
};

}  // namespace

ex2k7_stub_i& ex2k7_program_helper() {
  // Holds nothing: every question makes its own stub on the one channel.
  static ex2k7_program_helper_c helper;
  return helper;
}
