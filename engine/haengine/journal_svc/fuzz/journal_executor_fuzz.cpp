// What a parent sends the replica's journal executor and what a crash leaves
// of its saved queue. The first byte chooses:
//   even: a run of forged journals, 18 bytes each: flags, file kind, a
//         "journal_sequence_id" and a "Timestamp" (little-endian), then the
//         rest as the body of every journal file;
//   odd:  the rest is a suspended-state document for restore_state, over a
//         spool holding "C:/spool/s/a.jnl" and "C:/spool/s/b.jnl".
// Every journal the executor is given must leave the spool once it is cleared,
// and the waiting list stays below its bound.
// Not 500 inputs a second (about 200 under the sanitizers on a loaded machine):
// each input builds an executor, its statistics and a spool over real files
// and runs up to 64 journals through them, and libFuzzer's own bookkeeping of
// this many coverage features takes about a third of the time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "executor_world.h"
#include "journal_exec/journal_stats.h"
#include "journal_svc/rep_journal_executor.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "mtk/sync.h"
#include "replication/rep_spool.h"
#include "replication/scenario_context.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "transport/z_file.h"
#include "transport/z_message.h"
#include "utl/content_map.h"
#include "utl/root_dir.h"
#include "utl/thread_pool.h"
#include "utl/xml_tree.h"

namespace {

class owner_c : public rep_journal_executor_c::owner_i {
 public:
  void on_journal_bookmark(bool) override {}
  int32_t sync_type() override { return 3; }
  bool is_critical_error(uint32_t code) override { return code % 2 != 0; }
};

// The scenario's context: nothing of it counts here.
class scenario_c : public scenario_context_i {
 public:
  uint32_t scenario_id() const override { return 12; }
  uint64_t host_index() const override { return 2; }
  void notify(const char*, const std::vector<std::string>&) override {}
  void send_command(z_command_c&) override {}
  bool send_file(z_file_c&) override { return false; }
  bool send_file(content_map_c* map, z_data_c*) override {
    delete map;
    return false;
  }
  scenario_conf_c* conf() override { return nullptr; }
  mtk_crit_section_c& conf_lock() override { return _lock; }
  std::string spool_dir() override { return {}; }
  bool create_spool_file_name(int32_t, uint32_t, uint64_t, char*, uint32_t) override { return false; }
  int64_t stats_timestamp() override { return 0; }
  void out_of_step(uint64_t, const std::string&, const std::string&) override {}

 private:
  mtk_crit_section_c _lock;
};

// The dates of the journals' delay: each input starts at the same one, and
// its records move it on.
constexpr int64_t start_wall_ms = 1'800'000'000'000;

struct world_s : executor_world_s {
  world_s() : executor_world_s("journal_executor_fuzz", {"C:/", "D:/data"}) {
    plat::install_clock(&clock);
    std::filesystem::create_directories(dir + "/drives/C/spool/s");
    std::filesystem::create_directories(dir + "/drives/D/data");
    // A delay, so that forged stamps matter; one attempt an event.
    conf->set_host_data(27, 2, vkf_value_c("True"));
    conf->set_host_data(28, 2, vkf_value_c("1"));
    conf->set_host_data(42, 2, vkf_value_c("1"));
    pool = std::make_unique<thread_pool_c>("JournalExecutorFuzz", 1);
  }
  ~world_s() { plat::install_clock(nullptr); }
  plat::test_clock_c clock{start_wall_ms};  // the process's for its life
  std::unique_ptr<thread_pool_c> pool;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world_s world;
  if (size < 1) return 0;
  world.clock.set_wall(start_wall_ms);
  rep_spool_c spool(world.conf.get(), 2, "C:/spool/s", nullptr);
  scenario_c scenario;
  journal_stats_c stats(world.conf.get(), 2);
  rep_journal_executor_c ex(&scenario, std::make_unique<owner_c>(), world.conf.get(), 2, &stats, nullptr,
                            world.pool.get());
  const bool document = data[0] & 1;
  ++data;
  --size;
  if (document) {
    for (const char* n : {"a", "b"}) {
      const std::string name = std::string("C:/spool/s/") + n + ".jnl";
      std::ofstream(world.dir + "/drives/C/spool/s/" + n + ".jnl") << "";
      z_file_c message(zft_journal, name.c_str(), 'A', 0);
      spool.add_z_file_to_spool(message, 1);
    }
    xml_tree_c doc;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (doc.load_from_str(text.c_str(), false, true) && doc.root()) {
      ex.suspend_execution_and_save_state();
      ex.restore_state(doc.root(), &spool);
    }
    ex.clear(false, false);
    // The entries the executor did not take are the spool's own.
    for (const char* n : {"a", "b"})
      if (spool_file_c* f = spool.find_file_by_name((std::string("C:/spool/s/") + n + ".jnl").c_str())) f->release();
  } else {
    const size_t records = std::min<size_t>(size / 18, 64);
    const std::string body(reinterpret_cast<const char*>(data) + records * 18, size - records * 18);
    for (size_t i = 0; i < records; ++i) {
      const uint8_t* r = data + i * 18;
      const uint8_t flags = r[0];
      const int32_t kind = (r[1] & 1) ? zft_jour_bookmark : zft_journal;
      const uint64_t seq = le_n::get64(r + 2);
      const uint64_t stamp = le_n::get64(r + 10);
      const std::string name = "C:/spool/s/j" + std::to_string(i) + ((flags & 0x40) ? ".jnl.zkgz" : ".jnl");
      std::ofstream(world.dir + "/drives/C/spool/s/" + name.substr(11), std::ios::binary) << body;
      z_data_c values;
      if (flags & 0x01) values.add_generic_value("journal_sequence_id", static_cast<unsigned long long>(seq % 2048));
      if (flags & 0x02) values.add_generic_value("reset_journal_sequence_id", (flags & 0x04) != 0);
      if (flags & 0x08) values.add_generic_value("Timestamp", static_cast<unsigned long long>(stamp));
      if (flags & 0x10) values.add_generic_value("Start_vs_finish", (flags & 0x20) != 0);
      z_file_c message(kind, name.c_str(), 'A', 0);
      message.set_compr((flags & 0x80) ? z_file_c::compr_package : z_file_c::compr_none);
      if (message.data()) message.data()->copy(values);
      ex.add_new_journal(spool.add_z_file_to_spool(message, 1));
      if (ex.waiting_count() >= rep_journal_executor_c::max_waiting) std::abort();
      world.clock.set_wall(world.clock.wall_ms() + static_cast<int64_t>(r[1] >> 1) * 1000);
      uint32_t wait = 0;
      for (int n = 0; n < 2 && ex.has_waiting_tasks(&wait); ++n) ex.execute_task();
    }
    ex.clear(false, false);
  }
  if (spool.count() != 0) std::abort();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(world.dir + "/drives/C/spool/s", ec))
    std::filesystem::remove_all(e.path(), ec);
  return 0;
}
