// A replica task's command as it reaches the task manager: the first byte
// picks the type (Suspend, Resume, RunAr, RunCdp or another), the rest is
// the command's XML text as the wire carries it. The manager approves and
// queues it without a work thread; a task reads its "Auto" and "ID" and the
// user's name.
#include <cstdint>
#include <memory>
#include <string>

#include "replica_tasks/rep_backup_man.h"
#include "replica_tasks/rep_backup_task.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

class fuzz_man_c : public rep_backup_man_c {
 public:
  using rep_backup_man_c::rep_backup_man_c;
  ~fuzz_man_c() override { stop(); }
  void on_finished_task(z_command_c*, bool, bool) override {}
  void send_answer(z_command_c*) override {}
};

struct fuzz_task_c : rep_suspend_c {
  using rep_suspend_c::rep_suspend_c;
  using rep_backup_task_c::_create_answer_for_backup;
};

scenario_conf_c* fuzz_conf() {
  // The configuration's rows need the index tables for the process's life.
  static scenario_conf_env_s* env = [] {
    auto* e = new scenario_conf_env_s;
    e->index_tables = &builtin_vkf_index_tables();
    return e;
  }();
  static scenario_conf_env_scope_c* scope = new scenario_conf_env_scope_c(*env);
  (void)scope;
  static scenario_conf_c* conf = [] {
    auto* tree = new mixed_vkf_xml_tree_c();
    tree->load_from_text(
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\"><data label=\"ScenarioID\" val=\"12\" "
        "type=\"Number\"/></object>");
    return new scenario_conf_c(tree);
  }();
  return conf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t types[] = {z_cmd::suspend, z_cmd::resume, z_cmd::run_ar, z_cmd::run_cdp, z_cmd::auto_sync};
  const uint32_t type = types[data[0] % (sizeof types / sizeof types[0])];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(type, in, command) || !command.data()) return 0;
  fuzz_man_c man(fuzz_conf(), 2);
  man.approve_task(&command);
  if (man.execute_task(&command) && type != z_cmd::resume && man.current_command_type() != static_cast<int32_t>(type))
    __builtin_trap();
  fuzz_task_c task(fuzz_conf(), 2, &man);
  std::unique_ptr<z_command_c> answer(task._create_answer_for_backup(&command));
  unsigned long long id = 0;
  if (answer && (!answer->data()->get_generic_value("ID", id) || id == 0)) __builtin_trap();
  utl_stream_c user;
  apply_cmd_user_name(*command.data(), user);
  return 0;
}
