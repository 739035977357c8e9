// The LDAP path rewriting over any server and path (the server before the
// first newline): the result is the path itself or the server's path of a
// name that stands (a full path's from its first "CN=", a bare name whole),
// and both text forms agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exchange/ex2000_mu.h"
#include "platform/utf.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) return 0;
  const std::string server = text.substr(0, cut), path = text.substr(cut + 1);
  if (server.find('\0') != std::string::npos || path.find('\0') != std::string::npos) return 0;
  utl_stream_c out;
  const char* got = ex2000_mng::_make_full_ldap_path_with_server(path.c_str(), server.c_str(), out);
  if (!got) std::abort();
  const std::string result = got;
  if (result != path) {
    const std::string prefix = "LDAP://" + server + "/";
    if (result.compare(0, prefix.size(), prefix) != 0 || server.find('/') != std::string::npos) std::abort();
    const std::string dn = result.substr(prefix.size());
    // A full path keeps its name from the first "CN=" on; a bare name is kept whole.
    if (path.compare(0, 7, "LDAP://") == 0) {
      if (dn.compare(0, 3, "CN=") != 0 || dn != path.substr(path.find("CN="))) std::abort();
    } else if (dn != path) {
      std::abort();
    }
  }
  const std::u16string wide_path = plat::utf8_to_utf16(path), wide_server = plat::utf8_to_utf16(server);
  if (plat::utf16_to_utf8(wide_path) != path || plat::utf16_to_utf8(wide_server) != server) return 0;
  char16_t wide[ex2000_mng::ldap_path_chars];
  const char16_t* w = ex2000_mng::_make_full_ldap_path_with_server(wide_path.c_str(), wide_server.c_str(), wide);
  if (w && plat::utf16_to_utf8(w) != result) std::abort();
  if (!w && plat::utf8_to_utf16(result).size() < ex2000_mng::ldap_path_chars) std::abort();
  return 0;
}
