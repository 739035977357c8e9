// Datastore paths come from callers and from the endpoint's own replies (a
// datastore's name is pasted into "[name] folder/file"): every text either
// parses into a name and a path that stay inside the datastore, or is refused.
// The input is one path; a second line, when there is one, is a datastore
// name put before the first as creation does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system_wrappers/utf8.h"
#include "vmware/server_impl.h"

namespace {

void check(const std::u16string& path) {
  std::u16string ds, inside;
  if (!parse_datastore_path(path, ds, inside)) return;
  // What parsed puts the path back together, and stays inside its datastore.
  if (u"[" + ds + u"] " + inside != path) std::abort();
  if (ds.empty() || ds.find(u'/') != std::u16string::npos || ds.find(u']') != std::u16string::npos) std::abort();
  if (!is_datastore_relative_path(inside) || inside.front() == u'/') std::abort();
  if (inside.find(u'\\') != std::u16string::npos || inside.find(u'\0') != std::u16string::npos) std::abort();
  const std::u16string walled = u"/" + inside + u"/";
  if (walled.find(u"/../") != std::u16string::npos || walled.find(u"/./") != std::u16string::npos ||
      walled.find(u"//") != std::u16string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::u16string path = utf8_to_wstring(text.substr(0, nl));
  check(path);
  if (nl != std::string::npos) {
    const std::u16string name = utf8_to_wstring(text.substr(nl + 1));
    if (is_datastore_relative_path(path)) check(u"[" + name + u"] " + path);
  }
  return 0;
}
