// The library's BSTR holder (_bstr_t): a UTF-16 string shared by copies with
// an atomic count, or none. Copies may cross threads.
#pragma once
#include <memory>
#include <string>
#include <string_view>

class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(const char16_t* text) : _s(text ? std::make_shared<const std::u16string>(text) : nullptr) {}
  _bstr_t(std::u16string text) : _s(std::make_shared<const std::u16string>(std::move(text))) {}
  // The 8-bit form, widened byte by byte (ANSI code page round trip: only ASCII survives).
  explicit _bstr_t(const char* text);

  bool empty() const { return !_s || _s->empty(); }
  bool none() const { return !_s; }
  size_t length() const { return _s ? _s->size() : 0; }
  const char16_t* c_str() const { return _s ? _s->c_str() : nullptr; }
  std::u16string str() const { return _s ? *_s : std::u16string(); }
  // The ANSI form: each unit outside 8 bits becomes '?'.
  std::string ansi() const;
  long use_count() const { return _s.use_count(); }
  bool operator==(const _bstr_t& o) const { return str() == o.str(); }

 private:
  std::shared_ptr<const std::u16string> _s;
};
