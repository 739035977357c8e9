// The proxy addresses of a recipient policy, one a line: the domain found is
// the text after the first "@" of the first "SMTP:" value, or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange/ex2000_mu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> proxies;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    proxies.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string domain;
  const bool found = ex2000_mng::_primary_smtp_domain(proxies, &domain);
  const std::string* primary = nullptr;
  for (const std::string& p : proxies)
    if (p.compare(0, 5, "SMTP:") == 0) {
      primary = &p;
      break;
    }
  const bool expected = primary && primary->find('@') != std::string::npos;
  if (found != expected) std::abort();
  if (found && domain != primary->substr(primary->find('@') + 1)) std::abort();
  return 0;
}
