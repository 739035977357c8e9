// A replica's hard-link information file as the master receives it: merged
// into the peer's links for root directory 0, then records of the peer's
// side are looked up and recorded as the comparison does.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "sync/file_sync_host.h"
#include "sync/hard_link_sync.h"
#include "sync/snapshot_file.h"
#include "sync/sync_manager.h"
#include "utl/file_mode.h"

namespace {

// Passed to the links manager through a cast to z_spool_file_c*. Only host_c::file_path casts it
// back, so a z_spool_file_c* that reaches that method must point to one of these.
struct file_s {
  std::string path;
};

// The host side of the merge: one kid, host 2, which is also the sender of every file. The second
// root directory lies inside the first, so "inner/c" under root 0 is C:/data/inner/c, a path that
// root 1 covers as well.
class host_c : public file_sync_host_i, public notify_sink_i {
 public:
  int32_t file_kind(z_spool_file_c*) override { return 21; }
  std::string file_path(z_spool_file_c* f) override { return reinterpret_cast<file_s*>(f)->path; }
  bool file_value(z_spool_file_c*, const char*, uint64_t* out) override {
    *out = 0;
    return true;
  }
  uint64_t file_sender(z_spool_file_c*) override { return 2; }
  // Nothing to free: the file_s is a local of the fuzz call and outlives the merge.
  void release_file(z_spool_file_c*, bool) override {}
  std::vector<uint64_t> kids() override { return {2}; }
  std::string host_name(uint64_t) override { return "h"; }
  std::vector<std::string> root_dirs(uint64_t) override { return {"C:/data", "C:/data/inner"}; }
  properties_s properties() override { return {}; }
  bool keep_files_during_sync(uint64_t) override { return false; }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char*, const std::vector<std::string>&) override {}
  // No thread pool exists here, so a path that asks for one ends the run as a crash.
  thread_pool_c& pool() override { std::abort(); }
  bool sync_shares(const std::string&, std::string*) override { return true; }
};

// Sends report success and drop their data, and the local snapshot and hard-link getters return
// null, so the link data comes from the input alone.
class manager_c : public sync_manager_c {
 public:
  manager_c() : sync_manager_c(nullptr, 1, nullptr, 5, 2, 0, false) {}
  void send_command(z_command_c&) override {}
  bool send_file(z_file_c&) override { return true; }
  bool send_job(sync_job_c&, uint64_t) override { return true; }
  bool queue_sync_map(content_map_c*, uint64_t, uint64_t, bool) override { return false; }
  bool use_parallel_sync() override { return false; }
  bool set_job_volume_mark(sync_job_c&) override { return false; }
  std::string spool_dir() override { return "C:/spool"; }
  bool construct_file_name(int32_t, uint32_t, uint64_t, char*, uint32_t) override { return false; }
  bool is_local_snapshot_ready(uint32_t) override { return false; }
  z_spool_file_c* get_local_snapshot(uint32_t, bool*, bool) override { return nullptr; }
  hlink_group_map_c* get_local_hlink_table() override { return nullptr; }
  z_spool_file_c* get_local_hlink_info(uint32_t, bool) override { return nullptr; }
  z_spool_file_c* get_shares_snapshot(bool*, bool*) override { return nullptr; }
  void on_sync_finished() override {}
  bool on_sync_to_be_finished() override { return true; }
  void on_sync_with_kid_finished(uint64_t, bool) override {}
  bool is_kid_feature_supported(uint32_t, uint64_t) override { return true; }
  void report_on_job_event(uint64_t, uint64_t, uint32_t, const char*, int64_t, int64_t, bool, bool, bool) override {}
  void report_on_job_event(uint64_t, uint64_t, const sync_job_event_c&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process; later inputs reuse the directory and overwrite the same file.
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/hlinkfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  const std::string path = root + "/peer.hlink";
  {
    // Truncation keeps the tail of a longer earlier input out of this one, and the enclosing block
    // closes the stream, so all bytes are written before the merge reads them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  // Built anew for each input, so no links carry over. links holds pointers to the other two, so
  // it is declared last and destroyed first.
  host_c host;
  manager_c manager;
  hlink_sync_manager_c links(&manager, &host, true);
  file_s file{path};
  links.add_peer_hlink_file(reinterpret_cast<z_spool_file_c*>(&file));
  links.process_peer_hlink_file(0);
  for (const char* name : {"a", "b", "inner/c", "x/y", ":s"}) {
    repl_file_c record;
    record.name << name;
    record.mode.set_zkmode(record.mode.mode() | file_mode_c::s_hlink);
    // Checked before and after the update, so the second check meets what the update recorded;
    // later names also run against the state earlier ones left. Results are ignored, as only a
    // crash counts.
    links.check_hlink_synced_list(0, &record, false);
    links.update_hlink_synced_list(0, &record, false);
    links.check_hlink_synced_list(0, &record, false);
  }
  return 0;
}
