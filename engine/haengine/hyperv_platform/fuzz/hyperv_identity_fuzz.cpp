// A machine's identity comes back from the scenario's stored state, and the
// disk and folder names from the controller's request: any UTF-16 text splits
// into a name and a path that rejoin to it, and a disk path is made only from
// plain names beneath the storage.
// Input: the identity, folder and name as UTF-16LE, separated by 0xFFFF units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hyperv_platform/hyperv_paths.h"

namespace uv = virtualization::unified_virtual;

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
