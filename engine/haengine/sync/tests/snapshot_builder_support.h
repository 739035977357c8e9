// A scenario for the snapshot builder's tests: a real configuration (master
// 1 with replica 2), a driver over a recording scenario, a capture double
// and a spool that records the builder's files. The builder runs on the real
// "Sync" pool.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "notifier/notif_mode.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_file.h"
#include "stats/sync_stats.h"
#include "sync/snapshot_builder.h"
#include "sync/sync_pool.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "wait_for.h"

namespace snap_test {

// A file the builder put into the spool.
struct spooled_s {
  // The number the builder passed to add_file_to_spool, kept so that a test can tell its files
  // apart; a hard-link file, for one, is expected with 21.
  int32_t kind = 0;
  std::string path;
  // Set by scenario_c::release_file. The entry itself stays in the list, so a test can still see
  // after a run which files were given back.
  bool released = false;
};

// Shared by capture_c, host_c and scenario_c, which write to it from the pool's threads while the
// test's thread may read it; hence the lock. The mutex is not recursive, so code already holding
// it must write to the fields directly and not call add().
struct record_s {
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::vector<std::string>>> notes;
  // A deque because push_back leaves references to its elements valid: host_c hands out the
  // address of each entry as the file's handle. Erasing entries while the builder still holds such
  // handles would leave them dangling.
  std::deque<spooled_s> files;
  std::vector<int32_t> sent_commands;
  // Filled only for commands that carry data, so an index here need not match the same index in
  // sent_commands.
  std::vector<std::string> sent_values;
  void add(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    log.push_back(line);
  }
  // Returns a copy, so a test can search it and compare iterators while pool threads go on adding
  // lines.
  std::vector<std::string> log_copy() {
    std::lock_guard<std::mutex> hold(lock);
    return log;
  }
  size_t count_notes(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (auto& [i, p] : notes) n += i == id;
    return n;
  }
};

struct capture_c : sync_capture_i {
  explicit capture_c(record_s& r) : r(r) {}
  bool add_user_event(uint32_t, int32_t kind, const std::string& text) override {
    r.add("user_event " + std::to_string(kind) + " " + text);
    return true;
  }
  bool add_journal_observer(uint32_t, sync_journal_observer_i*) override { return true; }
  bool remove_journal_observer(uint32_t, sync_journal_observer_i*) override { return true; }
  bool knows_scenario(uint32_t) override { return true; }
  // Status 0 asks for the freeze, another status for the thaw. With freeze_works off only the
  // freeze is refused; a thaw still succeeds. The line is logged before the answer is known, so
  // "freeze" in the log means asked for, not granted.
  bool change_freeze_state(uint32_t, int32_t status) override {
    r.add(status == 0 ? "freeze" : "thaw " + std::to_string(status));
    return freeze_works || status != 0;
  }
  bool end_notification_state(uint32_t) override { return true; }
  bool change_suspend_state(uint32_t, bool) override { return true; }
  // The host directory handed out for a root "beneath capture"; none for the others.
  int open_beneath(const std::string& root) override {
    // Logged before the lookup, so a root without an entry in the map shows up as asked for too.
    r.add("beneath " + root);
    auto it = beneath.find(root);
    // Each call opens a new descriptor and this double keeps no copy of it, so closing it falls to
    // the caller.
    return it == beneath.end() ? -1 : ::open(it->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  record_s& r;
  bool freeze_works = true;
  // Keyed by the root exactly as the builder names it, such as "C:/data"; the value is a path on
  // the host, not an engine path.
  std::map<std::string, std::string> beneath;
};

class host_c : public snapshot_host_i {
 public:
  explicit host_c(record_s& r) : r(r) {}
  z_spool_file_c* add_file_to_spool(int32_t kind, const std::string& path) override {
    std::lock_guard<std::mutex> hold(r.lock);
    r.files.push_back({kind, path, false});
    // The handle is really a spooled_s. It may only be passed around and cast back, as file_name
    // and release_file do, and never used as a z_spool_file_c.
    return reinterpret_cast<z_spool_file_c*>(&r.files.back());
  }
  bool change_notification_state(bool on, bool all, uint64_t* journal) override {
    // The journal number handed back below is fixed, so a test can follow it into
    // update_replication_queues: for kid 0 the log then reads "queues 0 77".
    r.add(std::string("notification ") + (on ? "on" : "off") + (all ? " all" : ""));
    *journal = 77;
    return true;
  }
  bool rotate_journal() override {
    r.add("rotate");
    return true;
  }
  void update_replication_queues_in_sync_mode(uint64_t kid, uint64_t journal, bool, uint64_t) override {
    r.add("queues " + std::to_string(kid) + " " + std::to_string(journal));
  }
  void scheduled_sync_setup(bool, uint64_t, const std::vector<uint32_t>&) override { r.add("scheduled"); }
  bool service_stopping() override { return false; }
  std::unique_ptr<volume_snapshot_man_c> new_vss_manager(uint32_t) override {
    // Null unless the test has set new_vss, since an empty std::function tests as false.
    return new_vss ? new_vss() : nullptr;
  }
  record_s& r;
  std::function<std::unique_ptr<volume_snapshot_man_c>()> new_vss;
};

class scenario_c : public sync_scenario_i, public notify_sink_i {
 public:
  scenario_c(record_s& r, std::vector<std::string> roots) : r(r), roots(std::move(roots)), cap(r) {}
  void send_command(z_command_c& c) override {
    // Takes the lock once for both lists, so a command's type and its value are recorded together
    // even when several threads send.
    std::lock_guard<std::mutex> hold(r.lock);
    r.sent_commands.push_back(c.get_type());
    std::string reason;
    bool self = false;
    if (c.data()) {
      utl_stream_c text;
      c.data()->save_to_stream(text, false);
      r.sent_values.push_back(text.c_str());
    }
    (void)reason, (void)self;
  }
  bool send_file(z_file_c&) override { return true; }
  std::string spool_dir() override { return "C:/spool"; }
  bool create_spool_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) override {
    // The path returned is an engine path, but the directory must exist on the host before a file
    // can be created there, so it is made on each call.
    plat::make_dirs(plat::host_path("drives/C/spool"));
    // Kind 21, id 12, host 1 and number 3 give "C:/spool/21_12_1_3". The caller's buffer must hold
    // 4096 bytes.
    std::snprintf(buffer, 4096, "C:/spool/%d_%u_%llu_%u", kind, id, static_cast<unsigned long long>(host), number);
    return true;
  }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    std::lock_guard<std::mutex> hold(r.lock);
    r.notes.emplace_back(id, params);
  }
  void handle_report(const std::string&, int32_t, uint64_t, const std::string&) override {}
  std::vector<uint64_t> kids() override { return kid_list; }
  std::vector<uint64_t> hosts_after_master() override { return kid_list; }
  size_t host_count() override { return 1 + kid_list.size(); }
  std::string host_name(uint64_t h) override { return "h" + std::to_string(h); }
  std::vector<std::string> root_dirs() override { return roots; }
  facts_s facts() override { return f; }
  script_s script(bool) override { return {}; }
  bool user_credential(credential_s&) override { return false; }
  int32_t scenario_state() override { return 1; }
  sync_report_c::conf_s report_conf(uint64_t) override { return {}; }
  int64_t stats_timestamp() override { return 0; }
  void move_kid_to_repl_mode(uint64_t) override {}
  void move_kid_to_sync_mode(uint64_t kid) override { r.add("sync_mode " + std::to_string(kid)); }
  void move_kid_to_verification_mode(uint64_t kid, bool flag) override {
    r.add("verification_mode " + std::to_string(kid) + (flag ? " true" : " false"));
  }
  void move_kid_to_rcv_answer_of_sync(uint64_t, bool) override {}
  void abort_kid_sync_files_sending(uint64_t, bool) override {}
  void clear_kid_sync_files_queue(uint64_t, bool) override {}
  void clear_papa_sync_files_queue() override {}
  bool is_kid_disconnected(uint64_t) override { return false; }
  bool is_kid_suspended(uint64_t) override { return false; }
  uint32_t kid_peer_version(uint64_t) override { return 0; }
  bool queue_sync_map(uint64_t, content_map_c*, uint64_t, bool) override { return true; }
  bool file_session(z_spool_file_c*, uint32_t*) override { return false; }
  std::string file_name(z_spool_file_c* f) override { return reinterpret_cast<spooled_s*>(f)->path; }
  uint64_t file_sender(z_spool_file_c*) override { return 1; }
  void release_file(z_spool_file_c* f) override {
    std::lock_guard<std::mutex> hold(r.lock);
    // Only marks the entry: the file on disk stays, and a second release leaves no trace.
    reinterpret_cast<spooled_s*>(f)->released = true;
  }
  void clear_replication_queues() override {}
  void clear_router_spool_files() override {}
  void suspend_journal_execution() override { r.add("suspend_journals"); }
  void drop_superseded_journals() override { r.add("drop_superseded"); }
  void resume_file_processing(bool, bool) override { r.add("resume_files"); }
  void clear_txf() override {}
  void check_on_opened_transactions() override {}
  // Worded differently from host_c's "notification on" line, so the log shows which of the two
  // interfaces was called.
  void turn_notification_mode(bool on) override { r.add(std::string("replicator_notification ") + (on ? "on" : "off")); }
  void bookmark_modif_during_sync_replicated(uint64_t, uint64_t, bool) override {}
  void on_start_sync_with_parent() override {}
  void stop_scenario_on_error() override {}
  bool send_q5q_backup_conf(mtk_event_c&, uint64_t) override { return true; }
  void notif_mode_stop_sync() override {}
  sync_capture_i* capture() override { return with_capture ? &cap : nullptr; }
  p2v_sync_hooks_i* p2v_hooks() override { return hooks; }
  void set_reboot_required(bool on) override { reboot_required = on; }
  bool is_reboot_required() override { return reboot_required; }
  std::string staging_name() override { return staging; }
  bool change_spool_directory(const std::string& dir) override {
    spool_moves.push_back(dir);
    return spool_moved;
  }
  base_sync_c* new_strategy(uint32_t, sync_manager_c&) override { return nullptr; }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c& m) override {
    // The builder takes ownership of the host; the raw pointers kept here let a test reach both,
    // and are good only as long as the builder lives.
    auto h = std::make_unique<host_c>(r);
    host = h.get();
    builder = new snapshot_builder_c(m, std::move(h));
    return builder;
  }

  record_s& r;
  std::vector<std::string> roots;
  capture_c cap;
  bool with_capture = true;
  p2v_sync_hooks_i* hooks = nullptr;
  bool reboot_required = false, spool_moved = true;
  std::string staging;
  std::vector<std::string> spool_moves;
  facts_s f;
  // Not derived from the scenario file: make() with replica_has_kid adds host 3 to the tree, yet
  // this list still holds only 2.
  std::vector<uint64_t> kid_list{2};
  snapshot_builder_c* builder = nullptr;
  host_c* host = nullptr;
};

// hosts: the replication tree of the scenario file.
class builder_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  // A master with the roots, and replica 2 with the replica's roots.
  void make(const std::vector<std::string>& master_roots, const std::vector<std::string>& replica_roots,
            uint64_t host_index, const std::string& body = "", bool replica_has_kid = false,
            sync_stats_c::form_e form = sync_stats_c::form_e::sub_states) {
    std::string m, rr;
    // Roots are numbered from 1 in the scenario file, while the builder's calls count from 0:
    // get_snapshot(0) concerns the root numbered 1 here.
    for (size_t i = 0; i < master_roots.size(); ++i) m += ha_test::root_dir(master_roots[i], std::to_string(i + 1));
    for (size_t i = 0; i < replica_roots.size(); ++i) rr += ha_test::root_dir(replica_roots[i], std::to_string(i + 1));
    const std::string grandchild = replica_has_kid ? ha_test::repl_node(3, rr) : std::string();
    // Nested from the inside out: host 1 holds host 2, which holds host 3 when replica_has_kid is
    // set and nothing otherwise.
    const std::string hosts = ha_test::repl_node(1, m, ha_test::repl_node(2, rr, grandchild));
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(ha_test::scenario_file({.id = 12}, body, hosts).c_str()));
    // Replaces the configuration of an earlier make(). A driver keeps plain pointers to conf and
    // stats, so a test calling make() again must reset the driver first.
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
    conf->set_header(host_index, 0, host_index, false);
    stats = std::make_unique<sync_stats_c>(conf.get(), host_index, form);
    stats->set_sync_vs_verif(true);
    stats->set_current_sync_type(0);
    // The scenario runs as the host chosen by host_index, so it walks that host's roots: the
    // master's for 1, the replica's otherwise.
    auto s = std::make_unique<scenario_c>(rec, host_index == 1 ? master_roots : replica_roots);
    // Taken before the move below; the driver owns the scenario from then on, and this pointer
    // dangles once the driver is reset.
    scenario = s.get();
    rep_sync_manager_c::settings_s settings;
    driver = std::make_unique<rep_sync_manager_c>(std::move(s), conf.get(), host_index, stats.get(), 12,
                                                  host_index == 1 ? 0 : 1, master_roots.size(), settings);
  }
  void TearDown() override {
    // The driver goes first because it points into stats and conf, and stats goes before conf
    // because it was built on it.
    driver.reset();
    EXPECT_TRUE(release_sync_thread_pool());
    // Both hosts are stopped, since make() may have run the scenario as either one.
    notif_mode_n::stop_sync(12, 1);
    notif_mode_n::stop_sync(12, 2);
    stats.reset();
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  // Until the builder and every directory builder have left the pool.
  bool wait_idle() {
    return ha_test::wait_for([] { return get_sync_thread_pool()->curr_num_executors() == 0; });
  }
  void put_file(const std::string& rel, const std::string& content) {
    const std::string p = host(rel);
    plat::make_dirs(p.substr(0, p.rfind('/')));
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before a walk starts. An existing file is truncated, which also changes its other hard
    // links.
    std::ofstream(p, std::ios::binary) << content;
  }
  // Valid only between make() and the driver's reset.
  snapshot_builder_c& builder() { return *scenario->builder; }

  // Survives a repeated make(), so a test that loops clears the log itself. Declared before the
  // driver, it is also destroyed after it.
  snap_test::record_s rec;
  std::unique_ptr<scenario_conf_c> conf;
  std::unique_ptr<sync_stats_c> stats;
  std::unique_ptr<rep_sync_manager_c> driver;
  scenario_c* scenario = nullptr;
};

}  // namespace snap_test
