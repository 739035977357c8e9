// A SyncJob file as a crash or an edit can leave it in the master's spool,
// sent to a kid by the synchronisation file sender: whole files, aggregated
// data and the rewritten job. Every file the sender reads must lie beneath
// the root directory, and the job's spool file must leave with its holder.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/host_root.h"
#include "replication/kid_sync_file_sender.h"
#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/basic_file.h"

namespace {

std::string base_dir;

// A kid that takes everything; it reads what it is given, as a transport would.
class link_c : public rep_duplex_c {
 public:
  explicit link_c(rep_connection_base_c* owner) : rep_duplex_c(owner, 2) {}
  bool is_connected() override { return true; }
  bool has_network() override { return true; }
  bool is_file_sending_abort() override { return false; }
  uint32_t last_system_error() override { return 0; }
  uint32_t peer_version() override { return 16u << 26; }
  int32_t send_file_sync(z_file_c& file, z_data_c*) override { return drain(file); }
  int32_t send_file_async_ack(z_file_c& file, uint32_t& ack) override {
    ack = ++_ack;
    return drain(file);
  }
  int32_t check_file_ack(uint32_t, int32_t& status) override { return status = 0; }
  int32_t wait_file_ack(uint32_t ack, int32_t& status) override {
    status = ack % 3 == 0 ? 27 : 0;
    return 0;
  }
  int32_t send_command(z_command_c&) override { return 0; }
  void abort_file_sending() override {}
  void cancel_abort() override {}
  void force_broken() override {}

 private:
  int32_t drain(z_file_c& file) {
    basic_file_c* f = file.file();
    if (!f || file.type() != zft_sync_file) return 0;
    const std::string name = f->name();
    // A whole file is read beneath the root and nowhere else.
    if (name.rfind("C:/src/", 0) != 0 || name.find("/../") != std::string::npos) std::abort();
    char buffer[4096];
    while (f->read(buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  uint32_t _ack = 0;
};

const char* scenario_text =
    "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
    "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/><title label=\"ReplicationTree\">"
    "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Host\" val=\"h1\" type=\"String\"/><data label=\"Index\" val=\"1\" type=\"Number\"/>"
    "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\"><object label=\"RootDir\" id=\"3010\">"
    "<data label=\"Path\" val=\"C:/src\" type=\"FullPath\"/><data label=\"ID\" val=\"7\" type=\"Number\"/>"
    "</object></data></object>"
    "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Host\" val=\"h2\" type=\"String\"/><data label=\"Index\" val=\"2\" type=\"Number\"/>"
    "</object></object></object></title></object>";

class router_c : public rep_router_c {
 public:
  using rep_router_c::rep_router_c;
  router_spool_c* spool() { return _spool; }
};

void put(const std::string& rel, const std::string& bytes) {
  std::ofstream out(base_dir + "/drives/C/" + rel, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/syncsendfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    base_dir = t;
    plat::set_host_root(t);
    plat::make_dirs(t + "/drives/C/src/sub");
    plat::make_dirs(t + "/drives/C/spool");
    put("src/a", "alpha");
    put("src/sub/b", std::string(70000, 'b'));
    put("secret", "never");
    z_command_c::init(nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A volume entry waits a second between its thirty attempts: not here.
  if (text.find("$$zk-volume") != std::string::npos) return 0;
  auto* tree = new mixed_vkf_xml_tree_c();
  if (!tree->load_from_text(scenario_text)) std::abort();
  scenario_conf_c conf(tree);
  conf._build_host_tree(nullptr);
  {
    router_c router(12, 1);
    router.remove_executor(rep_router_c::replicator_pool, router.thread_provider());
    router.set_conf(&conf);
    if (!router.init_router()) return 0;
    router.stats.set_state(scenario_stats_c::st_running, false);
    link_c link(router.papa());
    put("spool/job.xml", text);
    {
      kid_sync_file_sender_c sender(&link, nullptr, 2, &conf, base_dir + "/drives/C/spool", "h2", 12, 1);
      z_data_c values;
      values.add_generic_value("SessionID", 1u);
      sender.add_file(router.spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/job.xml", &values, 1, 0, 'R', 2));
      uint32_t wait = 0;
      for (int i = 0; i < 20 && sender.has_waiting_tasks(&wait); ++i) sender.execute_task();
      sender.file_sender_clear();
      // The job's holder was given back on whatever path it took.
      if (router.spool()->count() != 0) std::abort();
    }
    router.clear_router(false);
  }
  rep_router_c::release_pools();
  return 0;
}
