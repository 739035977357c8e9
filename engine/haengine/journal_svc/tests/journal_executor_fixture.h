// A replica with undo on (the undo fixture's host) and a journal executor over
// a spool of its own. The executor's scenario object is a double that records
// notifications, commands and bookmarks, on a wall clock the test sets; the
// pool is the test's own and is not started unless a test runs it, so most
// tests step the executor by hand.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal_writer.h"
#include "journal_exec/journal_stats.h"
#include "journal_svc/rep_journal_executor.h"
#include "replication/rep_spool.h"
#include "scenario_context_double.h"
#include "scenario_conf/vkf_rows.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zlib_zk.h"
#include "undo_fixture.h"
#include "utl/stream.h"
#include "utl/thread_pool.h"
#include "wall_seconds.h"

namespace journal_svc_test {

using namespace executor_test;

struct command_s {
  int32_t type;
  int32_t route;
  uint64_t recipient;
  std::string reason;
  bool self = false;
};

// What the scenario object saw.
struct owner_log_s {
  std::mutex lock;
  std::vector<notice_s> notices;
  std::vector<command_s> commands;
  std::vector<bool> bookmarks;
  std::vector<uint32_t> critical;
  int32_t sync_type = 3;
  wall_step_c now;  // the wall clock, once set
  // What the executor found not applied: (file, reason).
  std::vector<std::pair<std::string, std::string>> out_of_step;
  rep_journal_executor_c* executor = nullptr;
  // Run after each notice or out-of-step report is logged, as a scenario
  // that asks the executor back.
  std::function<void()> on_told;

  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    for (const notice_s& n : notices) out.push_back(n.id);
    return out;
  }
};

// The scenario's context: notifications, commands, the clock and what was not applied.
class scenario_d : public scenario_context_d {
 public:
  explicit scenario_d(owner_log_s* log) : _log(log) {}
  void notify(const char* id, const std::vector<std::string>& params) override {
    {
      std::lock_guard<std::mutex> hold(_log->lock);
      _log->notices.push_back({id, params});
    }
    if (_log->on_told) _log->on_told();
  }
  void send_command(z_command_c& c) override {
    command_s r{c.get_type(), c.route(), c.recipient_id(), "", false};
    utl_stream_c reason;
    if (c.data()->get_generic_value("Reason", reason)) r.reason = reason.c_str();
    c.data()->get_generic_value("SelfCmd", r.self);
    std::lock_guard<std::mutex> hold(_log->lock);
    _log->commands.push_back(r);
  }
  void out_of_step(uint64_t, const std::string& file, const std::string& reason) override {
    {
      std::lock_guard<std::mutex> hold(_log->lock);
      _log->out_of_step.emplace_back(file, reason);
    }
    if (_log->on_told) _log->on_told();
  }

 private:
  owner_log_s* _log;
};

class owner_d : public rep_journal_executor_c::owner_i {
 public:
  explicit owner_d(owner_log_s* log) : _log(log) {}
  // As the scenario object: a start bookmark stops undo collection, a finish one starts it.
  void on_journal_bookmark(bool start) override {
    {
      std::lock_guard<std::mutex> hold(_log->lock);
      _log->bookmarks.push_back(start);
    }
    if (_log->executor) start ? _log->executor->stop_collecting_undo_log() : _log->executor->start_collecting_undo_log();
  }
  int32_t sync_type() override { return _log->sync_type; }
  bool is_critical_error(uint32_t code) override {
    for (uint32_t c : _log->critical)
      if (c == code) return true;
    return false;
  }

 private:
  owner_log_s* _log;
};

// The executor with its application failing with a chosen error when asked.
class test_executor_c : public rep_journal_executor_c {
 public:
  using rep_journal_executor_c::rep_journal_executor_c;
  ~test_executor_c() override { clear(false, true); }
  uint32_t fail_with = 0;
  std::function<void()> on_chunk;
  std::vector<std::string> applied_paths;  // journals and rewind lists, in turn
  bool seam_rewind = true;  // false: the real rewind

 protected:
  bool _execute_journal(const char* path, bool mode) override {
    applied_paths.push_back(path);
    if (fail_with) return false;
    return rep_journal_executor_c::_execute_journal(path, mode);
  }
  bool _rewind_by_list(const char* path) override {
    applied_paths.push_back(path);
    return seam_rewind || rep_journal_executor_c::_rewind_by_list(path);
  }
  uint32_t _last_error() override { return fail_with ? fail_with : rep_journal_executor_c::_last_error(); }
  void _on_decompression_chunk() override {
    if (on_chunk) on_chunk();
  }

 public:
  bool stop_requested() { return _stop_requested(); }
};

class journal_executor_fixture_c : public undo_fixture_c {
 protected:
  using events_t = std::vector<std::unique_ptr<journal_event_c>>;
  void SetUp() override {
    undo_fixture_c::SetUp();
    spool_dir = c_path("spool/s");
    plat::make_dirs(spool_dir);
    spool = std::make_unique<rep_spool_c>(conf.get(), replica, spool_dir.c_str(), nullptr);
    pool = std::make_unique<thread_pool_c>("JournalExecutorTest", 2);
  }
  void TearDown() override {
    ex.reset();
    pool.reset();
    spool.reset();
    jstats.reset();
    undo_fixture_c::TearDown();
  }
  void make_executor() {
    ex.reset();
    // One attempt an event: a failing journal fails at once.
    EXPECT_TRUE(conf->set_host_data(host_row::num_unsucc_attempts, replica, vkf_value_c("1")));
    jstats = std::make_unique<journal_stats_c>(conf.get(), replica);
    ex = std::make_unique<test_executor_c>(&scenario, std::make_unique<owner_d>(&log), conf.get(), replica,
                                           jstats.get(), &observed, pool.get());
    log.executor = ex.get();
  }

  // A journal of one write of its own name into "/<name>.txt" on root 1.
  std::string write_named_journal(const std::string& name, uint16_t root = 1, const char* target = nullptr) {
    const std::string t = target ? target : "/" + name + ".txt";
    if (!target) std::ofstream(d_path(name + ".txt")) << "";
    events_t l;
    auto& w = add<write_event_c>(l, 2, t.c_str(), root);
    _kept.push_back(name);
    w.write_offset = 0;
    w.data = reinterpret_cast<const unsigned char*>(_kept.back().data());
    w.data_length = w.written_size = static_cast<uint32_t>(name.size());
    const std::string path = spool_dir + "/" + name + ".jnl";
    write_journal(path, l);
    return path;
  }
  z_spool_file_c* spooled(const std::string& path, int32_t kind, const std::map<std::string, std::string>& values,
                          bool compressed = false) {
    z_data_c data;
    for (const auto& [k, v] : values) {
      if (v == "true" || v == "false")
        data.add_generic_value(k.c_str(), v == "true");
      else
        data.add_generic_value(k.c_str(), static_cast<unsigned long long>(std::stoull(v)));
    }
    return spool->add_z_file_to_spool(kind, path.c_str(), &data, 1,
                                      compressed ? z_file_c::compr_package : z_file_c::compr_none, 'A', 0);
  }
  z_spool_file_c* journal(const std::string& name, uint64_t seq, std::map<std::string, std::string> values = {}) {
    if (seq) values["journal_sequence_id"] = std::to_string(seq);
    return spooled(write_named_journal(name), zft_journal, values);
  }
  z_spool_file_c* bookmark(const std::string& name, int start /* -1: value absent */) {
    const std::string path = spool_dir + "/" + name + ".bmk";
    std::ofstream(path) << "";
    std::map<std::string, std::string> v;
    if (start >= 0) v["Start_vs_finish"] = start ? "true" : "false";
    return spooled(path, zft_jour_bookmark, v);
  }
  // The journal's compressed package (".zkgz" beside it); the plain one is removed.
  std::string compress(const std::string& path) {
    utl_stream_c out;
    zlib_zk_c zk;
    EXPECT_TRUE(zk.compress(path.c_str(), &out));
    std::remove(path.c_str());
    return out.c_str();
  }
  // Runs the executor as the pool would until it has nothing due (work due
  // later, above 5 ms, waits for a later pass).
  int run_all() {
    int runs = 0;
    for (uint32_t wait = 0; runs < 5000 && ex->has_waiting_tasks(&wait) && wait <= 5; wait = 0) {
      ex->execute_task();
      ++runs;
    }
    return runs;
  }
  // Names of the files written by applied journals, in order.
  std::vector<std::string> applied() const {
    std::vector<std::string> out;
    for (const seen_s& s : observed.seen)
      if (s.type == 2) out.push_back(s.name.substr(1, s.name.size() - 5));
    return out;
  }
  std::vector<std::string> spool_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(spool_dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string spool_dir;
  std::unique_ptr<rep_spool_c> spool;
  std::unique_ptr<thread_pool_c> pool;
  std::unique_ptr<journal_stats_c> jstats;
  std::unique_ptr<test_executor_c> ex;
  owner_log_s log;
  scenario_d scenario{&log};
};

}  // namespace journal_svc_test
