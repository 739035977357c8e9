// A scenario's context for the tests of one of its subsystems: the ids, the
// configuration and the clock the test gives; everything sent or told is
// dropped unless a test's double overrides it to record it.
//
//   struct scenario_d : scenario_context_d {
//     void notify(const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
//   };
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "replication/scenario_context.h"
#include "utl/content_map.h"

class scenario_context_d : public scenario_context_i {
 public:
  explicit scenario_context_d(uint32_t id = 12, uint64_t host = 1, scenario_conf_c* conf = nullptr)
      : id(id), host(host), configuration(conf) {}

  uint32_t scenario_id() const override { return id; }
  uint64_t host_index() const override { return host; }
  void notify(const char*, const std::vector<std::string>&) override {}
  void send_command(z_command_c&) override {}
  bool send_file(z_file_c&) override { return false; }
  bool send_file(content_map_c* map, z_data_c*) override {
    delete map;
    return false;
  }
  scenario_conf_c* conf() override { return configuration; }
  mtk_crit_section_c& conf_lock() override { return _conf_lock; }
  std::string spool_dir() override { return spool; }
  bool create_spool_file_name(int32_t, uint32_t, uint64_t, char*, uint32_t) override { return false; }
  int64_t stats_timestamp() override { return 0; }
  void out_of_step(uint64_t, const std::string&, const std::string&) override {}

  uint32_t id;
  uint64_t host;
  scenario_conf_c* configuration;
  std::string spool;

 private:
  mtk_crit_section_c _conf_lock;
};
