// "CheckIfCSinstalled" (80), "Autodiscovery" (42) and "AutoconfigReplicaDb"
// (72): the application discoverers and the automatic configuration of a
// replica's application; "GetOracleInstanceList" (108) and
// "OracleDBAutodiscovery" (109): the host's Oracle instances and their trees.
#include <memory>
#include <string>

#include "application_discovery/apps_discovery.h"
#include "application_discovery/mssql_discovery.h"
#include "application_discovery/oracle_discovery.h"
#include "executor/exec_subsystems.h"
#include "executor/rep_comm_exec.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace rep_comm_exec_n {
namespace {

int32_t discovery_type_of(z_command_c& request) {
  int type = 0;
  if (!request.data()->get_generic_value("Type", type)) type = 0;
  return type;
}

bool discovery_flag_of(z_command_c& request, const char* name) {
  bool on = false;
  if (!request.data()->get_generic_value(name, on)) on = false;
  return on;
}

}  // namespace

bool _is_appl_installed(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_is_appl_installed");
  std::unique_ptr<apps_discovery_c> discovery(create_apps_discovery(discovery_type_of(request)));
  if (!discovery) {
    answer.data()->add_generic_value("Result", false);
    return false;
  }
  utl_stream_c reason;
  int16_t version = 0;
  const bool installed = discovery->is_appl_installed(reason, version);
  answer.data()->add_generic_value("Result", installed);
  if (!installed) answer.data()->add_generic_value("Reason", reason.c_str());
  return true;
}

bool _db_autodiscovery(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_db_autodiscovery");
  const int32_t type = discovery_type_of(request);
  utl_stream_c ip, db_name, user_name, password;
  request.data()->get_generic_value("IP", ip);
  request.data()->get_generic_value("db_name", db_name);
  request.data()->get_generic_value("user_name", user_name);
  request.data()->get_generic_value("db_password", password);
  const bool is_ar = discovery_flag_of(request, "is_ar");
  const bool reg_synchro = discovery_flag_of(request, "reg_synchro");
  const bool topology = discovery_flag_of(request, "discov_topology");
  int product = type;
  if (!request.data()->get_generic_value("Product", product)) product = type;

  std::unique_ptr<apps_discovery_c> discovery(create_apps_discovery(type));
  // SQL Server's instance list follows the cluster on a node.
  if (auto* sql = dynamic_cast<mssql_discovery_c*>(discovery.get())) sql->set_cluster(engine_env().cluster.load());
  if (!discovery) {
    answer.data()->add_generic_value("Result", false);
    message_c m("ER01488");
    m << apps_discovery_application_name(type);
    answer.data()->add_generic_value("AutodiscoveryTree", m.text());
    return false;
  }
  ZKTR_PRINT(TR_LOG, "============ Start DB autodiscovery ==========\n");
  utl_stream_c tree;
  const bool ok = topology ? discovery->fetch_db_topology(user_name.c_str(), password.c_str(), db_name.c_str(),
                                                          ip.c_str(), product, is_ar, reg_synchro, tree)
                           : discovery->fetch_db_info(user_name.c_str(), password.c_str(), db_name.c_str(), ip.c_str(),
                                                      product, is_ar, reg_synchro, tree);
  answer.data()->add_generic_value("AutodiscoveryTree", tree.c_str());
  answer.data()->add_generic_value("Result", ok);
  discovery.reset();
  ZKTR_PRINT(TR_LOG, "============ Finish DB autodiscovery ==========\n");
  return true;
}

bool _get_oracle_instance_list(z_command_c&, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_oracle_instance_list");
  ora_inst_list_t list;
  Oracle_discovery_c::get_instance_list(list);
  const std::string text = ora_discovery_n::inst_list_document(list);
  while (!list.empty()) list.pop_back();
  answer.data()->add_generic_value("AutodiscoveryTree", text.c_str());
  answer.data()->add_generic_value("Result", true);
  return true;
}

bool _oracle_autodiscovery(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_oracle_autodiscovery");
  utl_stream_c text;
  request.data()->get_generic_value("OraInstList", text);
  const bool is_ar = discovery_flag_of(request, "is_ar");
  int product = 0;
  if (!request.data()->get_generic_value("Product", product)) product = 0;
  // The document may carry passwords: the reader never traces it.
  ora_inst_list_t list = ora_discovery_n::inst_list_from_text(text.c_str());
  Oracle_discovery_c discovery;
  utl_stream_c tree;
  const bool ok = discovery.fetch_multi_db_info(list, product, is_ar, tree);
  answer.data()->add_generic_value("AutodiscoveryTree", tree.c_str());
  answer.data()->add_generic_value("Result", ok);
  while (!list.empty()) list.pop_back();
  return true;
}

bool _autoconfig_replica_db(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_autoconfig_replica_db");
  utl_stream_c tree;
  request.data()->get_generic_value("AutodiscoveryTree", tree);
  std::unique_ptr<auto_configuration_c> configuration = subsystems().new_auto_configuration();
  bool ok = false;
  std::string messages;
  if (configuration) {
    ok = configuration->autoconfig_replica(tree.c_str(), &messages);
  } else {
    message_c m(replicator_c::unavailable_message);
    m << "AutoconfigReplicaDb";
    messages = m.text();
    ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
  }
  answer.data()->add_generic_value("Result", ok);
  answer.data()->add_generic_value("Message", messages.c_str());
  return ok;
}

}  // namespace rep_comm_exec_n
