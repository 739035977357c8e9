#include "system_wrappers/bstr.h"

_bstr_t::_bstr_t(const char* text) {
  if (!text) return;
  std::u16string w;
  for (const char* p = text; *p; ++p) w += char16_t(static_cast<unsigned char>(*p));
  _s = std::make_shared<const std::u16string>(std::move(w));
}

std::string _bstr_t::ansi() const {
  std::string r;
  if (_s)
    for (char16_t c : *_s) r += c < 0x100 ? char(c) : '?';
  return r;
}
