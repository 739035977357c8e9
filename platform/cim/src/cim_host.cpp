// The repository's providers of the host's own description in root\cimv2:
// the operating system (Win32_OperatingSystem) and the processor packages
// (Win32_Processor), computed from the host facts on every call.
#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"

namespace cim {
namespace {

using names::iequal;

value count_value(int64_t n) { return n < 0 ? value::none(CIM_UINT32) : value::integer(n, CIM_UINT32); }

class operating_system_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    auto o = std::make_shared<object>();
    o->class_name = "Win32_OperatingSystem";
    o->set("Name", value::text("Microsoft Windows|" + plat::system_root()));
    std::string version;
    o->set("Version", plat::operating_system_version_at(plat::host_root(), &version) ? value::text(version)
                                                                                   : value::none(CIM_STRING));
    uint32_t sku = 0;
    o->set("OperatingSystemSKU",
           plat::operating_system_sku(&sku) ? value::integer(sku, CIM_UINT32) : value::none(CIM_UINT32));
    out->push_back(std::move(o));
    return S_OK;
  }
};

class processor_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    const auto packages = plat::processor_packages();
    for (size_t i = 0; i < packages.size(); ++i) {
      auto o = std::make_shared<object>();
      o->class_name = "Win32_Processor";
      o->set("DeviceID", value::text("CPU" + std::to_string(i)));
      o->set("NumberOfCores", count_value(packages[i].cores));
      o->set("NumberOfLogicalProcessors", count_value(packages[i].logical));
      out->push_back(std::move(o));
    }
    return S_OK;
  }
};

}  // namespace

std::shared_ptr<provider> host_provider(std::string_view cls) {
  static const auto os = std::make_shared<operating_system_provider_c>();
  static const auto cpus = std::make_shared<processor_provider_c>();
  if (iequal(cls, "Win32_OperatingSystem")) return os;
  if (iequal(cls, "Win32_Processor")) return cpus;
  return nullptr;
}

}  // namespace cim
