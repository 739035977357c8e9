// "<key>.dat" is the status data a controller finds at start: any bytes
// loaded without harm, and the version checks and the upgrade decision made
// on whatever version was read (an upgrade writes only the file and its
// versioned copy; one that fails writes nothing).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "full_system/p2v_controller.h"
#include "fuzz_host_root.h"
#include "haengine_notifier/notifier.h"
#include "sleep_recorder.h"

namespace {

struct quiet_s : notifier_i {
  void post(int64_t, uint64_t, const char*, const std::vector<std::string>&) override {}
  void post(int64_t, uint64_t, const message_c&) override {}
};

class status_probe_c : public p2v_controller {
 public:
  status_probe_c() : p2v_controller("1", 0, "C:/fs/", nullptr, false) {}
  std::u16string _hyperv_data_root() override { return u"C:\\hv\\"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("p2v_status_version_fuzz");
  // Taking the disks off this host waits between its tries.
  static sleep_recorder_c no_pauses([](uint32_t) {});
  const std::string dir = root + "/drives/C/fs";
  std::error_code ignored;
  std::filesystem::remove_all(root + "/drives", ignored);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/1.dat", std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  status_probe_c c;
  quiet_s quiet;
  c.set_notifier(quiet);
  if (!c.is_initialized()) return 0;
  const uint32_t version = c.status_version();
  if (c.is_metadata_version_support() != (version >= p2v_controller::oldest_status_version)) std::abort();
  p2v::p2v_disks_info source;
  // An upgrade first takes the replica's disks off this host, which no
  // platform here can do: then nothing is written at all.
  const bool upgraded = c.upgrade_scenario_status_data(source);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "1.dat" && (!upgraded || name != "1.dat." + std::to_string(version))) std::abort();
  }
  if (!upgraded) {
    std::ifstream in(dir + "/1.dat", std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != std::string(reinterpret_cast<const char*>(data), size))
      std::abort();
  }
  return 0;
}
