// Block synchronisation between a master and a replica in one process: both
// strategies run on a real "Sync" pool; what one host sends the other is
// queued on an ordered bus that the test thread delivers. The bus also
// stands in for the kid connection's file sender: when a job leaves the
// master, the data of its whole-file and block-difference events is copied
// into the replica's file, and the bytes are counted. Memory maps queued for
// the kid are written into the replica's file as they arrive, cutting or
// growing it to the map's new length first, as the receiving side does.
#include "sync/block_sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <sstream>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "immutable_file.h"
#include "platform/fault_fs.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "stats/sync_stats.h"
#include "sync/block_request.h"
#include "sync/dir_snapshot.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/digest.h"
#include "utl/file_prop_access.h"
#include "utl/exchange.h"
#include "utl/sparse_file.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

namespace fs = std::filesystem;

struct test_spool_s {
  int32_t kind = 0;
  std::string path;
  uint64_t sender = 0;
  std::map<std::string, uint64_t> values;
  bool bus_owned = true;
};

test_spool_s* as_test(z_spool_file_c* f) { return reinterpret_cast<test_spool_s*>(f); }
z_spool_file_c* as_spool(test_spool_s* f) { return reinterpret_cast<z_spool_file_c*>(f); }

struct bus_s {
  std::mutex lock;
  std::deque<std::function<void()>> queue;
  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> l(lock);
    queue.push_back(std::move(f));
  }
  // Delivers until the condition holds.
  bool pump_until(const std::function<bool()>& done) {
    return ha_test::wait_for([&] {
      for (;;) {
        std::function<void()> f;
        {
          std::lock_guard<std::mutex> l(lock);
          if (queue.empty()) break;
          f = std::move(queue.front());
          queue.pop_front();
        }
        f();
      }
      return done();
    });
  }
};

class block_sync_fixture;

// One host: its manager, its environment and its strategy.
struct host_s : sync_manager_c, block_sync_env_i, sync_job_driver_i, notify_sink_i {
  host_s(block_sync_fixture& f, uint64_t index, std::string root, std::string spool, sync_stats_c* stats)
      : sync_manager_c(nullptr, index, stats, 5, 1, index == 1 ? 0 : 1, true),
        fx(f),
        root(std::move(root)),
        spool(std::move(spool)) {}

  // ----- sync_manager_c
  void send_command(z_command_c& command) override;
  bool send_file(z_file_c& file) override;
  bool send_job(sync_job_c& job, uint64_t kid) override;
  bool queue_sync_map(content_map_c* map, uint64_t context, uint64_t kid, bool) override;
  bool use_parallel_sync() override { return false; }
  bool set_job_volume_mark(sync_job_c&) override { return false; }
  std::string spool_dir() override { return spool; }
  bool construct_file_name(int32_t, uint32_t, uint64_t, char*, uint32_t) override { return false; }
  bool is_local_snapshot_ready(uint32_t r) override { return r == 0; }
  z_spool_file_c* get_local_snapshot(uint32_t r, bool* failed, bool) override {
    *failed = false;
    return r == 0 ? as_spool(&local) : nullptr;
  }
  hlink_group_map_c* get_local_hlink_table() override { return nullptr; }
  z_spool_file_c* get_local_hlink_info(uint32_t, bool) override { return nullptr; }
  z_spool_file_c* get_shares_snapshot(bool* failed, bool* wanted) override {
    *failed = false;
    *wanted = false;
    return nullptr;
  }
  void on_sync_finished() override { finished = true; }
  bool on_sync_to_be_finished() override { return true; }
  void on_sync_with_kid_finished(uint64_t kid, bool last) override {
    kid_finished.push_back(std::to_string(kid) + (last ? " last" : ""));
  }
  // False while the kid's engine version is not known (before its handshake ended).
  bool is_kid_feature_supported(uint32_t, uint64_t) override { return kid_version_known; }
  std::atomic<bool> kid_version_known{true};
  void report_on_job_event(uint64_t, uint64_t, uint32_t type, const char* name, int64_t, int64_t, bool, bool,
                           bool) override {
    std::lock_guard<std::mutex> l(lock);
    reports.push_back(std::to_string(type) + " " + fs::path(name).filename().string());
  }
  void report_on_job_event(uint64_t, uint64_t, const sync_job_event_c&) override {}
  // Of the manager and of the job driver alike.
  void change_not_applied(const std::string& file, const std::string& reason) override {
    std::lock_guard<std::mutex> l(lock);
    not_applied.push_back(file + ": " + reason);
  }

  // ----- block_sync_env_i
  thread_pool_c* sync_pool() override;
  std::vector<std::string> root_dirs() override { return {root}; }
  std::vector<uint64_t> kids() override { return _host_index == 1 ? std::vector<uint64_t>{2} : std::vector<uint64_t>{}; }
  std::string host_name(uint64_t h) override { return "host" + std::to_string(h); }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    std::lock_guard<std::mutex> l(lock);
    std::string s = id;
    for (auto& p : params) s += " " + p;
    notes.push_back(s);
  }
  int32_t file_kind(z_spool_file_c* f) override { return as_test(f)->kind; }
  std::string file_path(z_spool_file_c* f) override { return as_test(f)->path; }
  uint64_t file_sender(z_spool_file_c* f) override { return as_test(f)->sender; }
  bool file_value(z_spool_file_c* f, const char* name, uint64_t* v) override {
    auto it = as_test(f)->values.find(name);
    if (it == as_test(f)->values.end()) return false;
    *v = it->second;
    return true;
  }
  void release_file(z_spool_file_c* f) override {
    if (as_test(f)->bus_owned) {
      delete as_test(f);
      ++released;
    }
  }
  bool is_volume_root(uint64_t) override { return volume; }
  bool keep_archive() override { return keep_archive_bit; }
  bool build_acl() override { return acl; }
  bool exchange() override { return exchange_app; }
  bool execute_job(sync_job_c& job) override {
    sync_job_executor_c exec(this);
    return exec.execute_job(job);
  }

  // ----- sync_job_driver_i
  uint64_t host_index() const override { return _host_index; }
  settings_s executor_settings() override {
    settings_s s;
    s.attempt_limit = 1;
    s.pass_interval_ms = 0;
    return s;
  }
  bool root_dir_path(uint64_t n, std::string* path) override;
  memory_buffer_mng_i* buffer_provider() override { return &buffer(); }
  void wait_between_passes(uint32_t) override {}

  block_sync_fixture& fx;
  std::string root, spool;
  test_spool_s local;
  std::unique_ptr<block_sync_c> strategy;
  std::mutex lock;
  std::vector<std::string> notes, reports, kid_finished, commands, not_applied;
  std::vector<int> snapshot_error_types;  // "Type" of each "SnapshotError" sent
  std::vector<int32_t> files_sent;
  std::atomic<bool> finished{false};
  std::atomic<int> released{0};
  bool volume = false;
  bool keep_archive_bit = false;
  bool acl = false;
  bool exchange_app = false;
};

class block_sync_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/m");
    plat::make_dirs(_root + "/drives/C/r");
    plat::make_dirs(_root + "/spool1");
    plat::make_dirs(_root + "/spool2");
    // Sub-state records: the master's towards replica 2, the replica's towards host 1.
    master_stats = std::make_unique<sync_stats_c>(sync_stats_c::form_e::sub_states);
    replica_stats = std::make_unique<sync_stats_c>(sync_stats_c::form_e::sub_states);
    master_stats->sub_states()->init(std::nullopt, {2}, 1);
    replica_stats->sub_states()->init(1, {}, 1);
    master = std::make_unique<host_s>(*this, 1, "C:/m", _root + "/spool1", master_stats.get());
    replica = std::make_unique<host_s>(*this, 2, "C:/r", _root + "/spool2", replica_stats.get());
  }
  // Volume roots E:/ (master) and F:/ (replica) with their raw images.
  void use_volumes() {
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\nF: = drives/F\n";
    plat::make_dirs(_root + "/drives/E");
    plat::make_dirs(_root + "/drives/F");
    plat::make_dirs(_root + "/rawvol");
    master->root = "E:/";
    replica->root = "F:/";
    master->volume = replica->volume = true;
  }
  void TearDown() override {
    master->strategy.reset();
    replica->strategy.reset();
    pool.reset();
    master.reset();
    replica.reset();
    host_root_fixture::TearDown();
  }

 public:
  using host_root_fixture::_root;
  using host_root_fixture::host;
  // Runs one synchronisation (or verification) of the roots as they are.
  void run(bool synchronise, bool digests) {
    for (host_s* h : {master.get(), replica.get()}) {
      dir_snapshot_c snap(5, h->host_index(), nullptr, 0);
      h->local.path = h->spool + "/local.snap";
      h->local.kind = zft_dir_snapshot;
      h->local.bus_owned = false;
      snap.set_path(h->local.path);
      ASSERT_TRUE(snap.build(h->root.c_str(), 0, 0, streams ? 3 : 0, false, nullptr, h->volume, 13)) << snap.error_text();
    }
    if (after_snapshots) after_snapshots();
    pool = std::make_unique<thread_pool_c>("Sync", 4);
    pool->run();
    master->strategy = std::make_unique<block_sync_c>(master.get(), master.get());
    if (!read_once) master->strategy->adjust_settings().read_once = false;
    replica->strategy = std::make_unique<block_sync_c>(replica.get(), replica.get());
    ASSERT_TRUE(master->strategy->start_sync_with_kid(synchronise, 0));
    if (after_start) after_start();
    ASSERT_TRUE(replica->strategy->start_sync_with_parent(synchronise, digests));
    z_command_c answer(z_cmd::sync_with_parent, 'R', 1);
    answer.set_answer(true);
    answer.set_from_id(2);
    master->strategy->on_receive_command(answer);
    // The replica's own end may come on its pool thread after the master's.
    ASSERT_TRUE(bus.pump_until([&] {
      std::lock_guard<std::mutex> l(master->lock);
      return replica->finished &&
             std::find(master->commands.begin(), master->commands.end(), "AllSyncFinished") != master->commands.end();
    })) << "no end: " << dump();
    EXPECT_EQ(master->kid_finished, std::vector<std::string>{"2 last"});
    EXPECT_FALSE(master->strategy->is_sync_active());
  }

  std::string dump() {
    std::string s;
    for (host_s* h : {master.get(), replica.get()}) {
      s += "\nhost " + std::to_string(h->host_index()) + " commands:";
      for (auto& c : h->commands) s += " " + c;
      s += "; files:";
      for (auto k : h->files_sent) s += " " + std::to_string(k);
      s += "; notes:";
      for (auto& n : h->notes) s += " [" + n + "]";
    }
    return s;
  }
  static void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string file_bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& rel, const std::string& content) {
    std::ofstream(host(rel), std::ios::binary) << content;
  }
  // Both copies get the master's modification time.
  void same_time(const std::string& name) {
    fs::last_write_time(host("r/" + name), fs::last_write_time(host("m/" + name)));
  }
  // The data file of a named stream of the file at rel ("" when there is none).
  std::string stream_data(const std::string& rel, const std::string& stream, bool create) {
    std::string path;
    return plat::named_stream_path(host(rel), stream, create, &path) ? path : std::string();
  }
  // Where the data of the root's entry name lies on a side ("m" or "r"): the
  // file, or a stream's data file (made with create).
  std::string data_of(const std::string& side, const std::string& name, bool create) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return host(side + "/" + name);
    const size_t type = name.find(':', colon + 1);
    return stream_data(side + "/" + name.substr(0, colon), name.substr(colon + 1, type - colon - 1), create);
  }
  std::string digest(const std::string& rel) {
    const std::string c = content(rel);
    char out[33];
    md5_digest_text(c.data(), c.size(), out);
    return out;
  }

  bus_s bus;
  std::function<void()> after_snapshots;
  std::function<void()> after_start;
  // Run on each job file the master wrote, before the replica gets it.
  std::function<void(const std::string&)> job_written;
  bool streams = false;  // the snapshots list named streams
  std::unique_ptr<thread_pool_c> pool;
  std::unique_ptr<sync_stats_c> master_stats, replica_stats;
  std::unique_ptr<host_s> master, replica;
  std::atomic<uint64_t> data_bytes{0};
  std::atomic<int> secured{0};  // events that carry a security descriptor
  std::vector<int64_t> dirty_lengths;
  std::vector<std::string> streams_sent;  // names of the streams the master sent whole
  std::vector<std::string> stream_maps;   // and of those it sent by their differing ranges
  std::vector<uint32_t> event_types;      // of every event the master sent
  // Read-once: the master's setting, whether queueing a memory map fails,
  // the maps and bytes sent from memory and the bytes a job's map read again.
  bool read_once = true;
  bool refuse_maps = false;
  std::atomic<int> maps_queued{0};
  std::atomic<uint64_t> memory_bytes{0}, reread_bytes{0}, holes_made{0};
};

thread_pool_c* host_s::sync_pool() { return fx.pool.get(); }

bool host_s::root_dir_path(uint64_t n, std::string* path) {
  if (n != 0) return false;
  *path = fx._root + "/drives/C/" + root.substr(3);
  return true;
}

void host_s::send_command(z_command_c& command) {
  {
    std::lock_guard<std::mutex> l(lock);
    commands.push_back(z_command_c::name_by_type(command.get_type()));
    int type = -1;
    if (command.get_type() == z_cmd::snapshot_error && command.data() &&
        command.data()->get_generic_value("Type", type))
      snapshot_error_types.push_back(type);
  }
  if (command.route() == 'P') return;
  host_s* to = _host_index == 1 ? fx.replica.get() : fx.master.get();
  auto copy = std::make_shared<z_command_c>(command);
  copy->set_from_id(_host_index);
  fx.bus.post([to, copy] { to->strategy->on_receive_command(*copy); });
}

bool host_s::send_file(z_file_c& file) {
  auto* t = new test_spool_s;
  t->kind = file.type();
  t->path = file.name().c_str();
  t->sender = _host_index;
  unsigned long long d = 0;
  if (file.data()->get_generic_value("Directory", d)) t->values["Directory"] = d;
  {
    std::lock_guard<std::mutex> l(lock);
    files_sent.push_back(t->kind);
  }
  host_s* to = _host_index == 1 ? fx.replica.get() : fx.master.get();
  if (!to->strategy) {
    delete t;
    return true;
  }
  fx.bus.post([to, t] { to->strategy->on_receive_file(as_spool(t)); });
  return true;
}

bool host_s::send_job(sync_job_c& job, uint64_t kid) {
  // The kid connection's file sender: whole files and differing ranges.
  host_s* to = fx.replica.get();
  for (sync_job_event_c* e : job.events()) {
    fx.event_types.push_back(e->get_type());
    if (auto* a = dynamic_cast<acl_sync_event_c*>(e); a && a->security()) ++fx.secured;
    const std::string from = fx.data_of("m", e->file_name, false), into = fx.data_of("r", e->file_name, true);
    if (e->get_type() == sync_job_event_c::update_file_t && e->file_name.find(':') != std::string::npos) {
      // A stream travels from the master's stream store into the replica's.
      const std::string owner = e->file_name.substr(0, e->file_name.find(':'));
      const std::string stream = e->file_name.substr(owner.size() + 1, e->file_name.find(':', owner.size() + 1) - owner.size() - 1);
      const std::string data = fx.stream_data("m/" + owner, stream, false), copy = fx.stream_data("r/" + owner, stream, true);
      fs::copy_file(data, copy, fs::copy_options::overwrite_existing);
      fx.data_bytes += fs::file_size(data);
      fx.streams_sent.push_back(e->file_name);
    } else if (e->get_type() == sync_job_event_c::update_file_t) {
      fs::create_directories(fs::path(into).parent_path());
      fs::copy_file(from, into, fs::copy_options::overwrite_existing);
      fx.data_bytes += fs::file_size(from);
    } else if (e->get_type() == sync_job_event_c::bin_diff_t) {
      auto* b = static_cast<bin_diff_sync_event_c*>(e);
      bd_content_map_c* map = b->content_map();
      const bool volume = (b->sync_flags & file_update_sync_event_c::flag_nothing) != 0;
      std::ifstream in(volume ? fx._root + "/rawvol/E.img" : from, std::ios::binary);
      std::fstream out(volume ? fx._root + "/rawvol/F.img" : into, std::ios::binary | std::ios::in | std::ios::out);
      for (content_map_entry_c* m = map->get_first_entry(); m; m = map->get_next_entry()) {
        if (m->is_zero_range()) {
          // A hole of the master's: punched, as the receiver does.
          out.flush();
          const int fd = ::open(into.c_str(), O_WRONLY | O_CLOEXEC);
          EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, m->offset, off_t(m->length)), 0);
          ::close(fd);
          fx.holes_made += m->length;
          continue;
        }
        std::string buf(m->length, '\0');
        in.seekg(m->offset);
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        out.seekp(m->offset);
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        fx.data_bytes += m->length;
        fx.reread_bytes += m->length;
      }
      out.close();
      if (!volume) fs::resize_file(into, static_cast<uintmax_t>(map->new_length));
      fx.dirty_lengths.push_back(b->all_dirty_data_len);
      if (e->file_name.find(':') != std::string::npos) fx.stream_maps.push_back(e->file_name);
    }
  }
  const std::string path = spool + "/job_" + std::to_string(job.job_id()) + ".xml";
  if (!job.to_xml(path.c_str(), root.c_str())) return false;
  if (fx.job_written) fx.job_written(path);
  auto* t = new test_spool_s;
  t->kind = zft_sync_job;
  t->path = path;
  t->sender = _host_index;
  {
    std::lock_guard<std::mutex> l(lock);
    files_sent.push_back(t->kind);
  }
  if (!to->strategy) {
    delete t;
    return true;
  }
  fx.bus.post([to, t] { to->strategy->on_receive_file(as_spool(t)); });
  (void)kid;
  return true;
}

bool host_s::queue_sync_map(content_map_c* map, uint64_t context, uint64_t kid, bool) {
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(kid, 2u);
  if (fx.refuse_maps) return false;
  auto* memory = dynamic_cast<bd_memory_cmap_c*>(map);
  EXPECT_NE(memory, nullptr);
  if (!memory) return false;
  const std::string name = map->source_name().c_str();
  const std::string into = fx.data_of("r", name.substr(std::string("C:/m/").size()), true);
  fs::resize_file(into, static_cast<uintmax_t>(memory->new_length));
  std::fstream out(into, std::ios::binary | std::ios::in | std::ios::out);
  for (content_map_entry_c* e = map->get_first_entry(); e; e = map->get_next_entry()) {
    std::string buf(e->length, '\0');
    uint64_t n = e->length;
    EXPECT_EQ(map->copy_from_file_to_buffer(buf.data(), &n, nullptr), 0u);
    EXPECT_EQ(n, e->length);
    out.seekp(e->offset);
    out.write(buf.data(), static_cast<std::streamsize>(n));
    fx.data_bytes += n;
    fx.memory_bytes += n;
  }
  ++fx.maps_queued;
  delete map;
  return true;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

constexpr size_t big = 12 * 1024 * 1024 + 1000;  // above BDMaxFileSizeToSendWholly

TEST_F(block_sync_fixture, OnlyTheChangedBlocksTravel) {
  const std::string data = random_bytes(big, 1);
  std::string changed = data;
  for (size_t block : {10u, 300u, 700u}) changed[block * 16384 + 100] ^= 0x77;
  put("m/big.bin", changed);
  put("r/big.bin", data);
  put("m/small.txt", "new small file");
  plat::make_dirs(host("m/dir"));
  put("m/dir/in.txt", "inside");
  put("r/only_here.txt", "x");
  run(true, true);
  EXPECT_EQ(digest("r/big.bin"), digest("m/big.bin"));
  EXPECT_EQ(content("r/small.txt"), "new small file");
  EXPECT_EQ(content("r/dir/in.txt"), "inside");
  EXPECT_FALSE(exists(host("r/only_here.txt")));
  ASSERT_EQ(dirty_lengths, std::vector<int64_t>{49152});
  EXPECT_EQ(data_bytes, 49152u + 14 + 6);
  EXPECT_TRUE(master->notes.empty()) << master->notes.front();
  EXPECT_TRUE(replica->notes.size() == 2) << replica->notes.size();  // IR00119 and SR00120
}

// Three changed blocks and the file's short last block.
class block_read_once : public block_sync_fixture {
 protected:
  void run_changed(const std::vector<size_t>& blocks) {
    const std::string data = random_bytes(big, 11);
    std::string changed = data;
    for (size_t block : blocks) changed[block * 16384 + 7] ^= 0x5a;
    put("m/big.bin", changed);
    put("r/big.bin", data);
    run(true, true);
    EXPECT_EQ(digest("r/big.bin"), digest("m/big.bin"));
    EXPECT_TRUE(master->notes.empty()) << master->notes.front();
  }
  static constexpr uint64_t changed_bytes = 3 * 16384 + 1000;
  const std::vector<size_t> three_and_last{10, 300, 700, big / 16384};
};

// Read-once: the differing blocks leave in a memory map as the comparison
// reads them; the file's own map then names nothing to read again.
TEST_F(block_read_once, TheDifferingBlocksAreReadOnce) {
  run_changed(three_and_last);
  EXPECT_EQ(maps_queued, 1);
  EXPECT_EQ(memory_bytes, changed_bytes);
  EXPECT_EQ(reread_bytes, 0u);
  EXPECT_EQ(dirty_lengths, std::vector<int64_t>{int64_t(changed_bytes)});
}

// A full buffer leaves at once: 300 blocks fill two maps of 129 (the first
// slot and a 2 MiB buffer) and the split's end sends the rest.
TEST_F(block_read_once, EachFullMapLeavesAtOnce) {
  std::vector<size_t> blocks;
  for (size_t b = 0; b < 600; b += 2) blocks.push_back(b);
  run_changed(blocks);
  EXPECT_EQ(maps_queued, 3);
  EXPECT_EQ(memory_bytes, 300u * 16384);
  EXPECT_EQ(reread_bytes, 0u);
  EXPECT_EQ(dirty_lengths, std::vector<int64_t>{300 * 16384});
}

// Without read-once, or when the kid's sender takes no map, the same blocks
// travel with the file's own map, read again from the file.
TEST_F(block_read_once, OffOrRefusedTheBlocksAreReadAgain) {
  for (auto [off, refused] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(off ? "read-once off" : "maps refused");
    read_once = !off;
    refuse_maps = refused;
    memory_bytes = reread_bytes = 0;
    maps_queued = 0;
    dirty_lengths.clear();
    master->kid_finished.clear();
    master->commands.clear();
    run_changed(three_and_last);
    EXPECT_EQ(maps_queued, 0);
    EXPECT_EQ(memory_bytes, 0u);
    EXPECT_EQ(reread_bytes, changed_bytes);
    EXPECT_EQ(dirty_lengths, std::vector<int64_t>{int64_t(changed_bytes)});
    master->strategy.reset();
    replica->strategy.reset();
    pool.reset();
  }
}

// Most of a file differs, but the blocks of its first read-once window have
// already gone: the rest follows as one range instead of the whole file.
TEST_F(block_read_once, PastTheWholeFileShareTheRestFollowsTheBlocksSent) {
  const size_t size = 40u << 20;
  const std::string data = random_bytes(size, 12);
  std::string changed = data;
  for (size_t b = 0; b < size / 16384; ++b)
    if (b % 10 != 0) changed[b * 16384] ^= 0x33;
  put("m/big.bin", changed);
  put("r/big.bin", data);
  run(true, true);
  EXPECT_EQ(digest("r/big.bin"), digest("m/big.bin"));
  EXPECT_GT(maps_queued, 0);
  EXPECT_EQ(dirty_lengths.size(), 1u);
  EXPECT_LT(data_bytes, size);
  EXPECT_EQ(memory_bytes + reread_bytes, data_bytes);
}

// The (offset, length) data ranges of a file, as SEEK_DATA and SEEK_HOLE see them.
std::vector<std::pair<off_t, off_t>> data_ranges(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    out.emplace_back(data, hole - data);
    at = hole;
  }
  ::close(fd);
  return out;
}

// A sparse file: data at 0-1 MiB and 6-8 MiB, holes elsewhere to its end;
// the replica's copy differs in a block of each data range and holds data
// in one block of the master's hole. Only the two data blocks are sent,
// read once into memory (or read again without read-once); the replica's
// block in the hole becomes a hole again, and the replica keeps its holes.
TEST_F(block_read_once, ASparseFilesDifferingBlocksAreReadOnceAndItsHolesStay) {
  constexpr off_t mib = 1 << 20, size = 12 * mib + 1000;
  auto write_sparse = [&](const std::string& path, const std::vector<std::pair<off_t, std::string>>& runs) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : runs) ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_TRUE(sparse_file_c::set_sparse(fd));
    ::close(fd);
  };
  const std::string first = random_bytes(mib, 51), second = random_bytes(2 * mib, 52);
  std::string first_old = first, second_old = second;
  first_old[5 * 16384 + 3] ^= 0x11;
  second_old[100 * 16384] ^= 0x22;
  // Started before the kid's handshake ended (a Run's AutoRun), the run
  // learns of the kid's sparse files from its first file.
  const struct {
    bool once, late;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& [once, late] : cases) {
    SCOPED_TRACE(std::string(once ? "read-once" : "read again") + (late ? ", the kid known late" : ""));
    master->kid_version_known = !late;
    after_start = [this] { master->kid_version_known = true; };
    write_sparse(host("m/sparse.bin"), {{0, first}, {6 * mib, second}});
    write_sparse(host("r/sparse.bin"), {{0, first_old}, {3 * mib, random_bytes(16384, 53)}, {6 * mib, second_old}});
    const auto want = data_ranges(host("m/sparse.bin"));
    ASSERT_EQ(want.size(), 2u) << "the test's file system keeps no holes";
    fs::last_write_time(host("r/sparse.bin"), fs::last_write_time(host("m/sparse.bin")) - std::chrono::hours(1));
    read_once = once;
    memory_bytes = reread_bytes = holes_made = 0;
    dirty_lengths.clear();
    master->kid_finished.clear();
    master->commands.clear();
    run(true, false);
    EXPECT_EQ(digest("r/sparse.bin"), digest("m/sparse.bin"));
    EXPECT_EQ(data_ranges(host("r/sparse.bin")), want);
    EXPECT_EQ((once ? memory_bytes : reread_bytes).load(), 2u * 16384);
    EXPECT_EQ((once ? reread_bytes : memory_bytes).load(), 0u);
    EXPECT_EQ(holes_made, 16384u);
    EXPECT_EQ(dirty_lengths, std::vector<int64_t>{2 * 16384});
    EXPECT_TRUE(master->notes.empty()) << dump();
    master->strategy.reset();
    replica->strategy.reset();
    pool.reset();
  }
}

// The statistics sub-states each side passes through, per root directory.
TEST_F(block_sync_fixture, SubStatesFollowTheRun) {
  using ss = sync_stats_data_c;
  const std::string data = random_bytes(big, 11);
  std::string changed = data;
  changed[20 * 16384] ^= 0x5A;
  put("m/big.bin", changed);
  put("r/big.bin", data);
  fs::last_write_time(host("r/big.bin"), fs::last_write_time(host("m/big.bin")) - std::chrono::hours(1));
  put("m/new.txt", "new");
  put("m/same.txt", "same");
  put("r/same.txt", "same");
  same_time("same.txt");
  put("r/only_here.txt", "gone");
  run(true, false);
  auto on = [](sync_stats_c& stats, uint64_t host) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < ss::ss_count; ++i)
      if (stats.sub_states()->is_sub_state_on(host, 0, i)) out.push_back(i);
    return out;
  };
  // The master: the replica's "SyncFinished" completes the root.
  EXPECT_EQ(on(*master_stats, 2), (std::vector<int32_t>{ss::ss_completed}));
  const auto overall = master_stats->sub_states()->get_overall_data(2, 0);
  ASSERT_TRUE(overall);
  // Skipped: same.txt, only counted by the replica, and the equal blocks of
  // big.bin; synchronised: new.txt whole and the one block of big.bin.
  EXPECT_EQ(overall->curr_file, 1u);
  EXPECT_EQ(overall->curr_byte, static_cast<int64_t>(4 + big - 16384));
  EXPECT_EQ(overall->sync_file, 2u);
  EXPECT_EQ(overall->sync_byte, 16384 + 3);
  // The replica: compared (sub-state 3 left for 7), the block snapshot of
  // big.bin (8), and the last job (13).
  EXPECT_EQ(on(*replica_stats, 1),
            (std::vector<int32_t>{ss::ss_wait_files_from_master, ss::ss_prep_file, ss::ss_completed}));
  const auto prep = replica_stats->sub_states()->sub_state_data(1, 0, ss::ss_prep_file);
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->file_name, "big.bin");
  EXPECT_EQ(prep->init_byte, static_cast<int64_t>(big));
}

// The replica's copy goes away before its block snapshot is built: the
// master hears of it by "SnapshotError" and still finishes the root.
TEST_F(block_sync_fixture, ASnapshotThatNeverLeavesTheReplicaStillEndsTheRoot) {
  const std::string data = random_bytes(big, 8);
  std::string changed = data;
  changed[100] ^= 1;
  put("m/big.bin", changed);
  put("r/big.bin", data);
  after_snapshots = [&] { fs::remove(host("r/big.bin")); };
  run(true, true);
  EXPECT_NE(std::find_if(replica->notes.begin(), replica->notes.end(),
                         [](const std::string& n) { return n.rfind("ER00033", 0) == 0; }),
            replica->notes.end())
      << dump();
  EXPECT_NE(std::find(replica->commands.begin(), replica->commands.end(), "SnapshotError"), replica->commands.end());
  // The block-level parent knows the command by its "Type" 9.
  ASSERT_FALSE(replica->snapshot_error_types.empty());
  for (int type : replica->snapshot_error_types) EXPECT_EQ(type, 9);
}

TEST_F(block_sync_fixture, MostlyChangedFilesTravelWhole) {
  const std::string data = random_bytes(big, 2);
  std::string changed = random_bytes(big, 3);
  memcpy(changed.data(), data.data(), big / 5);  // 80 % differs
  put("m/big.bin", changed);
  put("r/big.bin", data);
  run(true, true);
  EXPECT_EQ(digest("r/big.bin"), digest("m/big.bin"));
  EXPECT_TRUE(dirty_lengths.empty());
  EXPECT_EQ(data_bytes, big);
}

TEST_F(block_sync_fixture, ReplicaCopiesGrowAndShrink) {
  const std::string data = random_bytes(big, 4);
  put("m/grow.bin", data);
  put("r/grow.bin", data.substr(0, big - 50000));
  put("m/cut.bin", data.substr(0, big - 70000));
  put("r/cut.bin", data);
  run(true, true);
  EXPECT_EQ(digest("r/grow.bin"), digest("m/grow.bin"));
  EXPECT_EQ(digest("r/cut.bin"), digest("m/cut.bin"));
  EXPECT_EQ(fs::file_size(host("r/cut.bin")), big - 70000);
  // The grown tail travels (its first partial block included); the cut file sends nothing.
  EXPECT_LE(data_bytes, 50000u + 16384u);
}

TEST_F(block_sync_fixture, EqualTimeAndSizeWithoutDigestsReadsNothing) {
  const std::string data = random_bytes(big, 5);
  std::string other = data;
  other[5] ^= 1;
  put("m/big.bin", data);
  put("r/big.bin", other);
  same_time("big.bin");
  run(true, false);
  // Taken as equal: nothing travelled and the copy is left as it was.
  EXPECT_EQ(content("r/big.bin"), other);
  EXPECT_EQ(data_bytes, 0u);
  EXPECT_EQ(std::count(replica->files_sent.begin(), replica->files_sent.end(), zft_sync_bin_diff), 1);
}

TEST_F(block_sync_fixture, EqualTimeAndSizeWithDigestsComparesBlocks) {
  const std::string data = random_bytes(big, 6);
  std::string other = data;
  other[5] ^= 1;
  put("m/big.bin", data);
  put("r/big.bin", other);
  same_time("big.bin");
  run(true, true);
  EXPECT_EQ(content("r/big.bin"), data);
  EXPECT_EQ(data_bytes, 16384u);
}

TEST_F(block_sync_fixture, VerificationChangesNothingAndReportsEveryDifference) {
  const std::string data = random_bytes(big, 7);
  std::string changed = data;
  changed[40000] ^= 1;
  put("m/big.bin", changed);
  put("r/big.bin", data);
  put("m/new.txt", "n");
  put("r/only_here.txt", "x");
  run(false, true);
  EXPECT_EQ(content("r/big.bin"), data);
  EXPECT_FALSE(exists(host("r/new.txt")));
  EXPECT_TRUE(exists(host("r/only_here.txt")));
  EXPECT_EQ(data_bytes, 0u);
  std::vector<std::string> reports = master->reports;
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"1 only_here.txt", "4 big.bin", "4 new.txt"}));
}

// An entry only the replica has that it cannot remove stays, and its
// removal is not in the replica's own report.
// Synchronisation data land without a flush per file: the replica reports a
// root synchronised only after what it received there is on disk, and a root
// that cannot be flushed is named with the error instead.
TEST_F(block_sync_fixture, TheReplicaReportsARootSynchronisedOnlyOnceItIsOnDisk) {
  put("m/small.txt", "new small file");
  const std::string root = fs::canonical(host("r")).string();
  std::vector<std::string> before_report, after_report;
  fs_probe_c probe;
  probe.before = [&](plat::fs_step_e step, const std::string& path) {
    if (!plat::fs_step_durable(step) || path.rfind(root, 0) != 0) return;
    std::lock_guard<std::mutex> l(replica->lock);
    const bool reported = std::find(replica->notes.begin(), replica->notes.end(), "IR00119 C:/r") != replica->notes.end();
    (reported ? after_report : before_report).push_back(plat::fs_step_name(step));
  };
  {
    plat::fs_scope_c scope(probe);
    run(true, true);
  }
  EXPECT_EQ(content("r/small.txt"), "new small file");
  EXPECT_NE(std::find(replica->notes.begin(), replica->notes.end(), "IR00119 C:/r"), replica->notes.end()) << dump();
  EXPECT_FALSE(before_report.empty());
  EXPECT_EQ(after_report, std::vector<std::string>{});
}

TEST_F(block_sync_fixture, ARootThatCannotBeFlushedIsNotReportedSynchronised) {
  put("m/small.txt", "new small file");
  plat::fault_fs_c faults;
  faults.add({plat::fs_step_e::sync_dir, "*", EIO, 1, 0});
  {
    plat::fs_scope_c scope(faults);
    run(true, true);
  }
  EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "IR00119 C:/r"), 0) << dump();
  EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "ER00386 C:/r " + std::string(std::strerror(EIO))),
            1)
      << dump();
}

// A job event that fails (a file stands where the master's new directory goes)
// leaves its root not reported synchronised.
TEST_F(block_sync_fixture, ARootThatMissedAChangeIsNotReportedSynchronised) {
  plat::make_dirs(host("m/d"));
  after_snapshots = [&] { put("r/d", "in the way"); };
  run(true, true);
  EXPECT_EQ(content("r/d"), "in the way");
  EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "IR00119 C:/r"), 0) << dump();
  EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "SR00120"), 1) << dump();
}

// A last job the replica reads only in part (an event of a type no writer
// makes) still ends its root, which is not reported synchronised.
TEST_F(block_sync_fixture, ALastJobReadInPartEndsItsRootUnsynchronised) {
  put("m/small.txt", "new small file");
  job_written = [](const std::string& path) {
    std::string text = file_bytes_of(path);
    if (text.find("LastJob=\"True\"") == std::string::npos) return;
    const std::string bogus = "<SyncEvent FileName=\"x\" EvType=\"99\" EvNum=\"0\"/>";
    const size_t end = text.find("</SyncJob>");
    if (end != std::string::npos) {
      text.insert(end, bogus);
    } else {
      const size_t close = text.find("/>", text.find("<SyncJob"));
      ASSERT_NE(close, std::string::npos) << text;
      text.replace(close, 2, ">" + bogus + "</SyncJob>");
    }
    put_file(path, text);
  };
  run(true, true);
  EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "IR00119 C:/r"), 0) << dump();
  EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "SR00120"), 1) << dump();
}

// A replica that the run did not make equal says so as a change it could not
// apply (its scenario counts it out of step); the run still ends.
TEST_F(block_sync_fixture, AReplicaLeftUnequalByItsSynchronisationIsOutOfStep) {
  struct case_s {
    const char* name;
    bool flush_fails;
    std::function<void(const std::string&)> job;  // done to each job the replica gets
    const char* reason;  // of the replica's out-of-step word, or null: in step
    bool complete;       // "SR00120"
  } cases[] = {
      {"a clean run", false, nullptr, nullptr, true},
      {"the root cannot be flushed", false, nullptr, nullptr, true},
      {"a job that cannot be read at all", false,
       [](const std::string& path) { put_file(path, "not a job"); }, "a synchronisation job could not be read",
       false},
  };
  cases[1].flush_fails = true;
  cases[1].reason = std::strerror(EIO);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    put("m/small.txt", "new small file");
    job_written = c.job;
    plat::fault_fs_c faults;
    if (c.flush_fails) faults.add({plat::fs_step_e::sync_dir, "*", EIO, 1, 0});
    {
      std::optional<plat::fs_scope_c> scope;
      if (c.flush_fails) scope.emplace(faults);
      ASSERT_NO_FATAL_FAILURE(run(true, true));
    }
    std::string all;
    for (const std::string& n : replica->not_applied) all += n + "\n";
    EXPECT_EQ(replica->not_applied.empty(), c.reason == nullptr) << all;
    if (c.reason) {
      EXPECT_NE(all.find(c.reason), std::string::npos) << all;
    }
    EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "IR00119 C:/r"), c.reason ? 0 : 1) << dump();
    EXPECT_EQ(std::count(replica->notes.begin(), replica->notes.end(), "SR00120"), c.complete ? 1 : 0) << dump();
  }
}

TEST_F(block_sync_fixture, AReplicaOnlyEntryThatCannotBeRemovedIsNotReportedRemoved) {
  put("r/gone.txt", "x");
  put("r/stuck.txt", "x");
  plat::make_dirs(host("r/stuck_dir"));
  put("r/stuck_dir/in.txt", "x");
  const std::vector<std::string> held = {host("r/stuck.txt"), host("r/stuck_dir")};
  struct release_s {
    const std::vector<std::string>& paths;
    ~release_s() {
      for (const auto& p : paths) ha_test::set_immutable(p, false);
    }
  } release{held};
  for (const auto& p : held) ASSERT_TRUE(ha_test::set_immutable(p, true)) << p;
  run(true, true);
  EXPECT_FALSE(exists(host("r/gone.txt")));
  EXPECT_TRUE(exists(host("r/stuck.txt")));
  EXPECT_TRUE(exists(host("r/stuck_dir/in.txt")));
  std::vector<std::string> reports = replica->reports;
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, std::vector<std::string>{"1 gone.txt"}) << dump();
}

namespace {
uint32_t attributes_of(const std::string& path) {
  uint32_t a = 0;
  return ::getxattr(path.c_str(), "user.zk.attributes", &a, sizeof a) == ssize_t(sizeof a) ? a : 0;
}
void set_attributes(const std::string& path, uint32_t a) {
  ASSERT_EQ(::setxattr(path.c_str(), "user.zk.attributes", &a, sizeof a, 0), 0) << path;
}
}  // namespace

// Entries that differ in attributes or link target only: a synchronising
// replica settles them itself from the parent's snapshot (and reports them
// in its own report); a verifying one asks, and the master reports them.
TEST_F(block_sync_fixture, AReplicaAppliesAttributesAndRemakesLinksItself) {
  for (const bool synchronise : {true, false}) {
    SCOPED_TRACE(synchronise ? "synchronisation" : "verification");
    for (const char* side : {"m", "r"}) {
      put(std::string(side) + "/ro.txt", "the same text");
      put(std::string(side) + "/a.txt", "a");
      put(std::string(side) + "/b.txt", "b");
      fs::remove(host(std::string(side) + "/link"));
    }
    // Equal files must not differ by a second boundary between their writes.
    for (const char* name : {"ro.txt", "a.txt", "b.txt"}) same_time(name);
    fs::permissions(host("m/ro.txt"), fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions(host("r/ro.txt"), fs::perms::owner_write, fs::perm_options::add);
    fs::create_symlink("a.txt", host("m/link"));
    fs::create_symlink("b.txt", host("r/link"));
    master->reports.clear();
    replica->reports.clear();
    data_bytes = 0;
    run(synchronise, false);
    std::vector<std::string> own = replica->reports, asked = master->reports;
    std::sort(own.begin(), own.end());
    std::sort(asked.begin(), asked.end());
    const std::vector<std::string> items = {"2 ro.txt", "7 link"};
    EXPECT_EQ(own, synchronise ? items : std::vector<std::string>{}) << dump();
    EXPECT_EQ(asked, synchronise ? std::vector<std::string>{} : items) << dump();
    const bool writable = (fs::status(host("r/ro.txt")).permissions() & fs::perms::owner_write) != fs::perms::none;
    EXPECT_EQ(writable, !synchronise);
    EXPECT_EQ(fs::read_symlink(host("r/link")).filename().string(), synchronise ? "a.txt" : "b.txt");
    EXPECT_EQ(data_bytes, 0u);
    master->strategy.reset();
    replica->strategy.reset();
    master->kid_finished.clear();
    master->commands.clear();
    replica->finished = false;
  }
}

// "KeepArchiveAttribute": the archive bit is each host's own; without it a
// differing archive bit is an attribute difference like any other.
TEST_F(block_sync_fixture, KeepArchiveAttributeLeavesTheReplicasArchiveBit) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    put("m/arch.txt", "text");
    put("r/arch.txt", "text");
    put("m/both.txt", "both");
    put("r/both.txt", "both");
    same_time("arch.txt");
    same_time("both.txt");
    set_attributes(host("r/arch.txt"), zk_attr_archive);
    set_attributes(host("r/both.txt"), zk_attr_archive);
    fs::permissions(host("m/both.txt"), fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions(host("r/both.txt"), fs::perms::owner_write, fs::perm_options::add);
    replica->keep_archive_bit = keep;
    replica->reports.clear();
    run(true, false);
    std::vector<std::string> own = replica->reports;
    std::sort(own.begin(), own.end());
    const std::vector<std::string> want =
        keep ? std::vector<std::string>{"2 both.txt"} : std::vector<std::string>{"2 arch.txt", "2 both.txt"};
    EXPECT_EQ(own, want) << dump();
    EXPECT_EQ(attributes_of(host("r/arch.txt")) & zk_attr_archive, keep ? zk_attr_archive : 0u);
    EXPECT_EQ(attributes_of(host("r/both.txt")) & zk_attr_archive, keep ? zk_attr_archive : 0u);
    EXPECT_EQ(attributes_of(host("r/both.txt")) & zk_attr_readonly, zk_attr_readonly);
    fs::permissions(host("m/both.txt"), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(host("r/both.txt"), fs::perms::owner_write, fs::perm_options::add);
    master->strategy.reset();
    replica->strategy.reset();
    master->kid_finished.clear();
    master->commands.clear();
    replica->finished = false;
  }
}

// "BuildACL": what the master sends whole, or after a block comparison when
// the replica found the security differing, carries the master's security.
TEST_F(block_sync_fixture, BuildACLSendsTheSecurityWithWhatTravels) {
  for (const bool acl : {false, true}) {
    SCOPED_TRACE(acl ? "with BuildACL" : "without");
    put("m/new.txt", "new on the master");
    fs::remove(host("r/new.txt"));
    master->acl = acl;
    secured = 0;
    run(true, false);
    EXPECT_EQ(content("r/new.txt"), "new on the master");
    EXPECT_EQ(secured, acl ? 1 : 0);
    EXPECT_TRUE(master->notes.empty()) << dump();
    master->strategy.reset();
    replica->strategy.reset();
    master->kid_finished.clear();
    master->commands.clear();
    replica->finished = false;
  }
}

// An Exchange scenario: the log in use travels whole even when it looks
// equal, and a changed log travels whole where another file would go by blocks.
TEST_F(block_sync_fixture, ExchangeLogsTravelWhole) {
  for (const bool exchange : {false, true}) {
    SCOPED_TRACE(exchange ? "Exchange" : "file server");
    const std::string log = random_bytes(big, 21);
    std::string older = log;
    older[100] ^= 1;
    put("m/E02.log", log);
    put("r/E02.log", older);
    fs::last_write_time(host("r/E02.log"), fs::last_write_time(host("m/E02.log")) - std::chrono::hours(1));
    put("m/E00tmp.log", "the log in use");
    put("r/E00tmp.log", "the log in use");
    same_time("E00tmp.log");
    put("m/E01.log", "an older log");
    put("r/E01.log", "an older log");
    same_time("E01.log");
    replica->exchange_app = exchange;
    data_bytes = 0;
    run(true, false);
    EXPECT_EQ(digest("r/E02.log"), digest("m/E02.log"));
    EXPECT_EQ(data_bytes, exchange ? big + 14 : 16384u);
    master->strategy.reset();
    replica->strategy.reset();
    master->kid_finished.clear();
    master->commands.clear();
    replica->finished = false;
  }
}

// The master of an Exchange scenario takes a log's properties from those
// its snapshot kept in the spool: without them the item is skipped with
// "ER00033". With "BuildACL" a log's security is read with change capture
// frozen; a host without capture says "CR00009" and sends none.
TEST_F(block_sync_fixture, ExchangeLogsOnTheMasterNeedTheirSavedPropertiesAndCapture) {
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "properties saved" : "no properties");
    put("m/E00tmp.log", "the log in use");
    put("r/E00tmp.log", "an older log");
    master->exchange_app = replica->exchange_app = true;
    master->acl = true;
    if (saved) {
      file_prop_data_s props;
      file_prop_access_c access;
      ASSERT_TRUE(access.load_file_properties_from_disk(host("m/E00tmp.log").c_str(), &props, nullptr));
      ASSERT_TRUE(exchange_n::write_prop_to_file(master->spool.c_str(), "E00tmp.log", props));
    }
    master->notes.clear();
    run(true, false);
    EXPECT_EQ(content("r/E00tmp.log"), saved ? "the log in use" : "an older log");
    std::vector<std::string> ids;
    for (const std::string& n : master->notes) ids.push_back(n.substr(0, 7));
    EXPECT_EQ(ids, saved ? std::vector<std::string>{"CR00009"} : std::vector<std::string>{"ER00033"}) << dump();
    EXPECT_EQ(secured, 0);
    master->strategy.reset();
    replica->strategy.reset();
    master->kid_finished.clear();
    master->commands.clear();
    replica->finished = false;
  }
}

// The master alone, fed request files by hand as if from replica 2.
TEST_F(block_sync_fixture, RequestItemsOnTheMaster) {
  put("m/a.txt", "aaa");
  put("m/b.txt", "bbb");
  pool = std::make_unique<thread_pool_c>("Sync", 2);
  pool->run();
  master->strategy = std::make_unique<block_sync_c>(master.get(), master.get());
  ASSERT_TRUE(master->strategy->start_sync_with_kid(true, 2));
  // A second start for the same replica, and one for a host that is not a replica, are refused.
  EXPECT_FALSE(master->strategy->start_sync_with_kid(true, 2));
  EXPECT_FALSE(master->strategy->start_sync_with_kid(true, 7));
  auto raw_item = [](uint8_t kind, const std::string& name) {
    std::string b(1, static_cast<char>(kind));
    b += std::string(9, '\0');
    b += std::string("\0\0\0", 3) + static_cast<char>(name.size() + 1) + name + std::string(1, '\0');
    return b;
  };
  auto request = [&](const std::vector<block_request_item_s>& items, bool final, const std::string& raw = {}) {
    std::string path;
    {
      block_request_writer_c w(master->spool, 0, [&](const std::string& p) {
        path = p;
        return true;
      });
      for (auto& i : items) w.add_item(i);
      if (final) w.finish();
    }
    if (!raw.empty()) {
      std::string bytes = std::string("\5\0\0\0\0", 5) + raw;
      static int n = 0;
      path = master->spool + "/raw" + std::to_string(++n) + ".rqv";
      put_file(path, bytes);
    }
    auto* t = new test_spool_s;
    t->kind = zft_sync_bin_diff;
    t->path = path;
    t->sender = 2;
    master->strategy->on_receive_file(as_spool(t));
  };
  // Kind 13 is ignored with "WR00365"; the others become events of the job.
  request({}, false, raw_item(13, "a.txt") + raw_item(1, "a.txt") + std::string(13, '\0').replace(0, 1, "\xFF"));
  // A name outside the root ends the file: the item after it is not processed.
  request({}, false, raw_item(1, "../up") + raw_item(1, "b.txt"));
  // The final record with no snapshots to come: the root finishes and its last job leaves.
  request({}, true);
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(master->lock);
    return std::count(master->files_sent.begin(), master->files_sent.end(), zft_sync_job) == 1;
  }));
  EXPECT_EQ(data_bytes, 3u);  // a.txt only
  EXPECT_NE(std::find(master->notes.begin(), master->notes.end(), "WR00365 13"), master->notes.end()) << dump();
  EXPECT_EQ(std::count(master->notes.begin(), master->notes.end(), "WR00239"), 2);
  EXPECT_TRUE(master->strategy->is_sync_with_kid_active(2));
  // A file from a host without a synchroniser is refused and released.
  auto* stray = new test_spool_s;
  stray->kind = zft_sync_bin_diff;
  stray->sender = 3;
  master->strategy->on_receive_file(as_spool(stray));
  EXPECT_EQ(master->notes.back().rfind("WR00240", 0), 0u);
  // "SyncFinished" from the last replica deletes its synchroniser and ends the run.
  z_command_c done(z_cmd::sync_finished, 'R', 1);
  done.set_from_id(2);
  master->strategy->on_receive_command(done);
  EXPECT_FALSE(master->strategy->is_sync_active());
  EXPECT_EQ(master->commands.back(), "AllSyncFinished");
}

// The replica's block snapshot of its copy of big.bin, delivered to the
// master as if from replica 2.
void deliver_snapshot(block_sync_fixture& fx, host_s& master, const std::string& copy, uint64_t size) {
  block_context_s ctx;
  ctx.spool_dir = fx.replica->spool;
  ctx.settings = master.strategy->settings();
  ctx.peer_sparse = true;
  file_snapshot_data_c snap(ctx, 0, "big.bin", size, size, true, true, false);
  FILE_c reader;
  ASSERT_TRUE(reader.open(copy.c_str(), "r"));
  ASSERT_TRUE(snap.build_sns_for_one_split(reader));
  ASSERT_TRUE(snap.done());
  auto* t = new test_spool_s;
  t->kind = zft_sync_bin_diff;
  t->path = snap.split_path();
  t->sender = 2;
  master.strategy->on_receive_file(as_spool(t));
}

// The master's comparison of a file's blocks: the bytes of its file that it
// reads count in sub-state 9 while the root directory is open; the differing
// block counts as synchronised, the equal ones as skipped.
TEST_F(block_sync_fixture, TheMastersComparisonCountsTheBytesItReads) {
  using ss = sync_stats_data_c;
  const std::string data = random_bytes(big, 41);
  std::string older = data;
  older[3 * 16384 + 5] ^= 1;
  put("m/big.bin", data);
  put("r/big.bin", older);
  pool = std::make_unique<thread_pool_c>("Sync", 2);
  pool->run();
  master->strategy = std::make_unique<block_sync_c>(master.get(), master.get());
  ASSERT_TRUE(master->strategy->start_sync_with_kid(true, 2));
  deliver_snapshot(*this, *master, "C:/r/big.bin", big);
  if (HasFatalFailure()) return;
  auto& stats = *master_stats->sub_states();
  ASSERT_TRUE(ha_test::wait_for([&] {
    const auto read = stats.sub_state_data(2, 0, ss::ss_proc_file);
    return read && read->curr_byte == static_cast<int64_t>(big);
  })) << dump();
  // The split is counted in two updates, the skipped part last.
  ASSERT_TRUE(ha_test::wait_for([&] {
    const auto overall = stats.get_overall_data(2, 0);
    return overall && overall->sync_file == 1 && overall->sync_byte + overall->curr_byte == static_cast<int64_t>(big);
  })) << dump();
  const auto overall = stats.get_overall_data(2, 0);
  EXPECT_EQ(overall->sync_byte, 16384);
  EXPECT_EQ(overall->curr_file, 0u);
  EXPECT_EQ(overall->curr_byte, static_cast<int64_t>(big - 16384));
}

// Bytes read with pread from the master's files, by name beneath its root.
class master_reads_c : public plat::fault_fs_c {
 public:
  ssize_t pread(int fd, void* buf, size_t n, off_t at) override {
    const ssize_t got = plat::fault_fs_c::pread(fd, buf, n, at);
    char path[4096];
    const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    const std::string p(path, len > 0 ? size_t(len) : 0), under = "/drives/C/m/";
    if (got > 0 && p.find(under) != std::string::npos) {
      std::lock_guard<std::mutex> l(lock);
      bytes[p.substr(p.find(under) + under.size())] += uint64_t(got);
    }
    return got;
  }
  uint64_t of(const std::string& name) {
    std::lock_guard<std::mutex> l(lock);
    return bytes[name];
  }
  std::mutex lock;
  std::map<std::string, uint64_t> bytes;
};

// Once the replica's last request counts the files it digests, the master
// digests those of its large files no request named before their splits
// arrive (a file named identical is not read), and the comparison of the
// split then reads only the blocks that differ and the file's short end.
TEST_F(block_sync_fixture, TheMasterDigestsTheFileTheReplicaDigestsBeforeItsSplitArrives) {
  const std::string data = random_bytes(big, 43);
  std::string changed = data;
  for (size_t block : {10u, 300u}) changed[block * 16384 + 3] ^= 0x11;
  put("m/big.bin", changed);
  put("r/big.bin", data);
  put("m/same.bin", random_bytes(big, 44));
  put("m/small.txt", "small");
  {
    dir_snapshot_c snap(5, 1, nullptr, 0);
    master->local.path = master->spool + "/local.snap";
    master->local.kind = zft_dir_snapshot;
    master->local.bus_owned = false;
    snap.set_path(master->local.path);
    ASSERT_TRUE(snap.build(master->root.c_str(), 0, 0, 0, false, nullptr, false, 13)) << snap.error_text();
  }
  master_reads_c reads;
  plat::fs_scope_c installed(reads);
  pool = std::make_unique<thread_pool_c>("Sync", 6);
  pool->run();
  master->strategy = std::make_unique<block_sync_c>(master.get(), master.get());
  ASSERT_TRUE(master->strategy->start_sync_with_kid(true, 2));
  std::string path;
  {
    block_request_writer_c w(master->spool, 0, [&](const std::string& p) {
      path = p;
      return true;
    });
    block_request_item_s same;
    same.kind = block_request_item_s::k_identical;
    same.value = big;
    same.name = "same.bin";
    w.add_item(same);
    w.count_snapshot();
    w.finish();
  }
  auto* t = new test_spool_s;
  t->kind = zft_sync_bin_diff;
  t->path = path;
  t->sender = 2;
  master->strategy->on_receive_file(as_spool(t));
  const uint64_t whole_blocks = big / 16384 * 16384;
  ASSERT_TRUE(ha_test::wait_for([&] { return reads.of("big.bin") >= whole_blocks; })) << reads.of("big.bin");
  EXPECT_EQ(reads.of("big.bin"), whole_blocks);
  EXPECT_EQ(reads.of("same.bin"), 0u);
  deliver_snapshot(*this, *master, "C:/r/big.bin", big);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(master->lock);
    return std::count(master->files_sent.begin(), master->files_sent.end(), zft_sync_job) == 1;
  })) << dump();
  EXPECT_EQ(reads.of("big.bin") - whole_blocks, 2 * 16384 + big % 16384);
  EXPECT_EQ(reads.of("same.bin"), 0u);
  EXPECT_EQ(digest("r/big.bin"), digest("m/big.bin"));
  EXPECT_TRUE(master->notes.empty()) << master->notes.front();
}

// "KeepArchiveAttribute" on the master: a file whose comparison found
// differing ranges that came to nothing sends its security and attributes
// only, never an empty binary difference.
TEST_F(block_sync_fixture, KeepArchiveAttributeOnTheMasterSendsNoEmptyDifference) {
  const std::string data = random_bytes(big, 42);
  put("m/big.bin", data);
  put("r/big.bin", data);
  pool = std::make_unique<thread_pool_c>("Sync", 2);
  pool->run();
  master->strategy = std::make_unique<block_sync_c>(master.get(), master.get());
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    master->keep_archive_bit = keep;
    event_types.clear();
    with_kid_block_synchronizator_c sync(master.get(), master->strategy.get(), true, 2);
    block_context_s ctx;
    ctx.spool_dir = replica->spool;
    ctx.settings = master->strategy->settings();
    ctx.peer_sparse = true;
    file_snapshot_data_c snap(ctx, 0, "big.bin", big, big, true, false, false);
    FILE_c reader;
    ASSERT_TRUE(reader.open("C:/r/big.bin", "r"));
    ASSERT_TRUE(snap.build_sns_for_one_split(reader));
    std::string error;
    auto split = file_snapshot_data_c::read_split(ctx, snap.split_path(), 1, &error);
    ASSERT_TRUE(split) << error;
    with_kid_block_synchronizator_c::splits_holder_c holder(&sync, "C:/m/big.bin", std::move(split));
    holder.verdict = file_snapshot_data_c::v_ranges;
    sync._finish_file_snapshot_proces(holder);
    sync._send_all_jobs();
    EXPECT_EQ(event_types, std::vector<uint32_t>{keep ? uint32_t(sync_job_event_c::change_acl_t)
                                                      : uint32_t(sync_job_event_c::bin_diff_t)});
  }
}

TEST_F(block_sync_fixture, VolumeRootsSendOnlyAllocatedClusters) {
  use_volumes();
  const size_t clusters = 64, cluster = 4096;
  const std::string image = random_bytes(clusters * cluster, 9);
  put_file(_root + "/rawvol/E.img", image);
  put_file(_root + "/rawvol/F.img", std::string(image.size(), '\0'));
  // Clusters 0-3, 10, 20 and 21 are in use (least significant bit first).
  std::string bitmap(clusters / 8, '\0');
  for (size_t c : {0u, 1u, 2u, 3u, 10u, 20u, 21u}) bitmap[c / 8] = static_cast<char>(bitmap[c / 8] | (1 << (c % 8)));
  put_file(_root + "/rawvol/E.img.bitmap", bitmap);
  for (const char* v : {"E", "F"})
    put_file(_root + "/rawvol/" + v + ".img.geometry", "bytes_per_sector = 512\ncluster_size = 4096\nfile_system = NTFS\n");
  run(true, true);
  EXPECT_EQ(data_bytes, 7 * cluster) << dump();
  const std::string copy = file_bytes_of(_root + "/rawvol/F.img");
  ASSERT_EQ(copy.size(), image.size());
  for (size_t c = 0; c < clusters; ++c) {
    const bool used = c < 4 || c == 10 || c == 20 || c == 21;
    const bool equal = copy.compare(c * cluster, cluster, image, c * cluster, cluster) == 0;
    EXPECT_EQ(equal, used) << "cluster " << c;
  }
}

// Named streams (without the digest check, so that an equal file leaves its
// streams to their own comparison): a large stream that differs in one block
// travels as that block, from memory (read-once) or read again from the
// master's stream store; one equal in time and size stays; the streams of a
// file whose blocks are compared follow it whole; a stream only on the master
// is made and one only on the replica goes. Each lands in the replica's
// stream store.
TEST_F(block_sync_fixture, NamedStreamsReachTheStreamStoreByTheirDifferingBlocks) {
  const std::string data = random_bytes(big, 31);
  std::string older = data;
  older[5 * 16384 + 7] ^= 1;
  auto write_stream = [&](const std::string& rel, const std::string& stream, const std::string& bytes) {
    const std::string path = stream_data(rel, stream, true);
    ASSERT_NE(path, "") << rel << ":" << stream;
    put_file(path, bytes);
    // The replica's copies are an hour older.
    if (rel[0] == 'r') fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  };
  auto md5 = [](const std::string& bytes) {
    char out[33];
    md5_digest_text(bytes.data(), bytes.size(), out);
    return std::string(out);
  };
  streams = true;
  for (const bool once : {true, false}) {
    SCOPED_TRACE(once ? "read-once" : "read again");
    put("m/f.txt", "equal in time and size");
    put("r/f.txt", "equal in time and size");
    same_time("f.txt");
    put("m/big.bin", data);
    put("r/big.bin", data);
    fs::last_write_time(host("r/big.bin"), fs::last_write_time(host("m/big.bin")) - std::chrono::hours(1));
    write_stream("m/f.txt", "large", data);
    write_stream("r/f.txt", "large", older);
    write_stream("m/big.bin", "s1", "the same on both hosts");
    write_stream("r/big.bin", "s1", "the same on both hosts");
    write_stream("m/f.txt", "new", "only on the master");
    plat::remove_named_stream(host("r/f.txt"), "new");  // made by the first run
    write_stream("r/f.txt", "gone", "only on the replica");
    // Equal in time, size and content, of an empty file (which sends nothing
    // itself): left alone.
    put("m/e.txt", "");
    put("r/e.txt", "");
    same_time("e.txt");
    write_stream("m/e.txt", "eq", "equal on both hosts");
    write_stream("r/e.txt", "eq", "equal on both hosts");
    fs::last_write_time(stream_data("r/e.txt", "eq", false), fs::last_write_time(stream_data("m/e.txt", "eq", false)));
    read_once = once;
    streams_sent.clear();
    stream_maps.clear();
    dirty_lengths.clear();
    memory_bytes = reread_bytes = 0;
    master->kid_finished.clear();
    master->commands.clear();
    replica->files_sent.clear();
    run(true, false);
    EXPECT_EQ(md5(file_bytes_of(stream_data("r/f.txt", "large", false))), md5(data)) << dump();
    EXPECT_EQ(file_bytes_of(stream_data("r/f.txt", "new", false)), "only on the master");
    EXPECT_EQ(file_bytes_of(stream_data("r/big.bin", "s1", false)), "the same on both hosts");
    EXPECT_EQ(stream_data("r/f.txt", "gone", false), "");
    std::sort(streams_sent.begin(), streams_sent.end());
    EXPECT_EQ(streams_sent, (std::vector<std::string>{"big.bin:s1:$DATA", "f.txt:new:$DATA"}));
    EXPECT_EQ(stream_maps, std::vector<std::string>{"f.txt:large:$DATA"});
    EXPECT_EQ(dirty_lengths, std::vector<int64_t>{16384});
    EXPECT_EQ((once ? memory_bytes : reread_bytes).load(), 16384u);
    EXPECT_EQ((once ? reread_bytes : memory_bytes).load(), 0u);
    // One request file and the splits of big.bin and of the large stream.
    EXPECT_EQ(std::count(replica->files_sent.begin(), replica->files_sent.end(), zft_sync_bin_diff), 3) << dump();
    for (auto& e : fs::directory_iterator(host("r"))) EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos);
    EXPECT_TRUE(master->notes.empty()) << dump();
    master->strategy.reset();
    replica->strategy.reset();
    pool.reset();
  }
}

}  // namespace
