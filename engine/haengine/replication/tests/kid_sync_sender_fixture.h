// The kid synchronisation sender's fixture: a scripted kid link that records
// what leaves, a statistics recorder, and a router with one kid and a sender.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "kid_link.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/named_streams.h"
#include "replication/kid_sync_file_sender.h"
#include "replication/rep_spool.h"
#include "replication/sync_job_preprocessor.h"
#include "router_fixture.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "sync/bd_content_map.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "test_process.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/packet_maker.h"
#include "wait_for.h"

namespace kid_sync_test {

using namespace router_test;

constexpr uint32_t regular_mode = 0100644;

// Records what leaves, in order, with the bytes a transfer reads; gives
// each file's acknowledgements from a script.
class sync_link_c : public kid_link_c {
 public:
  using kid_link_c::kid_link_c;
  int32_t send_file_sync(z_file_c& file, z_data_c* reply) override {
    const std::string name = capture(file);
    int32_t result = 0;
    {
      std::lock_guard<std::mutex> l(m);
      log.push_back("sync:" + std::to_string(file.type()) + ":" + name);
      auto& script = sync_script[name];
      if (!script.empty()) {
        result = script.front();
        script.erase(script.begin());
      }
    }
    if (on_send) on_send(file);
    const int32_t rc = kid_link_c::send_file_sync(file, reply);
    std::lock_guard<std::mutex> l(m);
    if (result == 0) result = rc;
    arrivals.push_back({name, file.type(), result});
    return result;
  }
  int32_t send_file_async_ack(z_file_c& file, uint32_t& ack) override {
    const std::string name = capture(file);
    if (on_send) on_send(file);
    const int32_t rc = kid_link_c::send_file_async_ack(file, ack);
    std::lock_guard<std::mutex> l(m);
    log.push_back("async:" + name);
    auto& script = ack_script[name];
    if (!script.empty()) {
      ack_results[ack] = script.front();
      script.erase(script.begin());
    } else if (file.map() && !file.map()->is_source_open()) {
      // The transport cannot make packets of a map whose source is closed.
      ack_results[ack] = zknet_file_to_send_cannot_open;
    }
    const auto result = ack_results.find(ack);
    arrivals.push_back({name, file.type(), result == ack_results.end() ? 0 : result->second});
    sent_kinds[ack] = file.type();
    if (rc == 0) unacknowledged.insert(ack);
    return rc;
  }
  int32_t wait_file_ack(uint32_t ack, int32_t& status) override {
    {
      std::lock_guard<std::mutex> l(m);
      log.push_back("ack");
      waited.push_back(ack);
      unacknowledged.erase(ack);
    }
    return kid_link_c::wait_file_ack(ack, status);
  }
  // Files of the kind sent and not yet awaited.
  size_t in_flight(int32_t kind) {
    std::lock_guard<std::mutex> l(m);
    return size_t(std::count_if(unacknowledged.begin(), unacknowledged.end(),
                                [&](uint32_t ack) { return sent_kinds[ack] == kind; }));
  }
  // The base name of what the transfer reads, its bytes kept by kind.
  std::string capture(z_file_c& file) {
    std::string name, bytes;
    if (basic_file_c* f = file.file()) {
      name = f->name();
      if (!f->is_open()) f->open(name.c_str(), "r");
      char buffer[10000];
      for (int64_t n; (n = f->read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
    } else if (file.map()) {
      name = file.map()->source_name().c_str() ? file.map()->source_name().c_str() : "";
    } else {
      name = file.name().c_str() ? file.name().c_str() : "";
      FILE_c f;
      if (f.open(name.c_str(), "r")) {
        char buffer[10000];
        for (int64_t n; (n = f.read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
      }
    }
    name = name.substr(name.rfind('/') + 1);
    std::lock_guard<std::mutex> l(m);
    contents[file.type()].push_back(bytes);
    names[file.type()].push_back(name);
    return name;
  }
  std::vector<std::string> log_copy() {
    std::lock_guard<std::mutex> l(m);
    return log;
  }

  std::vector<std::string> log;
  // What reached the kid, in the order it left: the name, the kind and the
  // transfer's result (0: the kid has it).
  struct arrival_s {
    std::string name;
    int32_t kind;
    int32_t result;
  };
  std::vector<arrival_s> arrivals;
  std::map<uint32_t, int32_t> sent_kinds;  // by ack id
  std::set<uint32_t> unacknowledged;
  std::vector<uint32_t> waited;  // ack ids, in the order awaited
  std::map<std::string, std::vector<int32_t>> ack_script;
  std::map<std::string, std::vector<int32_t>> sync_script;  // results of files sent and awaited at once
  std::map<int32_t, std::vector<std::string>> contents;
  std::map<int32_t, std::vector<std::string>> names;
  std::function<void(z_file_c&)> on_send;
};

// Called from the sender's step and from its acknowledgement waiter.
class stats_recorder_c : public sync_send_stats_i {
 public:
  void file_sent(uint64_t, uint64_t, const std::string& name, uint64_t) override {
    std::lock_guard<std::mutex> l(m);
    sent.push_back(base(name));
  }
  void file_failed(uint64_t, uint64_t, const std::string& name, uint64_t) override {
    std::lock_guard<std::mutex> l(m);
    failed.push_back(base(name));
  }
  void job_files(uint64_t, uint64_t, uint64_t count, bool ok) override {
    std::lock_guard<std::mutex> l(m);
    (ok ? job_sent : job_failed) += count;
  }
  void last_job_sent(uint64_t, uint64_t dir) override {
    std::lock_guard<std::mutex> l(m);
    last_jobs.push_back(dir);
  }
  void progress(uint64_t, uint64_t, const std::string&, uint64_t) override {}
  static std::string base(const std::string& n) { return n.substr(n.rfind('/') + 1); }
  std::mutex m;
  std::vector<std::string> sent, failed;
  std::vector<uint64_t> last_jobs;
  uint64_t job_sent = 0, job_failed = 0;
};

struct file_s {
  std::string name;
  std::string content;  // absent files are not written
  bool exists = true;
  bool to_create = false;
};

class buffers_c : public memory_buffer_mng_i {
 public:
  void* get_buffer(uint64_t size) override {
    if (_b.size() < size) _b.resize(size);
    return _b.data();
  }

 private:
  std::vector<char> _b;
};

class kid_sync_sender_fixture : public router_fixture {
 protected:
  // The master's root directories and the engine settings of the test.
  virtual std::string master_dirs() { return root_dir("C:/src"); }
  virtual void configure(cfg_file_c&) {}
  void SetUp() override {
    router_fixture::SetUp();
    cfg = std::make_unique<cfg_file_c>();
    configure(*cfg);
    plat::make_dirs(host("src"));
    plat::make_dirs(host("dst"));
    plat::make_dirs(host("spool"));
    restart();
  }
  // A new router, link and sender: a router keeps what it knows of its kids
  // (their out-of-step marks) for good.
  void restart() {
    sender.reset();
    link.reset();
    start(scenario(node(1, node(2, "", false, root_dir("C:/dst")), false, master_dirs())), 1);
    router->stats.set_state(scenario_stats_c::st_running, false);
    link = std::make_unique<sync_link_c>(router->papa());
    sender = std::make_unique<kid_sync_file_sender_c>(link.get(), &stats, 2, conf.get(), host("spool"), "h2", 12, 1);
  }
  void TearDown() override {
    sender.reset();
    link.reset();
    router_fixture::TearDown();
    cfg.reset();
  }
  // A SyncJob spool file of update events for the files (written to the
  // source unless absent), a directory event first unless aggregated.
  z_spool_file_c* job(const std::vector<file_s>& files, bool aggregate = false, bool last = false, int n = 1,
                      const char* mark = nullptr) {
    sync_job_c j(0, aggregate);
    j.last_job = last;
    if (!aggregate) j.add_event(new create_dir_sync_event_c("C:/src/sub", 0, 040755));
    for (const auto& f : files) {
      if (f.exists) put("src/" + f.name, f.content);
      auto* e = new file_update_sync_event_c(("C:/src/" + f.name).c_str(), 1000, regular_mode, f.to_create);
      e->size = int64_t(f.content.size());
      e->mtime_ns = 4242;
      j.add_event(e);
    }
    const std::string path = "C:/spool/job_" + std::to_string(n) + ".xml";
    EXPECT_TRUE(j.to_xml(path.c_str(), "C:/src"));
    z_data_c values;
    values.add_generic_value("SessionID", 77u);
    if (mark) values.add_generic_value("volume_mark", mark);
    return router->spool()->add_z_file_to_spool(zft_sync_job, path.c_str(), &values, 1, 0, 'R', 2);
  }
  // The sender's steps, then what its waiter has to do (in the program both
  // run on the pool; the waiter releases the acknowledged jobs).
  void run_until_idle() {
    run_sender_until_idle();
    uint32_t wait = 0;
    while (sender->waiter()->has_waiting_tasks(&wait)) sender->waiter()->execute_task();
  }
  void run_sender_until_idle() {
    uint32_t wait = 0;
    for (int i = 0; i < 200 && sender->has_waiting_tasks(&wait); ++i) sender->execute_task();
  }
  // The job the kid received last.
  // The kid's side: the job's events over the data stream into C:/dst, in
  // order; where the reading ended (-1 when the stream did not open).
  int64_t rebuild(sync_job_c& j, const std::string& data) {
    plat::make_dirs(host("recv"));
    put("recv/data", data);
    FILE_c in;
    if (!in.open("C:/recv/data", "r")) return -1;
    job_data_c reader(&in);
    buffers_c buffers;
    sync_target_c target("C:/dst", "C:/dst");
    EXPECT_TRUE(target.is_open());
    for (auto* e : j.events()) {
      if (auto* u = dynamic_cast<file_update_sync_event_c*>(e)) u->set_aggregate_info(&reader, &buffers);
      EXPECT_TRUE(e->execute_self(target)) << e->file_name;
    }
    return in.tell();
  }
  std::unique_ptr<sync_job_c> received_job() {
    auto j = std::make_unique<sync_job_c>(uint64_t(-1), false);
    const auto& jobs = link->contents[zft_sync_job];
    EXPECT_FALSE(jobs.empty());
    if (!jobs.empty()) {
      EXPECT_TRUE(j->from_xml_text(jobs.back().c_str(), "kid"));
    }
    return j;
  }
  std::vector<std::string> event_summary(sync_job_c& j) {
    std::vector<std::string> out;
    for (auto* e : j.events()) out.push_back(std::to_string(e->get_type()) + ":" + e->file_name);
    return out;
  }
  size_t notes(const std::string& id) { return router->count_notes(id); }

  std::unique_ptr<cfg_file_c> cfg;
  stats_recorder_c stats;
  std::unique_ptr<sync_link_c> link;
  std::unique_ptr<kid_sync_file_sender_c> sender;
};

}  // namespace kid_sync_test
