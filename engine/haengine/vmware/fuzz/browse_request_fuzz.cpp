// The management side names what it browses (a level and a parent id) and
// the controller's stored settings name a datastore and the first disk: all
// as they were sent. Any level and any text (not UTF-16, NULs, lone
// surrogates, long) give a kind or none, a name and path parts taken from the
// text, and a platform without an endpoint lists nothing.
// Input: 4 bytes of level (little-endian), then the text as UTF-16LE.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmware/esx_impl.h"

namespace {

bool inside(const std::u16string& part, const std::u16string& text) {
  return part.empty() || text.find(part) != std::u16string::npos;
}

char16_t folded(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Port 1 on loopback: refused at once, so no iteration waits.
  static esx_platform_impl_c* platform = new esx_platform_impl_c(u"127.0.0.1", u"root", u"x", 1, true);
  int32_t level = 0;
  std::memcpy(&level, data, 4);
  std::u16string text((size - 4) / 2, u'\0');
  std::memcpy(text.data(), data + 4, text.size() * 2);

  if (const char16_t* kind = esx_pool_parent_type(text)) {
    std::u16string prefix;
    for (size_t i = 0; i < 8 && i < text.size(); ++i) prefix += folded(text[i]);
    if (prefix != u"domain-s" && prefix != u"domain-c" && prefix != u"resgroup") std::abort();
    if (std::u16string(kind).empty()) std::abort();
  }
  const std::u16string name = esx_datastore_name_of(text);
  if (name.size() > text.size() || !inside(name, text)) std::abort();
  std::u16string ds, folder, file;
  parse_vmdk_file_path(text, ds, folder, file);
  if (!inside(ds, text) || !inside(folder, text) || !inside(file, text)) std::abort();

  virtualization::object_property_tree tree;
  // Without an endpoint only the storage level answers, with nothing in it.
  if (platform->get_obj_list(level, text, tree, text) != (level == 3) || !tree.empty()) std::abort();
  if (platform->get_error_code() != 1) std::abort();
  return 0;
}
