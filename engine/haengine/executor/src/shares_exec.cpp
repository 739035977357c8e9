#include <cstdint>
#include <string>

#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "sync/shares_manager.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"

namespace rep_comm_exec_n {

bool _get_shared_folders(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_shared_folders");
  // An opaque flag of the management side, echoed.
  int reason = 32;
  request.data()->get_generic_value("Reason", reason);
  xml_item_c* list = attach_item(*answer.data(), "file_list");
  if (!list) return true;
  list->set_attribute("request_flag", reason);
  shares_manager_c shares(nullptr, 0);
  if (!shares.enum_local_shares()) {
    ZKTR_PRINT(TR_ERROR, "Enumerate the host's shares failed: %s\n", shares.error_text().c_str());
    return true;
  }
  for (const auto& s : shares.shares()) {
    if (s->path.empty()) continue;
    add_entry(list, (s->name + "|" + s->path).c_str(), "dir");
  }
  return true;
}

}  // namespace rep_comm_exec_n
