// A shadow copy's identifier text as a caller hands it to the requestor, with
// a mount path, over the host's copies record and mount table: the input's
// first line is the id text, its second the path, the rest is written both as
// copies.rec and as the host's own mount points. Whatever they hold, an id
// text that parses writes back as the same GUID, each listed identifier
// parses, the sorted list is oldest first, and looking up, exposing, mounting,
// dismounting and deleting a copy answer without a crash. The host's state is
// written afresh for each input.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "storage_utilities/vss_requestor.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace {

void host_state(const std::string& root, std::string_view record) {
  std::error_code ignored;
  std::filesystem::remove_all(root + "/vss", ignored);
  std::filesystem::remove_all(root + "/drives", ignored);
  for (const char* d : {"vss", "drives/C/mnt", "drives/E", "drives/X"})
    std::filesystem::create_directories(root + "/" + d, ignored);
  std::ofstream(root + "/" + plat::volumes_file_name) << "C: = drives/C\nE: = drives/E\n";
  std::ofstream(root + "/volume_facts.cfg") << "C: vss=software\nE: vss=default\n";
  std::ofstream(root + "/vss/copies.rec", std::ios::binary).write(record.data(), std::streamsize(record.size()));
  std::ofstream(root + "/" + plat::mount_points_file_name, std::ios::binary)
      .write(record.data(), std::streamsize(record.size()));
}

std::string_view line(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view l = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("vss_requestor_fuzz");
  if (size > 16384) return 0;
  sys_info_n::set_os_ver(1001);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string id(line(rest)), path(line(rest));
  host_state(root, rest);

  GUID g;
  if (vss_requestor_c::string_to_GUID(id.c_str(), &g)) {
    char text[256];
    GUID again;
    vss_requestor_c::GUID_to_string(g, text);
    if (!vss_requestor_c::string_to_GUID(text, &again) || !(again == g)) std::abort();
  }
  vss_requestor_c r;
  if (!r.init(plat::vss::VSS_CTX_ALL)) return 0;
  string_list_c ids;
  r.get_all_snapshots_GUID(&ids);
  for (const char* t = ids.first_string(); t; t = ids.next_string())
    if (!vss_requestor_c::string_to_GUID(t, &g)) std::abort();
  std::vector<shadow_copy_summary_s> sorted;
  r._query_snapshot_set(GUID(), 2, &sorted);
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1].creation_time > sorted[i].creation_time) std::abort();
  string_list_c volumes;
  r._query_snapshot_set(GUID(), 3, &volumes);

  vss_snapshot_props_s props;
  r.get_snapshot_properties(id.c_str(), &props);
  std::u16string device;
  r.device_object_snapshot(id.c_str(), &device);
  r.expose_snapshot_locally(id.c_str(), path.c_str());
  r.mount_locally_exposed_snapshot(id.c_str(), path.c_str());
  r.get_snapshot_properties(id.c_str(), &props);
  r.dismount_locally_exposed_snapshot(id.c_str());
  r.delete_snapshot(id.c_str());
  r.delete_snapshot_set(id.c_str());
  return 0;
}
