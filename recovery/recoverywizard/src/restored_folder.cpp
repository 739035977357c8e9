#include "recoverywizard/restored_folder.h"

#include "platform/host_facts.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"

namespace wizard {

bool IsRestoredSystemFolder(const std::u16string& folder) {
  std::u16string rest;
  if (folder.size() >= 4 && folder[1] == u':' && folder[2] == u'\\' &&
      ((folder[0] >= u'A' && folder[0] <= u'Z') || (folder[0] >= u'a' && folder[0] <= u'z'))) {
    const std::string root = plat::utf16_to_utf8(folder.substr(0, 3));
    const uint32_t type = plat::get_drive_type(root);
    if (type == plat::DRIVE_UNKNOWN || type == plat::DRIVE_NO_ROOT_DIR) return false;
    // The running system's drive holds no restored system.
    const std::string running = plat::system_root();
    if (!running.empty() && (running[0] | 0x20) == (char(folder[0]) | 0x20)) return false;
    rest = folder.substr(3);
  } else {
    // "\\?\Volume{36 characters}\"
    constexpr size_t root_size = 49;
    if (folder.size() <= root_size || folder.compare(0, 4, u"\\\\?\\") != 0 ||
        plat::utf16_to_utf8(folder.substr(4, 7)) != "Volume{" || folder[47] != u'}' || folder[48] != u'\\')
      return false;
    for (size_t i = 11; i < 47; ++i)
      if (!((folder[i] >= u'0' && folder[i] <= u'9') || (folder[i] >= u'a' && folder[i] <= u'f') ||
            (folder[i] >= u'A' && folder[i] <= u'F') || folder[i] == u'-'))
        return false;
    rest = folder.substr(root_size);
  }
  if (rest.empty()) return false;
  if (rest.back() == u'\\') rest.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t b = rest.find(u'\\', start);
    const std::u16string part = rest.substr(start, b == std::u16string::npos ? b : b - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    for (char16_t c : part)
      if (c < 0x20 || std::u16string_view(u"/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
    if (b == std::u16string::npos) return true;
    start = b + 1;
  }
}

}  // namespace wizard
