#include "system_wrappers/wmi_query.h"

namespace win32::wmi {
namespace {

// A class name goes into the text bare: anything but a name's characters
// would change what the query selects, so such a name selects nothing valid.
std::u16string class_word(const char16_t* name) {
  std::u16string r;
  for (const char16_t* p = name; *p; ++p) {
    const char16_t c = *p;
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    r += ok ? c : u'?';
  }
  return r;
}

}  // namespace

std::u16string class_of::where_clause() const {
  if (recursive) return server_proxy::where_clause();
  if (superclass) {
    std::u16string out = u"__superclass is '";
    for (const char16_t* p = superclass; *p; ++p) {
      if (*p == u'\\' || *p == u'\'') out += u'\\';
      out += *p;
    }
    return out + u"'";
  }
  return u"__superclass is null";
}

std::u16string associators_of::select_text() const {
  // The path passes through its 8-bit form: only plain ASCII survives unchanged.
  return _head() + _bstr_t(object_path.ansi().c_str()).str() + u"}";
}

std::u16string associators_of::where_clause() const {
  std::u16string out;
  if (result_class) out += u"ResultClass=" + class_word(result_class);
  if (assoc_class) out += u" AssocClass=" + class_word(assoc_class);
  return out;
}

}  // namespace win32::wmi
