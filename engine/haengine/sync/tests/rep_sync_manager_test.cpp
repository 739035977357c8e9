// The synchronisation driver over a small in-process tree: each host's
// driver sits on a recorded scenario; commands travel through one ordered
// queue by route and recipient, as the routers carry them; strategies and
// snapshot builders record what they are asked.
#include "sync/rep_sync_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "own_code_pages.h"
#include "wait_for.h"
#include "stats/sync_stats.h"
#include "sync/changed_files.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// Drives rep_sync_manager_c through whole runs without any real file transfer. A test queues a
// management command with manage, and run hands each queued command to its recipient's manager.
// The answer, and whatever that manager sends through host_c, goes back into the same queue
// through post until nothing is left. The strategies only note calls, so a run ends when the test
// calls finish_with_parent or finish_with_kid, and bookmarks wait in capture_c until pass_events.
// The tests then compare logs, notes, delivered commands and states. The value below is 2^64 - 2,
// so the management side prints as 18446744073709551614 in the expected strings.
constexpr uint64_t manager = uint64_t(-2);

// Declared ahead because host_c keeps a reference to the bus while the bus holds the hosts. The
// host_c methods that look inside the bus are therefore defined after both types.
struct bus_c;

// What a test file stands for: only its address is passed around.
struct test_file_s {
  // A test casts the address of this struct to z_spool_file_c* and host_c casts it back before
  // reading it. Nothing may use such a pointer as a real spool file, and the struct must live as
  // long as a manager may still hold the address.
  std::string name;
  bool has_session = false;
  uint32_t session = 0;
  uint64_t sender = 1;
  bool released = false;
};

// Stands in for the synchronisation itself: it notes each call in its host's log and moves no
// data. Its active flags change only on a start, on stop_sync_with_kid, or when the bus ends a run
// by writing them directly. The log is a reference into host_c, so the host must outlive the
// strategy, whose destructor still writes to it.
struct strategy_c : base_sync_c {
  strategy_c(sync_manager_c* m, std::vector<std::string>& log, uint32_t type) : base_sync_c(m), log(log), type(type) {}
  ~strategy_c() override { log.push_back("strategy.delete"); }
  bool start_sync_with_kid(bool s, uint64_t kid) override {
    log.push_back("strategy.start_kid " + std::to_string(kid) + (s ? " sync" : " verify"));
    active = true;
    // Each replica gets its own flag, since the replicas of one start can end at different times.
    // A start for kid 0 in a tree with replicas 2 and 3 sets both flags; a start for kid 2 sets
    // only that one and leaves the others as they were.
    for (uint64_t k : kids_of_start(kid)) kids_active[k] = true;
    return true;
  }
  bool start_sync_with_parent(bool s, bool) override {
    log.push_back(std::string("strategy.start_parent") + (s ? " sync" : " verify"));
    active = true;
    return true;
  }
  bool is_sync_active() override { return active; }
  // The count comes first so that asking about an unknown kid answers false without adding an
  // entry for it, which operator[] alone would do.
  bool is_sync_with_kid_active(uint64_t k) override { return kids_active.count(k) && kids_active[k]; }
  bool stop_sync() override { return true; }
  bool stop_sync_with_kid(uint64_t k) override {
    log.push_back("strategy.stop_kid " + std::to_string(k));
    kids_active[k] = false;
    // The strategy stays active while at least one other replica still runs: with 2 and 3 active,
    // stopping 2 leaves it active and stopping 3 after that ends it.
    active = std::any_of(kids_active.begin(), kids_active.end(), [](const auto& p) { return p.second; });
    return true;
  }
  void on_receive_file(z_spool_file_c*) override { log.push_back("strategy.file"); }
  void on_receive_command(z_command_c& c) override {
    // The suffix keeps requests and answers apart in the log. A test that counts "strategy.command
    // SyncFinished" by equality does not count an answer of the same type.
    log.push_back(std::string("strategy.command ") + z_command_c::name_by_type(c.get_type()) +
                  (c.is_answer() ? " answer" : ""));
  }
  std::vector<uint64_t> kids_of_start(uint64_t kid);
  std::vector<std::string>& log;
  uint32_t type;
  bool active = false;
  std::map<uint64_t, bool> kids_active;
  // The host's direct replicas, filled in by host_c::new_strategy right after construction. They
  // are used only when a start names no single kid.
  std::vector<uint64_t> kids;
};

std::vector<uint64_t> strategy_c::kids_of_start(uint64_t kid) {
  // Kid 0 stands for every direct replica, so the list is returned whole; any other number is
  // taken as it is, without a check that it is in the list.
  if (kid) return {kid};
  return kids;
}

// Notes the start of a snapshot and then never becomes ready and never yields a file. A run
// therefore stays where the manager left it until the test ends it, which keeps the states between
// steps open to inspection.
struct builder_c : snapshot_builder_i {
  explicit builder_c(std::vector<std::string>& log) : log(log) {}
  bool start(const snapshot_build_s& b) override {
    log.push_back(std::string("builder.start ") + (b.parent_side ? "parent" : "child") +
                  (b.run_script ? " script" : ""));
    return true;
  }
  void stop() override {}
  bool is_snapshot_ready() override { return false; }
  z_spool_file_c* get_snapshot(uint32_t, bool*, bool) override { return nullptr; }
  z_spool_file_c* get_hlink_info(uint32_t, bool) override { return nullptr; }
  z_spool_file_c* get_shares_snapshot(bool*, bool*) override { return nullptr; }
  hlink_group_map_c* hlink_table() override { return nullptr; }
  void set_provider(dir_snapshot_provider_i*) override {}
  dir_snapshot_provider_i* provider() override { return nullptr; }
  std::vector<std::string>& log;
};

// Plays change capture: bookmarks the manager adds are held in events and reach the observer only
// when a test calls pass_events. That gap lets a test look at the time after a replica's run has
// ended and before its bookmark has come through.
struct capture_c : sync_capture_i {
  bool add_user_event(uint32_t, int32_t kind, const std::string& text) override {
    // The kind goes in front as a number and one blank, as in "1 <bookmark kidId=\"2\"...".
    // pass_events cuts off exactly two characters, so this form only works for kinds of one digit.
    events.push_back(std::to_string(kind) + " " + text);
    return true;
  }
  bool add_journal_observer(uint32_t, sync_journal_observer_i* o) override {
    observer = o;
    return true;
  }
  bool remove_journal_observer(uint32_t, sync_journal_observer_i* o) override {
    // Only the observer that is registered can take itself out; removing some other one leaves it
    // in place. The pointer is not owned here.
    if (observer == o) observer = nullptr;
    return true;
  }
  bool knows_scenario(uint32_t) override { return true; }
  bool change_freeze_state(uint32_t, int32_t) override { return true; }
  bool end_notification_state(uint32_t) override { return true; }
  bool change_suspend_state(uint32_t, bool) override { return true; }
  // Change capture has sent every journal event queued so far.
  void pass_events() {
    std::vector<std::string> now;
    // The list is emptied before anything is delivered, so an event added while the observer runs
    // lands in the fresh list and waits for the next call, and the loop never walks a vector that
    // is growing. The observer is tested again for each event because handling the last bookmark
    // can remove it.
    now.swap(events);
    for (const std::string& e : now)
      if (observer) observer->update_on_success({9, 1, 77, e.substr(2)});
  }
  std::vector<std::string> events;
  sync_journal_observer_i* observer = nullptr;
};

struct note_s {
  uint64_t host;
  std::string id;
  std::vector<std::string> params;
};

// One host of the tree.
struct host_c : sync_scenario_i, notify_sink_i {
  // Tests set the host's public fields after the bus has built it, and the overrides read them at
  // each call. A change to f, peer_version or in_step thus takes effect on the manager's next
  // question without a rebuild.
  host_c(bus_c& bus, uint64_t index) : bus(bus), index(index) {}
  void send_command(z_command_c& command) override;
  bool send_file(z_file_c&) override { return true; }
  std::string spool_dir() override { return "C:/spool" + std::to_string(index); }
  bool create_spool_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t) override {
    // The name is made of kind, id and host, so two files differ as soon as one of these does:
    // kind 3, id 5 for host 2 on host 1 gives "C:/spool1/3_5_2".
    std::snprintf(buffer, 4096, "%s/%d_%u_%llu", spool_dir().c_str(), kind, id, static_cast<unsigned long long>(host));
    return true;
  }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override;
  void handle_report(const std::string& path, int32_t kind, uint64_t host, const std::string& name) override {
    // The path itself is replaced by the word "path", or "-" when it is empty, so that an
    // expectation such as "3 2 host2 path" does not depend on where the report was written.
    reports.push_back(std::to_string(kind) + " " + std::to_string(host) + " " + name + " " + (path.empty() ? "-" : "path"));
  }
  std::vector<uint64_t> kids() override;
  std::vector<uint64_t> hosts_after_master() override;
  size_t host_count() override;
  std::string host_name(uint64_t host) override { return "host" + std::to_string(host); }
  std::vector<std::string> root_dirs() override { return {"C:/root" + std::to_string(index)}; }
  facts_s facts() override { return f; }
  script_s script(bool before) override { return before ? before_script : after_script; }
  bool user_credential(credential_s&) override { return false; }
  int32_t scenario_state() override { return 1; }
  sync_report_c::conf_s report_conf(uint64_t host) override {
    sync_report_c::conf_s c;
    c.scenario_id = 5;
    c.host_index = host;
    c.root_paths = {"C:/root" + std::to_string(host)};
    // The parent's root is that of host 1 whichever host is asked about, so in a chain of three
    // the report for host 3 also names the master's root.
    c.parent_root_paths = {"C:/root1"};
    return c;
  }
  int64_t stats_timestamp() override { return 1000; }
  // The mode changes are only noted, and their order in the log is what tests check: a replica
  // that is "rcv_answer 2 false" has yet to answer, and "repl_mode 2" shows that its
  // synchronisation is over for the parent.
  void move_kid_to_repl_mode(uint64_t kid) override { log.push_back("repl_mode " + std::to_string(kid)); }
  void move_kid_to_sync_mode(uint64_t kid) override { log.push_back("sync_mode " + std::to_string(kid)); }
  void move_kid_to_verification_mode(uint64_t kid, bool) override { log.push_back("verif_mode " + std::to_string(kid)); }
  void move_kid_to_rcv_answer_of_sync(uint64_t kid, bool v) override {
    log.push_back("rcv_answer " + std::to_string(kid) + (v ? " true" : " false"));
  }
  void abort_kid_sync_files_sending(uint64_t, bool) override {}
  void clear_kid_sync_files_queue(uint64_t kid, bool) override { log.push_back("clear_kid_queue " + std::to_string(kid)); }
  void clear_papa_sync_files_queue() override {}
  bool is_kid_disconnected(uint64_t) override { return false; }
  bool is_kid_suspended(uint64_t) override { return false; }
  uint32_t kid_peer_version(uint64_t) override { return peer_version; }
  bool queue_sync_map(uint64_t, content_map_c*, uint64_t, bool) override { return true; }
  bool file_session(z_spool_file_c* f, uint32_t* id) override {
    auto* t = reinterpret_cast<test_file_s*>(f);
    *id = t->session;
    // The id is written in either case, so only the return value tells whether the file carried a
    // session at all.
    return t->has_session;
  }
  std::string file_name(z_spool_file_c* f) override { return reinterpret_cast<test_file_s*>(f)->name; }
  uint64_t file_sender(z_spool_file_c* f) override { return reinterpret_cast<test_file_s*>(f)->sender; }
  // Only marks the file, since the test owns it on its stack. The mark shows whether the manager
  // let go of a file itself or handed it to the strategy.
  void release_file(z_spool_file_c* f) override { reinterpret_cast<test_file_s*>(f)->released = true; }
  void clear_replication_queues() override {}
  void clear_router_spool_files() override {}
  void suspend_journal_execution() override { log.push_back("suspend_journals"); }
  void drop_superseded_journals() override { log.push_back("drop_superseded"); }
  void resume_file_processing(bool, bool) override { log.push_back("resume_files"); }
  void clear_txf() override {}
  void check_on_opened_transactions() override {}
  void turn_notification_mode(bool) override {}
  void bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t, bool) override;
  void on_start_sync_with_parent() override { log.push_back("on_start_sync_with_parent"); }
  void stop_scenario_on_error() override { log.push_back("stop_on_error"); }
  bool send_q5q_backup_conf(mtk_event_c&, uint64_t) override { return true; }
  bool prepare_application_for_sync() override { return application_ready; }
  void notif_mode_stop_sync() override {}
  // A null result is how the manager learns that the scenario has no change capture. Tests that
  // want bookmarks must set with_capture before the run starts.
  sync_capture_i* capture() override { return with_capture ? &cap : nullptr; }
  base_sync_c* new_strategy(uint32_t type, sync_manager_c& m) override {
    log.push_back("new_strategy " + std::to_string(type));
    // The manager gets the strategy and deletes it; the host keeps a plain pointer to steer it.
    // Nothing here resets that pointer when the strategy goes, so it is to be used only while the
    // manager still has its synchroniser.
    strategy = new strategy_c(&m, log, type);
    strategy->kids = kids();
    return strategy;
  }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c&) override { return new builder_c(log); }
  changed_files_c* changed_files() override { return record.get(); }
  // The replica's own word on whether it applied every change. The parent keeps a separate view
  // per replica in kids_out_of_step, and either one can turn the final report of the tree from
  // SR00193 into WR00601.
  bool in_step_after_sync() override { return in_step; }
  bool is_kid_out_of_step(uint64_t kid) override { return kids_out_of_step.count(kid) != 0; }

  bus_c& bus;
  uint64_t index;
  facts_s f;
  script_s before_script, after_script;
  bool with_capture = false;
  bool application_ready = true;
  capture_c cap;
  uint32_t peer_version = 0;
  strategy_c* strategy = nullptr;
  std::vector<std::string> log;
  std::vector<std::string> reports;
  std::unique_ptr<changed_files_c> record;  // the master's, when a test gives one
  bool in_step = true;
  std::set<uint64_t> kids_out_of_step;
};

// One queued delivery. The command is a copy owned by the queue, so the sender may drop its own as
// soon as post returns.
struct message_s {
  uint64_t to;
  std::unique_ptr<z_command_c> command;
};

// Carries every command of the tree, in order, one at a time.
struct bus_c {
  // parent of each host; host 1 is the master.
  explicit bus_c(std::map<uint64_t, uint64_t> parents) : parents(std::move(parents)) {}

  // Makes host, statistics and manager for every entry of parents, in ascending order of index.
  // The manager takes over the host while hosts keeps a plain pointer to it, so that pointer is
  // good only as long as the entry in mgrs. Scenario 5 is the same number report_conf gives, and a
  // parent of 0 means there is none. Reports are switched on; a test that wants them off does so
  // afterwards.
  void build(rep_sync_manager_c::settings_s settings = {}) {
    for (const auto& [h, p] : parents) {
      auto* host = new host_c(*this, h);
      host->f.report_on = true;
      hosts[h] = host;
      stats[h] = std::make_unique<sync_stats_c>();
      mgrs[h] = std::make_unique<rep_sync_manager_c>(std::unique_ptr<sync_scenario_i>(host), nullptr, h,
                                                     stats[h].get(), 5, p, 1, settings);
      // Every history starts with state 0, so record_states can compare with back() without
      // meeting an empty vector.
      states[h] = {0};
    }
  }
  std::vector<uint64_t> kids_of(uint64_t h) {
    std::vector<uint64_t> k;
    for (const auto& [c, p] : parents)
      if (p == h && c != h) k.push_back(c);
    return k;
  }
  // Route 'P' comes back to the sending host itself, 'K' goes to each of its direct replicas, and
  // any other route goes to the one recipient named in the command. Each recipient gets its own
  // copy with the sender stamped in, because a manager may change what it receives.
  void post(uint64_t from, z_command_c& c) {
    std::vector<uint64_t> to;
    if (c.route() == 'P') to = {from};
    else if (c.route() == 'K') to = kids_of(from);
    else to = {c.recipient_id()};
    for (uint64_t t : to) {
      auto copy = std::make_unique<z_command_c>(c);
      copy->set_from_id(from);
      // Asked once per recipient and before the copy is queued, so a dropped command never shows
      // up in seen. A test can therefore lose one command, hold it back, or just look at it and
      // return false. Anything the hook itself puts in the queue is delivered ahead of the command
      // it was asked about.
      if (drop && drop(t, *copy)) continue;
      queue.push_back({t, std::move(copy)});
    }
  }
  // Delivers until the tree is quiet.
  void run() {
    while (!queue.empty()) {
      message_s m = std::move(queue.front());
      queue.pop_front();
      // Noted before delivery, so a command counts as seen even when its recipient refuses or
      // ignores it, or is no host of the tree. The form is "1 SyncWithParent answer true" for an
      // answer and "2 StopSync" for a request.
      seen.push_back(std::to_string(m.to) + " " + z_command_c::name_by_type(m.command->get_type()) +
                     (m.command->is_answer() ? " answer " + result_of(*m.command) : ""));
      if (m.to == manager) {
        to_manager.push_back(std::move(m.command));
        continue;
      }
      if (!mgrs.count(m.to)) continue;
      // The manager allocates an answer only when it has one, and the caller owns it. It is sent
      // on as a copy through post, so it passes the same drop hook as any command and is deleted
      // here.
      z_command_c* answer = nullptr;
      mgrs[m.to]->on_receive_command(*m.command, &answer);
      if (answer) {
        post(m.to, *answer);
        delete answer;
      }
      record_states();
    }
  }
  void record_states() {
    for (auto& [h, s] : stats) {
      const int st = s->get_state();
      // States are sampled between commands and kept only when they differ from the one before. A
      // state that a manager enters and leaves while handling a single command is not in the
      // history.
      if (states[h].back() != st) states[h].push_back(st);
    }
  }
  static std::string result_of(z_command_c& c) {
    // Starts as false because the lookup's own result is not examined: an answer without a Result
    // value is listed as "false".
    bool r = false;
    c.data()->get_generic_value("Result", r);
    return r ? "true" : "false";
  }
  // Sends a management command to host h.
  void manage(uint64_t h, int32_t type, std::vector<std::pair<std::string, std::string>> values) {
    z_command_c c(type, 'R', h);
    c.set_id(1);
    c.set_from_id(manager);
    for (auto& [k, v] : values) {
      // The words true and false become booleans; everything else must be a number, as std::stoul
      // throws on other text. {"HostIndex", "2"} is added as the unsigned 2.
      if (v == "true" || v == "false")
        c.data()->add_generic_value(k.c_str(), v == "true");
      else
        c.data()->add_generic_value(k.c_str(), static_cast<unsigned>(std::stoul(v)));
    }
    queue.push_back({h, std::make_unique<z_command_c>(c)});
    run();
  }
  int count(const std::string& what) { return static_cast<int>(std::count(seen.begin(), seen.end(), what)); }
  int notes_of(uint64_t h, const std::string& id) {
    return static_cast<int>(std::count_if(notes.begin(), notes.end(), [&](const note_s& n) {
      return n.host == h && n.id == id;
    }));
  }
  std::vector<std::string> params_of(uint64_t h, const std::string& id) {
    // Gives the first matching note only, and an empty list when there is none. Comparing with an
    // empty list is thus a way to say that the note was not sent.
    for (const note_s& n : notes)
      if (n.host == h && n.id == id) return n.params;
    return {};
  }
  // The strategy of host h ends its run with its parent.
  void finish_with_parent(uint64_t h) {
    stats[h]->set_state(sync_stats_c::st_sync_with_parent_finished);
    hosts[h]->strategy->active = false;
    mgrs[h]->on_sync_finished();
    record_states();
    run();
  }
  // The strategy of host h ends its run with kid k.
  void finish_with_kid(uint64_t h, uint64_t k, bool last) {
    strategy_c* s = hosts[h]->strategy;
    s->kids_active[k] = false;
    s->active = std::any_of(s->kids_active.begin(), s->kids_active.end(), [](const auto& p) { return p.second; });
    mgrs[h]->on_sync_with_kid_finished(k, last);
    if (!s->active) {
      z_command_c done(z_cmd::all_sync_finished, 'P', 0);
      mgrs[h]->send_command(done);
    }
    run();
  }

  std::map<uint64_t, uint64_t> parents;
  std::map<uint64_t, host_c*> hosts;
  // Declared before mgrs and so destroyed after it, as every manager holds a plain pointer to its
  // host's statistics.
  std::map<uint64_t, std::unique_ptr<sync_stats_c>> stats;
  std::map<uint64_t, std::unique_ptr<rep_sync_manager_c>> mgrs;
  std::map<uint64_t, std::vector<int>> states;
  std::deque<message_s> queue;
  std::vector<std::string> seen;
  std::vector<note_s> notes;
  // Commands addressed to the management side end here instead of at a manager, so a test can read
  // an answer's values, such as Reason.
  std::vector<std::unique_ptr<z_command_c>> to_manager;
  std::function<bool(uint64_t, z_command_c&)> drop;
};

void host_c::send_command(z_command_c& command) { bus.post(index, command); }
void host_c::notify(const char* id, const std::vector<std::string>& params) { bus.notes.push_back({index, id, params}); }
std::vector<uint64_t> host_c::kids() { return bus.kids_of(index); }
std::vector<uint64_t> host_c::hosts_after_master() {
  std::vector<uint64_t> out;
  // Walks down from the master depth first, parents before their replicas, and leaves the master
  // itself out: the chain 1, 2, 3 gives {2, 3}. The function is named so that it can call itself.
  std::function<void(uint64_t)> walk = [&](uint64_t h) {
    for (uint64_t k : bus.kids_of(h)) {
      out.push_back(k);
      walk(k);
    }
  };
  walk(1);
  return out;
}
size_t host_c::host_count() { return bus.parents.size(); }
void host_c::bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t, bool) {
  // Noted on the parent, then passed to the replica's manager by a direct call. This step does not
  // go through the queue and so is not in seen, but what the replica sends because of it is, after
  // the next run.
  log.push_back("bookmark_replicated " + std::to_string(kid));
  // The kid's connection queues the bookmark journal; the kid applies it.
  if (bus.mgrs.count(kid)) bus.mgrs[kid]->on_journal_bookmark(false);
}

// Looks the text up in the message store, so expectations name a message id and do not depend on
// its wording.
std::string word(const char* id) {
  utl_stream_c t;
  message_store_c::message(id, t);
  return t.c_str();
}

class rep_sync_manager_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Makes the folders behind the "C:/spool1" to "C:/spool3" that spool_dir returns; drive C lies
    // under drives/C of the fixture's root. A test with more than three hosts needs more of them.
    for (int h = 1; h <= 3; ++h) plat::make_dirs(_root + "/drives/C/spool" + std::to_string(h));
  }
};

// ----- reading "Synchronize"

TEST_F(rep_sync_manager_test, SynchronizeReadsItsValues) {
  struct case_s {
    const char* name;
    std::vector<std::pair<std::string, std::string>> values;
    bool block_ready;
    bool result;
    std::vector<std::string> notes;
    int strategy_type;  // -1: none made
  } cases[] = {
      {"type 3 is refused", {{"Type", "3"}, {"IsSync", "true"}, {"MD5", "false"}}, true, false, {"ER00113", "ER00112"}, -1},
      {"missing MD5", {{"Type", "0"}, {"IsSync", "true"}}, true, false, {"ER00091", "ER00112"}, -1},
      {"block synchronisation not ready runs file-level", {{"Type", "1"}, {"IsSync", "true"}, {"MD5", "false"}},
       false, true, {"SR00139"}, 0},
      {"block synchronisation", {{"Type", "1"}, {"IsSync", "true"}, {"MD5", "false"}}, true, true, {"SR00139"}, 1},
      {"a host that is not a direct replica", {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}, {"HostIndex", "7"}},
       true, false, {"ER00113"}, -1},
  };
  // Each case gets a fresh tree of a master and one replica, so notes and states of one case
  // cannot leak into the next. The notes of host 1 are compared as a whole list, order included,
  // which also catches a note too many.
  for (const case_s& c : cases) {
    bus_c bus({{1, 0}, {2, 1}});
    rep_sync_manager_c::settings_s s;
    s.block_sync_ready = c.block_ready;
    bus.build(s);
    bus.manage(1, z_cmd::synchronize, c.values);
    EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer " + std::string(c.result ? "true" : "false")), 1)
        << c.name;
    std::vector<std::string> ids;
    // Host 2 notes things of its own in the cases that run, so only the master's are collected.
    for (const note_s& n : bus.notes)
      if (n.host == 1) ids.push_back(n.id);
    EXPECT_EQ(ids, c.notes) << c.name;
    if (c.strategy_type < 0) {
      EXPECT_EQ(bus.stats[1]->get_state(), sync_stats_c::st_no_sync) << c.name;
      EXPECT_EQ(bus.hosts[1]->strategy, nullptr) << c.name;
    } else {
      ASSERT_NE(bus.hosts[1]->strategy, nullptr) << c.name;
      EXPECT_EQ(bus.hosts[1]->strategy->type, static_cast<uint32_t>(c.strategy_type)) << c.name;
    }
  }
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "3"}, {"IsSync", "true"}, {"MD5", "false"}});
  EXPECT_EQ(bus.params_of(1, "ER00113"), (std::vector<std::string>{"3"}));
  // The application's own step before it (an IIS dump) fails: no synchronisation.
  bus_c app({{1, 0}, {2, 1}});
  app.build();
  app.hosts[1]->application_ready = false;
  app.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  EXPECT_EQ(app.count("18446744073709551614 Synchronize answer false"), 1);
  EXPECT_EQ(app.hosts[1]->strategy, nullptr);
  EXPECT_EQ(app.stats[1]->get_state(), sync_stats_c::st_no_sync);
  // Every value that is missing is named at once, and the answer says so.
  bus_c bare({{1, 0}, {2, 1}});
  bare.build();
  bare.manage(1, z_cmd::synchronize, {{"Type", "0"}});
  EXPECT_EQ(bare.params_of(1, "ER00091"), (std::vector<std::string>{"Synchronize", "MD5, IsSync"}));
  ASSERT_EQ(bare.to_manager.size(), 1u);
  utl_stream_c reason;
  ASSERT_TRUE(bare.to_manager[0]->data()->get_generic_value("Reason", reason));
  // rfind with position 0 tests for a prefix only: the reason must begin with the message id, and
  // the names of the missing values follow somewhere after it.
  EXPECT_EQ(std::string(reason.c_str()).rfind("ER00091 ", 0), 0u) << reason.c_str();
  EXPECT_NE(std::string(reason.c_str()).find("MD5, IsSync"), std::string::npos) << reason.c_str();
}

// ----- the whole tree

TEST_F(rep_sync_manager_test, ATreeOfThreeSynchronisesAndReportsToTheMaster) {
  // A chain, not a star: host 3 hangs on host 2. It takes two steps to synchronise, and the master
  // sees host 3's end only through the report sent to it.
  bus_c bus({{1, 0}, {2, 1}, {3, 2}});
  bus.build();
  bus.hosts[1]->with_capture = true;
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer true"), 1);
  // Only host 2 answers the master. Host 3 answers host 2, which is counted separately once the
  // cascade has started.
  EXPECT_EQ(bus.count("1 SyncWithParent answer true"), 1);
  EXPECT_EQ(bus.mgrs[1]->hosts_to_finish(), (std::vector<uint64_t>{2, 3}));
  const uint32_t session = bus.mgrs[1]->whole_tree_session();
  EXPECT_NE(session, 0u);
  // Asked by the management side without a user's name: the user started it.
  EXPECT_EQ(bus.params_of(1, "SR00139"),
            (std::vector<std::string>{word("IG00142"), word("IG00140"), word("IG00144"), "User"}));

  // Host 2 is done with its parent: it cascades to host 3.
  bus.hosts[2]->log.clear();
  bus.finish_with_parent(2);
  EXPECT_EQ(bus.stats[2]->get_state(), sync_stats_c::st_sync_with_kids);
  // What its own run brought leaves its journals before it walks for host 3,
  // so host 3's queue no longer carries them past the start.
  const std::vector<std::string>& log2 = bus.hosts[2]->log;
  const auto dropped = std::find(log2.begin(), log2.end(), "drop_superseded");
  EXPECT_LT(dropped, std::find(log2.begin(), log2.end(), "builder.start parent"));
  EXPECT_NE(dropped, log2.end());
  EXPECT_EQ(bus.count("2 SyncWithParent answer true"), 1);
  // The master's strategy ends with host 2: a bookmark, the last one.
  bus.finish_with_kid(1, 2, true);
  ASSERT_EQ(bus.hosts[1]->cap.events.size(), 1u);
  EXPECT_NE(bus.hosts[1]->cap.events[0].find("last=\"True\""), std::string::npos);
  // Until now the bookmark has only been queued in change capture. Passing it on makes the master
  // tell host 2, which reports itself finished to the master; the run after it is needed to
  // deliver that report.
  bus.hosts[1]->cap.pass_events();
  bus.run();
  EXPECT_EQ(bus.count("1 WholeHostsSyncFinish"), 1);
  EXPECT_EQ(bus.count("1 AllReplDuringSyncFinish"), 1);
  EXPECT_FALSE(bus.mgrs[1]->has_observer());

  // Host 2 has no change capture in this test, so the end of its run with host 3 needs no
  // pass_events: the report of host 3 reaches the master within the same call.
  bus.finish_with_parent(3);
  bus.finish_with_kid(2, 3, true);
  EXPECT_EQ(bus.count("1 WholeHostsSyncFinish"), 2);
  EXPECT_TRUE(bus.mgrs[1]->hosts_to_finish().empty());
  EXPECT_EQ(bus.mgrs[1]->whole_tree_session(), 0u);
  EXPECT_EQ(bus.params_of(1, "SR00193"), (std::vector<std::string>{word("IG00140")}));
  EXPECT_EQ(bus.count("1 Stop"), 0);  // a regular scenario goes on

  // The master has no parent and goes from 0 directly to 4. Host 2 passes through every state, and
  // host 3, having no replicas, skips 4.
  EXPECT_EQ(bus.states[1], (std::vector<int>{0, 4, 5}));
  EXPECT_EQ(bus.states[2], (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(bus.states[3], (std::vector<int>{0, 1, 2, 3, 5}));
  EXPECT_EQ(bus.notes_of(2, "SR00202"), 1);
  EXPECT_EQ(bus.notes_of(3, "SR00202"), 1);
}

TEST_F(rep_sync_manager_test, WholeTreeSessionEndsOnlyWithItsOwnNumber) {
  struct case_s {
    const char* name;
    uint32_t mode;
    std::map<uint64_t, uint64_t> tree;
    bool session;
    bool stop;
  } cases[] = {
      {"regular tree", 1, {{1, 0}, {2, 1}}, true, false},
      {"one-time synchronisation stops itself", 2, {{1, 0}, {2, 1}}, true, true},
      {"only a master", 1, std::map<uint64_t, uint64_t>{{1, 0}}, false, false},
  };
  for (const case_s& c : cases) {
    bus_c bus(c.tree);
    bus.build();
    bus.hosts[1]->f.config_mode = c.mode;
    bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
    const uint32_t session = bus.mgrs[1]->whole_tree_session();
    EXPECT_EQ(session != 0, c.session) << c.name;
    // With no replica there is nobody to wait for and no session to end, so the rest of the case
    // does not apply.
    if (!c.session) continue;
    // A stale session changes nothing.
    bus.manage(1, z_cmd::whole_hosts_sync_finish, {{"HostIndex", "2"}, {"SyncSessionID", std::to_string(session + 1)}});
    EXPECT_EQ(bus.count("18446744073709551614 WholeHostsSyncFinish answer false"), 1) << c.name;
    EXPECT_EQ(bus.mgrs[1]->hosts_to_finish(), (std::vector<uint64_t>{2})) << c.name;
    bus.manage(1, z_cmd::whole_hosts_sync_finish, {{"SyncSessionID", std::to_string(session)}});
    EXPECT_EQ(bus.params_of(1, "ER00091"), (std::vector<std::string>{"WholeHostsSyncFinish", "HostIndex"})) << c.name;
    int stops = 0;
    bus.drop = [&](uint64_t to, z_command_c& m) {
      if (m.get_type() == z_cmd::stop && to == 1) {
        bool reason = false;
        utl_stream_c r;
        if (m.data()->get_generic_value("Reason", r) && std::string(r.c_str()) == "AutoStop") reason = true;
        stops += reason;
        // The stop is counted and then held back, so the one-time case is checked by what the
        // master sends and not by what stopping does to the host.
        return true;
      }
      return false;
    };
    bus.manage(1, z_cmd::whole_hosts_sync_finish, {{"HostIndex", "2"}, {"SyncSessionID", std::to_string(session)}});
    EXPECT_EQ(bus.notes_of(1, "SR00193"), 1) << c.name;
    EXPECT_EQ(stops, c.stop ? 1 : 0) << c.name;
  }
}

// A replica's report of the run before can reach the master after the
// replica asked to be synchronised again (out of step): the report ends the
// earlier whole-tree session, and the answer to the new request must still
// count, or the replica's journals wait behind its start bookmark for ever.
TEST_F(rep_sync_manager_test, AReportOfTheRunBeforeLeavesTheNextRequestsAnswerCurrent) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.hosts[1]->with_capture = true;
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  bus.finish_with_parent(2);
  std::unique_ptr<z_command_c> late;
  bus.drop = [&](uint64_t to, z_command_c& m) {
    // Holds back just the first report: once late is filled, the test on it lets all further ones
    // through. The report is copied since post discards the one it shows the hook.
    if (to != 1 || m.get_type() != z_cmd::whole_hosts_sync_finish || m.is_answer() || late) return false;
    late = std::make_unique<z_command_c>(m);
    return true;
  };
  bus.finish_with_kid(1, 2, true);
  bus.hosts[1]->cap.pass_events();
  bus.run();
  ASSERT_TRUE(late);
  ASSERT_EQ(bus.stats[1]->get_state(), sync_stats_c::st_sync_finished);
  // The report arrives between the new request and its answer.
  bus.drop = [&](uint64_t to, z_command_c& m) {
    // The hook runs before the request itself is queued, so the late report goes in ahead of it.
    // The master has opened its new run by then and host 2 has not answered yet, which is exactly
    // the order under test. Moving late leaves it null, so this happens once.
    if (late && to == 2 && m.get_type() == z_cmd::sync_with_parent && !m.is_answer()) bus.queue.push_back({1, std::move(late)});
    return false;
  };
  auto& log = bus.hosts[1]->log;
  log.clear();
  bus.manage(1, z_cmd::synchronize, {{"HostIndex", "2"}, {"Type", "0"}, {"IsSync", "true"}, {"MD5", "true"}});
  EXPECT_FALSE(late);
  EXPECT_EQ(bus.notes_of(1, "SR00193"), 1);
  // One answer from the first run and one from this one; the count runs over the whole life of the
  // bus. The log, in contrast, was cleared, so the strategy's single answer below belongs to the
  // new run alone.
  EXPECT_EQ(bus.count("1 SyncWithParent answer true"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "strategy.command SyncWithParent answer"), 1);
  std::vector<std::string> answers;
  std::copy_if(log.begin(), log.end(), std::back_inserter(answers),
               [](const std::string& s) { return s.rfind("rcv_answer 2", 0) == 0; });
  EXPECT_EQ(answers, (std::vector<std::string>{"rcv_answer 2 false", "rcv_answer 2 true"}));
}

// ----- the replica's admission

TEST_F(rep_sync_manager_test, AReplicaThatNeverStartedSkipsTheRequest) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  // The replica never sees the stop that would make it ready.
  bus.drop = [](uint64_t to, z_command_c& m) { return to == 2 && m.get_type() == z_cmd::stop_sync; };
  trace_capture_c trace;
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  EXPECT_EQ(bus.count("1 SyncWithParent answer false"), 1);
  EXPECT_EQ(bus.params_of(2, "ER00114"), (std::vector<std::string>{"SyncWithParent", sync_stats_c::state_text(0)}));
  EXPECT_TRUE(trace.holds("skip answer of command SyncWithParent."));
  EXPECT_EQ(bus.count("1 Stop"), 0);
  EXPECT_EQ(std::count(bus.hosts[1]->log.begin(), bus.hosts[1]->log.end(), "strategy.stop_kid 2"), 0);
  EXPECT_EQ(bus.stats[1]->get_state(), sync_stats_c::st_sync_with_kids);
}

TEST_F(rep_sync_manager_test, AVerifyingReplicaGivesWayToSynchronisingItsReplicas) {
  bus_c bus({{1, 0}, {2, 1}, {3, 2}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "false"}, {"MD5", "false"}});
  ASSERT_EQ(bus.stats[2]->get_state(), sync_stats_c::st_sync_with_parent);
  ASSERT_FALSE(bus.stats[2]->is_sync());
  // The command goes to host 2, in the middle of the chain, while it is being verified by host 1.
  // Synchronising its own replicas wins, and host 2 tells its parent so with a second, negative
  // answer to SyncWithParent.
  bus.manage(2, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  EXPECT_EQ(bus.notes_of(2, "IR00153"), 1);
  EXPECT_EQ(bus.count("1 SyncWithParent answer false"), 1);
  EXPECT_EQ(bus.stats[2]->get_state(), sync_stats_c::st_sync_with_kids);
  EXPECT_TRUE(bus.stats[2]->is_sync());
}

// ----- restarts and refusals

TEST_F(rep_sync_manager_test, ASecondSynchronizeRestartsTheRun) {
  bus_c bus({{1, 0}, {2, 1}, {3, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  // Marks where the first run ends in seen, so the order of stop and request is judged on the
  // restart only.
  const size_t before = bus.seen.size();
  trace_capture_c trace;
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  EXPECT_TRUE(trace.holds("Perform full synchronization on synchronization host 0 scenario 5"));
  // Every replica is stopped before it is asked again.
  std::vector<std::string> after(bus.seen.begin() + static_cast<long>(before), bus.seen.end());
  auto first = [&](const std::string& s) { return std::find(after.begin(), after.end(), s) - after.begin(); };
  EXPECT_LT(first("2 StopSync"), first("2 SyncWithParent"));
  EXPECT_LT(first("3 StopSync"), first("3 SyncWithParent"));
  // Two replicas answering in each of two runs make four.
  EXPECT_EQ(bus.count("1 SyncWithParent answer true"), 4);

  // A verification while the synchronisation runs is refused and opens no session.
  const uint32_t session = bus.mgrs[1]->whole_tree_session();
  // A synchronisation may replace a running one, but a verification may not. The session must stay
  // the same, or the reports of the replicas still at work would no longer match it.
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "false"}, {"MD5", "false"}});
  EXPECT_EQ(bus.notes_of(1, "IR00154"), 1);
  EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer false"), 1);
  EXPECT_EQ(bus.mgrs[1]->whole_tree_session(), session);
  EXPECT_TRUE(bus.stats[1]->is_sync());
}


// Each side's start of a synchronisation gives back the program pages of
// what ran before it; what the synchronisation runs maps again.
TEST_F(rep_sync_manager_test, EachSidesStartOfASynchronisationGivesBackTheCodeRunBefore) {
  const struct {
    const char* name;
    bool replica;  // the code is all resident as the replica's request goes, else before the master's
  } cases[] = {
      {"the master's start", false},
      {"the replica's start", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_c bus({{1, 0}, {2, 1}});
    bus.build();
    long before = 0;
    bus.drop = [&](uint64_t to, z_command_c& m) {
      if (to != 2 || m.get_type() != z_cmd::sync_with_parent || m.is_answer()) return false;
      // Measured at the moment the request is about to be queued, after the master's start and
      // before the replica's. In the other case the request is dropped here, so the replica's
      // start cannot be what lowers the figure.
      if (c.replica) before = ha_test::own_code_kib(true);
      // Without the replica the master's start alone is looked at.
      return !c.replica;
    };
    if (!c.replica) before = ha_test::own_code_kib(true);
    bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
    EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer true"), 1);
    EXPECT_EQ(bus.count("2 SyncWithParent"), c.replica ? 1 : 0);
    // Guards the comparison that follows: before is still 0 if the hook never ran, and with a very
    // small figure half of it would say nothing.
    ASSERT_GT(before, 1024);
    // The master gives them back on a thread beside its start: its answer may
    // come first.
    EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::own_code_kib() < before / 2; }))
        << ha_test::own_code_kib() << " KiB of " << before;
  }
}

// The master's own run ends before its replicas' when a replica goes on with
// its own replicas: until every host reported, a verification is refused on
// the master, and the replicas' run goes on. A run stopped from the master
// ends the wait.
TEST_F(rep_sync_manager_test, AVerificationWaitsForTheWholeTreesSynchronisation) {
  bus_c bus({{1, 0}, {2, 1}, {3, 2}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  bus.finish_with_parent(2);
  bus.finish_with_kid(1, 2, true);
  ASSERT_EQ(bus.stats[1]->get_state(), sync_stats_c::st_sync_finished);
  ASSERT_EQ(bus.stats[2]->get_state(), sync_stats_c::st_sync_with_kids);
  // Host 2 has reported, host 3 has not. The master's own state already says finished, so this
  // list and the session are what the refusal has to rest on.
  ASSERT_EQ(bus.mgrs[1]->hosts_to_finish(), std::vector<uint64_t>{3});
  const uint32_t session = bus.mgrs[1]->whole_tree_session();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "false"}, {"MD5", "false"}});
  EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer false"), 1);
  EXPECT_EQ(bus.notes_of(1, "IR00154"), 1);
  EXPECT_EQ(bus.stats[2]->get_state(), sync_stats_c::st_sync_with_kids) << "host 2 goes on with host 3";
  EXPECT_EQ(bus.stats[3]->get_state(), sync_stats_c::st_sync_with_parent);
  EXPECT_EQ(bus.mgrs[1]->whole_tree_session(), session);

  // Host 3 reports: a verification runs.
  bus.finish_with_parent(3);
  bus.finish_with_kid(2, 3, true);
  ASSERT_TRUE(bus.mgrs[1]->hosts_to_finish().empty());
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "false"}, {"MD5", "false"}});
  // The first synchronisation and this verification; the refused one between them was answered
  // with false.
  EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer true"), 2);

  // A synchronisation stopped from the master leaves nothing to wait for.
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  bus.manage(1, z_cmd::stop_sync, {{"Type", "0"}, {"IsSync", "true"}});
  EXPECT_TRUE(bus.mgrs[1]->hosts_to_finish().empty());
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "false"}, {"MD5", "false"}});
  EXPECT_EQ(bus.count("18446744073709551614 Synchronize answer true"), 4);
  EXPECT_EQ(bus.notes_of(1, "IR00154"), 1);
}

TEST_F(rep_sync_manager_test, StopSyncForAVerificationLeavesASynchronisationRunning) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  // The IsSync value of a stop must match the kind of run under way. A stop meant for a
  // verification is answered with false and changes nothing; the next one, with the right kind,
  // ends the run on both hosts.
  bus.manage(1, z_cmd::stop_sync, {{"Type", "0"}, {"IsSync", "false"}});
  EXPECT_EQ(bus.count("18446744073709551614 StopSync answer false"), 1);
  EXPECT_EQ(bus.stats[1]->get_state(), sync_stats_c::st_sync_with_kids);
  EXPECT_TRUE(bus.mgrs[1]->has_synchroniser());
  bus.manage(1, z_cmd::stop_sync, {{"Type", "0"}, {"IsSync", "true"}});
  // After a stop the hosts are in the start state and not back in the state of a host that never
  // ran, so a new request can be accepted at once.
  EXPECT_EQ(bus.stats[1]->get_state(), sync_stats_c::st_sync_start);
  EXPECT_FALSE(bus.mgrs[1]->has_synchroniser());
  EXPECT_EQ(bus.stats[2]->get_state(), sync_stats_c::st_sync_start);
}

// ----- files

TEST_F(rep_sync_manager_test, FilesOfAnotherSessionNeverReachTheStrategy) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  // The session the replica has with host 1. A file belongs to the run only if it carries this
  // same number; one below it and no session at all are the two ways to miss.
  const uint32_t current = bus.mgrs[2]->_get_session_id(1);
  ASSERT_NE(current, 0u);
  test_file_s old{"old.snap", true, current - 1, 1};
  test_file_s none{"none.snap", false, 0, 1};
  test_file_s good{"good.snap", true, current, 1};
  {
    trace_capture_c trace;
    bus.mgrs[2]->on_received_file(reinterpret_cast<z_spool_file_c*>(&old));
    bus.mgrs[2]->on_received_file(reinterpret_cast<z_spool_file_c*>(&none));
    EXPECT_TRUE(trace.holds("Received file: old.snap with session id <" + std::to_string(current - 1) +
                            "> while expected session id is <" + std::to_string(current) + ">"));
  }
  bus.mgrs[2]->on_received_file(reinterpret_cast<z_spool_file_c*>(&good));
  EXPECT_TRUE(old.released);
  EXPECT_TRUE(none.released);
  // A file that is passed on must not be released by the manager as well. The strategy here only
  // notes its arrival, so the mark stays unset.
  EXPECT_FALSE(good.released);
  EXPECT_EQ(std::count(bus.hosts[2]->log.begin(), bus.hosts[2]->log.end(), "strategy.file"), 1);
}

// A replica's end of its run names its session: the parent takes only its
// current run's (a restarted parent gets the end of its previous process's
// run); one that names none, from an older replica, is taken.
TEST_F(rep_sync_manager_test, AnEndOfAnotherSessionNeverReachesTheStrategy) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  const uint32_t current = bus.mgrs[1]->_get_session_id(2);
  ASSERT_NE(current, 0u);
  ASSERT_EQ(bus.mgrs[2]->_get_session_id(1), current);
  auto reached = [&] {
    const std::vector<std::string>& log = bus.hosts[1]->log;
    return std::count(log.begin(), log.end(), "strategy.command SyncFinished");
  };
  // Builds the end of host 2's run as addressed to host 1. SessionID is added only when a value is
  // given, so a session of 0 and no session at all are different commands.
  auto finished = [](std::optional<uint32_t> session) {
    z_command_c c(z_cmd::sync_finished, 'R', 1);
    c.set_id(77);
    c.data()->add_generic_value("HostIndex", 2ull);
    if (session) c.data()->add_generic_value("SessionID", *session);
    return c;
  };
  for (const uint32_t other : {current + 1, 0u}) {
    trace_capture_c trace;
    z_command_c old = finished(other);
    // Posted on the bus directly, past host 2's manager, so the command arrives with just the
    // session written here. The one sent at the end goes through the manager instead.
    bus.post(2, old);
    bus.run();
    EXPECT_TRUE(trace.holds("SyncFinished from #2 of session " + std::to_string(other) + " while its session is " +
                            std::to_string(current) + ": ignored"));
  }
  EXPECT_EQ(reached(), 0);
  z_command_c unnamed = finished(std::nullopt);
  bus.post(2, unnamed);
  bus.run();
  EXPECT_EQ(reached(), 1);
  // The replica's own end is sent with the session it runs under.
  z_command_c own = finished(std::nullopt);
  bus.mgrs[2]->send_command(own);
  bus.run();
  EXPECT_EQ(reached(), 2);
}

// ----- bookmarks

TEST_F(rep_sync_manager_test, BookmarksMarkTheEndOfEachReplica) {
  bus_c bus({{1, 0}, {2, 1}, {3, 1}});
  bus.build();
  bus.hosts[1]->with_capture = true;
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  // Host 2 ends first and is not the last, so its bookmark has no last mark; only the bookmark of
  // host 3 carries it.
  bus.finish_with_kid(1, 2, false);
  bus.finish_with_kid(1, 3, true);
  auto& events = bus.hosts[1]->cap.events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find("last"), std::string::npos);
  EXPECT_NE(events[1].find("last=\"True\""), std::string::npos);
  EXPECT_EQ(events[0].rfind("1 <bookmark kidId=\"2\"", 0), 0u);
  // Not yet in replication mode: the bookmarks have not passed change capture.
  EXPECT_EQ(std::count(bus.hosts[1]->log.begin(), bus.hosts[1]->log.end(), "repl_mode 2"), 0);

  // A bookmark of another session is ignored.
  EXPECT_FALSE(bus.mgrs[1]->_on_bookmark_jrnl_event(5, "<bookmark kidId=\"2\" SessionId=\"1\"/>"));
  {
    trace_capture_c trace;
    // A different tag is refused on its name, with a trace, and must leave the replicas' modes
    // alone just like the foreign session before it.
    EXPECT_FALSE(bus.mgrs[1]->_on_bookmark_jrnl_event(5, "<kid kidId=\"2\" SessionId=\"1\"/>"));
    EXPECT_TRUE(trace.holds("Tag in data is kid"));
  }
  bus.hosts[1]->cap.pass_events();
  bus.run();
  EXPECT_EQ(std::count(bus.hosts[1]->log.begin(), bus.hosts[1]->log.end(), "repl_mode 2"), 1);
  EXPECT_EQ(std::count(bus.hosts[1]->log.begin(), bus.hosts[1]->log.end(), "repl_mode 3"), 1);
  // Sent once for the whole group after the last bookmark, while each of the two replicas reports
  // its own finish to the master.
  EXPECT_EQ(bus.count("1 AllReplDuringSyncFinish"), 1);
  EXPECT_EQ(bus.count("1 WholeHostsSyncFinish"), 2);
  EXPECT_FALSE(bus.mgrs[1]->has_observer());
}

// The end of the whole tree's synchronisation lets the master's record forget
// the names it held, but not while a replica ended without every change: what
// it lacks may be in no name of the record, so the next resynchronisation
// compares every file.
TEST_F(rep_sync_manager_test, TheRecordForgetsItsNamesOnlyWhenEveryReplicaEndedInStep) {
  for (const bool in_step : {true, false}) {
    SCOPED_TRACE(in_step ? "every replica in step" : "host 3 could not apply a file");
    bus_c bus({{1, 0}, {2, 1}, {3, 1}});
    bus.build();
    bus.hosts[1]->with_capture = true;
    // The host owns the record, and the path ends in 1 or 0 so that the two turns do not read each
    // other's file.
    bus.hosts[1]->record = std::make_unique<changed_files_c>(_root + "/changed" + std::to_string(in_step));
    changed_files_c& record = *bus.hosts[1]->record;
    record.load();
    record.note(0, "a.txt");
    ASSERT_TRUE(record.make_durable());
    bus.hosts[3]->in_step = in_step;
    bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
    bus.finish_with_kid(1, 2, false);
    bus.finish_with_kid(1, 3, true);
    bus.hosts[1]->cap.pass_events();
    bus.run();
    ASSERT_EQ(bus.notes_of(1, in_step ? "SR00193" : "WR00601"), 1);
    // When a replica lacks something the names are gone too, but the record is left marked as
    // overflowed: an empty list on its own would mean that nothing needs comparing.
    EXPECT_EQ(record.overflowed(), !in_step);
    EXPECT_EQ(record.files().size(), 0u);
    // Read again by a restarted master: the same.
    changed_files_c again(_root + "/changed" + std::to_string(in_step));
    again.load();
    EXPECT_EQ(again.overflowed(), !in_step);
  }
}

// The tree is reported whole (SR00193) only when every host ended with every
// change: one the replica could not apply, or a file the master could not read
// for it (the master's own out-of-step mark), ends it with WR00601 instead.
TEST_F(rep_sync_manager_test, TheTreeIsReportedWholeOnlyWhenNoHostLacksAChange) {
  struct case_s {
    const char* name;
    bool replica_in_step, master_gave_all;
  } cases[] = {
      {"every change", true, true},
      {"the replica could not apply one", false, true},
      {"the master could not read one for it", true, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    bus_c bus({{1, 0}, {2, 1}});
    bus.build();
    bus.hosts[1]->with_capture = true;
    bus.hosts[2]->in_step = c.replica_in_step;
    // Set on the master while the replica itself believes it is in step, so the two sources of the
    // final report are tested one at a time.
    if (!c.master_gave_all) bus.hosts[1]->kids_out_of_step.insert(2);
    bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
    bus.finish_with_kid(1, 2, true);
    bus.hosts[1]->cap.pass_events();
    bus.run();
    ASSERT_EQ(bus.count("1 WholeHostsSyncFinish"), 1);
    const bool whole = c.replica_in_step && c.master_gave_all;
    EXPECT_EQ(bus.notes_of(1, "SR00193"), whole ? 1 : 0);
    const std::vector<std::string> lacking = {word("IG00140"), "1"};
    EXPECT_EQ(bus.params_of(1, "WR00601"), whole ? std::vector<std::string>() : lacking);
    // A host that lacks a change still counts as finished. Otherwise the session would stay open
    // and later verifications would be refused.
    EXPECT_TRUE(bus.mgrs[1]->hosts_to_finish().empty());
  }
}

// The engine's own resynchronisation hands the replica the recorded names,
// unless a named file has hard links: a change through a partner's name
// changed it too, and a walk of the names would not see the partner.
TEST_F(rep_sync_manager_test, AResynchronisationComparesTheRecordedNamesUnlessOneHasHardLinks) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a.txt has a partner" : "a.txt alone");
    bus_c bus({{1, 0}, {2, 1}});
    bus.build();
    const std::string root = _root + "/drives/C/root1";
    // The folder is kept between the two turns of the loop, so it is emptied first and each turn
    // sees only the files it makes.
    std::filesystem::remove_all(root);
    plat::make_dirs(root);
    std::ofstream(root + "/a.txt") << "a";
    if (linked) std::filesystem::create_hard_link(root + "/a.txt", root + "/b.txt");
    bus.hosts[1]->record = std::make_unique<changed_files_c>(_root + "/changed");
    changed_files_c& record = *bus.hosts[1]->record;
    record.load();
    // The mark from noted() is taken before a.txt is noted, so the name comes after what is
    // settled here and stays in the record.
    record.synchronised(record.noted());
    record.note(0, "a.txt");
    ASSERT_TRUE(record.make_durable());
    std::string only;
    bus.drop = [&](uint64_t, z_command_c& m) {
      utl_stream_c v;
      // Used only to read the request on its way; returning false lets it go on. If the request
      // has no ChangedOnly value, the string stays as it was declared.
      if (m.get_type() == z_cmd::sync_with_parent && m.data()->get_generic_value("ChangedOnly", v)) only = v.c_str();
      return false;
    };
    bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}, {"resync", "true"}});
    // The list for the single name reads v1;0:5:a.txt, with the 0 given to note and the 5
    // characters of a.txt in front of the name. With a second link to the file no list is handed
    // over.
    EXPECT_EQ(only, linked ? "" : "v1;0:5:a.txt");
  }
}

TEST_F(rep_sync_manager_test, WithoutChangeCaptureTheReplicaGoesToReplicationAtOnce) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "true"}, {"MD5", "false"}});
  // With no capture there is no bookmark to wait for: the master notes this once and moves host 2
  // to replication within the call, without pass_events.
  bus.finish_with_kid(1, 2, true);
  EXPECT_EQ(bus.notes_of(1, "CR00009"), 1);
  EXPECT_EQ(std::count(bus.hosts[1]->log.begin(), bus.hosts[1]->log.end(), "repl_mode 2"), 1);
  EXPECT_EQ(bus.notes_of(2, "SR00202"), 1);
}

// ----- reports and scripts

TEST_F(rep_sync_manager_test, ReportsFollowTheReportSettings) {
  struct case_s {
    const char* name;
    bool report_on;
    bool is_sync;
    bool report;
  } cases[] = {
      {"synchronisation reports off", false, true, false},
      {"verification reports anyway", false, false, true},
      {"synchronisation reports on", true, true, true},
  };
  for (const case_s& c : cases) {
    bus_c bus({{1, 0}, {2, 1}});
    bus.build();
    for (auto& [h, host] : bus.hosts) host->f.report_on = c.report_on;
    bus.manage(1, z_cmd::synchronize,
               {{"Type", "0"}, {"IsSync", c.is_sync ? "true" : "false"}, {"MD5", "false"}});
    // The report is kept on different sides: a synchronisation's by the replica about itself, a
    // verification's by the master about the replica.
    const bool has = c.is_sync ? bus.mgrs[2]->has_report(2) : bus.mgrs[1]->has_report(2);
    EXPECT_EQ(has, c.report) << c.name;
  }
  // A verification's report is handed on with the host when that replica ends.
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  bus.manage(1, z_cmd::synchronize, {{"Type", "0"}, {"IsSync", "false"}, {"MD5", "false"}});
  bus.finish_with_kid(1, 2, true);
  EXPECT_EQ(bus.hosts[1]->reports, (std::vector<std::string>{"3 2 host2 path"}));
  EXPECT_EQ(bus.count("1 WholeHostsSyncFinish"), 1);
}

TEST_F(rep_sync_manager_test, AScriptThatOutlivesItsTimeOutIsTerminated) {
  const std::string script = _root + "/drives/C/slow.sh";
  // The temporary stream closes at the end of the statement, so the script is completely written
  // before it is made executable and launched.
  std::ofstream(script) << "#!/bin/sh\nsleep 60\n";
  ::chmod(script.c_str(), 0755);
  bus_c bus({{1, 0}, {2, 1}});
  rep_sync_manager_c::settings_s s;
  // Far shorter than the script's sleep of 60, so only a run that is cut off can come back early.
  s.script_timeout = 1;
  bus.build(s);
  bus.hosts[1]->before_script = {true, "C:/slow.sh", "a b"};
  EXPECT_FALSE(rep_sync_manager_c::script_executer_c(bus.mgrs[1].get(), true).launch_script(true));
  std::vector<std::string> ids;
  for (const note_s& n : bus.notes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"IR00158", "ER00160", "ER00161"}));
  EXPECT_EQ(bus.params_of(1, "ER00160"), (std::vector<std::string>{"C:/slow.sh", "1"}));

  // A disabled script notifies nothing.
  bus.notes.clear();
  // Passing false picks the script for after the run, which this host leaves at its default.
  // Having nothing to run counts as success.
  EXPECT_TRUE(rep_sync_manager_c::script_executer_c(bus.mgrs[1].get(), false).launch_script(true));
  EXPECT_TRUE(bus.notes.empty());
}

// ----- the manager operations

TEST_F(rep_sync_manager_test, FeaturesFollowThePeersVersion) {
  bus_c bus({{1, 0}, {2, 1}});
  bus.build();
  struct case_s {
    uint32_t version;
    uint32_t feature;
    bool on;
  } cases[] = {
      {0, 0, false},
      {sync_pack_version(13, 9, 0, 0), sync_feature_sparse, false},
      {sync_pack_version(14, 0, 0, 0), sync_feature_sparse, true},
      {sync_pack_version(16, 5, 7, 0), 7, true},
      {sync_pack_version(16, 5, 6, 9), 7, false},
      {sync_pack_version(16, 5, 7, 0), 8, false},
      {sync_pack_version(16, 5, 7, 4794), sync_feature_dir_times, false},
      {sync_pack_version(16, 5, 7, 4795), sync_feature_dir_times, true},
      {sync_pack_version(17, 0, 0, 0), sync_feature_count, false},
  };
  for (const case_s& c : cases) {
    // One value for every replica, read again on each question, so a single tree serves all
    // versions. Among the cases, feature 7 starts at 16.5.7 and the directory times only at build
    // 4795 of it. sync_feature_count lies past the last feature and is refused even for 17.0.
    bus.hosts[1]->peer_version = c.version;
    EXPECT_EQ(bus.mgrs[1]->is_kid_feature_supported(c.feature, 2), c.on) << c.version << " " << c.feature;
  }
}

TEST_F(rep_sync_manager_test, TheBufferOnlyGrows) {
  sync_manager_c::memory_buffer_mng_c b;
  void* big = b.get_buffer(1 << 20);
  ASSERT_NE(big, nullptr);
  // Writing the last byte checks that the whole megabyte can be used and not just that a pointer
  // came back.
  static_cast<char*>(big)[(1 << 20) - 1] = 1;
  EXPECT_EQ(b.get_buffer(10), big);
  // Two megabytes do not fit the present buffer, so the address may change. Pointers from earlier
  // calls, such as big, must not be used after this.
  void* bigger = b.get_buffer(2 << 20);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(b.size(), uint64_t(2 << 20));
}

TEST_F(rep_sync_manager_test, VolumeMarksAndPushedJournals) {
  struct case_s {
    bool all_roots;
    uint32_t product;
    std::string mark;
    bool push;
  } cases[] = {{false, 0, "C:/", true}, {true, 0, "0", true}, {false, 2, "C:/", false}};
  for (const case_s& c : cases) {
    bus_c bus(std::map<uint64_t, uint64_t>{{1, 0}});
    rep_sync_manager_c::settings_s s;
    s.use_parallel_sync = true;
    s.parallel_all_roots = c.all_roots;
    auto* host = new host_c(bus, 1);
    // The manager is made by hand here, without build, since the settings and product differ per
    // case. The bus only fills the reference a host needs, and the statistics are declared before
    // the manager so that they outlive it.
    host->f.product = c.product;
    sync_stats_c stats;
    rep_sync_manager_c m(std::unique_ptr<sync_scenario_i>(host), nullptr, 1, &stats, 5, 0, 1, s);
    // For the root C:/root1 the mark is its drive, C:/, or 0 when all roots are handled in
    // parallel. Product 2 keeps the drive as its mark but turns the pushing of journals off.
    EXPECT_EQ(m.volume_marks(), (std::vector<std::string>{c.mark}));
    EXPECT_EQ(m.push_journals(), c.push);
    sync_job_c job(0, false);
    EXPECT_TRUE(m.set_job_volume_mark(job));
    EXPECT_EQ(job.volume_mark, c.mark);
  }
}

}  // namespace
