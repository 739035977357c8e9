// What a peer hands the synchronisation driver: the text of a bookmark user
// event, and the values of the synchronisation commands. The first line is
// the bookmark text; every further line "Name=value" becomes a value of each
// command in turn (as text, as a number, as a flag), which the driver of a
// replica and of a master with one replica then reads.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"
#include "transport/z_command.h"

namespace {

// Stands in for the scenario around the driver: actions do nothing and most queries answer empty,
// zero, false or null, so only the host number given to the constructor changes its answers. Being
// its own notification sink, it needs no second object.
class scenario_c : public sync_scenario_i, public notify_sink_i {
 public:
  explicit scenario_c(uint64_t host) : _host(host) {}
  void send_command(z_command_c&) override {}
  bool send_file(z_file_c&) override { return true; }
  std::string spool_dir() override { return "/nonexistent"; }
  // The comma expression ends the name at its first byte before returning false, so the buffer
  // holds an empty string and must have room for one byte.
  bool create_spool_file_name(int32_t, uint32_t, uint64_t, char* b, uint32_t) override { return b[0] = 0, false; }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char*, const std::vector<std::string>&) override {}
  void handle_report(const std::string&, int32_t, uint64_t, const std::string&) override {}
  // Host 1 is the master with host 2 as its only kid; any other host has none.
  std::vector<uint64_t> kids() override { return _host == 1 ? std::vector<uint64_t>{2} : std::vector<uint64_t>{}; }
  std::vector<uint64_t> hosts_after_master() override { return {2}; }
  size_t host_count() override { return 2; }
  std::string host_name(uint64_t) override { return "h"; }
  std::vector<std::string> root_dirs() override { return {}; }
  facts_s facts() override { return {}; }
  script_s script(bool) override { return {}; }
  bool user_credential(credential_s&) override { return false; }
  int32_t scenario_state() override { return 1; }
  sync_report_c::conf_s report_conf(uint64_t) override { return {}; }
  int64_t stats_timestamp() override { return 0; }
  void move_kid_to_repl_mode(uint64_t) override {}
  void move_kid_to_sync_mode(uint64_t) override {}
  void move_kid_to_verification_mode(uint64_t, bool) override {}
  void move_kid_to_rcv_answer_of_sync(uint64_t, bool) override {}
  void abort_kid_sync_files_sending(uint64_t, bool) override {}
  void clear_kid_sync_files_queue(uint64_t, bool) override {}
  void clear_papa_sync_files_queue() override {}
  bool is_kid_disconnected(uint64_t) override { return false; }
  bool is_kid_suspended(uint64_t) override { return false; }
  uint32_t kid_peer_version(uint64_t) override { return 0; }
  bool queue_sync_map(uint64_t, content_map_c*, uint64_t, bool) override { return false; }
  bool file_session(z_spool_file_c*, uint32_t*) override { return false; }
  std::string file_name(z_spool_file_c*) override { return ""; }
  uint64_t file_sender(z_spool_file_c*) override { return 0; }
  void release_file(z_spool_file_c*) override {}
  void clear_replication_queues() override {}
  void clear_router_spool_files() override {}
  void suspend_journal_execution() override {}
  void drop_superseded_journals() override {}
  void resume_file_processing(bool, bool) override {}
  void clear_txf() override {}
  void check_on_opened_transactions() override {}
  void turn_notification_mode(bool) override {}
  void bookmark_modif_during_sync_replicated(uint64_t, uint64_t, bool) override {}
  void on_start_sync_with_parent() override {}
  void stop_scenario_on_error() override {}
  bool send_q5q_backup_conf(mtk_event_c&, uint64_t) override { return false; }
  void notif_mode_stop_sync() override {}
  sync_capture_i* capture() override { return nullptr; }
  // With null here and from the snapshot builder below, no synchronisation work can be built
  // through this interface.
  base_sync_c* new_strategy(uint32_t, sync_manager_c&) override { return nullptr; }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c&) override { return nullptr; }

 private:
  uint64_t _host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream lines(input);
  std::string bookmark;
  std::getline(lines, bookmark);
  // A vector keeps the input's order and repeated names, so a duplicate is added to the command
  // twice.
  std::vector<std::pair<std::string, std::string>> values;
  // Lines without a usable "=" don't count towards the 16 pairs.
  for (std::string line; std::getline(lines, line) && values.size() < 16;) {
    const size_t eq = line.find('=');
    // Splits at the first "=": "a=b=c" gives name "a" and value "b=c", "a=" gives an empty value,
    // and "=x" is dropped for its empty name.
    if (eq != std::string::npos && eq > 0) values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  static const int32_t types[] = {z_cmd::synchronize, z_cmd::stop_sync, z_cmd::sync_with_parent,
                                  z_cmd::whole_hosts_sync_finish, z_cmd::all_sync_finished,
                                  z_cmd::all_repl_during_sync_finish};
  for (uint64_t host : {uint64_t(1), uint64_t(2)}) {
    // Declared before the manager that receives its address, so it is destroyed after it.
    sync_stats_c stats;
    rep_sync_manager_c mgr(std::make_unique<scenario_c>(host), nullptr, host, &stats, 1, host == 1 ? 0 : 1, 1, {});
    // Runs once per host, ahead of the commands, which therefore meet whatever state the bookmark
    // left.
    mgr._on_bookmark_jrnl_event(1, bookmark);
    // One manager takes all 6 x 3 x 2 = 36 commands for its host, so the order of types, forms and
    // answers decides the state each one meets.
    for (int32_t type : types) {
      for (int form = 0; form < 3; ++form) {
        for (bool answer : {false, true}) {
          z_command_c c(type, 'R', host);
          // The sender is the opposite host: 2 when the master receives, 1 when the replica does.
          c.set_from_id(host == 1 ? 2 : 1);
          c.set_answer(answer);
          for (const auto& [k, v] : values) {
            // Passing c_str() cuts a name or value at an embedded zero byte.
            if (form == 0) c.data()->add_generic_value(k.c_str(), v.c_str());
            // "12ab" becomes 12, "abc" 0, "-1" wraps to 18446744073709551615, and larger numbers
            // stop at that maximum.
            if (form == 1) c.data()->add_generic_value(k.c_str(), static_cast<unsigned long long>(std::strtoull(v.c_str(), nullptr, 10)));
            // Just the exact text "true" sets the flag; "True" and "1" give false.
            if (form == 2) c.data()->add_generic_value(k.c_str(), v == "true");
          }
          // Starts null because a command may bring no reply, and deleting null does nothing; a
          // reply that is set belongs to this loop.
          z_command_c* reply = nullptr;
          mgr.on_receive_command(c, &reply);
          delete reply;
        }
      }
    }
  }
  return 0;
}
