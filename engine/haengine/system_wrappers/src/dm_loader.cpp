#include "system_wrappers/dm_loader.h"

#include <unistd.h>

#include <string>

#include "platform/volumes.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace {

// The stand-in module's one entry point: a symbolic link at the link's host
// path to the target, an engine path mapped the same way or a relative one
// with its separators turned.
uint8_t create_symbolic_link_w(const char16_t* link, const char16_t* target, uint32_t /*flags*/) {
  if (!link || !target || !*link || !*target) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string link_text = plat::utf16_to_utf8(link);
  std::string target_text = plat::utf16_to_utf8(target);
  std::string host_link;
  if (!plat::map_engine_path(link_text, &host_link)) return 0;
  const bool absolute = target_text.size() > 1 && target_text[1] == ':';
  if (absolute) {
    std::string host_target;
    if (!plat::map_engine_path(target_text, &host_target, false)) return 0;
    target_text = host_target;
  } else {
    for (char& c : target_text)
      if (c == '\\') c = '/';
  }
  if (::symlink(target_text.c_str(), host_link.c_str()) != 0) {
    plat::set_last_error_from_errno();
    return 0;
  }
  return 1;
}

const char module_name[] = "kernel32.dll";

}  // namespace

dm_loader::dm_loader() {
  ZKTR_ENTRY("dm_loader::dm_loader");
  _module = module_name;
}

create_symbolic_link_w_t dm_loader::get_create_symbolic_link() const {
  return _failed ? nullptr : &create_symbolic_link_w;
}
