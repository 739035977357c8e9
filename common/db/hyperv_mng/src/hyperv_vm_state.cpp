// A virtual machine started through the CIM repository's
// Msvm_ComputerSystem.RequestStateChange, and what its guest tells of itself
// through the key-value exchange component.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "hyperv_mng/hyperv_mng.h"
#include "platform/clock.h"
#include "platform/host_facts.h"
#include "tlog/zktr.h"

namespace {

// Msvm_ComputerSystem's EnabledState values asked for.
constexpr int64_t hvs_enabled = 2;
constexpr int64_t hvs_job_started = 4096;
// CIM_ConcreteJob's JobState: new, starting and running go on; completed is 7.
constexpr int64_t hvs_job_completed = 7;
constexpr int hvs_job_polls = 240;
constexpr int64_t hvs_job_poll_ms = 500;
constexpr size_t hvs_max_text = 4096;
constexpr size_t hvs_max_items = 256;

bool hvs_is_guid(const char* s) {
  if (!s) return false;
  size_t i = 0;
  for (; s[i] && i < 37; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return i == 36;
}

std::shared_ptr<cim::services> hvs_connect() {
  ZKTR_ENTRY("hyperv_mng_n::connect");
  const bool second = plat::verify_version_equal(6, 3) || plat::verify_version_equal(10, 0);
  std::shared_ptr<cim::services> wmi;
  const cim::HRESULT hr =
      cim::services::connect(".", nullptr, nullptr, second ? "\\root\\virtualization\\V2" : "\\root\\virtualization", &wmi);
  if (hr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "Init WMI Error rc = 0x%x\n", unsigned(hr));
    return nullptr;
  }
  return wmi;
}

// The first instance of a query's answer; null when there is none or it fails.
std::shared_ptr<cim::object> hvs_first(cim::services& wmi, const std::string& q, bool* failed) {
  ZKTR_ENTRY("hyperv_mng_n::query");
  std::unique_ptr<cim::enumerator> e;
  std::shared_ptr<cim::object> o;
  if (const cim::HRESULT hr = wmi.exec_query(q, &e); hr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "Exec Query %s Error rc = 0x%x\n", q.c_str(), unsigned(hr));
    *failed = true;
    return nullptr;
  }
  if (e->next(&o) != cim::S_OK) return nullptr;
  return o;
}

int64_t hvs_integer(const cim::object& o, const char* name, int64_t missing) {
  cim::value v;
  return o.get(name, &v) && !v.null ? v.i : missing;
}

std::string hvs_text(const cim::object& o, const char* name) {
  cim::value v;
  if (!o.get(name, &v) || v.null) return "";
  return v.s.size() > hvs_max_text ? v.s.substr(0, hvs_max_text) : v.s;
}

// Waits for a state change's job to end; true when it completed.
bool hvs_wait_job(cim::services& wmi, const std::string& job) {
  ZKTR_ENTRY("hyperv_mng_n::wait_job");
  for (int i = 0; i < hvs_job_polls; ++i) {
    std::shared_ptr<cim::object> o;
    if (const cim::HRESULT hr = wmi.get_object(job, &o); hr != cim::S_OK) {
      ZKTR_PRINT(TR_ERROR, "Unable to read job %s rc = 0x%x\n", job.c_str(), unsigned(hr));
      return false;
    }
    const int64_t state = hvs_integer(*o, "JobState", 0);
    if (state == hvs_job_completed) return true;
    if (state < 2 || state > 4) {
      ZKTR_PRINT(TR_ERROR, "The state change ended in job state %d (error %d)\n", int(state),
                 int(hvs_integer(*o, "ErrorCode", 0)));
      return false;
    }
    plat::sleep_for_ms(hvs_job_poll_ms);
  }
  ZKTR_PRINT(TR_ERROR, "The state change's job %s did not end\n", job.c_str());
  return false;
}

bool hvs_change_state(const char* uuid, int64_t wanted) {
  ZKTR_ENTRY("hyperv_mng_n::change_vm_state");
  if (!hvs_is_guid(uuid)) {
    ZKTR_PRINT(TR_ERROR, "Not a virtual machine identifier\n");
    return false;
  }
  const std::shared_ptr<cim::services> wmi = hvs_connect();
  if (!wmi) return false;
  bool failed = false;
  const std::shared_ptr<cim::object> vm =
      hvs_first(*wmi, std::string("select * from Msvm_ComputerSystem where Name = '") + uuid + "'", &failed);
  if (!vm) {
    if (!failed) ZKTR_PRINT(TR_ERROR, "No virtual machine %s on this host\n", uuid);
    return false;
  }
  if (hvs_integer(*vm, "EnabledState", 0) == wanted) return true;
  cim::object in;
  in.class_name = "__PARAMETERS";
  in.set("RequestedState", cim::value::integer(wanted, cim::CIM_UINT16));
  std::shared_ptr<cim::object> out;
  const cim::HRESULT hr = wmi->exec_method(hvs_text(*vm, "__PATH"), "RequestStateChange", &in, &out);
  if (hr != cim::S_OK || !out) {
    ZKTR_PRINT(TR_ERROR, "RequestStateChange of %s failed rc = 0x%x\n", uuid, unsigned(hr));
    return false;
  }
  const int64_t rc = hvs_integer(*out, "ReturnValue", -1);
  if (rc == 0) return true;
  if (rc == hvs_job_started) return hvs_wait_job(*wmi, hvs_text(*out, "Job"));
  ZKTR_PRINT(TR_ERROR, "RequestStateChange of %s answered %d\n", uuid, int(rc));
  return false;
}

}  // namespace

namespace hyperv_mng_n {

bool start_vm(const char* uuid) { return hvs_change_state(uuid, hvs_enabled); }


bool get_vm_host(const char* uuid, vm_host_s* out) {
  ZKTR_ENTRY("hyperv_mng_n::get_vm_host");
  *out = {};
  if (!hvs_is_guid(uuid)) return false;
  const std::shared_ptr<cim::services> wmi = hvs_connect();
  if (!wmi) return false;
  bool failed = false;
  const std::shared_ptr<cim::object> kvp = hvs_first(
      *wmi, std::string("select * from Msvm_KvpExchangeComponent where SystemName = '") + uuid + "'", &failed);
  if (!kvp) return !failed;
  cim::value items;
  if (!kvp->get("GuestIntrinsicExchangeItems", &items) || items.null) return true;
  for (size_t i = 0; i < items.items.size() && i < hvs_max_items; ++i) {
    std::vector<std::shared_ptr<cim::object>> parsed;
    if (items.items[i].s.size() > hvs_max_text || !cim::from_xml(items.items[i].s, &parsed) || parsed.size() != 1)
      continue;
    const std::string name = hvs_text(*parsed[0], "Name");
    if (name == "FullyQualifiedDomainName") out->host_name = hvs_text(*parsed[0], "Data");
    if (name == "OSName") out->os_name = hvs_text(*parsed[0], "Data");
  }
  return true;
}

}  // namespace hyperv_mng_n
