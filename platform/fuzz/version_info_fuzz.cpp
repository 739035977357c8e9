// Program files come from copied systems and any disk: every image must read
// as a version block or as none, and every query answers inside the block.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/version_info.h"

namespace {

void query_all(std::string_view block) {
  for (const char16_t* path : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\InternalName",
                               u"\\StringFileInfo\\040904b0\\ProductVersion", u"\\StringFileInfo"}) {
    const void* value = nullptr;
    uint32_t length = 0;
    if (!plat::ver_query_value(block.data(), uint32_t(block.size()), path, &value, &length)) continue;
    const char* p = static_cast<const char*>(value);
    if (p < block.data() || p > block.data() + block.size() || length > block.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string block;
  if (plat::find_version_resource(input, &block)) {
    if (block.size() > plat::max_version_block) std::abort();
    query_all(block);
  }
  // The input read as a version block itself.
  query_all(input);
  return 0;
}
