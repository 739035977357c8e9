// What full-system scenarios share besides their platform parameters: the
// replica machine's folder, the skipped files, names, the forced shutdown,
// the control-service file and the guest systems a platform version runs.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "application_services/p2v_util.h"
#include "mtk/mix.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/reboot.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "system_wrappers/privilege.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/path.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr uint32_t p2v_ops_mode_recovery = 5;
constexpr uint32_t p2v_ops_mode_backward = 6;
constexpr size_t p2v_ops_buffer = 4096;
const char* const p2v_ops_skip_names[] = {"pagefile.sys", "hiberfil.sys", "System Volume Information", "RECYCLER",
                                          "RECYCLED"};
const char* const p2v_ops_dedup_fragment = "system volume information/dedup";

std::string p2v_ops_backslashed(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// A "DirPath" entry that stays beneath its root: relative, no drive, no
// empty, "." or ".." component. The replica deletes what the list names.
bool p2v_ops_entry_beneath(const std::string& entry) {
  if (entry.empty() || entry.find(':') != std::string::npos || entry.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t end = entry.find_first_of("/\\", start);
    const std::string part = entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// ----- the replica machine's folder

const char* p2v_util_c::get_vm_folder(uint32_t id, vkf_value_c& value) {
  std::string dir = mix_n::get_exe_dir() ? mix_n::get_exe_dir() : "";
  // The folder the running replica mounts the machine's volumes in
  // (rep_router_c::_vm_folder): on the drive that holds the engine's directory.
  std::string on_drive;
  if (!dir.empty() && dir[0] == '/' && plat::host_to_engine_path(dir, &on_drive)) dir = on_drive;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  value = p2v_ops_backslashed(dir + "/vm/" + std::to_string(id) + "/").c_str();
  return value.get_text();
}

const char* p2v_util_c::get_p2v_vm_folder(scenario_conf_c& conf, vkf_value_c& value) {
  const uint32_t mode = conf.config_mode();
  const uint32_t row = mode == p2v_ops_mode_backward   ? scenario_row::descendant_id
                       : mode == p2v_ops_mode_recovery ? scenario_row::original_id
                                                       : scenario_row::scenario_id;
  vkf_value_c id;
  conf.get_scenario_data(row, id);
  return get_vm_folder(id.as_uint(), value);
}

std::string p2v_util_c::p2v_vm_folder_text(scenario_conf_c& conf) {
  vkf_value_c v;
  const char* folder = get_p2v_vm_folder(conf, v);
  return folder ? folder : "";
}

std::string p2v_util_c::scenario_number_text(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return std::to_string(v.lookup_failed() ? 0u : v.as_uint());
}

// ----- the skipped files

void p2v_util_c::get_skipped_files(scenario_conf_c& conf, uint64_t h, uint64_t r, std::vector<std::string>& list,
                                   const char* root_path) {
  ZKTR_ENTRY("p2v_util_c::get_skipped_files");
  std::string root;
  if (root_path) {
    root = root_path;
  } else {
    root_dir_c dir;
    if (!conf.copy_root_dir(r, h, dir) || !dir.path()) {
      ZKTR_PRINT(TR_DEBUG, "Get root dir failed (%u, %u)!\n", static_cast<unsigned>(r), static_cast<unsigned>(h));
      return;
    }
    root = dir.path();
  }
  root = p2v_ops_backslashed(root);
  if (root.empty() || root.back() != '\\') root += '\\';
  for (const char* name : p2v_ops_skip_names) list.push_back(root + name);

  root_dir_c master;
  if (!conf.copy_root_dir(r, scenario_conf_c::master_index, master)) return;
  const size_t count = master.get_expr_count(root_dir_c::filter_c::dir_path);
  for (size_t i = 0; i < count; ++i) {
    const char* e = master.get_expr(root_dir_c::filter_c::dir_path, i);
    const std::string entry = e ? e : "";
    if (!p2v_ops_entry_beneath(entry)) {
      ZKTR_PRINT(TR_WARNING, "The directory filter entry \"%s\" does not lie beneath its root; not skipped.\n",
                 entry.c_str());
      continue;
    }
    list.push_back(root + p2v_ops_backslashed(entry));
  }
}

void p2v_util_c::get_all_skipped_files(scenario_conf_c& conf, uint64_t h, std::vector<std::string>& list) {
  ZKTR_ENTRY("p2v_util_c::get_all_skipped_files");
  for (uint64_t r = 0; r < conf.master_root_dir_count(); ++r) {
    bool present;
    {
      multi_reader_lock_c l(conf.scenario_lock());
      present = conf._check_mixed_tree(nullptr);
    }
    if (!present) {
      ZKTR_PRINT(TR_ERROR, "VKF tree is missing\n");
      return;
    }
    get_skipped_files(conf, h, r, list);
  }
}

bool p2v_util_c::is_in_skip_exception_list(const char* path) {
  ZKTR_ENTRY("p2v_util_c::is_in_skip_exception_list");
  if (!path) return false;
  char buf[p2v_ops_buffer];
  path_n::standard_dir_path(path, buf, sizeof buf, false);
  for (char* c = buf; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  if (!std::strstr(buf, p2v_ops_dedup_fragment)) return false;
  ZKTR_PRINT(TR_DEBUG, "The File %s in the exclude exception list.\n", path);
  return true;
}

void p2v_util_c::strip_domain_prefix(const utl_stream_c& name, utl_stream_c& user) {
  // Names longer than the system's buffer are cut to it.
  const std::string text(name.c_str(), std::min<size_t>(name.length(), p2v_ops_buffer - 1));
  const size_t slash = text.find('\\');
  std::string out = text;
  if (slash != std::string::npos) {
    out = text.substr(slash + 1);
  } else if (const size_t at = text.find('@'); at != std::string::npos) {
    out = text.substr(0, at);
  }
  user.truncate(0);
  user << out.c_str();
}

// ----- shutdown

bool p2v_util_c::shutdown_server(bool reboot, uint32_t seconds) {
  ZKTR_ENTRY("p2v_util_c::shutdown_server");
  win32::privilege::manager privileges;
  if (!privileges.enable_privilege(win32::privilege::shutdown)) {
    ZKTR_PRINT(TR_ERROR, "Unable to obtain shutdown privilege.\n");
    return false;
  }
  const uint32_t reason =
      plat::SHTDN_REASON_FLAG_PLANNED | plat::SHTDN_REASON_MAJOR_OPERATINGSYSTEM | plat::SHTDN_REASON_MINOR_RECONFIG;
  const uint32_t attempts = std::max<uint32_t>(seconds / 2, 1);
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (plat::initiate_system_shutdown_ex(nullptr, nullptr, 0, true, reboot, reason)) return true;
    const uint32_t error = plat::last_error();
    if (error != plat::ERROR_NOT_READY) {
      ZKTR_PRINT(TR_ERROR, "Forceful shutdown failed, rc=%d.\n", static_cast<int>(error));
      return false;
    }
    // No wait after the last attempt: nothing follows it.
    if (attempt + 1 < attempts) plat::clock().sleep_for(shutdown_retry_ms);
  }
  ZKTR_PRINT(TR_DEBUG, "Shutdown has not started in %d seconds.\n", static_cast<int>(seconds));
  return false;
}

// ----- the control-service file

bool p2v_util_c::write_cs_config_xml(const std::vector<p2v_cs_address_s>& list, utl_stream_c& out) {
  out.truncate(0);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zk_control_services>\n\t<cs_ip_list>\n";
  for (const p2v_cs_address_s& a : list) {
    const std::string line = "\t\t<cs_ip IP=\"" + std::to_string(a.ip) + "\" Port=\"" + std::to_string(a.port) +
                             "\" object_type=\"" + (a.object_type ? "True" : "False") + "\"/>\n";
    out << line.c_str();
  }
  out << "\t</cs_ip_list>\n</zk_control_services>\n";
  return true;
}

std::string p2v_util_c::cs_config_path() {
  cfg_value_c* v = cfg_find_value("Port", nullptr);
  const unsigned port = v ? v->as_ushort() : 25000;
  // Where the notifier reads it back: the program directory is the host root.
  return plat::host_root() + "/config_" + std::to_string(port) + "/control_service_config.xml";
}

bool p2v_util_c::save_cs_config_info(const std::vector<p2v_cs_address_s>& list) {
  ZKTR_ENTRY("p2v_util_c::save_cs_config_info");
  // Writers of this process one after the other; each replaces the file whole,
  // so a reader never sees half of one.
  static std::mutex p2v_ops_cs_writer;
  const std::string path = cs_config_path();
  utl_stream_c text;
  write_cs_config_xml(list, text);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "Unable to load cs config information from xml.\n");
    return false;
  }
  if (!tree.root()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to save cs config information due to root node is null from xml.\n");
    return false;
  }
  std::lock_guard<std::mutex> l(p2v_ops_cs_writer);
  if (!plat::write_file_atomic(path, std::string(text.c_str(), text.length()), 0644)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to save cs config information to file %s.\n", path.c_str());
    return false;
  }
  return true;
}

// ----- guest systems by platform version

int32_t p2v_util_c::get_guest_os_code(uint32_t os_type, bool is_32bit) {
  switch (os_type) {
    case 0:
      return 3;
    case 1:
      return is_32bit ? 5 : 4;
    case 2:
      return is_32bit ? 7 : 8;
    case 3:
      return is_32bit ? 10 : 11;
    case 4:
    case 5:
      return is_32bit ? 12 : 13;
    case 6:
    case 7:
      return 15;
    case 8:
    case 9:
      return 16;
    case 10:
    case 11:
      return 1000;
    case 12:
    case 13:
      return 1001;
    default:
      return 17;
  }
}

bool p2v_util_c::parse_platform_version(std::vector<uint64_t>& version, const std::string& text) {
  size_t stored = 0;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      any = true;
      // atoi: leading blanks and a sign, then digits; a part without any is 0.
      const std::string part = text.substr(start, end - start);
      const long long v = std::atoll(part.c_str());
      if (stored < version.size()) version[stored++] = static_cast<uint64_t>(static_cast<int32_t>(v));
    }
    start = end + 1;
  }
  return any;
}

bool p2v_util_c::is_os_supported_on_hyperv(int32_t code, uint64_t major, uint64_t minor) {
  if (major < 6) return false;
  // The key's name ends in a blank.
  if (!cfg_get_bool("DisableHypervVersionCheck ", false)) return true;
  if (minor == 0) return code < 15;
  if (minor == 1) return code < 16;
  return true;
}

bool p2v_util_c::is_os_supported_on_esx(int32_t code, uint64_t major, uint64_t minor, uint64_t build) {
  if (major <= 3) {
    if (minor < 5) return false;
    if (minor == 5) return code < 12;
    return true;
  }
  if (major == 4) return code < 16;
  if (major == 5) {
    if (minor != 0) return true;
    if (code >= 24 && code <= 34) return true;
    if (build >= 469512 && build <= 623859) return code < 16;
    return true;
  }
  return true;
}

bool p2v_util_c::is_os_supported_on_xen(int32_t code, uint64_t major) { return major > 5 || code < 16; }

bool p2v_util_c::is_os_supported(int32_t platform_type, const std::string& version_text, uint32_t os_type,
                                 bool is_32bit) {
  std::vector<uint64_t> v(5, 0);
  if (!parse_platform_version(v, version_text)) return false;
  const int32_t code = get_guest_os_code(os_type, is_32bit);
  switch (platform_type) {
    case 0:
      return is_os_supported_on_hyperv(code, v[0], v[1]);
    case 1:
    case 2:
      return is_os_supported_on_esx(code, v[0], v[1], v[3]);
    case 3:
      return is_os_supported_on_xen(code, v[0]);
    case 4:
      return is_os_supported_on_ec2();
    default:
      return false;
  }
}
