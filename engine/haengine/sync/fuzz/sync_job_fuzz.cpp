// A sync job as the parent sends it: the "SyncJob" XML file, the data file
// of an aggregate job and a content map file. The input is split at
// "\n--\n" into these three parts; the job is read (its own reader and the
// XML library must read it alike), written back and applied
// to a scratch replica root with its directory times (nothing may land
// outside it, through a link in it neither), and the map is
// read with and without entry kinds and looked up through its index.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/host_root.h"
#include "sync/bd_content_map.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"

namespace {

void sync_job_put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string sync_job_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class buffers_c : public memory_buffer_mng_i {
 public:
  void* get_buffer(uint64_t size) override {
    if (_block.size() < size) _block.assign(size, 0);
    return _block.data();
  }

 private:
  std::string _block;
};

class driver_c : public sync_job_driver_i, public notify_sink_i {
 public:
  explicit driver_c(std::string root) : _root(std::move(root)) {}
  uint64_t host_index() const override { return 2; }
  settings_s executor_settings() override {
    settings_s s;
    s.attempt_limit = 1;
    s.pass_interval_ms = 0;
    return s;
  }
  bool root_dir_path(uint64_t n, std::string* path) override {
    if (n > 1) return false;
    *path = _root + (n == 0 ? "/rep" : "/other");
    return true;
  }
  memory_buffer_mng_i* buffer_provider() override { return &_buffers; }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char*, const std::vector<std::string>&) override {}
  void report_on_job_event(uint64_t, uint64_t, const sync_job_event_c&) override {}
  void wait_between_passes(uint32_t) override {}

 private:
  std::string _root;
  buffers_c _buffers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/jobfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t cut = i < 2 ? input.find("\n--\n", at) : std::string::npos;
    parts[i] = input.substr(std::min(at, input.size()), cut == std::string::npos ? std::string::npos : cut - at);
    if (cut == std::string::npos) {
      at = input.size();
    } else {
      at = cut + 4;
    }
  }
  std::filesystem::remove_all(root + "/rep");
  std::filesystem::remove_all(root + "/other");
  std::filesystem::remove_all(root + "/outside");
  plat::make_dirs(root + "/rep/sub");
  plat::make_dirs(root + "/other");
  plat::make_dirs(root + "/outside");
  sync_job_put(root + "/other/a", "a");
  // A link out of the replica's root: nothing goes through it.
  std::filesystem::create_directory_symlink("../outside", root + "/rep/lnk");
  const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (root + "/outside").c_str(), old_times, 0);
  sync_job_put(root + "/job.xml", parts[0]);
  sync_job_put(root + "/job.data", parts[1]);
  sync_job_put(root + "/map", parts[2]);

  sync_job_c job(uint64_t(-1), false);
  const bool read = job.from_xml((root + "/job.xml").c_str());
  // The job's own reader of the written form reads every file as the XML library does.
  sync_job_c library(uint64_t(-1), false);
  if (library.from_xml_through_library((root + "/job.xml").c_str()) != read ||
      library.root_dir() != job.root_dir() || library.events().size() != job.events().size() ||
      library.dir_times != job.dir_times)
    std::abort();
  if (job.root_dir() != uint64_t(-1)) {
    std::filesystem::remove(root + "/own.xml");
    std::filesystem::remove(root + "/library.xml");
    if (job.to_xml((root + "/own.xml").c_str(), nullptr) != library.to_xml((root + "/library.xml").c_str(), nullptr) ||
        sync_job_text(root + "/own.xml") != sync_job_text(root + "/library.xml"))
      std::abort();
  }
  job.to_xml((root + "/out.xml").c_str(), "C:/data");
  job.aggregate_file = root + "/job.data";
  driver_c driver(root);
  sync_job_executor_c exec(&driver);
  exec.execute_job(job);
  exec.set_dir_times(job.root_dir(), job.dir_times);
  // The scratch tree beside the replica must stay empty, its time as it was.
  if (!std::filesystem::is_empty(root + "/outside")) std::abort();
  struct stat outside{};
  if (::stat((root + "/outside").c_str(), &outside) != 0 || outside.st_mtim.tv_sec != 1000) std::abort();

  for (bool kinds : {false, true}) {
    bd_content_map_c map(1, 2, "", kinds, true);
    if (map.read_from_disk((root + "/map").c_str())) {
      for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry()) (void)e->is_zero_range();
    }
  }
  bd_sequential_content_map_c seq(1, 2, "");
  if (seq.read_from_disk((root + "/map").c_str())) {
    seq.build_index(3);
    seq.remove_range(100, 50);
  }
  return 0;
}
