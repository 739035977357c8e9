// A Hyper-V scenario's machine as the run leaves it: on a replica that has
// it, stopped and taken off Hyper-V with its files kept, so that only the
// engine brings it back; elsewhere kept from starting with the host.
#include <string>

#include "hyperv_mng/hyperv.h"
#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "scenario_conf/scenario_conf.h"
#include "service/replicator.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

bool replicator_c::_manage_hyperv_vm_on_run() {
  ZKTR_ENTRY("replicator_c::_manage_hyperv_vm_on_run");
  utl_stream_c id;
  if (!conf()->get_hyper_v_vm_uuid(id) || id.length() == 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get VM GUID to stop it\n");
    return false;
  }
  const std::string uuid = id.c_str();
  if (is_master() || !hyperv_mng_n::is_vm_defined(uuid.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "Set VM %s startup action as None\n", uuid.c_str());
    if (!hyperv_mng_n::set_startup_action(uuid.c_str(), 0)) ZKTR_PRINT(TR_ERROR, "set startup action to None failed\n");
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Trying to stop VM %s\n", uuid.c_str());
  if (!hyperv_mng_n::stop_vm(uuid.c_str())) {
    ZKTR_PRINT(TR_ERROR, "HYPERV - HA :Failed to stop VM %s\n", uuid.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Trying to unregister VM %s\n", uuid.c_str());
  const int32_t os = int32_t(win32::get_os_version());
  const std::u16string wide = utf8_to_wstring(uuid);
  bool unregistered;
  if (hyperv::is_v2(os)) {
    hyperv_vm_reg_util reg(win32::wmi::connect_local(hyperv::v2_namespace));
    unregistered = reg.unregister_vm(wide.c_str(), win32::wmi::obj_handle());
  } else {
    hyperv_host host(win32::wmi::connect_local(hyperv::v1_namespace), os);
    unregistered = host.unregister_vm(wide, true);
  }
  if (unregistered) return true;
  ZKTR_PRINT(TR_ERROR, "Unregister VM failed %s\n", uuid.c_str());
  _notify("ER02027", {});
  return false;
}
