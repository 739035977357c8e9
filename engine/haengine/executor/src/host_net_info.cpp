// The network information this engine carries: the general command's narrow
// interface answered by network_services' net_info_c.
#include <memory>

#include "executor/exec_subsystems.h"
#include "network_services/net_info.h"
#include "service/engine_env.h"

namespace rep_comm_exec_n {
namespace {

class host_net_info_c : public net_info_c {
 public:
  bool partial_info(const char* address, uint32_t flags, xml_item_c* item) override {
    return ::net_info_c::partial_info(address, flags, item, engine_env().cluster.load());
  }
  bool _init(const char* address, uint32_t selection) override {
    _info._set_cluster(engine_env().cluster.load());  // none: not a cluster node
    return _info._init(address, static_cast<int>(selection), nullptr, nullptr, nullptr);
  }
  bool to_xml(xml_item_c* item) override { return _info.to_xml(item); }

 private:
  ::net_info_c _info;
};

}  // namespace

std::unique_ptr<net_info_c> new_host_net_info() { return std::make_unique<host_net_info_c>(); }

}  // namespace rep_comm_exec_n
