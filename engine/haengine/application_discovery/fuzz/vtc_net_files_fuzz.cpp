// tnsnames.ora and sqlnet.ora as an Oracle client's host holds them: any
// text. The first line names the service looked up; a host found lies
// inside the text, holds no blank at its ends and stops before a ")"; the
// domain read carries no blank at its ends; the driver path rule ends in
// "tnsnames.ora" or says no.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_discovery/vtc_mng.h"

namespace {

bool vtc_fuzz_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string service = lf == std::string::npos ? input : input.substr(0, lf);
  const std::string text = lf == std::string::npos ? std::string() : input.substr(lf + 1);
  size_t start = 0, length = 0;
  if (vtc_mng_c::_find_tns_host(text, service, start, length)) {
    if (length == 0 || start + length > text.size()) std::abort();
    if (vtc_fuzz_blank(text[start]) || vtc_fuzz_blank(text[start + length - 1])) std::abort();
    if (text.find(')', start) < start + length) std::abort();
  }
  std::string domain;
  if (!vtc_mng_c::_default_domain_of_text(input, domain) && size <= vtc_mng_c::line_limit) std::abort();
  if (!domain.empty() && (vtc_fuzz_blank(domain.front()) || vtc_fuzz_blank(domain.back()))) std::abort();
  std::string path = service;
  if (vtc_mng_c::_tns_path_from_driver(path) && path.size() < 26) std::abort();
  return 0;
}
