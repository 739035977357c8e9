// Memory and processors of a replica's virtual machine, checked against the
// virtualization host that will run it.
#include <string>

#include "application_services/p2v_ha_info.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "scenario_conf_runtime/sce_prop_runtime.h"
#include "service/replicator.h"
#include "utl/stream.h"

// Files the failure itself when the facts cannot be had, so a caller just returns failed. `row` is
// the row that failure is reported under.
bool vm_size_sce_prop_action_c::_host_facts(sce_prop_failures_t& failures, uint32_t row, p2v::host_ha_info_s& info) {
  if (sce_prop_runtime_c::instance().get_platform_host_ha_info(*_received, _property.host_index, false, info))
    return true;
  // Without the host's facts nothing can be promised.
  _reported_index = static_cast<int32_t>(row);
  _fail_with(failures, replicator_c::unavailable_message, {});
  return false;
}

std::string vm_size_sce_prop_action_c::_platform_text() {
  vkf_value_c platform;
  _received->get_host_data(host_row::virtual_platform, _property.host_index, platform);
  return platform.text_or_empty();
}

int32_t cpu_num_sce_prop_action_c::verify(sce_prop_failures_t& failures) {
  // The master passes without a query to the virtualization host.
  if (_this_host() == scenario_conf_c::master_index) return done;
  p2v::host_ha_info_s info;
  if (!_host_facts(failures, host_row::memory_info, info)) return failed;
  vkf_value_c cpu_value;
  _received->get_host_data(host_row::cpu_info, _property.host_index, cpu_value);
  // An unreadable processor count becomes 0, which passes.
  const uint32_t cpus = cpu_value.lookup_failed() ? 0 : cpu_value.as_uint();
  // With 8 processors on the host, 8 are accepted and 16 are refused, unless the platform is
  // platform_ec2, where the count does not matter.
  if (cpus <= static_cast<uint32_t>(info.cpu_number) || info.platform == sce_prop_runtime_c::platform_ec2) return done;
  _reported_index = static_cast<int32_t>(host_row::memory_info);
  _fail_with(failures, "WR02160", {_platform_text()});
  return failed;
}

int32_t memory_size_sce_prop_action_c::verify(sce_prop_failures_t& failures) {
  if (_this_host() == scenario_conf_c::master_index) return done;
  p2v::host_ha_info_s info;
  if (!_host_facts(failures, host_row::virtual_machine_name, info)) return failed;
  // The platform is known only from the host's facts, so even here the query above must succeed
  // first.
  if (info.platform == sce_prop_runtime_c::platform_ec2) return done;
  vkf_value_c memory_value;
  _received->get_host_data(host_row::memory_info, _property.host_index, memory_value);
  const int64_t memory = memory_value.lookup_failed() ? 0 : memory_value.as_int64();
  // The checks below can each add an item, so the growth of the list, not a single flag, tells
  // whether one of them failed.
  const size_t before = failures.size();
  // With memory_size 8000 and total_memory_size 16000, a value of 10002 files two items: ER05016,
  // since it leaves 2 when divided by 4, and WR02151, since it lies between the two sizes. 20000
  // files ER02151 alone.
  if (memory % 4 != 0) _fail_with(failures, "ER05016", {std::to_string(memory)});
  if (memory > info.memory_size && memory < info.total_memory_size) {
    utl_stream_c address;
    const char* ip = _received->get_host_data_ip(_property.host_index, address);
    _fail_with(failures, "WR02151", {ip ? ip : ""});
  }
  if (memory > info.total_memory_size) _fail_with(failures, "ER02151", {_platform_text()});
  // WR02151 makes the verification fail just as the ER messages do.
  if (failures.size() == before) return done;
  _reported_index = static_cast<int32_t>(host_row::virtual_machine_name);
  return failed;
}
