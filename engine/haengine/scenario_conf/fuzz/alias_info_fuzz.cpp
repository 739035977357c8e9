// A scenario's "AliasInfo" text, written by whoever manages the scenario:
// any text splits without harm into the DNS and NetBIOS alias lists; a text
// of other than two or three (non-empty) fields leaves both lists as they were, and
// every alias taken is a non-empty piece of the text without a separator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/array.h"

namespace {

class alias_conf_c : public scenario_conf_c {
 public:
  explicit alias_conf_c(const char* text) : scenario_conf_c(nullptr), _text(text) {}
  vkf_value_c& get_scenario_data(uint32_t row, vkf_value_c& value) override {
    value = row == scenario_row::trafic_redirection_alias_info ? _text : "";
    return value;
  }

 private:
  const char* _text;
};

// The non-empty pieces between colons: empty ones do not count as fields.
size_t fields_of(const char* text) {
  size_t n = 0;
  for (const char* p = text; *p; ++p) n += *p != ':' && (p == text || p[-1] == ':');
  return n;
}

void check_items(const string_array_c& list, const char* text, size_t kept) {
  if (list.count() > kept + std::strlen(text)) std::abort();
  for (size_t i = kept; i < list.count(); ++i) {
    const char* item = list.at(i);
    if (!item || !*item || std::strpbrk(item, ":,") || !std::strstr(text, item)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();  // stops at the first NUL, as a read text would
  alias_conf_c conf(s);
  string_array_c dns, netbios;
  dns.add("kept");
  netbios.add("kept");
  const size_t fields = fields_of(s);
  const bool ok = conf.parse_alias_info(dns, netbios);
  if (ok != (fields == 2 || fields == 3)) std::abort();
  if (!ok && (dns.count() != 1 || netbios.count() != 1)) std::abort();
  if (fields == 2 && netbios.count() != 1) std::abort();
  check_items(dns, s, 1);
  check_items(netbios, s, 1);
  return 0;
}
