// A machine's identity comes back from the scenario's stored state, and the
// disk and folder names from the controller's request: any UTF-16 text splits
// into a name and a path that rejoin to it, and a disk path is made only from
// plain names beneath the storage. The platform's look-ups take the same
// texts over a host with one machine: only its exact Name finds it.
// Input: the identity, folder and name as UTF-16LE, separated by 0xFFFF units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "hyperv_platform/hyperv_paths.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "platform/host_root.h"

namespace uv = virtualization::unified_virtual;

namespace {

constexpr const char16_t* machine_name = u"4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60";

uv::hyperv_platform_impl_c& platform() {
  static uv::hyperv_platform_impl_c* p = [] {
    const std::string& root = fuzz_host_root("hyperv_identity_fuzz");
    const std::string ns = root + "/cim/root/virtualization/v2";
    plat::make_dirs(ns);
    plat::make_dirs(root + "/drives/C");
    std::ofstream(root + "/drives/C/x.xml") << "<x/>";
    std::ofstream(ns + "/instances.xml")
        << "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>"
           "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60</VALUE></PROPERTY></INSTANCE></CIM>";
    return new uv::hyperv_platform_impl_c(11, win32::wmi::connect_local(hyperv::v2_namespace));
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string all(size / 2, u'\0');
  std::memcpy(all.data(), data, all.size() * 2);
  std::vector<std::u16string> parts(1);
  for (char16_t c : all) {
    if (c == 0xffff && parts.size() < 3)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  parts.resize(3);

  const uv::hyperv_identity_s id = uv::split_identity(parts[0]);
  if (id.name.find(u'@') != std::u16string::npos) std::abort();
  const bool has_at = parts[0].find(u'@') != std::u16string::npos;
  if ((has_at ? id.name + u"@" + id.config_path : id.name) != parts[0]) std::abort();

  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(platform().get_vm(parts[0]));
  if (bool(vm) != (id.name == machine_name)) std::abort();
  if (vm && vm->get_id() != machine_name) std::abort();
  // The host's own query compares Names as WMI does, in any case.
  if (id.name == machine_name && !platform().is_vm_registered(parts[0])) std::abort();
  if (platform().is_file_existed(parts[0], u"", false) && id.config_path.empty()) std::abort();
  std::unique_ptr<virtualization::virtual_machine_impl_c> registered(platform().register_vm(parts[0], {}));
  if (registered && (id.name != machine_name || registered->get_id() != parts[0])) std::abort();

  const std::u16string storage = u"D:\\R\\";
  std::u16string path;
  if (uv::disk_file_path(storage, parts[1], parts[2], 8, path)) {
    if (path.compare(0, storage.size(), storage) != 0) std::abort();
    // Every component below the storage is a plain name.
    std::u16string_view rest(path);
    rest.remove_prefix(storage.size());
    if (!uv::is_relative_folder(rest) || rest.empty()) std::abort();
  }
  std::u16string root;
  if (uv::vm_data_root(storage, parts[1], root)) {
    std::u16string_view rest(root);
    if (rest.substr(0, storage.size()) != storage) std::abort();
    rest.remove_prefix(storage.size());
    if (rest.empty() || !uv::is_relative_folder(rest)) std::abort();
  }
  return 0;
}
