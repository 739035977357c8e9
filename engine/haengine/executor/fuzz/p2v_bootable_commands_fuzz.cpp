// A management peer's full-system host requests: the first byte picks
// "AssureVMBootableQueryStatus", "AssureVMBootableStop", "StartP2VFailover",
// "NotifyApplianceOperation", "GetSysSnapList", "CleanupCLoudResouces",
// "StopARFromControlService", "P2VCSInfo" or "AssureVMBootableStart", the rest is the
// request's value tree as the wire carries it. Any values leave no
// registration of the scenario behind, and a query answers a known code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/log_in_info.h"
#include "executor/rep_comm_exec.h"
#include "fuzz_host_root.h"
#include "ha_core/scenario_ops.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("p2v_bootable_commands_fuzz");
  static const bool stored = log_in_info_c::save_password("esx1.test", "", "root", "secret");
  (void)root, (void)stored;
  if (size < 1) return 0;
  const int32_t types[] = {116, 118, 122, 119, 75, 102, 92, 112, 117};
  const uint8_t pick = data[0] % 9;
  base_serial_data_c in;
  in.append_string(std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str());
  in.rewind();
  z_command_c request;
  if (!z_receiver_c::_create_command_instance(types[pick], in, request) || !request.data()) return 0;
  if (request.from_id() == 0) request.set_from_id(1);
  unsigned int scenario = 0;
  unsigned long long host = 0;
  request.data()->get_generic_value("ScenarioID", scenario);
  request.data()->get_generic_value("HostIndex", host);
  z_command_c* answer = nullptr;
  rep_comm_exec_n::execute(request, &answer);
  if (scenario_op_lock_c::registered(scenario, host) != 0) std::abort();
  if (answer && pick == 0) {
    int32_t result = 0;
    if (answer->data()->get_generic_value("Result", result) && result != 1 && result != 2 && result != 32)
      std::abort();
  }
  delete answer;
  return 0;
}
