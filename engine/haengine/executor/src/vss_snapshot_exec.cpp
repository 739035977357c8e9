// The shadow-copy commands of the basic executor: a manager of the snapshot
// database over the host's VSS implementation for each command.
#include <memory>

#include "executor/rep_comm_exec.h"
#include "mtk/sync.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/stream.h"

namespace rep_comm_exec_n {
namespace {

std::unique_ptr<volume_snapshot_man_c> new_manager() {
  return std::make_unique<volume_snapshot_man_c>(new vss_snapshot_c);
}

bool usable(volume_snapshot_man_c& m) {
  mtk_lock_c hold(&volume_snapshot_man_c::lock());
  return m.implementation()->is_available();
}

// "ID", and "Directory" when asked for; false (traced) when one is missing.
bool read_values(z_command_c& request, const char* command, utl_stream_c& id, utl_stream_c* directory) {
  ZKTR_ENTRY("rep_comm_exec_n::read_values");
  if (!request.data()->get_generic_value("ID", id)) {
    ZKTR_PRINT(TR_ERROR, "Snapshot id is missing in %s\n", command);
    return false;
  }
  if (directory && !request.data()->get_generic_value("Directory", *directory)) {
    ZKTR_PRINT(TR_ERROR, "Expose path for snapshot %s is missing in %s\n", id.c_str(), command);
    return false;
  }
  return true;
}

// The answer's "Result": op's on a manager whose implementation is usable.
template <class Op>
bool answer_result(z_command_c& answer, const Op& op) {
  auto m = new_manager();
  const bool ok = usable(*m) && op(*m);
  answer.data()->add_generic_value("Result", ok);
  return ok;
}

}  // namespace

bool _get_vss_snapshots_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_vss_snapshots_info");
  auto m = new_manager();
  if (!usable(*m)) return true;
  // "SnLst" goes beside the values, below the answer's generic root.
  answer.data()->_get_generic_node();
  answer.data()->add_generic_value("Result", m->list_snapshots(answer.data()));
  return true;
}

bool _expose_vss_snapshot(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_expose_vss_snapshot");
  utl_stream_c id, directory;
  if (!read_values(request, "command_expose_vss_snapshot", id, &directory)) return false;
  ZKTR_PRINT(TR_DEBUG, "Snapshot %s will be exposed to %s.\n", id.c_str(), directory.c_str());
  return true;
}

bool _mount_vss_snapshot(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_mount_vss_snapshot");
  utl_stream_c id, directory;
  if (!read_values(request, "command_mount_vss_snapshot", id, &directory)) return false;
  return answer_result(answer,
                       [&](volume_snapshot_man_c& m) { return m.mount_snapshot(id.c_str(), directory.c_str()); });
}

bool _unmount_vss_snapshot(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_unmount_vss_snapshot");
  utl_stream_c id;
  if (!read_values(request, "command_unmount_vss_snapshot", id, nullptr)) return false;
  return answer_result(answer, [&](volume_snapshot_man_c& m) { return m.unmount_snapshot(id.c_str()); });
}

bool _delete_vss_snapshot(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_delete_vss_snapshot");
  utl_stream_c id;
  if (!read_values(request, "command_delete_vss_snapshot", id, nullptr)) return false;
  return answer_result(answer, [&](volume_snapshot_man_c& m) {
    // A copy that is not mounted is deleted all the same.
    m.unmount_snapshot(id.c_str());
    return m.delete_snapshot(id.c_str());
  });
}

}  // namespace rep_comm_exec_n
