// A management peer's full-system request: the first byte picks the platform
// values alone, "CheckP2VScenarioState" or "P2VClearRecoveryEnv", the rest is
// the request's value tree as the wire carries it. Any values give a platform
// type of the table, EC2's instance as its server, no log-in for Hyper-V, and
// a state answer never says "Result" false.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "application_services/log_in_info.h"
#include "application_services/p2v_util.h"
#include "executor/rep_comm_exec.h"
#include "fuzz_host_root.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("p2v_platform_values_fuzz");
  static const bool stored = log_in_info_c::save_password("esx1.test", "", "root", "secret");
  (void)root, (void)stored;
  if (size < 1) return 0;
  const int32_t types[] = {107, 107, 88};
  const uint8_t pick = data[0] % 3;
  base_serial_data_c in;
  in.append_string(std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str());
  in.rewind();
  z_command_c request;
  if (!z_receiver_c::_create_command_instance(types[pick], in, request) || !request.data()) return 0;
  if (pick == 0) {
    p2v_platform_info_s info;
    rep_comm_exec_n::_read_platform_info(info, request);
    if (info.platform_type < 0 || info.platform_type > 5) std::abort();
    if (info.platform_type == 4 && (info.server != info.cloud_instance || info.user_name != info.cloud_account ||
                                    info.password != info.cloud_region))
      std::abort();
    if (info.platform_type == 0 && (!info.user_name.empty() || !info.password.empty())) std::abort();
    if (info.platform_type != 4 && !info.cloud_instance.empty()) std::abort();
    return 0;
  }
  if (request.from_id() == 0) request.set_from_id(1);
  z_command_c* answer = nullptr;
  rep_comm_exec_n::execute(request, &answer);
  if (answer && pick == 1) {
    bool result = true;
    if (answer->data()->get_generic_value("Result", result) && !result) std::abort();
  }
  delete answer;
  return 0;
}
