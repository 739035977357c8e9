// The farm link library's browse answers, as a farm file scripts them, read
// by the browse manager: whatever names, depths and counts come back, the walk
// stays within the library's bounds, each path is its parent's and its key,
// and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "mtk/mix.h"
#include "platform/scm.h"
#include "sharepoint_iis/sps_com_plus.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"

namespace {

// The application installed with its service, once per process.
void sps_browse_fuzz_host() {
  static const bool ready = [] {
    const std::string& root = fuzz_host_root("sps_browse_answers_fuzz");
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
    return spfarm::save_catalogue(c) && plat::scm::create_service(svc);
  }();
  if (!ready) std::abort();
}

struct sps_browse_fuzz_walk_s {
  sps_browse_manager_c& m;
  size_t nodes = 0;
  void walk(const sps_browse_node_c& node, size_t depth) {
    if (depth > spfarm::max_depth + 1 || nodes > spfarm::max_nodes) std::abort();
    sps_browse_list_t children;
    m.browse_children(node, children);
    for (const auto& c : children) {
      ++nodes;
      if (c->name.size() > spfarm::max_text || c->server.size() > spfarm::max_text) std::abort();
      if (!c->key.empty() && c->path != (node.path.empty() ? c->key : node.path + "\\" + c->key)) std::abort();
      walk(*c, depth + 1);
    }
  }
};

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
  return 0;
}
