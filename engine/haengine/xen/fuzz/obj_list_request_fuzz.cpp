// The management side names the list it browses: a kind and a parent id,
// both as it sends them. Any kind and any parent text (not UTF-16, NULs,
// lone surrogates, long) answer false or a list, never a crash; a host's
// sizes of any value format. The platform has no host to reach: every call
// fails in transport, and the list's own handling is what runs.
// Input: 4 bytes of kind (little-endian), 8 bytes of a size, then the parent id as UTF-16LE.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xen/xen_platform_impl.h"

using virtualization::unified_virtual::xen_platform_impl_c;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  // Port 1 on loopback: refused at once, so no iteration waits.
  static xen_platform_impl_c* platform = new xen_platform_impl_c(u"127.0.0.1", u"root", u"x", 1, false);
  int32_t kind = 0;
  int64_t mb = 0;
  std::memcpy(&kind, data, 4);
  std::memcpy(&mb, data + 4, 8);
  std::u16string parent((size - 12) / 2, u'\0');
  std::memcpy(parent.data(), data + 12, parent.size() * 2);

  virtualization::object_property_tree tree;
  const bool listed = platform->get_obj_list(kind, parent, tree);
  // Without a host the pool cannot be read; its hosts' list and the storage are empty.
  if (listed != ((kind == 2 && !parent.empty()) || kind == 3) || !tree.empty()) std::abort();
  std::vector<virtualization::virtual_object_impl_c*> out;
  const int32_t count = platform->get_obj_list(kind, parent, out, parent);
  if (count != (listed ? static_cast<int32_t>(out.size()) : -1)) std::abort();
  for (auto* o : out) delete o;
  if (platform->get_error_code() != 1) std::abort();

  const std::u16string text = format_size_mb(mb);
  if (text.size() < 3 || text.size() > 32 || text.back() != u'B') std::abort();
  return 0;
}
