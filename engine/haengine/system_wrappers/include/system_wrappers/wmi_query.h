// The query classes of the WMI client: a typed query of one class of the
// fixed table, and the namespace, class, associator and reference queries.
#pragma once
#include <cstddef>

#include "system_wrappers/wmi.h"

namespace win32::wmi {

inline constexpr size_t win32_class_count = 435;
extern const char16_t* const win32_class_names[win32_class_count];

// Every instance of entry N of the table ("select * from <name>" with the conditions).
template <size_t N>
class basic_query : public server_proxy {
  static_assert(N < win32_class_count, "no such class in the table");

 public:
  explicit basic_query(server_connection c) : server_proxy(std::move(c)) {}
  _bstr_t class_name() const override { return _bstr_t(win32_class_names[N]); }
};

// The child namespaces of the connection's namespace.
class namespace_of : public server_proxy {
 public:
  explicit namespace_of(server_connection c) : server_proxy(std::move(c)) {}
  _bstr_t class_name() const override { return _bstr_t(u"__NAMESPACE"); }
  const char16_t* kind_name() const override { return u"Namespace"; }
};

// Classes: the direct subclasses of `superclass`, the root classes when it is
// none, or (recursive) every class the condition maps select.
class class_of : public server_proxy {
 public:
  explicit class_of(server_connection c) : server_proxy(std::move(c)) {}
  _bstr_t class_name() const override { return _bstr_t(u"meta_class"); }
  const char16_t* kind_name() const override { return u"Class"; }
  std::u16string where_clause() const override;

  const char16_t* superclass = nullptr;  // the caller's; lives until execute
  bool recursive = false;
};

// The objects related to one object ("Associators of {path}").
class associators_of : public server_proxy {
 public:
  associators_of(server_connection c, _bstr_t object_path)
      : server_proxy(std::move(c)), object_path(std::move(object_path)) {}
  _bstr_t class_name() const override { return _bstr_t(u""); }
  const char16_t* kind_name() const override { return u"Associators"; }
  std::u16string select_text() const override;
  std::u16string where_clause() const override;
  void set_result_class(const char16_t* cls) { result_class = cls; }

  _bstr_t object_path;
  const char16_t* assoc_class = nullptr;   // the caller's; lives until execute
  const char16_t* result_class = nullptr;

 protected:
  virtual const char16_t* _head() const { return u"Associators of {"; }
};

// The association objects that refer to one object ("References of {path}").
class references_of : public associators_of {
 public:
  using associators_of::associators_of;
  const char16_t* kind_name() const override { return u"References"; }

 protected:
  const char16_t* _head() const override { return u"References of {"; }
};

}  // namespace win32::wmi
