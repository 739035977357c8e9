// A management peer's discovery request: the first byte picks
// "CheckIfCSinstalled", "Autodiscovery" or "AutoconfigReplicaDb", the rest is
// the request's value tree as the wire carries it. Each is answered with a
// "Result", false for an application without a discoverer, and a discovery
// always with its tree text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "application_discovery/apps_discovery.h"
#include "executor/rep_comm_exec.h"
#include "fuzz_host_root.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("discovery_commands_fuzz");
  (void)root;
  if (size < 1) return 0;
  const int32_t types[] = {80, 42, 72};
  const int32_t type = types[data[0] % 3];
  base_serial_data_c in;
  in.append_string(std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str());
  in.rewind();
  z_command_c request;
  if (!z_receiver_c::_create_command_instance(type, in, request) || !request.data()) return 0;
  if (request.from_id() == 0) request.set_from_id(1);
  z_command_c* answer = nullptr;
  rep_comm_exec_n::execute(request, &answer);
  if (answer) {
    int application = 0;
    if (!request.data()->get_generic_value("Type", application)) application = 0;
    std::unique_ptr<apps_discovery_c> discovery(create_apps_discovery(application));
    bool result = false;
    if (!answer->data()->get_generic_value("Result", result)) std::abort();
    if (type != 72 && !discovery && result) std::abort();
    utl_stream_c tree;
    if (type == 42 && !answer->data()->get_generic_value("AutodiscoveryTree", tree)) std::abort();
  }
  delete answer;
  return 0;
}
