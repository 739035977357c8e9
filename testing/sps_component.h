// The SharePoint farm link library's stand-in and the COM+ component's files
// in the program's directory (the host root), with the service manager's
// stand-in and the engine's service: what a SharePoint host's browse manager loads and installs.
#pragma once
#include <fstream>
#include <string>

#include "mtk/mix.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "sharepoint_iis/sps_support.h"

namespace ha_test {

inline void place_sps_component() {
  mix_n::forget_exe_dir();
  sps_browse_manager_c::forget_process_state();
  const std::string root = plat::host_root();
  plat::make_dirs(root + "/services");
  std::ofstream(root + "/services/backend") << "standin\n";
  for (const char* f : {"farmlink.dll", "harbel.dll", "harbel.tlb", "harbel_o14.dll", "harbel_o14.tlb"})
    std::ofstream(root + "/" + f) << "";
  // The engine's own service, whose account joins the application's role.
  plat::scm::service_config_s engine{"QVKeldraneTDXEngine", "Engine", "\"/opt/haengine\""};
  engine.account = "LocalSystem";
  plat::scm::create_service(engine);
}

}  // namespace ha_test
