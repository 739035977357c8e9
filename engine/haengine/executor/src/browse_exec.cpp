// File-system and registry browsing: folder listings, drives, what a drive
// must never replicate, registry keys; the first two optionally under the
// identity of a user whose credentials the request carries.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "authentication/impersonation_scope.h"
#include "authentication/logon_user.h"
#include "authentication/security_descriptor.h"
#include "authentication/security_n.h"
#include "exec_util.h"
#include "executor/exec_subsystems.h"
#include "executor/rep_comm_exec.h"
#include "mtk/mix.h"
#include "platform/deploy_secret.h"
#include "platform/host_facts.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "service/engine_env.h"
#include "ms_cluster/ms_cluster.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/dir_content.h"
#include "utl/file_handle.h"
#include "utl/file_system_info.h"
#include "utl/path.h"
#include "utl/registry.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/value_list.h"
#include "utl/xml_document.h"

namespace rep_comm_exec_n {
namespace {

// Entries of the host's own disks that are never listed and always excluded.
constexpr const char* system_entries[] = {"pagefile.sys", "hiberfil.sys", "System Volume Information", "RECYCLER",
                                          "RECYCLED"};
// One answer stays bounded.
constexpr size_t max_listed_entries = 5000;
constexpr uint32_t reason_dirs = 2;
constexpr uint32_t reason_files = 4;
constexpr uint32_t reason_all_drives = 16;

bool is_system_name(const char* name) {
  for (const char* s : system_entries)
    if (strcasecmp(s, name) == 0) return true;
  return false;
}


// A secret that leaves scope is wiped.
struct secret_s {
  utl_stream_c text;
  ~secret_s() {
    if (text.length()) OPENSSL_cleanse(const_cast<char*>(text.c_str()), text.length());
  }
};

// Base64 text decrypted with the 32-byte key; false for text that does not
// decode or decrypt.
bool decrypt(const std::string& base64, const unsigned char key[32], secret_s* out) {
  return utl_stream_c(base64.c_str(), base64.size()).decrypt_from_base64(out->text, key);
}

// One "entry" under the list.
// The listing runs under the thread's identity: a folder that identity may
// not list is refused, as the system refuses it.
bool caller_may_list(const std::string& folder) {
  plat::token_t token = nullptr;
  if (!plat::open_thread_token(plat::TOKEN_QUERY, true, &token)) return true;  // the engine's own identity
  uint32_t length = 0;
  void* sd = security_descriptor_c::get_file_relative_SD(folder.c_str(), &length, 7);
  uint32_t granted = 0;
  const bool ok = sd && security_n::determine_my_max_allowed_access_for_obj(
                            std::string_view(static_cast<const char*>(sd), length), &granted, token);
  free(sd);
  plat::close_token(token);
  return ok && (granted & plat::FILE_LIST_DIRECTORY);
}

// The restore point's controller for the request; null (traced) when it
// cannot be had.
std::unique_ptr<p2v_dr_controller> open_restore_point(z_command_c& request) {
  ZKTR_ENTRY("rep_comm_exec_n::open_restore_point");
  std::string scenario;
  unsigned long long host = 0;
  get_text(*request.data(), "ScenarioID", &scenario);
  request.data()->get_generic_value("HostIndex", host);
  if (scenario.empty()) {
    ZKTR_PRINT(TR_ERROR, "No scenario is named for the restore point\n");
    return nullptr;
  }
  std::unique_ptr<p2v_dr_controller> dr = subsystems().new_dr_controller(scenario, host, request);
  if (!dr || !dr->is_ready()) {
    ZKTR_PRINT(TR_ERROR, "The restore point of scenario %s cannot be opened\n", scenario.c_str());
    return nullptr;
  }
  return dr;
}

// An engine path of the program's folder ("" when it lies on no drive).
std::string program_folder() {
  const char* dir = mix_n::get_exe_dir();
  std::string folder = dir ? dir : "";
  if (!folder.empty() && folder[0] == '/') {
    std::string engine;
    folder = plat::host_to_engine_path(folder, &engine) ? engine : "";
  }
  return folder;
}

// The drive is a case-insensitive prefix of the path, followed by a separator.
bool lies_on_drive(const std::string& drive, const std::string& path) {
  return path.size() > drive.size() && strncasecmp(path.c_str(), drive.c_str(), drive.size()) == 0 &&
         (path[drive.size()] == '/' || path[drive.size()] == '\\');
}

bool exists(const std::string& engine_path) {
  std::string host;
  struct stat st;
  return plat::map_engine_path(engine_path, &host, false) && ::lstat(host.c_str(), &st) == 0;
}

// The configuration folder of a cluster node, looked up once per process.
const std::string& remembered_config_dir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    cfg_value_c* v = cfg_find_value("ConfigDir", nullptr);
    const std::string text = v ? v->first_string() : std::string();
    dir = !text.empty() ? text : "\\QV Keldrane TDX";
  });
  return dir;
}

}  // namespace

bool enable_auth() {
  cfg_value_c* v = cfg_find_value("EnableAuth", nullptr);
  return !v || v->as_bool();
}

plat::token_t credential_logon(z_data_c& data, std::string credential) {
  ZKTR_ENTRY("rep_comm_exec_n::credential_logon");
  std::string unique_id;
  // The password's key: the decrypted "unique_id" (zeros padded), else empty.
  unsigned char key[32] = {};
  bool usable = true;
  if (get_text(data, "unique_id", &unique_id)) {
    unsigned char transport_key[plat::protected_value_key_size];
    secret_s id;
    usable = plat::protected_value_first_key(transport_key) && decrypt(unique_id, transport_key, &id);
    OPENSSL_cleanse(transport_key, sizeof transport_key);
    if (usable) std::memcpy(key, id.text.c_str(), std::min(id.text.length(), sizeof key));
  }
  const size_t colon = credential.find(':');
  std::string user = colon == std::string::npos ? "" : credential.substr(0, colon);
  const std::string sealed = colon == std::string::npos ? "" : credential.substr(colon + 1);
  secret_s password;
  // An empty password is tried as it is; one that does not decrypt fails the log-on.
  if (usable && !sealed.empty()) usable = decrypt(sealed, key, &password);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(credential.data(), credential.size());
  if (!usable) {
    ZKTR_PRINT(TR_ERROR, "The credential of the request cannot be read\n");
    return nullptr;
  }
  std::string domain;
  if (const size_t slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  return logon_user_n::logon(domain.empty() ? nullptr : domain.c_str(), user.c_str(), password.text.c_str());
}

bool _logon_from_request(z_command_c& request, plat::token_t* token) {
  ZKTR_ENTRY("rep_comm_exec_n::_logon_from_request");
  *token = nullptr;
  std::string credential;
  if (!get_text(*request.data(), "credential", &credential)) return false;
  if (!enable_auth()) return false;
  *token = credential_logon(*request.data(), std::move(credential));
  if (!*token) ZKTR_PRINT(TR_ERROR, "Log-on of the request's user failed\n");
  return true;
}

// Impersonates the request's user in scope, reverted and closed when it
// ends; false when a credential came and its log-on or impersonation failed.
bool impersonate_request_user(z_command_c& request, std::optional<impersonation_scope_c>& scope) {
  ZKTR_ENTRY("rep_comm_exec_n::impersonate_request_user");
  plat::token_t token = nullptr;
  if (_logon_from_request(request, &token) && !token) return false;
  scope.emplace(token, true);
  if (token && !scope->impersonating()) {
    ZKTR_PRINT(TR_ERROR, "Unable to impersonate the request's user\n");
    return false;
  }
  return true;
}

bool _get_file_list(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_file_list");
  std::optional<impersonation_scope_c> as_user;
  if (!impersonate_request_user(request, as_user)) return false;
  z_data_c& data = *request.data();
  std::string directory;
  get_text(data, "Directory", &directory);
  unsigned int reason = 0;
  data.get_generic_value("Reason", reason);
  if (directory.empty()) return false;
  xml_item_c* list = attach_item(*answer.data(), "file_list");
  if (!list) return false;
  list->set_attribute("input_dir_name", directory.c_str());
  list->set_attribute("request_flag", reason);

  if (data.get_generic_value("p2v_snapshot_guid")) {
    std::unique_ptr<p2v_dr_controller> dr = open_restore_point(request);
    if (!dr) return false;
    std::string snapshot, error;
    get_text(data, "p2v_snapshot_guid", &snapshot);
    std::vector<p2v_dr_controller::entry_s> entries;
    if (!dr->get_file_list(snapshot, directory, &entries, &error)) {
      ZKTR_PRINT(TR_ERROR, "Read file list under %s failed: %s\n", directory.c_str(), error.c_str());
      return false;
    }
    for (const auto& e : entries)
      if ((e.is_dir && (reason & reason_dirs)) || (!e.is_dir && (reason & reason_files)))
        add_entry(list, e.name.c_str(), e.is_dir ? "dir" : "file");
    return true;
  }

  if (!caller_may_list(directory)) {
    ZKTR_PRINT(TR_ERROR, "The user may not list %s\n", directory.c_str());
    return false;
  }
  dir_content_c dir(nullptr);
  if (!dir.init(directory.c_str(), false, "*")) return true;
  size_t added = 0;
  file_prop_data_s e;
  while (added < max_listed_entries && dir.next_entry(e, false)) {
    const char* name = e.name.c_str();
    if (dir_content_c::_if_dots_dirs(name)) continue;
    if ((e.mode.hostmode() & zk_attr_system) && is_system_name(name)) continue;
    const bool is_dir = e.mode.is_dir();
    if ((is_dir && (reason & reason_dirs)) || (!is_dir && (reason & reason_files))) {
      add_entry(list, name, is_dir ? "dir" : "file");
      ++added;
    }
  }
  return true;
}

bool _get_drives(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_drives");
  z_data_c& data = *request.data();
  unsigned int reason = 1;
  const bool has_reason = data.get_generic_value("Reason", reason);
  xml_item_c* list = attach_item(*answer.data(), "file_list");
  if (!list) return false;
  list->set_attribute("request_flag", reason);
  std::optional<impersonation_scope_c> as_user;
  if (!impersonate_request_user(request, as_user)) return false;

  if (data.get_generic_value("p2v_snapshot_guid")) {
    std::unique_ptr<p2v_dr_controller> dr = open_restore_point(request);
    if (!dr) return false;
    if (!dr->is_metadata_version_support()) {
      ZKTR_PRINT(TR_ERROR, "Current operation could not be supported based on current metadata information.");
      return false;
    }
    std::string snapshot, error;
    get_text(data, "p2v_snapshot_guid", &snapshot);
    std::vector<p2v_dr_controller::entry_s> entries;
    if (!dr->get_file_list(snapshot, "", &entries, &error)) {
      ZKTR_PRINT(TR_ERROR, "Read drive list failed: %s\n", error.c_str());
      list->set_attribute("err_msg", error.c_str());
      return false;
    }
    for (auto& e : entries) {
      for (char& c : e.name)
        if (c == '\\') c = '/';
      add_entry(list, e.name.c_str(), "drive");
    }
    return true;
  }

  std::vector<std::string> drives;
  ms_cluster_c* cluster = engine_env().cluster.load();
  if (has_reason && (reason & reason_all_drives)) {
    std::vector<std::string> roots;
    plat::get_logical_drive_strings(&roots);
    drives = roots;
  } else if (cluster && cluster->is_cluster()) {
    unsigned int ip = 0;
    if (!data.get_generic_value("IP", ip)) return false;
    // The cluster groups' disks are not known to this engine yet.
    ZKTR_PRINT(TR_ERROR, "The disks of the cluster group cannot be listed on this host\n");
    return false;
  } else {
    file_system_info_n::init_drives(true);
    utl_stream_c name;
    for (bool more = file_system_info_n::first_drive(name); more;
         more = file_system_info_n::next_drive(std::string(name.c_str()).c_str(), name)) {
      const uint32_t type = plat::get_drive_type(name.c_str());
      if (type == plat::DRIVE_FIXED || type == plat::DRIVE_REMOTE) drives.emplace_back(name.c_str());
    }
  }
  for (const std::string& d : drives) {
    char standard[path_n::max_path];
    path_n::standard_dir_path(d.c_str(), standard, sizeof standard, true);
    std::string entry = standard;
    if (entry.size() == 2 && entry[1] == ':') entry += '/';
    add_entry(list, entry.c_str(), "drive");
  }
  return true;
}

bool _exec_get_excludes(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_exec_get_excludes");
  std::string drive, spool;
  if (!get_text(*request.data(), "Drive", &drive) || drive.size() < 2 || drive[1] != ':') return false;
  if (!get_text(*request.data(), "SpoolDir", &spool)) return false;
  // Only the drive ("C:") counts from here on.
  drive.resize(2);
  std::vector<std::string> excludes;
  ms_cluster_c* cluster = engine_env().cluster.load();
  if (cluster && cluster->is_cluster()) excludes.push_back(drive + remembered_config_dir());
  const std::string windows = plat::system_root();
  if (windows.empty())
    ZKTR_PRINT(TR_ERROR, "Unable to get Windows directory\n");
  else if (lies_on_drive(drive, windows))
    excludes.push_back(windows);
  for (const char* name : system_entries)
    if (exists(drive + "/" + name)) excludes.push_back(drive + "/" + name);
  const std::string program = program_folder();
  if (lies_on_drive(drive, program)) excludes.push_back(program);
  if (!spool.empty() && lies_on_drive(drive, spool)) excludes.push_back(spool);
  if (excludes.empty()) return true;
  return add_string_list(*answer.data(), "Excludes", excludes);
}

namespace {

// Opens a full key path ("HKEY_LOCAL_MACHINE\\SOFTWARE\\x") in a view (11
// 32-bit, 12 64-bit) for reading: the root's own top-key value of that view,
// and the rest as its path.
uint32_t open_in_view(const std::string& name, uint32_t access, std::unique_ptr<registry_key_c>* key) {
  static constexpr const char* roots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                          "HKEY_CURRENT_CONFIG"};
  const size_t slash = name.find('\\');
  const std::string root = name.substr(0, slash);
  uint32_t top = 0;
  for (uint32_t i = 0; i < 5; ++i)
    if (strcasecmp(root.c_str(), roots[i]) == 0) top = i + 1 + (access == 12 ? 5 : 0);
  if (!top) return plat::ERROR_INVALID_PARAMETER;
  std::string rest = slash == std::string::npos ? "" : name.substr(slash + 1);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  *key = rest.empty() ? std::make_unique<registry_key_c>(roots[top > 5 ? top - 6 : top - 1], top)
                      : std::make_unique<registry_key_c>(rest.c_str(), top);
  return (*key)->_open(0);
}

// One view of the registry into the answer's view item.
void read_view(xml_item_c* request_registry, xml_item_c* answer_registry, const char* view_name) {
  ZKTR_ENTRY("rep_comm_exec_n::read_view");
  const uint32_t access = std::strcmp(view_name, "x86") == 0 ? 11 : 12;
  xml_item_c* view = child_named(request_registry, view_name);
  xml_item_c* out = child_named(answer_registry, view_name);
  xml_item_c* out_keys = child_named(out, "keys");
  if (!out || !out_keys) return;
  const char* root_text = view ? view->attribute_text("root") : nullptr;
  const bool root = root_text && strcasecmp(root_text, "true") == 0;
  out->set_attribute("root", root ? "True" : "False");
  xml_item_c* keys = child_named(view, "keys");
  if (!keys) {
    ZKTR_PRINT(TR_ERROR, "\"Keys\" node not found in command xml");
    return;
  }
  auto has_key = [&](const char* name) {
    for (xml_item_c* k = out_keys->first_child_item(); k; k = k->next_sibling_item()) {
      const char* n = k->attribute_text("name");
      if (n && std::strcmp(n, name) == 0) return true;
    }
    return false;
  };
  auto add_key = [&](const char* name) {
    auto* key = new xml_item_c("key");
    key->set_attribute("name", name);
    if (!xml_tree_attach(key, out_keys)) {
      delete key;
      return static_cast<xml_item_c*>(nullptr);
    }
    return key;
  };
  if (root) {
    value_string_list_ct<uint32_t> hives;
    registry_key_c::get_all_hives(hives, access == 11);
    uint32_t v = 0;
    for (bool more = hives.first(v); more; more = hives.next(v, true))
      if (const char* name = hives.current_name(); name && !has_key(name)) add_key(name);
  }
  xml_item_c* errors = nullptr;
  for (xml_item_c* k = keys->first_child_item(); k; k = k->next_sibling_item()) {
    if (!k->name_equals("key")) continue;
    const char* name = k->attribute_text("name");
    if (!name) name = "";
    if (registry_key_c::does_exist(name, access) != 0) {
      ZKTR_PRINT(TR_ERROR, "Registry key \"%s\"does not exist", name);
      if (!errors) {
        errors = new xml_item_c("errors");
        if (!xml_tree_attach(errors, out)) {
          delete errors;
          return;
        }
      }
      auto* error = new xml_item_c("error");
      error->set_attribute("name", name);
      if (!xml_tree_attach(error, errors)) delete error;
      continue;
    }
    xml_item_c* key = add_key(name);
    std::unique_ptr<registry_key_c> opened;
    if (!key || open_in_view(name, access, &opened) != 0) {
      ZKTR_PRINT(TR_ERROR, "Failed to open key %s", name);
      return;
    }
    for (const char* sub = opened->first_subkey(); sub; sub = opened->next_subkey()) {
      auto* subkey = new xml_item_c("subkey");
      subkey->set_attribute("name", sub);
      if (!xml_tree_attach(subkey, key)) delete subkey;
    }
  }
}

bool asks(xml_item_c* registry, const char* name) {
  const char* text = registry ? registry->attribute_text(name) : nullptr;
  return text && strcasecmp(text, "true") == 0;
}

}  // namespace

bool _get_registry_tree(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_registry_tree");
  sys_info_n::init();
  const bool is_64 = sys_info_n::is_64_os();
  z_data_c& reply = *answer.data();
  std::string encoded;
  get_text(*request.data(), "Registry", &encoded);
  if (encoded.empty()) {
    reply.add_generic_value("Reason", "no data");
    return true;
  }
  utl_stream_c text_in(encoded.c_str(), encoded.size());
  std::vector<char> decoded(base64_c::decoded_size_max(encoded.size()) + 1, 0);
  size_t length = decoded.size() - 1;
  xml_tree_c asked;
  bool ok = base64_c::decode(text_in, decoded.data(), &length);
  if (ok) {
    // The console's request may come with a declaration, as the answers do.
    const std::string text(decoded.data(), length);
    ok = asked.load_from_str(text.c_str(), xml_declared(text.c_str()), true);
  }
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "The registry request is not a Base64 XML document\n");
    reply.add_generic_value("Reason", "The registry request cannot be read");
    return false;
  }
  xml_item_c* registry = asked.root() && asked.root()->name_equals("Registry") ? asked.root() : nullptr;
  const bool x86 = asks(registry, "x86"), x64 = asks(registry, "x64");
  if (!x86 && !x64) {
    reply.add_generic_value("Reason", "No keys were set");
    return true;
  }
  xml_tree_c tree;
  if (!tree.load_from_str("<?xml version=\"1.0\"?><Registry><x86><keys></keys></x86><x64><keys></keys></x64></Registry>") ||
      !tree.root())
    return false;
  xml_item_c* out = tree.root();
  out->set_attribute("x86", x86 ? "True" : "False");
  out->set_attribute("x64", x64 ? "True" : "False");
  if (x86) {
    if (is_64) reply.add_generic_value("Reason", "Not x86 OS; 32 Registry is not available");
    else read_view(registry, out, "x86");
  }
  if (x64) {
    if (is_64) read_view(registry, out, "x64");
    else reply.add_generic_value("Reason", "Not 64 OS; 64 Registry is not available");
  }
  tree.unlink(out);
  if (!attach_item(reply, out)) return false;
  utl_stream_c shown;
  out->write_start_tag(shown);
  ZKTR_PRINT(TR_DEVELOPMENT, "Sent registry tree answer:\n%s", shown.c_str());
  return true;
}

}  // namespace rep_comm_exec_n
