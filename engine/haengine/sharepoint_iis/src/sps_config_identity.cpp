// The replica standing in for the master in its farm: the server's name in
// the farm and in Central Administration's URL, the farm and server ids and
// the configuration database's host in the registry, the old server's
// removal, and the master's SharePoint keys and IIS metadata copied here.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "authentication/access_token.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/remote_hosts.h"
#include "platform/shares.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/digest.h"

namespace {

constexpr const char* sps_idn_ext_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

std::string sps_idn_spkey(int32_t version) { return std::string(sps_idn_ext_key) + (version == 2 ? "14.0" : "12.0"); }
std::string sps_idn_oskey(int32_t version) {
  return std::string("SOFTWARE\\Microsoft\\Office Server\\") + (version == 1 ? "12.0" : "14.0");
}
uint32_t sps_idn_view() { return plat::reg_is_64bit_system() ? plat::KEY_WOW64_64KEY : 0; }

bool sps_idn_key_exists(const std::string& key) {
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE | sps_idn_view(), &k) != 0)
    return false;
  plat::reg_close_key(k);
  return true;
}

bool sps_idn_write(const std::string& key, const char* name, const std::string& value) {
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_SET_VALUE | sps_idn_view(), &k) != 0)
    return false;
  const bool ok = plat::reg_set_value(k, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))) == 0;
  plat::reg_close_key(k);
  return ok;
}

std::string sps_idn_trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A host that may stand in a DSN's "Data Source": a safe name without the
// DSN's own separators.
bool sps_idn_dsn_host(const std::string& host) {
  return sps_safe_tool_arg(host) && host.find_first_of(";=\\/ ") == std::string::npos;
}

}  // namespace

bool sps_safe_tool_arg(const std::string& s) {
  if (s.empty() || s[0] == '-') return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
  return true;
}

bool sps_dsn_with_host(const std::string& dsn, const std::string& new_host, std::string& out, std::string& old_host,
                       bool& changed) {
  out.clear();
  old_host.clear();
  changed = false;
  size_t at = 0;
  while (at <= dsn.size()) {
    size_t end = dsn.find(';', at);
    if (end == std::string::npos) end = dsn.size();
    const size_t eq = dsn.find('=', at);
    if (eq != std::string::npos && eq < end) {
      const std::string name = sps_idn_trim(dsn.substr(at, eq - at));
      if (strcasecmp(name.c_str(), "Data Source") == 0 || strcasecmp(name.c_str(), "Server") == 0) {
        // Only the host goes: blanks around the value, the instance and
        // every other part stay as they were.
        size_t b = eq + 1;
        while (b < end && (dsn[b] == ' ' || dsn[b] == '\t')) ++b;
        size_t h = b;
        while (h < end && dsn[h] != '\\' && dsn[h] != ' ' && dsn[h] != '\t') ++h;
        old_host = dsn.substr(b, h - b);
        if (strcasecmp(old_host.c_str(), new_host.c_str()) == 0) {
          out = dsn;
          return true;
        }
        out = dsn.substr(0, b) + new_host + dsn.substr(h);
        changed = true;
        return true;
      }
    }
    at = end + 1;
  }
  return false;
}

bool sps_config_c::_run_stsadm(const std::vector<const char*>& args, bool secrets, utl_stream_c* err) {
  ZKTR_ENTRY("sps_config_c::_run_stsadm");
  exec_c run(_stsadm_path.c_str());
  exec_c::quoted_args_c line(_stsadm_path.c_str());
  for (const char* a : args) {
    if (!line.add_argument(a, false)) {
      ZKTR_PRINT(TR_ERROR, "The command line of %s is too long\n", _stsadm_path.c_str());
      _secrets.clear();
      return false;
    }
  }
  run.set_trace_args(!secrets);
  const bool ok = _execute_and_wait(run, line, tool_wait_seconds, err);
  _secrets.clear();
  return ok;
}

bool sps_config_c::_update_server_name(const std::string& old_name, const std::string& new_name) {
  ZKTR_ENTRY("sps_config_c::_update_server_name");
  const std::string wss = sps_idn_spkey(_version) + "\\WSS";
  std::string url;
  if (!sps_registry_text(wss, "CentralAdministrationURL", url) || url.empty()) return true;
  auto upper = [](std::string s) {
    for (char& c : s)
      if (std::islower(static_cast<unsigned char>(c))) c = char(c - 32);
    return s;
  };
  url = upper(url);
  const std::string from = upper(old_name), to = upper(new_name);
  const size_t at = from.empty() ? std::string::npos : url.find(from);
  if (at == std::string::npos) return true;
  url.replace(at, from.size(), to);
  if (!sps_idn_write(wss, "CentralAdministrationURL", url))
    ZKTR_PRINT(TR_ERROR, "Failed to rename [%s] to [%s] in CA url [%s].\n", old_name.c_str(), new_name.c_str(),
               url.c_str());
  return true;
}

bool sps_config_c::_rename_server_by_tool(const std::string& old_name, const std::string& new_name) {
  ZKTR_ENTRY("sps_config_c::_rename_server_by_tool");
  if (!sps_safe_tool_arg(old_name) || !sps_safe_tool_arg(new_name)) {
    ZKTR_PRINT(TR_ERROR, "A server name cannot be given to stsadm\n");
    return false;
  }
  if (!_run_stsadm({"-o", "renameserver", "-oldservername", old_name.c_str(), "-newservername", new_name.c_str()},
                   false, nullptr))
    return false;
  return _update_server_name(old_name, new_name);
}

bool sps_config_c::rename_server(const std::string& old_name, const std::string& new_name) {
  ZKTR_ENTRY("sps_config_c::rename_server");
  sps_browse_manager_c a;
  std::string error;
  if (!a.init_manager(error)) {
    ZKTR_PRINT(TR_ERROR, " sps_browse_manager init failed: %s", error.c_str());
    return false;
  }
  remove_sps_config_cache();
  if (_rename_server_by_tool(old_name, new_name)) return true;
  ZKTR_PRINT(TR_ERROR, "Calling stsadm to renameserver failes.");
  sps_browse_manager_c b;
  if (!b.init_manager(error)) {
    ZKTR_PRINT(TR_ERROR, " sps_browse_manager init failed: %s", error.c_str());
    return false;
  }
  std::vector<std::string> servers;
  b.query_farm_servers(servers);
  bool has_old = false, has_new = false;
  for (const std::string& s : servers) {
    has_old = has_old || strcasecmp(s.c_str(), old_name.c_str()) == 0;
    has_new = has_new || strcasecmp(s.c_str(), new_name.c_str()) == 0;
  }
  ZKTR_PRINT(TR_DEBUG, "Server name is in Farm config DB: %s[%s], %s[%s]", old_name.c_str(), has_old ? "Y" : "N",
             new_name.c_str(), has_new ? "Y" : "N");
  if (has_old && !has_new) {
    remove_sps_config_cache();
    const bool ok = b.change_servername_from_db(old_name, new_name);
    ZKTR_PRINT(TR_DEBUG, ok ? "The operation of changing server name from DB via API is successful!"
                            : "The operation of changing server name from DB via API is failed!");
    return ok;
  }
  return !has_old && has_new;
}

bool sps_config_c::_find_browse_node_name(sps_browse_manager_c& browser, const sps_browse_node_c& start,
                                          std::string& name) {
  // The farm's tree is bounded; this bounds a walk over a tree that is not.
  struct walk_s {
    sps_browse_manager_c& browser;
    std::string& name;
    bool find(const sps_browse_node_c& node, int depth) {
      if (depth > 64) return false;
      sps_browse_list_t children;
      if (!browser.browse_children(node, children)) return false;
      for (const auto& c : children) {
        if (c->type == 402) return name = c->get_name_utf8(), true;
        if (find(*c, depth + 1)) return true;
      }
      return false;
    }
  } walk{browser, name};
  return walk.find(start, 0);
}

bool sps_config_c::delete_alternate_domain(const std::string& url, const std::string& incoming_url) {
  ZKTR_ENTRY("sps_config_c::delete_alternate_domain");
  if (!sps_safe_tool_arg(url) || !sps_safe_tool_arg(incoming_url)) return false;
  return _run_stsadm({"-o", "deletealternatedomain", "-url", url.c_str(), "-incomingurl", incoming_url.c_str()},
                     false, nullptr);
}

bool sps_config_c::remove_server_from_DB(const std::string& server) {
  ZKTR_ENTRY("sps_config_c::remove_server_from_DB");
  const std::string name = server.empty() ? _host : server;
  sps_browse_manager_c browser;
  std::string error;
  if (!browser.init_manager(error)) {
    ZKTR_PRINT(TR_ERROR, " sps_browse_manager init failed: %s", error.c_str());
    return false;
  }
  return browser.remove_server_from_db(name);
}

bool sps_config_c::re_associate_webapp_contentDB() {
  ZKTR_ENTRY("sps_config_c::re_associate_webapp_contentDB");
  sps_browse_manager_c browser;
  std::string error;
  if (!browser.init_manager(error)) {
    ZKTR_PRINT(TR_ERROR, " sps_browse_manager init failed: %s", error.c_str());
    return false;
  }
  return browser.re_associate_webapp_contentDB();
}

bool sps_config_c::verify_local_server_id(const std::string& server) {
  ZKTR_ENTRY("sps_config_c::verify_local_server_id");
  const std::string name = server.empty() ? _host : server;
  std::string farm_id, error;
  {
    sps_browse_manager_c first;
    if (!first.init_manager(error)) {
      ZKTR_PRINT(TR_ERROR, "Unable to verify SP server ID due failed to init COM+ manager.\n");
      return false;
    }
    if (!first.query_farm_server_id(name, farm_id)) {
      ZKTR_PRINT(TR_ERROR, "Failed to query server ID for [%s]. Shutdown COM+ app and try again ...\n", name.c_str());
      if (!first.shutdown_sps_com_plus_application(false)) return false;
      sps_browse_manager_c second;
      if (!second.init_manager(error)) {
        ZKTR_PRINT(TR_ERROR, "Unable to verify SP server ID due failed to init COM+ manager.\n");
        return false;
      }
      if (!second.query_farm_server_id(name, farm_id)) {
        ZKTR_PRINT(TR_ERROR, "Failed to query server ID for [%s] in second chance.\n", name.c_str());
        return false;
      }
    }
  }
  std::string local;
  if (!sps_registry_text(sps_idn_spkey(_version), "ServerId", local)) {
    ZKTR_PRINT(TR_ERROR, "Unable to verify SP server ID due failed query local server ID from registry.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Server ID of [%s] is '%s' in CONFIG DB and '%s' in Registry.\n", name.c_str(),
             farm_id.c_str(), local.c_str());
  if (!sps_idn_write(sps_idn_spkey(_version), "ServerId", farm_id)) {
    ZKTR_PRINT(TR_ERROR, "Unable to verify SP server ID due failed to set it to {%s}.\n", farm_id.c_str());
    return false;
  }
  return true;
}

bool sps_config_c::set_server_id(const std::string& id) {
  ZKTR_ENTRY("sps_config_c::set_server_id");
  const std::string key = sps_idn_spkey(_version);
  if (!sps_idn_key_exists(key)) {
    ZKTR_PRINT(TR_ERROR, "The registry key [%s] does not exist on this server.\n", key.c_str());
    return false;
  }
  if (sps_idn_write(key, "ServerId", id)) return true;
  ZKTR_PRINT(TR_ERROR, "Set registry key [%s] with server id [%s] failed.\n", key.c_str(), id.c_str());
  return false;
}

bool sps_config_c::query_farm_id(std::string& id) {
  id.clear();
  const std::string key = sps_idn_spkey(_version) + "\\Secure\\ConfigDB";
  return sps_idn_key_exists(key) && sps_registry_text(key, "Id", id) && !id.empty();
}

bool sps_config_c::set_farm_id(const std::string& id) {
  const std::string key = sps_idn_spkey(_version) + "\\Secure\\ConfigDB";
  return sps_idn_key_exists(key) && sps_idn_write(key, "Id", id);
}

bool sps_config_c::set_cfgdb_dsn_host_reg(const std::string& new_host) {
  ZKTR_ENTRY("sps_config_c::set_cfgdb_dsn_host_reg");
  if (new_host.empty()) return false;
  if (!sps_idn_dsn_host(new_host)) {
    ZKTR_PRINT(TR_ERROR, "'%s' cannot be the configuration database's host\n", new_host.c_str());
    return false;
  }
  const std::string key = sps_idn_spkey(_version) + "\\Secure\\ConfigDB";
  std::string dsn, moved, old_host;
  bool changed = false;
  if (!sps_registry_text(key, "dsn", dsn)) return false;
  if (!sps_dsn_with_host(dsn, new_host, moved, old_host, changed)) {
    ZKTR_PRINT(TR_ERROR, "The configuration database's DSN names no data source\n");
    return false;
  }
  if (!changed) return true;
  if (!sps_idn_write(key, "dsn", moved)) return false;
  ZKTR_PRINT(TR_DEBUG, "configdb dsn is successfully modified from server[%s] to server[%s].\n", old_host.c_str(),
             new_host.c_str());
  return true;
}

bool sps_config_c::get_cfgdb_dsn_hostname_reg(std::string& host) {
  host.clear();
  {
    sps_browse_manager_c browser;
    std::string error;
    browser.init_manager(error);
  }
  sps_farm_config_s farm;
  query_farm_config(farm);
  size_t at = 0;
  while (at < farm.db_inst.size() && host.empty()) {
    size_t end = farm.db_inst.find('\\', at);
    if (end == std::string::npos) end = farm.db_inst.size();
    host = farm.db_inst.substr(at, end - at);
    at = end + 1;
  }
  return true;
}

bool sps_config_c::_connect_ipc_share(const std::string& server, const std::string& user,
                                      const std::string& password) {
  return plat::wnet_add_connection2("\\\\" + server + "\\IPC$", user, password) == 0;
}

bool sps_config_c::_set_backup_restore_privileges(bool enable) {
  namespace tok = current_process_access_token_n;
  if (!tok::open_token()) return false;
  const privilege_state_t backup = tok::set_privilege(backup_privilege, enable);
  const privilege_state_t restore = tok::set_privilege(restore_privilege, enable);
  return !enable || (backup == privilege_enabled && restore == privilege_enabled);
}

namespace {

// The folder of hive files below a host root: made 0700 when missing, never
// through a link.
bool sps_idn_hive_dir(const std::string& root, std::string& dir) {
  dir = root + "/" + sps_config_c::hive_folder;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::chmod(dir.c_str(), 0700) == 0;
}

// The master's file as its share gives it, into a new local file of mode
// 0600; bounded, no link followed on either side.
bool sps_idn_copy(const std::string& from, const std::string& to) {
  plat::unique_fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) > sps_config_c::max_hive_bytes)
    return false;
  plat::unique_fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    total += uint64_t(n);
    if (total > sps_config_c::max_hive_bytes) return false;
    for (ssize_t w = 0; w < n;) {
      const ssize_t m = ::write(out.get(), buf + w, size_t(n - w));
      if (m <= 0) return false;
      w += m;
    }
  }
  return ::fsync(out.get()) == 0 && out.close();
}

bool sps_idn_save(plat::hkey_t root, const std::string& key, const std::string& file) {
  ZKTR_ENTRY("sps_idn_save");
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key), path = plat::utf8_to_utf16(file);
  if (plat::reg_open_key(root, sub.c_str(), plat::KEY_READ | sps_idn_view(), &k) != 0) return false;
  const uint32_t e = plat::reg_save_key(k, path.c_str());
  plat::reg_close_key(k);
  if (e != 0) ZKTR_PRINT(TR_ERROR, "Cannot save %s to %s (%u)\n", key.c_str(), file.c_str(), e);
  return e == 0 && ::chmod(file.c_str(), 0600) == 0;
}

bool sps_idn_restore(const std::string& key, const std::string& file) {
  ZKTR_ENTRY("sps_idn_restore");
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key), path = plat::utf8_to_utf16(file);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_ALL_ACCESS | sps_idn_view(), &k) != 0)
    return false;
  const uint32_t e = plat::reg_restore_key(k, path.c_str(), plat::REG_FORCE_RESTORE);
  plat::reg_close_key(k);
  if (e != 0) ZKTR_PRINT(TR_ERROR, "Cannot restore %s from %s (%u)\n", key.c_str(), file.c_str(), e);
  return e == 0;
}

}  // namespace

bool sps_config_c::copy_registry_from_server(const std::string& server, const std::string& user,
                                             const std::string& password) {
  ZKTR_ENTRY("sps_config_c::copy_registry_from_server");
  utl_stream_c sys;
  if (!get_system_dir_path(sys)) return false;
  if (!sps_safe_tool_arg(server) || server.find_first_of("\\/") != std::string::npos) return false;
  const std::string n1 = std::to_string(uint32_t(utl_n::generate_unique_id64()));
  const std::string n2 = std::to_string(uint32_t(utl_n::generate_unique_id64()));
  const std::string machine = "\\\\" + server;
  plat::hkey_t master = nullptr;
  bool share = false;
  if (plat::reg_connect_registry(machine.c_str(), plat::HKEY_LOCAL_MACHINE, &master) != 0) {
    share = _connect_ipc_share(server, user, password);
    if (plat::reg_connect_registry(machine.c_str(), plat::HKEY_LOCAL_MACHINE, &master) != 0) {
      ZKTR_PRINT(TR_ERROR, "Cannot connect to the registry of %s\n", server.c_str());
      return false;
    }
  }
  _set_backup_restore_privileges(true);
  // The master saves into its own folder; its share shows this host the
  // same files, which are copied into this host's folder and restored.
  std::string master_root, master_dir, local_dir;
  const bool dirs = plat::remote_host_root(server, &master_root) && sps_idn_hive_dir(master_root, master_dir) &&
                    sps_idn_hive_dir(plat::host_root(), local_dir);
  const std::string p1 = master_dir + "/" + n1 + ".hiv", p2 = master_dir + "/" + n2 + ".hiv";
  const std::string s1 = p1, s2 = p2;
  const std::string l1 = local_dir + "/" + n1 + ".hiv", l2 = local_dir + "/" + n2 + ".hiv";
  const std::string spkey = sps_idn_spkey(_version), oskey = sps_idn_oskey(_version);
  bool ok = false;
  if (dirs && sps_idn_save(master, spkey, p1) && sps_idn_save(master, oskey, p2)) {
    if (!share) _connect_ipc_share(server, user, password);
    if (sps_idn_copy(s1, l1) && sps_idn_copy(s2, l2)) {
      const bool first = sps_idn_restore(spkey, l1);
      ok = first && sps_idn_restore(oskey, l2);
    } else {
      ZKTR_PRINT(TR_ERROR, "Cannot copy the saved keys from %s\n", server.c_str());
    }
  }
  if (dirs)
    for (const std::string* f : {&s1, &s2, &p1, &p2, &l1, &l2}) ::unlink(f->c_str());
  _set_backup_restore_privileges(false);
  plat::reg_close_key(master);
  return ok;
}

bool sps_config_c::sync_iis(const std::string& source, const std::string& target, const std::string& user,
                            const std::string& password) {
  ZKTR_ENTRY("sps_config_c::sync_iis");
  utl_stream_c sys;
  if (!get_system_dir_path(sys)) return false;
  if (!sps_safe_tool_arg(source) || !sps_safe_tool_arg(target) || !sps_safe_tool_arg(user)) return false;
  // The system's script host is the console script host beside the program
  // (platform/cscript), which takes the system's IIS script by its name; the
  // host root goes along, as with the engine's own scripts.
  const std::string program = plat::program_file_dir() + "/" + exec_c::cscript_program;
  const std::string script = std::string(sys.c_str()) + "/iiscnfg.vbs";
  const std::string host_root = "//hostroot:" + plat::host_root();
  ZKTR_PRINT(TR_DEBUG, "Sync IIS metadata from [%s] to [%s] with user [%s]...\n", source.c_str(), target.c_str(),
             user.c_str());
  _secrets.push_back(password);
  return _run_tool(program,
                   {"//B", host_root.c_str(), script.c_str(), "/copy", "/s", source.c_str(), "/u", user.c_str(), "/p",
                    password.c_str(), "/ts", target.c_str(), "/tu", user.c_str(), "/tp", password.c_str()},
                   true);
}
