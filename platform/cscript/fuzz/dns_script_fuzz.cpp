// A DNS script file as the script host reads it (its first line here is the
// file's name, the rest its body): a script read is one of the six, and the
// CNAME listing's domain, when one is read, is a plain name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cscript/cscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string name = in.substr(0, nl);
  const std::string body = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  std::string why;
  const cscript::dns_script_s s = cscript::read_dns_script(name, body, &why);
  if (s.kind == cscript::dns_kind_e::none) {
    if (why.empty() || !s.domain.empty()) std::abort();
    return 0;
  }
  if (!cscript::dns_script_name(name)) std::abort();
  if (s.kind != cscript::dns_kind_e::cname_info && !s.domain.empty()) std::abort();
  if (s.domain.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
      std::string::npos)
    std::abort();
  return 0;
}
