// The full-system helper put into a replica guest while it is off, so that
// its first start applies the replica site's network settings: the machine's
// disk files attached in turn, and on the volume that holds Windows the
// helper's service, program, libraries and settings file. Every file goes in
// by no-follow opens beneath the mount point, so no link inside the guest's
// volume can turn a write onto the host.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hyperv_mng/hyperv_guest.h"
#include "hyperv_mng/hyperv_vss_req.h"
#include "mtk/mix.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace hyperv_mng_n {
namespace {

constexpr const char* tools_below_mount = "Program Files/QV/Keldrane TDX/Engine/tools";
constexpr int16_t hyperv_platform_type = 5;
constexpr size_t most_tool_bytes = size_t(256) << 20;

struct fd_s {
  int fd = -1;
  ~fd_s() {
    if (fd >= 0) ::close(fd);
  }
};

std::string exe_dir() {
  const char* exe = mix_n::get_exe_dir();
  return exe ? exe : "";
}

// The folder beneath dir, each part made when missing and opened without
// following a link; -1 when a part cannot be had.
int open_folder_beneath(int dir, const std::string& rel) {
  plat::fs_c& f = plat::fs();
  int at = ::dup(dir);
  size_t from = 0;
  while (at >= 0 && from < rel.size()) {
    const size_t end = rel.find('/', from);
    const std::string part = rel.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? rel.size() : end + 1;
    if (part.empty()) continue;
    if (f.mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(at);
      return -1;
    }
    const int next = f.open_beneath(at, part.c_str(), O_RDONLY | O_DIRECTORY, 0);
    ::close(at);
    at = next;
  }
  return at;
}

// A host file's bytes copied to name in dir (replaced), synced.
bool copy_into(const std::string& source_host, int dir, const std::string& name) {
  plat::fs_c& f = plat::fs();
  fd_s in{f.open(source_host.c_str(), O_RDONLY | O_NOFOLLOW, 0)};
  struct stat st{};
  if (in.fd < 0 || f.fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > most_tool_bytes)
    return false;
  const std::string temp = name + ".part";
  f.unlinkat(dir, temp.c_str(), 0);
  fd_s out{f.open_beneath(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)};
  if (out.fd < 0) return false;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = f.pread(in.fd, buf, sizeof buf, at);
    if (n < 0) return false;
    if (n == 0) break;
    if (!plat::write_all_at(f, out.fd, buf, size_t(n), at)) return false;
    at += n;
  }
  if (f.sync(out.fd, false) != 0) return false;
  return f.rename_durable(dir, temp.c_str(), dir, name.c_str()) == 0;
}

bool host_path(const std::string& engine_path, std::string* out) { return plat::map_engine_path(engine_path, out, false); }

bool is_vhd_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot);
  for (const char* e : {".vhd", ".avhd", ".vhdx", ".avhdx"})
    if (strcasecmp(ext.c_str(), e) == 0) return true;
  return false;
}

// Pairs of host 1's root and the failover replica's of the same index, those
// that differ; and every root of either, which a disk must lie beneath.
struct root_map_s {
  std::vector<std::pair<std::string, std::string>> pairs;  // host 1, replica
  std::vector<std::string> roots;
};

std::string with_backslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

root_map_s root_map(scenario_conf_c& scenario) {
  root_map_s m;
  const uint64_t replica = scenario.get_failover_replica_index();
  const uint64_t count = scenario.root_dir_count(1);
  for (uint64_t i = 0; i < count; ++i) {
    const root_dir_c* one = scenario.get_root_dir(i, 1);
    const root_dir_c* other = scenario.get_root_dir(i, replica);
    if (one && one->path()) m.roots.push_back(with_backslashes(one->path()));
    if (other && other->path()) m.roots.push_back(with_backslashes(other->path()));
    if (!one || !other || !one->path() || !other->path() || strcasecmp(one->path(), other->path()) == 0) continue;
    m.pairs.emplace_back(with_backslashes(one->path()), with_backslashes(other->path()));
  }
  return m;
}

// The disk as host 1 names it; false when it lies beneath no root.
bool mapped_disk(const root_map_s& m, const std::string& disk, std::string* out) {
  *out = with_backslashes(disk);
  for (const auto& [one, replica] : m.pairs) {
    std::string mapped;
    if (hyperv_mng_util_c::map_to_root(*out, replica, one, mapped)) {
      *out = mapped;
      break;
    }
  }
  for (const std::string& r : m.roots) {
    std::string same;
    if (hyperv_mng_util_c::map_to_root(*out, r, r, same)) return true;
  }
  return false;
}

}  // namespace

bool save_to_ip_file(const vm_start_params_s& adapter_settings, const std::u16string& path) {
  ZKTR_ENTRY("hyperv_mng_n::save_to_ip_file");
  if (path.empty()) {
    ZKTR_PRINT(TR_ERROR, "Save to ip file, parameter is not correct, return.\n");
    return false;
  }
  p2v_hooks_i* hooks = hyperv_p2v_env().hyperv_p2v_hooks.load();
  if (!hooks) {
    ZKTR_PRINT(TR_ERROR, "The full-system controller is not available on this host.\n");
    return false;
  }
  if (!hooks->save_network_mapping(path, adapter_settings.ip_settings, hyperv_platform_type)) {
    ZKTR_PRINT(TR_ERROR, "Save to file %s failed!\n", wstring_to_utf8(path).c_str());
    return false;
  }
  return true;
}

bool copy_tools_to_vm(const vm_start_params_s& adapter_settings, const std::string& mount_point, bool is_32bit_guest,
                      bool backward) {
  ZKTR_ENTRY("hyperv_mng_n::copy_tools_to_vm");
  std::string mount_host;
  fd_s mount;
  if (host_path(mount_point, &mount_host))
    mount.fd = plat::fs().open(mount_host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  fd_s tools{mount.fd >= 0 ? open_folder_beneath(mount.fd, tools_below_mount) : -1};
  if (tools.fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Can't create dest folder %s%s.\n", mount_point.c_str(), tools_below_mount);
    return false;
  }
  const std::string source = exe_dir() + "/" + (is_32bit_guest ? "/vq_p2v/" : "");
  std::vector<std::pair<std::string, std::string>> files;  // engine source, name
  for (const char* name : {"vq_p2v.exe", "mtk.dll", "tlog.dll", "txnshim.dll"}) files.emplace_back(source + name, name);
  for (const char* name : {"msvcp100.dll", "msvcr100.dll"}) {
    if (is_32bit_guest) {
      files.emplace_back(source + name, name);
    } else if (const char* root = std::getenv("SystemRoot")) {
      files.emplace_back(std::string(root) + "/System32/" + name, name);
    }
  }
  for (const auto& [from, name] : files) {
    std::string from_host;
    if (!host_path(from, &from_host) || !copy_into(from_host, tools.fd, name))
      ZKTR_PRINT(TR_ERROR, "Can't copy file %s.\n", from.c_str());
  }
  plat::fs().unlinkat(tools.fd, "vq_p2v.xml", 0);
  if (!backward) return true;
  // Written on the host, then copied beneath the mount like the others.
  const std::string staged = exe_dir() + "/ScenarioID/hyperv_config_forward." + std::to_string(::getpid()) + ".dat";
  std::string staged_host, staged_dir;
  if (host_path(exe_dir() + "/ScenarioID", &staged_dir)) plat::make_dirs(staged_dir);
  const bool saved = save_to_ip_file(adapter_settings, utf8_to_wstring(staged)) && host_path(staged, &staged_host) &&
                     copy_into(staged_host, tools.fd, "hyperv_config_forward.dat");
  if (!staged_host.empty() || host_path(staged, &staged_host)) ::unlink(staged_host.c_str());
  return saved;
}

bool get_vm_vhd_list(const char* vm, std::vector<std::string>& out) {
  ZKTR_ENTRY("hyperv_mng_n::_get_vm_vhd_list");
  utl_stream_c text;
  if (const int32_t hr = hyperv_vss_req_c::GetVMFileList(vm, text); hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get VM file list hr = 0x%x\n", unsigned(hr));
    return false;
  }
  xml_document_c doc;
  if (!doc.load_from_str(text.c_str(), false, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to load VM file list\n");
    return false;
  }
  const xml_node_c* root = doc.root();
  if (!root || std::string(root->name() ? root->name() : "") != "vm_filelist") return false;
  for (const xml_node_c* m = root->first_child_node(); m; m = m->next_sibling_node()) {
    xml_attr_list_c* attrs = m->attributes();
    const char* uuid = nullptr;
    for (xml_attr_c* a = attrs ? attrs->first() : nullptr; a; a = attrs->next(nullptr))
      if (a->name() && std::strcmp(a->name(), "uuid") == 0) uuid = a->value();
    if (!uuid || !vm || strcasecmp(uuid, vm) != 0) continue;
    for (const xml_node_c* f = m->first_child_node(); f; f = f->next_sibling_node())
      if (is_vhd_name(f->text().c_str())) out.push_back(f->text().c_str());
    return true;
  }
  return false;
}

bool inject_ip_tool_and_run(const vm_start_params_s& adapter_settings, const failover_vm_detail_s& detail,
                            bool backward, scenario_conf_c& scenario) {
  ZKTR_ENTRY("hyperv_mng_n::inject_ip_tool_and_run");
  bool changes = false;
  for (const guest_ip_settings_s& s : adapter_settings.ip_settings) changes = changes || !s.keep_master_settings;
  if (!changes) {
    ZKTR_PRINT(TR_DEBUG, "No need to inject tool, ip is not changed from master server.\n");
    return true;
  }
  std::vector<std::string> disks;
  const int32_t os = int32_t(win32::get_os_version());
  if (os == 12 || os == 13) {
    for (const std::string& d : detail.vhd_paths) {
      std::string host;
      if (!d.empty() && host_path(d, &host) && ::access(host.c_str(), F_OK) == 0) disks.push_back(d);
    }
  } else {
    std::vector<std::u16string> wide;
    if (!get_startup_disk(utf8_to_wstring(detail.definition_path), wide)) return false;
    for (const std::u16string& w : wide) disks.push_back(wstring_to_utf8(w));
  }
  const root_map_s map = root_map(scenario);
  p2v_hooks_i* hooks = hyperv_p2v_env().hyperv_p2v_hooks.load();
  if (!hooks) {
    ZKTR_PRINT(TR_ERROR, "The full-system controller is not available on this host.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Disable auto mount option.\n");
  const std::unique_ptr<automount_hold_i> hold = hooks->hold_automount_off(utf8_to_wstring(exe_dir() + "/"));
  if (!hold || !hold->disabled()) ZKTR_PRINT(TR_ERROR, "Disable auto mount failed.\n");
  bool result = false;
  for (const std::string& d : disks) {
    std::string disk;
    if (!mapped_disk(map, d, &disk)) {
      ZKTR_PRINT(TR_ERROR, "The disk %s is beneath no root of the scenario.\n", d.c_str());
      continue;
    }
    utl_stream_c file;
    file << disk.c_str();
    std::vector<std::u16string> points;
    if (!mount_disk(file, points)) {
      ZKTR_PRINT(TR_ERROR, "Mount disk %s failed. Unmount it!\n", disk.c_str());
      unmount_disk(file, points);
      continue;
    }
    for (const std::u16string& p : points) {
      utl_stream_c point, hive;
      point << wstring_to_utf8(p).c_str();
      if (!get_registry_file(point, hive)) {
        ZKTR_PRINT(TR_DEBUG, "No registry file found in this mount point %s!\n", point.c_str());
        continue;
      }
      bool is_32bit = false;
      if (run_vq_p2v_as_service(hive, is_32bit, backward) &&
          copy_tools_to_vm(adapter_settings, point.c_str(), is_32bit, backward))
        result = true;
    }
    if (!unmount_disk(file, points)) {
      ZKTR_PRINT(TR_ERROR, "Unmount disk %s failed.\n", disk.c_str());
      return false;
    }
  }
  return result;
}

}  // namespace hyperv_mng_n
