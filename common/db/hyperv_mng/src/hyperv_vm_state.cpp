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
#include "utl/xml_document.h"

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
// The items of one guest read at most, all together.
constexpr size_t hvs_max_document = 1024 * 1024;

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

bool hvs_iequal(const char* a, const char* b) {
  if (!a) a = "";
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// The guest's exchange items of every key-value component of the machine,
// in order; false when the identifier or the query fails. With all, every
// non-empty item; otherwise the first component's array with an item stops
// the reading.
bool hvs_exchange_items(const char* uuid, std::vector<std::string>* out, bool all) {
  ZKTR_ENTRY("hyperv_mng_n::exchange_items");
  if (!uuid || !*uuid) {
    ZKTR_PRINT(TR_ERROR, "Input parameter VM GUID is NULL or empty string\n");
    return false;
  }
  if (!hvs_is_guid(uuid)) {
    ZKTR_PRINT(TR_ERROR, "Not a virtual machine identifier\n");
    return false;
  }
  const std::shared_ptr<cim::services> wmi = hvs_connect();
  if (!wmi) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  const std::string q = std::string("select * from Msvm_KvpExchangeComponent where SystemName='") + uuid + "'";
  std::unique_ptr<cim::enumerator> e;
  if (const cim::HRESULT hr = wmi->exec_query(q, &e); hr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "Exec Query %s Error rc = 0x%x\n", q.c_str(), unsigned(hr));
    return false;
  }
  std::shared_ptr<cim::object> kvp;
  size_t total = 0;
  while (e->next(&kvp) == cim::S_OK && kvp) {
    cim::value items;
    if (!kvp->get("GuestIntrinsicExchangeItems", &items)) {
      ZKTR_PRINT(TR_ERROR, "vmhost_query: Unable to get GuestIntrinsicExchangeItems property rc = 0x%x\n",
                 unsigned(cim::WBEM_E_NOT_FOUND));
      continue;
    }
    if (items.null) continue;
    if (!(items.cim_type & cim::CIM_FLAG_ARRAY) || (items.cim_type & ~cim::CIM_FLAG_ARRAY) != cim::CIM_STRING) {
      ZKTR_PRINT(TR_ERROR, "vmhost_query: Unable to get GuestIntrinsicExchangeItems property\n");
      continue;
    }
    for (const cim::value& v : items.items) {
      if (v.s.empty()) continue;
      if (out->size() >= hvs_max_items || (total += v.s.size()) > hvs_max_document) {
        // What the guest publishes beyond this is not read.
        ZKTR_PRINT(TR_ERROR, "vmhost_query: Too many exchange items; the rest is not read\n");
        return true;
      }
      out->push_back(v.s);
      if (!all) return true;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "End of query %s\n", q.c_str());
  return true;
}

}  // namespace

namespace hyperv_mng_n {

bool start_vm(const char* uuid) { return hvs_change_state(uuid, hvs_enabled); }


bool get_vm_host(const char* uuid, vm_host_s* out) {
  ZKTR_ENTRY("hyperv_mng_n::get_vm_host");
  *out = {};
  std::vector<std::string> items;
  if (!hvs_exchange_items(uuid, &items, true)) return false;
  std::string doc = "<vmdetail>";
  for (const std::string& item : items) {
    doc += item;
    out->host_name = "incorrect fqdn";
  }
  doc += "</vmdetail>";
  return read_exchange_items(doc, out);
}

bool read_exchange_items(const std::string& doc, vm_host_s* out) {
  ZKTR_ENTRY("hyperv_mng_n::read_exchange_items");
  xml_document_c x;
  if (doc.size() > hvs_max_document || !x.load_from_str(doc.c_str(), false, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert host property to XML\n");
    return false;
  }
  xml_node_c* top = x.get_by_tag_name("vmdetail");
  if (!top) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert host property to XML\n");
    return false;
  }
  // An item's "Data" waits for its "Name": the value is taken only when the
  // key follows it.
  const xml_node_c* pending = nullptr;
  bool has_pending = false;
  for (xml_node_c* item = top->first_child_node(); item; item = item->next_sibling_node()) {
    for (xml_node_c* prop = item->first_child_node(); prop; prop = prop->next_sibling_node()) {
      xml_attr_list_c* attrs = prop->attributes();
      for (xml_attr_c* a = attrs ? attrs->first() : nullptr; a; a = attrs->next(nullptr)) {
        if (!hvs_iequal(a->name(), "NAME")) continue;
        const xml_node_c* first = prop->first_child_node();
        if (hvs_iequal(a->value(), "Data")) {
          pending = first;
          has_pending = true;
        } else if (hvs_iequal(a->value(), "Name")) {
          // A key without an element of its own is no key.
          if (!first || !has_pending) continue;
          const char* key = first->text().c_str();
          const std::string value = pending ? pending->text().c_str() : "";
          if (hvs_iequal(key, "FullyQualifiedDomainName")) {
            out->host_name = value;
          } else if (hvs_iequal(key, "OSName")) {
            out->os_name += value;
          } else if (hvs_iequal(key, "OSVersion")) {
            out->os_version += value;
          } else {
            continue;
          }
          pending = nullptr;
          has_pending = false;
        }
      }
    }
  }
  return true;
}

bool is_vm_alive(const char* uuid) {
  if (!uuid) return false;
  vm_host_s host;
  return get_vm_host(uuid, &host) && !host.host_name.empty();
}

bool is_integration_services_installed(const char* uuid) {
  ZKTR_ENTRY("hyperv_mng_n::is_integration_services_installed");
  std::vector<std::string> items;
  return hvs_exchange_items(uuid, &items, false) && !items.empty();
}

}  // namespace hyperv_mng_n
