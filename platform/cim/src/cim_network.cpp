// root\cimv2's adapter classes over platform/netcfg: Win32_NetworkAdapter, its
// Win32_NetworkAdapterConfiguration (key "Index", the adapter's place in the
// table) and their association Win32_NetworkAdapterSetting, computed on every
// call. The configuration's methods "SetDNSServerSearchOrder" and
// "SetTcpipNetbios" write the table; an adapter's "ReturnValue" line scripts
// their answer (0 and 1 apply the change, any other value leaves it).
#include <arpa/inet.h>

#include <mutex>

#include "cim/cim.h"
#include "cim_names.h"
#include "cim_storage.h"
#include "platform/netcfg.h"

namespace cim {
namespace {

using names::iequal;
namespace netcfg = plat::netcfg;

value text_or_null(const std::string& t) { return t.empty() ? value::none(CIM_STRING) : value::text(t); }
value list_or_null(const std::vector<std::string>& l) {
  return l.empty() ? value::none(CIM_STRING | CIM_FLAG_ARRAY) : value::strings(l);
}

std::string adapter_ref(const netcfg::adapter_s& a) {
  object_path p;
  p.class_name = "Win32_NetworkAdapter";
  p.keys = {{"DeviceID", a.device_id}};
  return p.relpath();
}

bool is_ip_address(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

std::string configuration_ref(size_t index) {
  return "Win32_NetworkAdapterConfiguration.Index=" + std::to_string(index);
}

// One object of the class per adapter of the table, filled by fill(object, adapter, index).
template <class F>
HRESULT per_adapter(const char* class_name, std::vector<std::shared_ptr<object>>* out, F fill) {
  const auto list = netcfg::read_adapters();
  for (size_t i = 0; i < list.size(); ++i) {
    auto o = std::make_shared<object>();
    o->class_name = class_name;
    fill(o, list[i], i);
    out->push_back(std::move(o));
  }
  return S_OK;
}

class adapter_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    return per_adapter("Win32_NetworkAdapter", out, [](auto& o, const netcfg::adapter_s& a, size_t i) {
      o->set("DeviceID", value::text(a.device_id));
      o->set("Index", value::integer(static_cast<int64_t>(i), CIM_UINT32));
      o->set("GUID", text_or_null(a.guid));
      o->set("MACAddress", text_or_null(a.mac));
      o->set("Name", text_or_null(a.description));
      o->set("Description", text_or_null(a.description));
      o->set("NetConnectionID", a.connection_id ? value::text(*a.connection_id) : value::none(CIM_STRING));
      o->set("NetConnectionStatus", a.connection_status ? value::integer(*a.connection_status, CIM_UINT16)
                                                        : value::none(CIM_UINT16));
    });
  }
};

// Table writes of the methods, one at a time in this process.
std::mutex table_lock;

class configuration_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    return per_adapter("Win32_NetworkAdapterConfiguration", out, [](auto& o, const netcfg::adapter_s& a, size_t i) {
      o->set("Index", value::integer(static_cast<int64_t>(i), CIM_UINT32));
      o->set("SettingID", text_or_null(a.guid));
      o->set("Description", text_or_null(a.description));
      o->set("MACAddress", text_or_null(a.mac));
      o->set("DHCPEnabled", value::boolean(a.dhcp));
      o->set("IPEnabled", value::boolean(!a.addresses.empty()));
      o->set("IPAddress", list_or_null(a.addresses));
      o->set("IPSubnet", list_or_null(a.masks));
      o->set("DefaultIPGateway", list_or_null(a.gateways));
      o->set("DNSServerSearchOrder", list_or_null(a.dns_servers));
      o->set("WINSPrimaryServer", text_or_null(a.wins_primary));
      o->set("WINSSecondaryServer", text_or_null(a.wins_secondary));
      o->set("TcpipNetbiosOptions", value::integer(a.netbios, CIM_UINT32));
    });
  }

  HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                 std::shared_ptr<object>* out) override {
    const bool dns = iequal(method, "SetDNSServerSearchOrder"), netbios = iequal(method, "SetTcpipNetbios");
    if (!dns && !netbios) return WBEM_E_INVALID_METHOD;
    if (target.keys.size() != 1 || !iequal(target.keys[0].first, "Index")) return WBEM_E_INVALID_OBJECT_PATH;
    const std::string& key = target.keys[0].second;
    if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos)
      return WBEM_E_NOT_FOUND;
    const size_t index = std::stoul(key);
    std::lock_guard<std::mutex> l(table_lock);
    // The table as written: the kernel's values are not the table's to keep.
    std::vector<netcfg::adapter_s> table = netcfg::read_adapters();
    if (index >= table.size()) return WBEM_E_NOT_FOUND;
    netcfg::adapter_s& a = table[index];
    uint32_t rv = a.return_value.value_or(0);
    if (rv == 0 || rv == 1) {
      const property* p = in ? in->find(dns ? "DNSServerSearchOrder" : "TcpipNetbiosOptions") : nullptr;
      if (dns) {
        a.dns_servers.clear();
        if (p && !p->val.null)
          for (const value& v : p->val.items) {
            if (!is_ip_address(v.as_text())) rv = 70;  // an invalid IP address: nothing written
            a.dns_servers.push_back(v.as_text());
          }
      } else if (!p || p->val.null || p->val.i < 0 || p->val.i > 2) {
        rv = 87;  // a NetBIOS setting WMI would refuse: 0 default, 1 on, 2 off
      } else {
        a.netbios = static_cast<uint32_t>(p->val.i);
      }
      if ((rv == 0 || rv == 1) && !netcfg::write_adapters(table)) rv = 65;  // "unable to configure"
    }
    *out = std::make_shared<object>();
    (*out)->class_name = "__PARAMETERS";
    (*out)->set("ReturnValue", value::integer(rv, CIM_UINT32));
    return S_OK;
  }
};

class setting_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    return per_adapter("Win32_NetworkAdapterSetting", out, [](auto& o, const netcfg::adapter_s& a, size_t i) {
      o->set("Element", value::text(adapter_ref(a), CIM_REFERENCE));
      o->set("Setting", value::text(configuration_ref(i), CIM_REFERENCE));
    });
  }
};

}  // namespace

std::shared_ptr<provider> network_provider(std::string_view cls) {
  static const auto adapters = std::make_shared<adapter_provider_c>();
  static const auto configurations = std::make_shared<configuration_provider_c>();
  static const auto settings = std::make_shared<setting_provider_c>();
  if (iequal(cls, "Win32_NetworkAdapter")) return adapters;
  if (iequal(cls, "Win32_NetworkAdapterConfiguration")) return configurations;
  if (iequal(cls, "Win32_NetworkAdapterSetting")) return settings;
  return nullptr;
}

}  // namespace cim
