// Any bytes as the value of a file-list item ("name;kind;depth;src;dst") and
// as a folder value with its variables: an item read has a name without a
// separator of its own, and one-component names hold no separator, drive or
// climb.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediabuilder/recovery_files.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = plat::utf8_to_utf16(std::string(reinterpret_cast<const char*>(data), size));
  mediabuilder::copy_item_s item;
  if (mediabuilder::parse_copy_item(text, &item)) {
    if (item.name.empty() || item.name.find_first_of(u"; \t") != std::u16string::npos) std::abort();
    if (mediabuilder::one_component(item.name) &&
        (item.name == u".." || item.name.find_first_of(u"\\/:") != std::u16string::npos))
      std::abort();
  }
  mediabuilder::folder_variables_s v;
  v.q5q_home = u"C:\\q5q\\";
  v.pe_mount = u"C:\\pe\\mount";
  v.program = u"D:\\cd\\bin\\x\\mb.exe";
  const std::u16string folder = mediabuilder::replace_folder_variables(text.substr(0, 4096), v);
  if (folder.find(u"%PEMount%") != std::u16string::npos && text.find(u"%PEMount%") == std::u16string::npos) std::abort();
  return 0;
}
