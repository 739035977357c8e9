// The two-host bus of the file-level synchronisation tests: a master and
// one replica in one process, each with its driver, the real strategy and
// a builder that walks its root directory; commands and files travel
// through one queue that the test thread delivers, as the routers would.
// The bus also does the data path's part: whole files, the allocated ranges
// of sparse files and the data file of aggregate jobs reach the replica
// before their job.
#pragma once
#include "sync/file_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "snap_test_support.h"
#include "sync/snapshot_feed.h"
#include "text_files.h"
#include "trace_capture_scope.h"
#include "wait_for.h"
#include "notifier/notif_mode.h"
#include "platform/byte_order.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "stats/sync_stats.h"
#include "sync/file_sync_host.h"
#include "sync/hard_link_sync.h"
#include "sync/rep_sync_manager.h"
#include "sync/sync_job_driver.h"
#include "sync/sync_job.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/hlink.h"
#include "utl/thread_pool.h"

namespace {

constexpr uint64_t management = uint64_t(-2);

// A data file's bytes as its receiver keeps them in memory: in pieces of an
// odd size, so that chunks and their lengths cross from one piece to the next.
struct test_bytes_c : job_bytes_c {
  explicit test_bytes_c(const std::string& bytes, uint64_t piece = 1021) : job_bytes_c(piece) {
    for (size_t at = 0; at < bytes.size(); at += piece)
      store.push_back(bytes.substr(at, piece) + std::string(piece, '\0'));
    for (std::string& s : store) _pieces.push_back(s.data());
    _size = bytes.size();
  }
  void job_arrived() const override { ++arrivals; }
  std::vector<std::string> store;
  mutable std::atomic<int> arrivals{0};
};

struct tfile_s {
  int32_t kind = 0;
  std::string path;  // host path
  std::map<std::string, uint64_t> values;
  uint64_t sender = 0;
  std::atomic<int> released{0};
  // Kept in memory by the receiver (the file is empty then).
  std::shared_ptr<const test_bytes_c> bytes;
};

z_spool_file_c* as_spool(tfile_s* f) { return reinterpret_cast<z_spool_file_c*>(f); }
tfile_s* as_test(z_spool_file_c* f) { return reinterpret_cast<tfile_s*>(f); }

std::string host_of(const std::string& engine) {
  std::string h;
  EXPECT_TRUE(plat::map_engine_path(engine, &h, true)) << engine;
  return h;
}

bool copy_file(const std::string& from, const std::string& to, uint64_t* bytes) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  struct stat st{};
  if (::stat(from.c_str(), &st) == 0 && bytes) *bytes += uint64_t(st.st_size);
  return bool(out);
}

void make_parents(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) plat::make_dirs(path.substr(0, slash));
}

struct bus_c;
struct host_c;

struct capture_c : sync_capture_i {
  bool add_user_event(uint32_t, int32_t, const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(text);
    return true;
  }
  bool add_journal_observer(uint32_t, sync_journal_observer_i* o) override {
    observer = o;
    return true;
  }
  bool remove_journal_observer(uint32_t, sync_journal_observer_i* o) override {
    if (observer == o) observer = nullptr;
    return true;
  }
  bool knows_scenario(uint32_t) override { return true; }
  bool change_freeze_state(uint32_t, int32_t) override { return true; }
  bool end_notification_state(uint32_t) override { return true; }
  bool change_suspend_state(uint32_t, bool) override { return true; }
  // Change capture has sent the bookmark journals queued so far.
  bool pass_events() {
    std::vector<std::string> now;
    {
      std::lock_guard<std::mutex> hold(lock);
      now.swap(events);
    }
    for (const std::string& e : now)
      if (observer) observer->update_on_success({9, 1, 77, e});
    return !now.empty();
  }
  std::mutex lock;
  std::vector<std::string> events;
  sync_journal_observer_i* observer = nullptr;
};

// Walks the host's root directory when a build starts.
struct walk_builder_c : snapshot_builder_i {
  explicit walk_builder_c(host_c& h) : host(h) {}
  ~walk_builder_c() override {
    if (grower.joinable()) grower.join();
  }
  bool start(const snapshot_build_s& b) override;
  std::shared_ptr<snapshot_feed_c> get_growing_snapshot(uint32_t root) override {
    std::lock_guard<std::mutex> hold(lock);
    return root == 0 ? growing : nullptr;
  }
  void stop() override {}
  bool is_snapshot_ready() override { return true; }
  z_spool_file_c* get_snapshot(uint32_t root, bool* failed, bool remove) override {
    std::lock_guard<std::mutex> hold(lock);
    if (root == 0) ++looks;
    *failed = root == 0 && fail;
    if (root != 0 || !snap) return nullptr;
    tfile_s* f = snap;
    if (remove) snap = nullptr;
    return as_spool(f);
  }
  z_spool_file_c* get_hlink_info(uint32_t root, bool remove) override {
    std::lock_guard<std::mutex> hold(lock);
    if (root != 0 || !links) return nullptr;
    tfile_s* f = links;
    if (remove) links = nullptr;
    return as_spool(f);
  }
  z_spool_file_c* get_shares_snapshot(bool* failed, bool* wanted) override {
    *failed = false;
    *wanted = false;
    return nullptr;
  }
  hlink_group_map_c* hlink_table() override { return nullptr; }
  void set_provider(dir_snapshot_provider_i*) override {}
  dir_snapshot_provider_i* provider() override { return nullptr; }
  // Hands the held snapshot over, as the real builder does when its walk ends.
  void publish();
  // The walk has ended and its snapshot waits for publish().
  bool holding() {
    std::lock_guard<std::mutex> hold(lock);
    return held_back != nullptr;
  }

  host_c& host;
  std::mutex lock;
  tfile_s* snap = nullptr;
  tfile_s* links = nullptr;
  bool fail = false;
  bool hostile = false;
  // The walk's snapshot waits for publish().
  bool hold_back = false;
  tfile_s* held_back = nullptr;
  std::atomic<int> looks{0};
  // The walk runs on a thread of its own and its snapshot is compared as it
  // grows: paced, a directory at a time, and failing before the directory
  // numbered fail_at (the root's is 0) once fail_when() holds (-1: never).
  bool grow = false;
  int fail_at = -1;
  std::function<bool()> fail_when;
  std::shared_ptr<snapshot_feed_c> growing;
  std::thread grower;
};

struct note_s {
  uint64_t host;
  std::string id;
  std::vector<std::string> params;
};

struct host_c : sync_scenario_i, file_sync_host_i, notify_sink_i {
  host_c(bus_c& bus, uint64_t index, std::string root) : bus(bus), index(index), root(std::move(root)) {}

  // ----- sync_scenario_i
  void send_command(z_command_c& command) override;
  bool send_file(z_file_c& file) override;
  std::string spool_dir() override { return "C:/spool" + std::to_string(index); }
  bool create_spool_file_name(int32_t kind, uint32_t id, uint64_t, char* buffer, uint32_t) override {
    static std::atomic<unsigned> seq{0};
    std::snprintf(buffer, 4096, "%s/%d_%u_%u.xml", host_of(spool_dir()).c_str(), kind, id, ++seq);
    return true;
  }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override;
  void handle_report(const std::string& path, int32_t kind, uint64_t host, const std::string& name) override {
    const std::string text = ha_test::read_text(path);
    std::lock_guard<std::mutex> hold(lock);
    reports.push_back(std::to_string(kind) + " " + std::to_string(host) + " " + name + "\n" + text);
  }
  std::vector<uint64_t> kids() override { return index == 1 ? std::vector<uint64_t>{2} : std::vector<uint64_t>{}; }
  std::vector<uint64_t> hosts_after_master() override { return {2}; }
  size_t host_count() override { return 2; }
  std::string host_name(uint64_t host) override { return "host" + std::to_string(host); }
  std::vector<std::string> root_dirs() override { return {root}; }
  facts_s facts() override { return f; }
  script_s script(bool) override { return {}; }
  bool user_credential(credential_s&) override { return false; }
  int32_t scenario_state() override { return 1; }
  sync_report_c::conf_s report_conf(uint64_t host) override;
  int64_t stats_timestamp() override { return 1000; }
  void move_kid_to_repl_mode(uint64_t) override {}
  void move_kid_to_sync_mode(uint64_t) override {}
  void move_kid_to_verification_mode(uint64_t, bool) override {}
  void move_kid_to_rcv_answer_of_sync(uint64_t, bool) override {}
  void abort_kid_sync_files_sending(uint64_t, bool) override {}
  void clear_kid_sync_files_queue(uint64_t, bool) override {}
  void clear_papa_sync_files_queue() override {}
  bool is_kid_disconnected(uint64_t) override { return false; }
  bool is_kid_suspended(uint64_t) override { return false; }
  uint32_t kid_peer_version(uint64_t) override { return peer_version; }
  bool queue_sync_map(uint64_t, content_map_c*, uint64_t, bool) override { return false; }
  bool file_session(z_spool_file_c* f, uint32_t* id) override {
    auto it = as_test(f)->values.find("SessionID");
    if (it == as_test(f)->values.end()) return false;
    *id = static_cast<uint32_t>(it->second);
    return true;
  }
  std::string file_name(z_spool_file_c* f) override { return as_test(f)->path; }
  uint64_t file_sender(z_spool_file_c* f) override { return as_test(f)->sender; }
  void release_file(z_spool_file_c* f) override { release_file(f, false); }
  void clear_replication_queues() override {}
  void clear_router_spool_files() override {}
  void suspend_journal_execution() override {}
  void drop_superseded_journals() override {}
  void resume_file_processing(bool, bool) override {}
  void clear_txf() override {}
  void check_on_opened_transactions() override {}
  void turn_notification_mode(bool) override {}
  void bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t, bool) override;
  void on_start_sync_with_parent() override {}
  void stop_scenario_on_error() override {}
  void change_not_applied(const std::string& file, const std::string& reason) override;
  bool send_q5q_backup_conf(mtk_event_c&, uint64_t) override { return true; }
  void notif_mode_stop_sync() override {}
  sync_capture_i* capture() override { return index == 1 ? &cap : nullptr; }
  base_sync_c* new_strategy(uint32_t type, sync_manager_c& m) override {
    if (type != 0) return nullptr;
    strategy = new file_sync_c(&m, this);
    strategy->set_look_again_ms(look_again_ms);
    return strategy;
  }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c&) override {
    builder = new walk_builder_c(*this);
    return builder;
  }

  // ----- file_sync_host_i
  int32_t file_kind(z_spool_file_c* f) override { return as_test(f)->kind; }
  std::string file_path(z_spool_file_c* f) override { return as_test(f)->path; }
  bool file_value(z_spool_file_c* f, const char* key, uint64_t* out) override {
    auto it = as_test(f)->values.find(key);
    if (it == as_test(f)->values.end()) return false;
    *out = it->second;
    return true;
  }
  std::shared_ptr<const job_bytes_c> file_bytes(z_spool_file_c* f) override { return as_test(f)->bytes; }
  void release_file(z_spool_file_c* f, bool keep) override {
    tfile_s* t = as_test(f);
    // Counted once the file is gone: a test that sees the release sees the file removed.
    if (t->released.load() == 0 && !keep) ::unlink(t->path.c_str());
    ++t->released;
  }
  std::vector<std::string> root_dirs(uint64_t host) override;
  properties_s properties() override { return props; }
  bool keep_files_during_sync(uint64_t) override { return keep_files; }
  thread_pool_c& pool() override;
  bool sync_shares(const std::string&, std::string*) override { return true; }

  bus_c& bus;
  uint64_t index;
  std::string root;
  facts_s f;
  properties_s props;
  bool keep_files = false;
  uint32_t peer_version = 0;
  int64_t look_again_ms = sync_snapshot_look_again_ms;
  capture_c cap;
  file_sync_c* strategy = nullptr;
  walk_builder_c* builder = nullptr;
  std::mutex lock;
  std::vector<std::string> reports;
};

// One job as the data path saw it.
struct job_seen_s {
  uint64_t root;
  bool aggregate;
  bool last;
  size_t events;
  std::vector<std::string> names;
  std::vector<std::string> with_descriptor;
  std::string volume_mark;
  size_t dir_times = 0;
  // The master's count of files to send as the job reached the data path.
  uint64_t counted_to_send = 0;
};

struct bus_c {
  bus_c() { pool.run(); }
  ~bus_c() { mgrs.clear(); }

  void build(uint64_t master_roots = 1, rep_sync_manager_c::settings_s settings = {}) {
    for (uint64_t h : {1, 2}) {
      auto* host = new host_c(*this, h, h == 1 ? "C:/m" : "C:/r");
      host->f.report_on = true;
      host->peer_version = all_features();
      hosts[h] = host;
      plat::make_dirs(host_of(host->spool_dir()));
      plat::make_dirs(host_of(host->root));
      stats[h] = std::make_unique<sync_stats_c>(sync_stats_c::form_e::sub_states);
      if (h == 1)
        stats[h]->sub_states()->init(std::nullopt, {2}, 1);
      else
        stats[h]->sub_states()->init(1, {}, 1);
    }
    for (uint64_t h : {1, 2})
      mgrs[h] = std::make_unique<rep_sync_manager_c>(std::unique_ptr<sync_scenario_i>(hosts[h]), nullptr, h,
                                                     stats[h].get(), 5, h == 1 ? 0 : 1, master_roots, settings);
  }
  // Both peers at this build's version (directory times and every later feature).
  void build_current() {
    build();
    for (uint64_t h : {1, 2}) hosts[h]->peer_version = this_version();
  }
  // The version of this build's engines: every feature.
  static uint32_t this_version() {
    uint32_t v = 0;
    for (uint32_t f = 0; f < sync_feature_count; ++f) v = std::max(v, sync_feature_min_version(f));
    return v;
  }
  static uint32_t all_features() {
    uint32_t v = 0;
    for (uint32_t f = 0; f < 3; ++f) v = std::max(v, sync_feature_min_version(f));
    return v;
  }

  void push(std::function<void()> work) {
    std::lock_guard<std::mutex> hold(lock);
    queue.push_back(std::move(work));
  }
  void post(uint64_t from, z_command_c& c) {
    std::vector<uint64_t> to;
    if (c.route() == 'P')
      to = {from};
    else if (c.route() == 'K')
      to = from == 1 ? std::vector<uint64_t>{2} : std::vector<uint64_t>{};
    else
      to = {c.recipient_id()};
    for (uint64_t t : to) {
      auto copy = std::make_shared<z_command_c>(c);
      copy->set_from_id(from);
      push([this, t, copy] {
        if (t == management || !mgrs.count(t)) return;
        z_command_c* answer = nullptr;
        mgrs[t]->on_receive_command(*copy, &answer);
        if (answer) {
          post(t, *answer);
          delete answer;
        }
      });
    }
  }
  tfile_s* new_file(int32_t kind, const std::string& path, uint64_t sender) {
    auto f = std::make_unique<tfile_s>();
    f->kind = kind;
    f->path = path;
    f->sender = sender;
    std::lock_guard<std::mutex> hold(lock);
    files.push_back(std::move(f));
    return files.back().get();
  }
  void deliver(uint64_t to, tfile_s* f) {
    push([this, to, f] { mgrs[to]->on_received_file(as_spool(f)); });
  }
  // The data files held back so far (hold_data), taken from the bus.
  std::vector<std::pair<uint64_t, tfile_s*>> take_held() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(held, {});
  }
  // The held data files delivered, the last held first.
  void deliver_held_last_first() {
    const std::vector<std::pair<uint64_t, tfile_s*>> all = take_held();
    for (auto it = all.rbegin(); it != all.rend(); ++it) deliver(it->first, it->second);
  }
  // Each held data file delivered short of its last bytes (its end mark).
  void deliver_held_cut(off_t bytes) {
    for (auto& [to, f] : take_held()) {
      if (f->bytes) {
        const test_bytes_c& whole = *f->bytes;
        std::string kept;
        for (const std::string& piece : whole.store) kept += piece.substr(0, whole.piece_size());
        kept.resize(whole.size() - uint64_t(bytes));
        f->bytes = std::make_shared<test_bytes_c>(kept);
        deliver(to, f);
        continue;
      }
      struct stat st {};
      ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
      ASSERT_EQ(::truncate(f->path.c_str(), st.st_size - bytes), 0);
      deliver(to, f);
    }
  }
  // The data path: the file reaches the recipient's spool; a job's contents
  // reach the replica first.
  void post_file(uint64_t from, z_file_c& file) {
    const uint64_t to = file.recipient_id();
    const std::string src = file.file_name() ? file.file_name() : "";
    static std::atomic<unsigned> seq{0};
    const std::string dst = host_of(hosts[to]->spool_dir()) + "/in_" + std::to_string(++seq);
    EXPECT_TRUE(copy_file(src, dst, nullptr)) << src;
    tfile_s* f = new_file(file.type(), dst, from);
    for (const char* key : {"Directory", "ID", "SessionID", "ScenarioID"}) {
      unsigned long long v = 0;
      if (file.data()->get_generic_value(key, v)) f->values[key] = v;
    }
    if (file.type() == zft_sync_job) carry_job(from, to, src, f);
    if (file.type() == zft_sync_job && on_job) on_job(dst);
    if (file.type() == zft_sync_job && hold_job) {
      std::lock_guard<std::mutex> hold(lock);
      if (hold_job(jobs.back())) {
        held_jobs.push_back({to, f});
        return;
      }
    }
    deliver(to, f);
  }
  void carry_job(uint64_t from, uint64_t to, const std::string& job_path, tfile_s* job_file) {
    sync_job_c job(uint64_t(-1), false);
    EXPECT_TRUE(job.from_xml(job_path.c_str())) << job_path;
    job_seen_s seen{job.root_dir(), job.aggregate, job.last_job, job.events().size(), {}, {}, job.volume_mark,
                    job.dir_times.size()};
    if (auto it = stats.find(from); it != stats.end() && it->second->sub_states())
      if (auto d = it->second->sub_states()->get_overall_data(to, job.root_dir())) seen.counted_to_send = d->sync_file;
    const std::string master = host_of(hosts[from]->root), replica = host_of(hosts[to]->root);
    std::string data_path;
    std::ofstream data;
    if (job.aggregate) {
      data_path = host_of(hosts[to]->spool_dir()) + "/data_" + std::to_string(job.job_id());
      data.open(data_path, std::ios::binary);
    }
    for (sync_job_event_c* e : job.events()) {
      seen.names.push_back(std::to_string(e->get_type()) + " " + e->file_name);
      const uint32_t type = e->get_type();
      if (type == sync_job_event_c::update_file_t || type == sync_job_event_c::create_dir_t ||
          type == sync_job_event_c::change_acl_t) {
        if (static_cast<acl_sync_event_c*>(e)->security()) seen.with_descriptor.push_back(e->file_name);
      }
      if (type != sync_job_event_c::update_file_t && type != sync_job_event_c::bin_diff_t) continue;
      const std::string src = place(master, present_name(hosts[from]->root, from, e->file_name), false);
      const std::string dst = job.aggregate ? std::string() : place(replica, e->file_name, true);
      ++files_sent;
      if (job.aggregate) {
        const std::string bytes = ha_test::read_text(src);
        for (size_t at = 0; at < bytes.size(); at += 65536) {
          const size_t n = std::min<size_t>(65536, bytes.size() - at);
          unsigned char len[8];
          be_n::put64(len, n);
          data.write(reinterpret_cast<char*>(len), 8);
          data.write(bytes.data() + at, std::streamsize(n));
        }
        unsigned char zero[8] = {};
        data.write(reinterpret_cast<char*>(zero), 8);
        bytes_sent += bytes.size();
      } else if (type == sync_job_event_c::bin_diff_t) {
        bytes_sent += copy_ranges(src, dst);
      } else {
        make_parents(dst);
        uint64_t n = 0;
        EXPECT_TRUE(copy_file(src, dst, &n)) << src;
        bytes_sent += n;
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      jobs.push_back(seen);
    }
    if (job.aggregate) {
      data.close();
      tfile_s* d = new_file(zft_sync_job_data, data_path, from);
      if (data_in_memory) {
        // Only the memory has the bytes: a read of the file would find none.
        d->bytes = std::make_shared<test_bytes_c>(ha_test::read_text(data_path));
        EXPECT_EQ(::truncate(data_path.c_str(), 0), 0);
      }
      d->values = job_file->values;
      d->values["ID"] = job.job_id();
      if (hold_data) {
        std::lock_guard<std::mutex> hold(lock);
        held.push_back({to, d});
      } else {
        deliver(to, d);
      }
    }
  }
  // A name of the master's walk where the file is now (a rename told to the
  // notification mode since), as the sender's reader finds it.
  static std::string present_name(const std::string& root, uint64_t host, const std::string& name) {
    if (name.find(':') != std::string::npos) return name;
    const std::string now = notif_mode_n::find_new_name(5, host, (root + "/" + name).c_str()).name();
    const std::string inside = root + "/";
    return now.size() > inside.size() && now.compare(0, inside.size(), inside) == 0 ? now.substr(inside.size()) : name;
  }
  // The host file of a name below a root ("f:s" is stream s of f).
  static std::string place(const std::string& root, const std::string& name, bool create) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return root + "/" + name;
    const std::string owner = colon == 0 ? root : root + "/" + name.substr(0, colon);
    std::string stream = name.substr(colon + 1);
    if (stream.size() > 6 && stream.substr(stream.size() - 6) == ":$DATA") stream.resize(stream.size() - 6);
    std::string data;
    EXPECT_TRUE(plat::named_stream_path(owner, stream, create, &data)) << owner << " " << stream << " " << name;
    return data;
  }
  // Only the data of a sparse file: its holes stay holes.
  static uint64_t copy_ranges(const std::string& src, const std::string& dst) {
    make_parents(dst);
    const int in = ::open(src.c_str(), O_RDONLY);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st{};
    ::fstat(in, &st);
    uint64_t sent = 0;
    off_t at = 0;
    std::vector<char> buf(1 << 16);
    while (at < st.st_size) {
      const off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = ::lseek(in, data, SEEK_HOLE);
      for (off_t p = data; p < hole;) {
        const ssize_t n = ::pread(in, buf.data(), std::min<off_t>(off_t(buf.size()), hole - p), p);
        if (n <= 0) break;
        EXPECT_EQ(::pwrite(out, buf.data(), size_t(n), p), n);
        p += n;
        sent += uint64_t(n);
      }
      at = hole;
    }
    EXPECT_EQ(::ftruncate(out, st.st_size), 0);
    ::close(in);
    ::close(out);
    return sent;
  }

  // Delivers on this thread until done() holds (bounded: a stuck run fails).
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (!queue.empty()) {
          work = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (work) {
        work();
        record_states();
        continue;
      }
      if (hosts[1]->cap.pass_events()) continue;
      if (idle) idle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  void record_states() {
    for (auto& [h, s] : stats) {
      const int st = s->get_state();
      if (states[h].empty() || states[h].back() != st) states[h].push_back(st);
    }
  }
  // Starts a run from the management side and waits for the whole tree.
  bool synchronize(bool md5, bool is_sync = true) {
    states.clear();
    z_command_c c(z_cmd::synchronize, 'R', 1);
    c.set_id(1);
    c.set_from_id(management);
    c.data()->add_generic_value("Type", 0u);
    c.data()->add_generic_value("MD5", md5);
    c.data()->add_generic_value("IsSync", is_sync);
    auto copy = std::make_shared<z_command_c>(c);
    push([this, copy] {
      z_command_c* answer = nullptr;
      mgrs[1]->on_receive_command(*copy, &answer);
      delete answer;
    });
    return pump([&] {
      return stats[1]->get_state() == sync_stats_c::st_sync_finished &&
             stats[2]->get_state() == sync_stats_c::st_sync_finished;
    });
  }
  int notes_of(uint64_t h, const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    return int(std::count_if(notes.begin(), notes.end(), [&](const note_s& n) { return n.host == h && n.id == id; }));
  }
  std::vector<std::string> params_of(uint64_t h, const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    for (const note_s& n : notes)
      if (n.host == h && n.id == id) return n.params;
    return {};
  }
  void reset_counts() {
    std::lock_guard<std::mutex> hold(lock);
    bytes_sent = 0;
    files_sent = 0;
    jobs.clear();
    notes.clear();
  }

  thread_pool_c pool{"Sync", 8};
  std::mutex lock;
  std::deque<std::function<void()>> queue;
  std::vector<std::unique_ptr<tfile_s>> files;
  std::map<uint64_t, host_c*> hosts;
  std::map<uint64_t, std::unique_ptr<sync_stats_c>> stats;
  std::map<uint64_t, std::vector<int>> states;
  std::vector<note_s> notes;
  std::vector<job_seen_s> jobs;
  std::atomic<uint64_t> bytes_sent{0}, files_sent{0};
  // Job and job data files the replica still held when it reported its end.
  int unreleased_at_end = 0;
  bool hold_data = false;
  // Aggregate jobs' data files reach the replica in memory, their files empty.
  bool data_in_memory = false;
  std::vector<std::pair<uint64_t, tfile_s*>> held;
  // Job files it names are held back (in held_jobs) once their data is delivered.
  std::function<bool(const job_seen_s&)> hold_job;
  std::vector<std::pair<uint64_t, tfile_s*>> held_jobs;
  // Run by pump() whenever nothing is left to deliver.
  std::function<void()> idle;
  // Run on each job as it reaches the replica's spool (its path there).
  std::function<void(const std::string&)> on_job;
  // What each host said it could not apply: "host file: reason".
  std::vector<std::string> not_applied;
  // Last: the drivers and their strategies leave the pool before it goes.
  std::map<uint64_t, std::unique_ptr<rep_sync_manager_c>> mgrs;
};

void host_c::send_command(z_command_c& command) { bus.post(index, command); }
bool host_c::send_file(z_file_c& file) {
  bus.post_file(index, file);
  return true;
}
void host_c::notify(const char* id, const std::vector<std::string>& params) {
  std::lock_guard<std::mutex> hold(bus.lock);
  bus.notes.push_back({index, id, params});
  if (index != 2 || std::strcmp(id, "SR00120") != 0) return;
  for (const auto& f : bus.files)
    if ((f->kind == zft_sync_job || f->kind == zft_sync_job_data) && f->released == 0) ++bus.unreleased_at_end;
}
sync_report_c::conf_s host_c::report_conf(uint64_t host) {
  sync_report_c::conf_s c;
  c.scenario_id = 5;
  c.host_index = host;
  c.root_paths = {host == 1 ? "C:/m" : "C:/r"};
  c.parent_root_paths = {"C:/m"};
  return c;
}
void host_c::change_not_applied(const std::string& file, const std::string& reason) {
  std::lock_guard<std::mutex> hold(bus.lock);
  bus.not_applied.push_back(std::to_string(index) + " " + file + ": " + reason);
}
void host_c::bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t, bool) {
  // The kid's connection queues the bookmark journal; the kid applies it.
  bus.push([this, kid] { bus.mgrs[kid]->on_journal_bookmark(false); });
}
std::vector<std::string> host_c::root_dirs(uint64_t host) { return {host == 1 ? "C:/m" : "C:/r"}; }
thread_pool_c& host_c::pool() { return bus.pool; }

// The walk of a growing snapshot (walk_builder_c::grow).
struct growing_walk_c : dir_snapshot_c {
  growing_walk_c(uint64_t host, walk_builder_c& b) : dir_snapshot_c(5, host, nullptr, 0), builder(b) {}
  void on_new_found_dir(const char*, bool) override {
    // Longer than the walk waits between publications: each directory is read as it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(snapshot_feed_c::publish_ms + 2));
    if (dirs++ != builder.fail_at) return;
    while (!builder.fail_when()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw false;
  }
  walk_builder_c& builder;
  int dirs = 0;
};

bool walk_builder_c::start(const snapshot_build_s& b) {
  if (grower.joinable()) grower.join();
  std::unique_lock<std::mutex> hold(lock);
  snap = nullptr;
  links = nullptr;
  // As the real builder does, a root's failure or snapshot is published: a
  // synchroniser that looked before the build ended looks again then.
  const auto published = [&] {
    hold.unlock();
    host.bus.mgrs[host.index]->local_snapshot_published();
    return true;
  };
  if (fail) return published();
  const std::string spool = host_of(host.spool_dir());
  static std::atomic<unsigned> seq{0};
  const std::string path = spool + "/snap_" + std::to_string(++seq);
  if (grow) {
    growing = std::make_shared<snapshot_feed_c>(path);
    grower = std::thread([this, path, feed = growing] {
      growing_walk_c s(host.index, *this);
      s.set_path(path);
      s.set_mtime_fractions(true);
      s.set_feed(feed);
      const bool built = s.build(host.root.c_str(), 0, 0, 3, false, nullptr, false, 13);
      {
        std::lock_guard<std::mutex> hold(lock);
        growing = nullptr;
        if (built) snap = host.bus.new_file(zft_dir_snapshot, path, host.index);
        fail = !built;
      }
      host.bus.mgrs[host.index]->local_snapshot_published();
    });
    return published();
  }
  dir_snapshot_c s(5, host.index, nullptr, 0);
  s.set_path(path);
  // Times to the nanosecond, as the real builder writes them between peers of this version.
  s.set_mtime_fractions(true);
  EXPECT_TRUE(s.build(host.root.c_str(), b.digests ? 2 : 0, b.acl_digests ? 2 : 0, 3, false, nullptr, false, 13)) << s.error_text();
  // A peer's snapshot with a name that leaves the root.
  if (hostile) write_hand_snapshot(path, {{"", true}, {"../evil", false, 4, 1000, 0, 0, 0, {}, 0, true}});
  snap = host.bus.new_file(zft_dir_snapshot, path, host.index);
  // The hard-link groups of the root, numbered by inode.
  const std::string root = host_of(host.root);
  std::map<ino_t, uint64_t> groups;
  hlink_info_c info;
  const std::string links_path = spool + "/links_" + std::to_string(seq);
  info.set_file_name(links_path.c_str());
  EXPECT_TRUE(info.open_file(1));
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st{};
      if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(r);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        auto it = groups.emplace(st.st_ino, groups.size() + 1).first;
        info.add_hlink_to_file(r.c_str(), it->second);
      }
    }
  };
  walk("");
  info.clear_all();
  if (!groups.empty()) links = host.bus.new_file(zft_hardlink_info, links_path, host.index);
  if (links) links->values["Directory"] = 0;
  if (!hold_back) return published();
  std::swap(held_back, snap);
  return true;
}

inline void walk_builder_c::publish() {
  {
    std::lock_guard<std::mutex> hold(lock);
    std::swap(held_back, snap);
  }
  host.bus.mgrs[host.index]->local_snapshot_published();
}

// ----- the fixture

// Relative path ("" the root) -> "seconds.nanoseconds" of every directory beneath root.
std::map<std::string, std::string> dir_times(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    out[rel] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != ".zktmp") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) walk(rel.empty() ? n : rel + "/" + n);
  };
  walk("");
  return out;
}

class file_sync_test : public host_root_fixture {
 protected:
  // A synchronisation in aggregate jobs that left the replica whole: the
  // master's tree and directories' times, the root reported synchronised
  // once, and each job's files spent once before the end.
  void expect_whole_in_aggregates(bus_c& bus) {
    EXPECT_EQ(tree(host("r")), tree(host("m")));
    EXPECT_EQ(dir_times(host("r")), dir_times(host("m")));
    EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
    EXPECT_EQ(bus.notes_of(2, "IR00119"), 1);
    EXPECT_EQ(bus.unreleased_at_end, 0);
    size_t aggregates = 0;
    for (const job_seen_s& j : bus.jobs) aggregates += j.aggregate;
    EXPECT_GE(aggregates, 4u);
    for (const auto& f : bus.files)
      if (f->kind == zft_sync_job || f->kind == zft_sync_job_data) {
        EXPECT_EQ(f->released, 1) << f->path;
      }
  }
  std::string m(const std::string& rel) const { return host("m/" + rel); }
  std::string r(const std::string& rel) const { return host("r/" + rel); }
  void write(const std::string& path, const std::string& content, int64_t mtime = 1600000000) {
    make_parents(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    set_mtime(path, mtime);
  }
  // A fraction of a second as well: the replica takes times to the nanosecond.
  static void set_mtime(const std::string& path, int64_t mtime, long ns = 123456789) {
    struct timespec t[2] = {{mtime, ns}, {mtime, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Each of the master's directories (relative, "" its root) a time of its own,
  // in the order given (deepest first: a time set after its entries stays).
  void stamp_master_dirs(std::initializer_list<const char*> dirs) {
    int64_t when = 1300000000;
    for (const char* d : dirs) {
      when += 1000;
      set_mtime(*d ? m(d) : host("m"), when, long(when % 7000) * 1000 + 11);
    }
  }
  // Whole, not a character at a time: a test's comparisons read every file of
  // both trees, and a character at a time was most of this program's CPU.
  static std::string read(const std::string& path) { return ha_test::read_text(path); }
  // Relative paths with content digests of regular files (type, size, content, mtime, mode).
  static std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
      const std::string dir = rel.empty() ? root : root + "/" + rel;
      DIR* d = ::opendir(dir.c_str());
      if (!d) return;
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n == ".zktmp") continue;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st{};
        ::lstat((root + "/" + r).c_str(), &st);
        std::string v = std::to_string(st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
          out[r] = "dir " + v;
          walk(r);
        } else if (S_ISLNK(st.st_mode)) {
          char target[4096] = {};
          ::readlink((root + "/" + r).c_str(), target, sizeof target - 1);
          out[r] = std::string("link ") + target;
        } else {
          out[r] = "file " + v + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                   std::to_string(std::hash<std::string>()(read(root + "/" + r)));
        }
      }
      ::closedir(d);
    };
    walk("");
    return out;
  }
};

}  // namespace
