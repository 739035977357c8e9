// Doubles of the subsystems a running scenario calls. One object sets itself
// as the engine environment's provider for its lifetime, records every call by
// name ("fsmon.run_scenario", "zkha.can_run_scenario" ...) and answers as its
// switches say (all succeed by default).
//
//   subsystem_doubles_c doubles;          // installed
//   doubles.fsmon_run_ok = false;         // change capture refuses the scenario
//   ... run ...
//   EXPECT_EQ(doubles.count("fsmon.run_scenario"), 1);
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_root.h"
#include "platform/volumes.h"
#include "utl/content_map.h"
#include "utl/xml_tree.h"

#include "fsmon/fsmon.h"
#include "journal/journal_neighbours.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "replication/out_of_band_procedure.h"
#include "replication/rep_spool.h"
#include "replication/scheduled_replicator.h"
#include "scenario_conf/service_entry.h"
#include "service/engine_env.h"
#include "service/engine_subsystems.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"
#include "transport/z_file.h"
#include "transport/z_message.h"

// Stands between the scenario runtime and the subsystems it asks for. The process-wide ones are
// members, handed out by address for as long as this object lives; those of one scenario come new
// from the new_... functions, some of which a switch turns over to the program's own classes. The
// nested doubles keep a reference back to this object, put their calls into its one list under its
// lock and read their answers from its switches at the moment of the call. The switches are plain
// fields without a lock, so a test sets them while no other thread reads them. Scenarios have to
// end before the object does.
class subsystem_doubles_c : public scenario_subsystems_c {
 public:
  // Which process-wide subsystems exist.
  bool with_fsmon = true;
  // The monitor's start, stop and bookmarks are the real ones; the receiver
  // writes every journal map it takes as the journal it stands for to
  // "<host root>/received/<scenario>-<n>.jnl" (and its raw journal's path to
  // "<n>.src" beside it).
  bool real_capture = false;
  // With real_capture: the program's receiver over that monitor, which
  // spools the captured journals and sends them to the kids, instead.
  bool real_receiver = false;
  // The receiver spools "<host root>/outbox/<n>.jnl" (n from 1, in order, each
  // once it appears) as journals to every kid, with "ID" and "Timestamp" n.
  bool spool_outbox = false;
  // The executor's double appends a line per journal it takes to
  // "<host root>/journals.txt": ID, journal_sequence_id, sent_error and content.
  bool journal_log = false;
  // False makes zkha() answer null, though on_zkha still runs first.
  bool with_zkha = true;
  bool with_db_services = true;
  // Answers.
  bool fsmon_run_ok = true;
  // False also keeps fsmon_observers filled, as for a scenario that capture could not drop. Not
  // looked at with real_capture.
  bool fsmon_stop_ok = true;
  bool fsmon_user_event_ok = true;
  // False also keeps the receiver's double from starting its thread, so neither real_capture nor
  // spool_outbox delivers anything; the "receiver.run" call is recorded all the same.
  bool receiver_run_ok = true;
  bool zkha_can_run = true;
  bool zkha_clear_txf_ok = true;
  // What get_scenario_timestamp returns; that call leaves no record.
  uint32_t zkha_timestamp = 0;
  bool sync_begin_ok = true;
  bool backup_start_ok = true;
  bool backup_approves = true;
  // One answer for both save_state and restore_state of the executor's double.
  bool executor_state_ok = true;
  // The program's executor instead of the double.
  bool real_executor = false;
  // The program's replica tasks (assured recovery, suspension) instead of the double.
  bool real_tasks = false;
  // The program's synchronisation driver instead of the double.
  bool real_sync = false;
  // Answers rewind(); rewind_to_last_consistent_point() succeeds whatever this says.
  bool rewind_ok = true;
  // The progress the executor's double reports for a rewind; below 0 it keeps no undo journals.
  int rewind_ratio = -1;
  // One answer for the database services' calls that return a bool. is_alive is the exception: it
  // uses this with real_tasks and otherwise asks the base class.
  bool db_ok = true;
  // What the last start of capture was given.
  std::atomic<size_t> fsmon_run_observers{0};
  // As capture does: a scenario it could not drop at a stop is still captured,
  // with the observers of its first start; a later start changes nothing.
  std::vector<journal_observer_c*> fsmon_observers;
  // The wait flag of the last run_scenario, kept with real_capture too.
  std::atomic<bool> fsmon_run_waits{false};
  // Runs each time the HA core is asked for (a slow core: the test waits there).
  std::function<void()> on_zkha;
  // When set, the HA core's ping of a master answers with it (on the task's thread).
  std::function<bool()> on_host_is_alive;

  // Takes the place of whatever provider was set before and does not remember it, so nothing is
  // put back at the end.
  subsystem_doubles_c() { engine_env().subsystems = this; }
  ~subsystem_doubles_c() override {
    // The scenarios reach their subsystems through this double: they end
    // first, as a run releases its repository before its subsystems go.
    replicators_repository_c::end_scenarios();
    // The core's task threads answer through this double: they end while all of it is still here.
    _zkha.end_queues();
    // compare_exchange_strong needs a variable of the provider's pointer type to compare with, and
    // writes into it when the comparison fails; "this" cannot serve for that.
    scenario_subsystems_c* self = this;
    // Clears the provider only while it is still this object: if a second double was installed
    // after this one, the second stays in place.
    engine_env().subsystems.compare_exchange_strong(self, nullptr);
  }
  // The environment holds this object's address and the nested doubles a reference to it; those in
  // a copy would go on recording into the first object.
  subsystem_doubles_c(const subsystem_doubles_c&) = delete;
  subsystem_doubles_c& operator=(const subsystem_doubles_c&) = delete;

  // Called from the runtime's threads as well as the test's, hence the lock. No double calls it
  // with the lock already held, which would block for good on this mutex.
  void record(const std::string& call) {
    std::lock_guard<std::mutex> l(_lock);
    _calls.push_back(call);
  }
  // A copy, so that a test can walk through it while other threads go on recording.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(_lock);
    return _calls;
  }
  // Compares the whole text, and some calls carry their arguments in it: after clear(true, false)
  // the list holds "executor.clear true false", so count("executor.clear") is 0.
  int count(const std::string& call) {
    std::lock_guard<std::mutex> l(_lock);
    return static_cast<int>(std::count(_calls.begin(), _calls.end(), call));
  }
  // Position of the first such call, -1 when none: for order checks.
  int first(const std::string& call) {
    std::lock_guard<std::mutex> l(_lock);
    auto it = std::find(_calls.begin(), _calls.end(), call);
    // A call that did not come sorts before any that did: with first(a) at -1 and first(b) at 2,
    // "first(a) < first(b)" holds. An order check therefore also needs to know that a was there.
    return it == _calls.end() ? -1 : static_cast<int>(it - _calls.begin());
  }
  // Forgets the calls alone; the switches, fsmon_observers and the doubles' state stay, so a test
  // can look at the next phase of the same run by itself.
  void clear_calls() {
    std::lock_guard<std::mutex> l(_lock);
    _calls.clear();
  }

  fsmon_c* fsmon() override { return with_fsmon ? &_fsmon : nullptr; }
  zkha_c* zkha() override {
    // Runs before the lock is taken by anyone here, so the hook may block for long or call count()
    // and calls() itself.
    if (on_zkha) on_zkha();
    return with_zkha ? &_zkha : nullptr;
  }
  rep_db_mng_n::service_layer_c* db_services() override { return with_db_services ? &_db : nullptr; }

  // real_receiver counts only together with real_capture; alone it still gives the double. The
  // program's receiver gets the monitor directly, so with_fsmon has no say in it. For the double
  // the scenario must also be a rep_router_c, as its send_file and spool_dir are used: the cast to
  // a reference throws std::bad_cast for any other kind.
  journal_receiver_i* new_journal_receiver(scenario_context_i& scenario, journal_marks_i& marks) override {
    record("receiver.new");
    if (real_capture && real_receiver) return new_engine_journal_receiver(scenario, marks, _fsmon);
    // The double spools its journals through the router's own call.
    return new receiver_d(*this, scenario.scenario_id(), dynamic_cast<rep_router_c&>(scenario));
  }
  // "sync.new" is recorded before the choice and so counts either kind, while "sync.delete" comes
  // from the double alone. The double needs no view: the unique_ptr frees it when this call is
  // over. The executor and the replica tasks are chosen in the same way.
  rep_sync_manager_c* new_sync_manager(scenario_context_i& scenario, std::unique_ptr<sync_scenario_i> view,
                                       scenario_conf_c& conf, sync_stats_c* stats) override {
    record("sync.new");
    if (real_sync) return scenario_subsystems_c::new_sync_manager(scenario, std::move(view), conf, stats);
    return new sync_manager_d(*this);
  }
  // There is no switch to the program's own class here, nor for scheduled replication; the
  // delegate is freed with the call.
  out_of_band_c* new_out_of_band(scenario_context_i&, std::unique_ptr<oob_delegate_i>) override {
    record("oob.new");
    return new out_of_band_d(*this);
  }
  rep_journal_executor_i* new_journal_executor(scenario_context_i& r,
                                               std::unique_ptr<rep_journal_executor_c::owner_i> delegate,
                                               scenario_conf_c& conf, uint64_t host, journal_stats_i* stats) override {
    record("executor.new");
    if (real_executor) return scenario_subsystems_c::new_journal_executor(r, std::move(delegate), conf, host, stats);
    return new journal_executor_d(*this);
  }
  rep_backup_task_obs_c* new_backup_tasks(scenario_context_i& scenario, scenario_conf_c& conf,
                                          std::unique_ptr<replica_tasks_delegate_i> delegate) override {
    record("backup.new");
    if (real_tasks) return scenario_subsystems_c::new_backup_tasks(scenario, conf, std::move(delegate));
    return new backup_tasks_d(*this);
  }
  scheduled_replication_c* new_scheduled_replication(scenario_context_i&,
                                                     std::unique_ptr<scheduled_delegate_i>) override {
    record("scheduled.new");
    return new scheduled_d(*this);
  }

 private:
  struct receiver_d : journal_receiver_i {
    receiver_d(subsystem_doubles_c& d, uint32_t id, rep_router_c& scenario) : d(d), id(id), scenario(scenario) {}
    ~receiver_d() override {
      // The order matters: the thread's loop looks at stop once a round, so it leaves after at
      // most its current round and pause, and the join makes sure that it no longer touches d or
      // the scenario when they go.
      stop = true;
      if (taker.joinable()) taker.join();
      d.record("receiver.delete");
    }
    bool run() override {
      d.record("receiver.run");
      // Both modes use the one thread member, so a test turns on real_capture or spool_outbox, not
      // both, and run() is for one call: assigning to a std::thread that is still joinable ends
      // the process.
      if (d.receiver_run_ok && d.real_capture) taker = std::thread([this] { take(); });
      if (d.receiver_run_ok && d.spool_outbox) taker = std::thread([this] { spool_outbox(); });
      return d.receiver_run_ok;
    }
    void take() {
      const std::string dir = plat::host_root() + "/received";
      plat::make_dirs(dir);
      // n moves on only when a map was taken, so the files of scenario 7 are 7-1.jnl, 7-2.jnl and
      // so on without gaps, however many empty rounds lie between them.
      for (int n = 1; !stop;) {
        // Asked anew each round; no monitor is treated like no journal yet. The map that comes
        // back belongs to this loop, and the unique_ptr frees it at the end of the round.
        fsmon_c* m = d.fsmon();
        std::unique_ptr<content_map_c> map(m ? m->get_next_journal(id) : nullptr);
        if (!map) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        const std::string base = dir + "/" + std::to_string(id) + "-" + std::to_string(n++);
        // Written before the journal, so that the source's path is there once the .jnl file is.
        std::ofstream(base + ".src") << map->source_name().c_str();
        const std::string journal = assemble(*map);
        std::ofstream(base + ".tmp", std::ios::binary) << journal;
        // Each stream above is a temporary, closed at the end of its statement, so the content is
        // complete before the rename gives it its final name. A test that waits for the .jnl file
        // cannot read half a journal.
        std::rename((base + ".tmp").c_str(), (base + ".jnl").c_str());
      }
    }
    void spool_outbox() {
      const std::string dir = plat::host_root() + "/outbox";
      plat::make_dirs(dir);
      // n moves on only after a send, which keeps the order: while 2.jnl is missing, 3.jnl stays
      // where it is.
      for (uint32_t n = 1; !stop;) {
        const std::string from = dir + "/" + std::to_string(n) + ".jnl";
        // Read each round, since it may still be empty when the receiver starts; the loop waits
        // until there is a folder.
        const std::string spool = scenario.spool_dir();
        std::string host_spool = spool;
        // A drive letter marks a path in the engine's form: "C:\spool" has ':' at index 1 and is
        // mapped to a folder of the host, while "/tmp/spool" is used as it stands.
        const bool engine_path = spool.size() > 1 && spool[1] == ':';
        // A journal counts as there as soon as it can be opened, whatever its length, so a test
        // should write it under another name and rename it to <n>.jnl.
        if (spool.empty() || !std::ifstream(from) ||
            (engine_path && !plat::map_engine_path(spool, &host_spool, false))) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        const std::string name = "/outbox_" + std::to_string(id) + "_" + std::to_string(n) + ".jnl";
        plat::make_dirs(host_spool);
        // Moving the file takes it out of the outbox, so it is not sent twice. When the move fails
        // n stays, and the next round tries the same journal again.
        if (std::rename(from.c_str(), (host_spool + name).c_str()) != 0) continue;
        z_data_c values;
        // The casts choose the type under which a value is stored: 32 bits for "ID", 64 bits for
        // "Timestamp".
        values.add_generic_value("ID", static_cast<unsigned int>(n));
        values.add_generic_value("Timestamp", static_cast<unsigned long long>(n));
        // The file was moved by its host path, but the router is given the path in the form that
        // spool_dir() uses, so that it can treat it like its own spooled files.
        scenario.send_file(zft_journal, (spool + name).c_str(), &values, 'A', 0);
        ++n;
      }
    }
    // The journal a map stands for: each entry's prefix, then its range of the raw journal.
    static std::string assemble(content_map_c& map) {
      std::string out;
      // A raw journal that cannot be opened gives an empty result, which take() still writes and
      // numbers as an empty .jnl file.
      if (!map.open_cm_source_file_for_read()) return out;
      for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry()) {
        std::vector<char> prefix(e->get_max_prefix_size());
        // Goes in as the room in the buffer and comes back as the bytes written, which may be
        // fewer than the maximum; only those are appended.
        uint64_t n = prefix.size();
        if (e->write_prefix(prefix.data(), &n)) out.append(prefix.data(), n);
        // An entry without a range consists of its prefix alone. One with a 40-byte prefix and a
        // length of 100 adds 140 bytes.
        if (!e->length) continue;
        std::vector<char> data(e->length);
        uint64_t got = data.size();
        // A range that cannot be read drops the whole journal, including what was gathered so far,
        // so that a test does not take a part for the whole.
        if (!map.seek_source(e->offset) || map.copy_from_file_to_buffer(data.data(), &got, nullptr) != 0) return {};
        out.append(data.data(), got);
      }
      return out;
    }
    subsystem_doubles_c& d;
    uint32_t id;
    rep_router_c& scenario;
    std::atomic<bool> stop{false};
    std::thread taker;
  };
  // The real monitor with the calls of the scenario runtime in doubles.
  struct fsmon_d : fsmon_c {
    explicit fsmon_d(subsystem_doubles_c& d) : d(d) {}
    bool run_scenario(scenario_conf_c& conf, const std::vector<journal_observer_c*>& observers,
                      bool wait) override {
      d.record("fsmon.run_scenario");
      // Noted before the choice below, so a test sees what the start was given with the real
      // monitor and after a refusal as well.
      d.fsmon_run_observers = observers.size();
      d.fsmon_run_waits = wait;
      if (d.real_capture) return fsmon_c::run_scenario(conf, observers, wait);
      // Start with 2 observers, let the stop fail, then start with 3: fsmon_run_observers is 3,
      // while fsmon_observers still holds the first 2. The pointers are not owned here, and a stop
      // just forgets them.
      if (d.fsmon_run_ok && d.fsmon_observers.empty()) d.fsmon_observers = observers;
      return d.fsmon_run_ok;
    }
    bool stop_scenario(uint32_t id, bool remove) override {
      d.record("fsmon.stop_scenario");
      if (d.real_capture) return fsmon_c::stop_scenario(id, remove);
      if (d.fsmon_stop_ok) d.fsmon_observers.clear();
      return d.fsmon_stop_ok;
    }
    bool add_user_event(uint32_t id, int32_t kind, const char* text) override {
      // The record holds the arguments: kind 3 with the text "mark" is "fsmon.add_user_event 3
      // mark". A null text leaves the blank after the number at the end.
      d.record("fsmon.add_user_event " + std::to_string(kind) + " " + (text ? text : ""));
      if (d.real_capture) return fsmon_c::add_user_event(id, kind, text);
      return d.fsmon_user_event_ok;
    }
    void unload_driver() override {
      d.record("fsmon.unload_driver");
      if (d.real_capture) fsmon_c::unload_driver();
    }
    subsystem_doubles_c& d;
  };
  struct sync_manager_d : rep_sync_manager_c {
    explicit sync_manager_d(subsystem_doubles_c& d) : d(d) {}
    ~sync_manager_d() override { d.record("sync.delete"); }
    void on_receive_command(z_command_c&, z_command_c**) override { d.record("sync.on_receive_command"); }
    void on_received_file(z_spool_file_c*) override { d.record("sync.on_received_file"); }
    void on_clean_unconnected_replicas() override { d.record("sync.on_clean_unconnected_replicas"); }
    void set_out_of_band(bool on) override { d.record(on ? "sync.out_of_band on" : "sync.out_of_band off"); }
    // Idle and not verifying, and neither question is recorded, so a caller that polls does not
    // fill the list.
    bool is_busy() override { return false; }
    bool verification_mode() override { return false; }
    subsystem_doubles_c& d;
  };
  struct out_of_band_d : out_of_band_c {
    explicit out_of_band_d(subsystem_doubles_c& d) : d(d) {}
    ~out_of_band_d() override { d.record("oob.delete"); }
    // record() returns nothing, so the comma operator serves to note the call first and then
    // return the answer; the other doubles use the same form.
    bool sync_begin(bool) override { return d.record("oob.sync_begin"), d.sync_begin_ok; }
    void sync_end(bool, z_command_c&) override { d.record("oob.sync_end"); }
    void stop(bool) override { d.record("oob.stop"); }
    subsystem_doubles_c& d;
  };
  struct journal_executor_d : rep_journal_executor_i {
    explicit journal_executor_d(subsystem_doubles_c& d) : d(d) {}
    ~journal_executor_d() override { d.record("executor.delete"); }
    void add_new_journal(z_spool_file_c* file) override {
      d.record("executor.add_new_journal");
      // Logged before the release, after which the file may be gone. The double takes over the
      // file it is given and lets go of it exactly once, journal_log or not.
      if (file && d.journal_log) log(file);
      if (file) file->release();
    }
    static void log(z_spool_file_c* file) {
      // These values stand for a message that carries no data.
      unsigned long long id = 0, seq = 0;
      bool sent_error = false, reset = false;
      if (z_data_c* v = file->message().data()) {
        // With parent_journal_sequence_id 12 and journal_sequence_id 3 the line says seq=12; the
        // plain value is read only where the parent's is missing. The reset flag below follows the
        // same rule.
        v->get_generic_value("ID", id);
        // The parent's numbering, as the router moved it aside on receipt.
        if (!v->get_generic_value("parent_journal_sequence_id", seq)) v->get_generic_value("journal_sequence_id", seq);
        v->get_generic_value("sent_error", sent_error);
        if (!v->get_generic_value("parent_reset_journal_sequence_id", reset))
          v->get_generic_value("reset_journal_sequence_id", reset);
      }
      std::string path = file->name();
      if (path.size() > 1 && path[1] == ':') plat::map_engine_path(file->name(), &path, false);
      std::ifstream in(path, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Appends, so the lines follow the order of arrival, for example "ID=5 seq=12 sent_error=0
      // reset=0 content=abc". The content goes in raw: a journal with line breaks spreads over
      // several lines, and one that cannot be read leaves it empty.
      std::ofstream(plat::host_root() + "/journals.txt", std::ios::app)
          << "ID=" << id << " seq=" << seq << " sent_error=" << sent_error << " reset=" << reset
          << " content=" << content << "\n";
    }
    void on_new_hlink_info(z_spool_file_c* file) override {
      d.record("executor.on_new_hlink_info");
      if (file) file->release();
    }
    void add_and_manage_observer(journal_observer_c* observer) override {
      d.record("executor.add_and_manage_observer");
      // The executor owns an observer given to it. The double has no use for it and deletes it at
      // once, so the caller must not touch the pointer afterwards.
      delete observer;
    }
    void clear(bool keep_running, bool keep_files) override {
      d.record(std::string("executor.clear ") + (keep_running ? "true" : "false") + (keep_files ? " true" : " false"));
    }
    void clear_txf() override { d.record("executor.clear_txf"); }
    void suspend_execution_and_save_state() override { d.record("executor.suspend"); }
    void resume_execution(bool) override { d.record("executor.resume"); }
    void drop_superseded() override { d.record("executor.drop_superseded"); }
    bool rewind_to_last_consistent_point() override {
      return d.record("executor.rewind_to_last_consistent_point"), true;
    }
    bool rewind(const uint64_t*) override { return d.record("executor.rewind"), d.rewind_ok; }
    void add_rewind_list(z_spool_file_c* file) override {
      d.record("executor.add_rewind_list");
      if (file) file->release();
    }
    void get_journals_list(std::vector<std::string>&, bool) override { d.record("executor.get_journals_list"); }
    void get_rewind_points(uint32_t, z_command_c&, z_command_c*) override { d.record("executor.get_rewind_points"); }
    bool get_rewind_process_status(xml_item_c* status) override {
      // With no undo journals, or nowhere to put the answer, nothing is added. Otherwise a
      // rewind_ratio of 40 gives a "rewind_process_status" item with ratio 40 and a fixed
      // remaining time of 90.
      if (d.rewind_ratio < 0 || !status) return false;
      auto* item = new xml_item_c("rewind_process_status");
      item->set_attribute("ratio", static_cast<unsigned int>(d.rewind_ratio));
      item->set_attribute("estimate_remaining_time", 90ll);
      return xml_tree_attach(item, status);
    }
    void turn_notification_mode(int32_t) override { d.record("executor.turn_notification_mode"); }
    void start_collecting_undo_log() override { d.record("executor.start_collecting_undo_log"); }
    void stop_collecting_undo_log() override { d.record("executor.stop_collecting_undo_log"); }
    bool update_spool_dir(scenario_conf_c*) override { return d.record("executor.update_spool_dir"), true; }
    bool save_state(xml_item_c*) override { return d.record("executor.save_state"), d.executor_state_ok; }
    bool restore_state(xml_item_c*, const std::function<z_spool_file_c*(const char*)>&) override {
      return d.record("executor.restore_state"), d.executor_state_ok;
    }
    subsystem_doubles_c& d;
  };
  struct backup_tasks_d : rep_backup_task_obs_c {
    explicit backup_tasks_d(subsystem_doubles_c& d) : d(d) {}
    ~backup_tasks_d() override { d.record("backup.delete"); }
    bool start() override { return d.record("backup.start"), d.backup_start_ok; }
    void stop() override { d.record("backup.stop"); }
    // Approval is just the answer: execute_task only records, so an approved command has no
    // further effect here.
    bool approve_task(z_command_c&) override { return d.record("backup.approve_task"), d.backup_approves; }
    void execute_task(z_command_c&) override { d.record("backup.execute_task"); }
    void suspend_tasks(bool) override { d.record("backup.suspend_tasks"); }
    void resume_tasks(bool) override { d.record("backup.resume_tasks"); }
    subsystem_doubles_c& d;
  };
  struct scheduled_d : scheduled_replication_c {
    explicit scheduled_d(subsystem_doubles_c& d) : d(d) {}
    ~scheduled_d() override { d.record("scheduled.delete"); }
    void wake_up(int32_t, bool) override { d.record("scheduled.wake_up"); }
    // The interval is part of the record: 60 gives "scheduled.update 60".
    bool update_scheduler(int64_t interval) override { return d.record("scheduled.update " + std::to_string(interval)), true; }
    subsystem_doubles_c& d;
  };
  struct zkha_d : zkha_c {
    explicit zkha_d(subsystem_doubles_c& d) : d(d) {}
    // Leaves the observer argument unwritten, so the caller keeps whatever it had put there.
    void add_running_scenario(scenario_conf_c&, uint64_t, uint32_t, journal_observer_c**) override {
      d.record("zkha.add_running_scenario");
    }
    bool can_run_scenario(scenario_conf_c&, uint64_t, bool, uint32_t) override {
      return d.record("zkha.can_run_scenario"), d.zkha_can_run;
    }
    void release_net_resource(const char*) override { d.record("zkha.release_net_resource"); }
    void start_move_resources(scenario_conf_c&) override { d.record("zkha.start_move_resources"); }
    void remove_running_scenario(uint32_t, ha_stats_c*) override { d.record("zkha.remove_running_scenario"); }
    bool clear_txf(uint32_t, uint64_t) override { return d.record("zkha.clear_txf"), d.zkha_clear_txf_ok; }
    uint32_t get_scenario_timestamp(uint32_t, uint32_t*) override { return d.zkha_timestamp; }
    bool host_is_alive(scenario_conf_c& conf, uint64_t host_index) override {
      // Without the hook this is the core's real ping. The hook is read on a task's thread, so it
      // should be set before the tasks start.
      return d.on_host_is_alive ? d.on_host_is_alive() : zkha_c::host_is_alive(conf, host_index);
    }
    // What the engine HA module does into the runtime: nothing here.
    void _save_state_on_disk(const std::vector<service_entry_s>*) override {}
    void set_task_on_restart(uint32_t, uint64_t, bool) override {}
    bool mark_replication_end(uint32_t) override { return false; }
    // Alone among these plain answers in saying true; none of them is recorded.
    bool prepare_switchover(uint32_t, uint64_t) override { return true; }
    bool stop_scenario(uint32_t, uint64_t, bool) override { return false; }
    bool start_scenario(uint32_t, uint32_t, bool) override { return false; }
    bool send_command(uint32_t, z_command_c&, uint64_t) override { return false; }
    subsystem_doubles_c& d;
  };
  struct db_services_d : rep_db_mng_n::service_layer_c {
    explicit db_services_d(subsystem_doubles_c& d) : d(d) {}
    bool set_services_in_cfg(const char*) override { return d.record("db.set_services_in_cfg"), d.db_ok; }
    void clear_service_objects() override { d.record("db.clear_service_objects"); }
    bool switch_to_auto(scenario_conf_c&, uint64_t, bool) override { return d.record("db.switch_to_auto"), d.db_ok; }
    bool switch_to_manual(scenario_conf_c&, uint64_t, bool) override {
      return d.record("db.switch_to_manual"), d.db_ok;
    }
    bool start_service(scenario_conf_c&, uint64_t, const char*) override {
      return d.record("db.start_service"), d.db_ok;
    }
    bool start_service_with_mount(scenario_conf_c&, uint64_t, const char*) override {
      return d.record("db.start_service_with_mount"), d.db_ok;
    }
    bool start_db_after_failover(scenario_conf_c&) override {
      return d.record("db.start_db_after_failover"), d.db_ok;
    }
    bool stop_services(scenario_conf_c&, uint64_t, const char*) override {
      return d.record("db.stop_services"), d.db_ok;
    }
    bool start_services() override { return d.record("db.start_services"), d.db_ok; }
    // With the program's replica tasks a test finds the application up.
    bool is_alive(scenario_conf_c& conf, const char* address, std::string& reason) override {
      d.record("db.is_alive");
      // With db_ok false the double says no without filling in reason.
      return d.real_tasks ? d.db_ok : rep_db_mng_n::service_layer_c::is_alive(conf, address, reason);
    }
    bool to_xml(xml_item_c*, const std::vector<service_entry_s>& entries) override {
      std::string names;
      for (const service_entry_s& e : entries) names += " " + e.name;
      // The entries' names follow in their order: services A and B give "db.to_xml A B", an empty
      // list just "db.to_xml". Nothing is written to the XML item.
      return d.record("db.to_xml" + names), d.db_ok;
    }
    bool from_xml(xml_item_c*) override { return d.record("db.from_xml"), d.db_ok; }
    void set_cfg_list_updater(rep_db_mng_n::cfg_list_updater_c*) override { d.record("db.set_cfg_list_updater"); }
    subsystem_doubles_c& d;
  };

  // The lock and the list come before the doubles, since members are destroyed in reverse order:
  // whatever a double still records while it goes finds both of them alive.
  std::mutex _lock;
  std::vector<std::string> _calls;
  fsmon_d _fsmon{*this};
  zkha_d _zkha{*this};
  db_services_d _db{*this};
};

// The real synchronisation statistics a scenario's checks read, in a given
// state (file synchronisation, no MD5):
//   r->stats.set_sync_stats(sync_stats_in(sync_stats_c::st_sync_finished));
inline sync_stats_c* sync_stats_in(int32_t state, bool replicated = true) {
  // Comes from new and belongs to the caller until it is handed on, as to set_sync_stats.
  auto* s = new sync_stats_c(sync_stats_c::form_e::holder);
  s->set_state(state);
  s->set_current_sync_type(0);
  s->set_is_sync_and_replicated(replicated);
  return s;
}
