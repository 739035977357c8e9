// The engine's WMI client: connections to a namespace of this or another
// computer, queries built from a class name and conditions, shared handles to
// the objects found, methods and the jobs they start, CIM-XML text of an
// object. Over the host's CIM repository (platform/cim).
//
// A connection, its proxies and their handles belong to one thread at a time
// (plain counters); the BSTR holders may be shared.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "system_wrappers/bstr.h"

namespace win32::wmi {

using HRESULT = cim::HRESULT;
using cim::VT_ARRAY;
using cim::VT_BOOL;
using cim::VT_BSTR;
using cim::VT_EMPTY;
using cim::VT_I1;
using cim::VT_I2;
using cim::VT_I4;
using cim::VT_I8;
using cim::VT_NULL;
using cim::VT_R4;
using cim::VT_R8;
using cim::VT_UI1;
using cim::VT_UI2;
using cim::VT_UI4;
using cim::VT_UI8;
using cim::VT_UNKNOWN;

struct SAFEARRAY;

// A VARIANT: one typed value, arrays through a SAFEARRAY.
struct VARIANT {
  uint16_t vt = VT_EMPTY;
  int64_t llVal = 0;  // every integer type
  double dblVal = 0;
  bool boolVal = false;
  std::u16string bstrVal;
  std::shared_ptr<cim::object> punkVal;  // VT_UNKNOWN: an embedded object
  std::shared_ptr<SAFEARRAY> parray;     // vt has VT_ARRAY
};

// A one-dimensional SAFEARRAY of elements of one type, lower bound 0.
struct SAFEARRAY {
  uint16_t vt = VT_EMPTY;
  std::vector<VARIANT> elems;
};
std::shared_ptr<SAFEARRAY> SafeArrayCreateVector(uint16_t vt, uint32_t count);
// E_INVALIDARG (0x80070057) for an index outside the array or a value of another type.
HRESULT SafeArrayPutElement(SAFEARRAY* sa, int32_t index, const VARIANT& v);

// A pointer shared by copies through a heap-allocated plain counter.
template <class T>
class shared_com_ptr {
 public:
  shared_com_ptr() = default;
  explicit shared_com_ptr(T* p) : _p(p), _n(p ? new int32_t(1) : nullptr) {}
  shared_com_ptr(const shared_com_ptr& o) : _p(o._p), _n(o._n) {
    if (_n) ++*_n;
  }
  shared_com_ptr& operator=(const shared_com_ptr& o) {
    if (this != &o) {
      shared_com_ptr keep(o);
      std::swap(_p, keep._p);
      std::swap(_n, keep._n);
    }
    return *this;
  }
  ~shared_com_ptr() {
    if (_n && --*_n == 0) {
      delete _p;
      delete _n;
    }
  }
  T* get() const { return _p; }
  T* operator->() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }
  int32_t holders() const { return _n ? *_n : 0; }

 private:
  T* _p = nullptr;
  int32_t* _n = nullptr;
};

// The outcome of one connection attempt.
struct server_connection {
  int32_t status = 0;  // 0, 1 (no locator), or the connect call's result code
  const char16_t* host = nullptr;
  const char16_t* user = nullptr;
  const char16_t* password = nullptr;  // never read after the connection is made
  const char16_t* locale = nullptr;
  const char16_t* namespace_path = nullptr;
  shared_com_ptr<std::shared_ptr<cim::services>> services;
};

server_connection connect(const char16_t* host, const char16_t* user, const char16_t* password,
                          const char16_t* namespace_path);
server_connection connect_local(const char16_t* namespace_path);
server_connection connect_local(const char16_t* user, const char16_t* password, const char16_t* namespace_path);
server_connection connect_host(const char16_t* host, const char16_t* namespace_path);

// A shared handle of one WMI object; empty means no object.
class obj_handle {
 public:
  obj_handle() = default;
  explicit obj_handle(cim::object* obj);  // takes it over
  obj_handle(const obj_handle& o) = default;
  obj_handle& operator=(const obj_handle& o) = default;
  virtual ~obj_handle();

  // The property that holds the object's path.
  virtual const char16_t* path_property() const { return u"__PATH"; }
  bool empty() const { return !_obj; }
  bool get(const std::u16string& name, VARIANT& out) const;
  // Put: the value converted to the property's type (a decimal text into an
  // integer); false for an empty handle.
  bool put(const std::u16string& name, const VARIANT& v);
  _bstr_t path() const;
  obj_handle spawn_instance() const;
  cim::object* object() const { return _obj.get(); }
  int32_t holders() const { return int32_t(_obj.use_count()); }

 private:
  // Shared by the copies; the last one deletes it.
  std::shared_ptr<cim::object> _obj;
};

obj_handle get_object(const server_connection& c, const std::u16string& path);

// The strings of a one-dimensional string array, in the form WMI takes.
class bstr_1D_safe_array {
 public:
  explicit bstr_1D_safe_array(uint32_t count);
  ~bstr_1D_safe_array() = default;
  bstr_1D_safe_array(const bstr_1D_safe_array&) = delete;
  bstr_1D_safe_array& operator=(const bstr_1D_safe_array&) = delete;
  void set_value(int32_t index, const _bstr_t& value);
  SAFEARRAY* array() const { return _sa.get(); }
  static std::vector<_bstr_t> get_values(const VARIANT& v);

 private:
  std::shared_ptr<SAFEARRAY> _sa;
};

class method_call {
 public:
  method_call(_bstr_t object_path, _bstr_t method_name, obj_handle in_params)
      : _path(std::move(object_path)), _method(std::move(method_name)), _in(std::move(in_params)) {}
  const _bstr_t& object_path() const { return _path; }
  const _bstr_t& method_name() const { return _method; }
  obj_handle in_params() const { return _in; }

  void set_param_int(const std::u16string& name, int32_t v);
  void set_param_bstr(const std::u16string& name, const _bstr_t& v);
  void set_param_bstr_array(const std::u16string& name, const std::vector<_bstr_t>& v);
  // Copies the bytes into the caller's byte array and puts it as "KeyFile".
  void set_param_bytes(const uint8_t* bytes, uint32_t length, SAFEARRAY* array);

 private:
  void _put(const std::u16string& name, const VARIANT& v);
  _bstr_t _path, _method;
  obj_handle _in;
};

class server_proxy;

class method_result {
 public:
  static constexpr int32_t job_started = 4096;
  // The bound of wait_for_job: polls of one second (one hour by default).
  static constexpr uint32_t default_max_polls = 3600;

  method_result(obj_handle out_params, server_proxy* proxy);
  int32_t return_value() const { return _return_value; }
  bool is_success() const { return _return_value == 0; }
  bool is_job_started() const { return _return_value == job_started; }
  bool succeeded();
  bool wait_for_job();
  void set_max_polls(uint32_t n) { _max_polls = n; }

  obj_handle out_params;
  _bstr_t job_path;
  _bstr_t error_text;
  int32_t error_code = 0;

 private:
  server_proxy* _proxy;
  int32_t _return_value = 0;
  uint32_t _max_polls = default_max_polls;
};

// The result of the last query a proxy ran.
struct query_cursor {
  int32_t status = 0;
  std::unique_ptr<cim::enumerator> enumerator;
};

// The base of every query class: a class name, two condition maps, a cursor.
class server_proxy {
 public:
  explicit server_proxy(server_connection c) : _connection(std::move(c)) {}
  virtual ~server_proxy() = default;
  server_proxy(const server_proxy&) = delete;
  server_proxy& operator=(const server_proxy&) = delete;

  virtual std::u16string select_text() const;
  virtual std::u16string where_clause() const;
  virtual _bstr_t class_name() const = 0;
  virtual const char16_t* kind_name() const { return u"<unspecified>"; }

  server_connection connection() const { return _connection; }
  void where_equal(const std::u16string& name, const std::u16string& value) { _equal[name] = value; }
  void where_like(const std::u16string& name, const std::u16string& value) { _like[name] = value; }
  // The whole text execute sends.
  std::u16string query_text() const;
  void execute();
  obj_handle next();
  obj_handle get_object(const std::u16string& path) const { return wmi::get_object(_connection, path); }
  method_call prepare_method(const std::u16string& method, const obj_handle& target);
  method_result exec_method(const method_call& call);
  const query_cursor* cursor() const { return _cursor.get(); }

 protected:
  std::map<std::u16string, std::u16string> _equal, _like;  // ordered by code units

 private:
  std::unique_ptr<query_cursor> _cursor;
  server_connection _connection;
};

// The object's CIM-XML text (DTD 2.0); empty for an empty handle.
_bstr_t get_object_text(const obj_handle& h, bool include_qualifiers, bool include_class_origin,
                        bool exclude_system_properties);

// Diagnostics: the properties of an object, their values as text, type names.
struct property_info {
  std::u16string name;
  std::u16string value_text;
  uint32_t cim_type = 0;
};
class property_enumerator {
 public:
  explicit property_enumerator(obj_handle h) : _h(std::move(h)) {}
  property_info first();
  property_info next();
  bool ended() const { return _ended; }

 private:
  obj_handle _h;
  size_t _at = 0;
  bool _ended = true;
};
std::u16string variant_to_text(const VARIANT& v);
std::u16string cim_type_name(const property_info& p);
std::u16string cim_type_name(uint32_t cim_type);

}  // namespace win32::wmi
