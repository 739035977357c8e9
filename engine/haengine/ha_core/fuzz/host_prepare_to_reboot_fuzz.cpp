// HostPrepareToReboot as the management side sends it: the command's XML
// text as the wire carries it, its "HostName", "IpLst" and "Cnt" read by the
// prepare, which chooses among a few scenarios and sends them ReplicatorReboot.
// A refusal sends nothing; "Result" is always answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/host_maintenance.h"
#include "replication/scenario_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_receiver.h"
#include "utl/config.h"
#include "utl/serial_data.h"

namespace {

// Runs one decoded request through choose, send and poll against three in-memory scenarios, then
// checks the outcome. The scenarios and the answer are built anew for each input, while the
// configuration is made once and kept for the process. In a scenario only send changes anything:
// it raises the count that the progress methods report and moves the state from running to
// suspended.
class fuzz_scenario_c : public maintenance_scenario_i {
 public:
  fuzz_scenario_c(uint64_t host, const char* address, bool syncing, bool open)
      : _host(host), _address(address), _syncing(syncing), _open(open) {}
  int32_t state() override { return _state; }
  // Both counters come from the same count, so after one send each reads 1.
  uint64_t reboots_prepared() override { return static_cast<uint64_t>(sent); }
  uint64_t changes() override { return static_cast<uint64_t>(sent); }
  // Returns at once even when nothing has changed, so a caller cannot count on it to pass time.
  void wait_change(uint64_t, int64_t) override {}
  bool facts(facts_s* out) override {
    out->scenario_id = 7;
    out->host_index = _host;
    out->address = _address;
    out->syncing = _syncing;
    out->scenario_name = "fuzzed";
    out->host_name = "host";
    return true;
  }
  bool open_transactions() override { return _open; }
  void send(z_command_c&) override {
    ++sent;
    _state = scenario_stats_c::st_suspend_on_reboot;
  }
  bool in_repository() override { return true; }
  int sent = 0;

 private:
  uint64_t _host;
  std::string _address;
  bool _syncing, _open;
  int32_t _state = scenario_stats_c::st_running;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // No polling cycles: the answer comes at once.
  static cfg_file_c* cfg = [] {
    auto* c = new cfg_file_c;
    c->add_value("HostMaintenanceTimeout", "0");
    return c;
  }();
  (void)cfg;
  const std::string text(reinterpret_cast<const char*>(data), size);
  base_serial_data_c in;
  // c_str() ends the text at its first zero byte: the input "ab\0cd" is read as "ab".
  in.append_string(text.c_str());
  in.rewind();
  z_command_c request;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(z_cmd::host_prepare_to_reboot), in, request))
    return 0;
  z_command_c answer(z_cmd::host_prepare_to_reboot, 'P', 0);
  // Host 2 has two scenarios, one with open transactions and one still syncing; host 1 has neither
  // condition.
  std::vector<std::shared_ptr<fuzz_scenario_c>> scenarios = {
      std::make_shared<fuzz_scenario_c>(1, "10.0.0.1", false, false),
      std::make_shared<fuzz_scenario_c>(2, "10.0.0.2", false, true),
      std::make_shared<fuzz_scenario_c>(2, "10.0.0.3", true, false)};
  host_reboot_prepare_c prepare(request, answer);
  bool refused = false;
  for (auto& s : scenarios)
    if (prepare.choose(s) == host_reboot_prepare_c::refused) {
      refused = true;
      break;
    }
  if (!refused) {
    prepare.send();
    prepare.poll();
  }
  // Sums every scenario, including those offered before the refusal: if the second is refused, the
  // first must still count 0.
  int sent = 0;
  for (auto& s : scenarios) sent += s->sent;
  if (refused && sent != 0) std::abort();
  // Checked on both paths, for presence only; the value may be either.
  if (!answer.data()->get_generic_value("Result")) std::abort();
  return 0;
}
