// The farm link library's browse answers, as a farm file scripts them, read
// by the browse manager: whatever names, depths and counts come back, the walk
// stays within the library's bounds, each path is its parent's and its key,
// and nothing crashes. The walk at start over the same answers, when it is
// kept, answers a later manager exactly as the library does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "mtk/mix.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_com_plus.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"

namespace {

void sps_browse_fuzz_put(const std::string& key, const char* name, const std::string& value) {
  plat::hkey_t k = nullptr;
  bool created = false;
  const std::u16string sub = plat::utf8_to_utf16(key), v = plat::utf8_to_utf16(value), n = plat::utf8_to_utf16(name);
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_ALL_ACCESS, &k, &created) != 0) std::abort();
  plat::reg_set_value(k, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1)));
  plat::reg_close_key(k);
}

// SharePoint 12 of a farm on this host, the application installed with its
// service, once per process.
void sps_browse_fuzz_host() {
  static const bool ready = [] {
    const std::string& root = fuzz_host_root("sps_browse_answers_fuzz");
    const std::string key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\12.0";
    sps_browse_fuzz_put(key, "Location", "C:\\SP");
    sps_browse_fuzz_put(key + "\\WSS", "ServerRole", "WFE");
    sps_browse_fuzz_put(key + "\\Secure\\ConfigDB", "dsn", "Data Source=SQL1;Initial Catalog=Cfg");
    sps_browse_fuzz_put(key + "\\Secure\\ConfigDB", "Id", "{fuzz-farm}");
    plat::make_dirs(root + "/drives/C/SP/BIN");
    std::ofstream(root + "/drives/C/SP/BIN/stsadm.exe") << "x";
    plat::make_dirs(root + "/services");
    std::ofstream(root + "/services/backend") << "standin\n";
    for (const char* f : {"farmlink.dll", "harbel.dll", "harbel.tlb"}) std::ofstream(root + "/" + f) << "";
    mix_n::forget_exe_dir();
    spfarm::catalogue_s c;
    spfarm::complus_app_s app;
    app.name = sps_com_plus_n::application;
    app.dll = root + "/harbel.dll";
    app.service = sps_com_plus_n::service;
    c.apps.push_back(app);
    plat::scm::service_config_s svc{sps_com_plus_n::service, "x", "\"dllhost.exe\""};
    // The engine's own service, whose account joins the application's role in a repair.
    plat::scm::service_config_s engine{"QVKeldraneTDXEngine", "Engine", "\"/opt/haengine\""};
    engine.account = "LocalSystem";
    return spfarm::save_catalogue(c) && plat::scm::create_service(svc) && plat::scm::create_service(engine);
  }();
  if (!ready) std::abort();
}

struct sps_browse_fuzz_walk_s {
  sps_browse_manager_c& m;
  size_t nodes = 0;
  // What the manager answered, one line each.
  std::string seen = {};
  void walk(const sps_browse_node_c& node, size_t depth) {
    if (depth > spfarm::max_depth + 1 || nodes > spfarm::max_nodes) std::abort();
    sps_browse_list_t children;
    seen += m.browse_children(node, children) ? "children " : "no children ";
    seen += node.path + "\n";
    for (const auto& c : children) {
      ++nodes;
      if (c->name.size() > spfarm::max_text || c->server.size() > spfarm::max_text) std::abort();
      if (!c->key.empty() && c->path != (node.path.empty() ? c->key : node.path + "\\" + c->key)) std::abort();
      seen += c->path + "|" + c->key + "|" + c->name + "|" + c->info + "|" + c->server + "|" + c->location + "|" +
              std::to_string(c->type) + "|" + std::to_string(c->site_id) + "\n";
      // A node without a path names the top level again: its children are
      // the walk's start, not a level below.
      if (!c->path.empty()) walk(*c, depth + 1);
    }
  }
};

// Everything a reading request of a readied manager answers, one line each;
// empty when it cannot be readied.
std::string sps_browse_fuzz_answers(bool from_walk) {
  sps_browse_manager_c m;
  std::string error;
  if (!m.init_manager(error)) return {};
  if (m.answers_from_walk() != from_walk) std::abort();
  std::string out;
  uint32_t mask = 0, v[4] = {};
  std::vector<std::string> servers;
  out += m.query_server_role("web01", mask) ? "role " + std::to_string(mask) + "\n" : "no role\n";
  out += m.get_farm_version(v) ? "version " + std::to_string(v[0]) + "." + std::to_string(v[3]) + "\n" : "no version\n";
  if (m.query_farm_servers(servers))
    for (const std::string& s : servers) {
      int32_t type = 0;
      out += "server " + s + (m.query_farm_server_install_type(s, type) ? " " + std::to_string(type) : " -") + "\n";
    }
  sps_browse_node_c top;
  if (!m.browse_farm(top)) return out + "no top\n";
  sps_browse_fuzz_walk_s walk{m};
  walk.walk(top, 0);
  return out + "top " + top.path + "|" + top.name + "\n" + walk.seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sps_browse_fuzz_host();
  std::ofstream(spfarm::farm_file(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  sps_browse_manager_c m;
  std::string error;
  if (!m.init_manager(error)) return 0;
  uint32_t mask = 0, count = 0;
  std::vector<std::string> servers;
  m.query_server_role("web01", mask);
  m.query_farm_server_count(count);
  if (m.query_farm_servers(servers) && servers.size() != count) std::abort();
  sps_browse_node_c top;
  if (!m.browse_farm(top)) return 0;
  sps_browse_fuzz_walk_s walk{m};
  walk.walk(top, 0);
  // The walk at start over the same farm; kept, it answers as the library does.
  sps_browse_manager_c::forget_process_state();
  sps_browse_manager_c::start_prebrowse_sps_farm_data_thread();
  sps_browse_manager_c::wait_prebrowse(UINT32_MAX);
  sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread();
  if (sps_browse_manager_c::has_kept_farm_walk()) {
    const std::string kept = sps_browse_fuzz_answers(true);
    sps_browse_manager_c::forget_process_state();
    const std::string asked = sps_browse_fuzz_answers(false);
    if (!kept.empty() && !asked.empty() && kept != asked) std::abort();
  }
  sps_browse_manager_c::forget_process_state();
  return 0;
}
