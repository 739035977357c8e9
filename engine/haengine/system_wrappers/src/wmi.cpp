#include "system_wrappers/wmi.h"

#include <sstream>

#include "platform/com.h"
#include "platform/thread_id.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::wmi {
namespace {

using plat::com::E_INVALIDARG;

std::string narrow(const char16_t* s) { return s ? wstring_to_utf8(s) : std::string(); }

VARIANT from_value(const cim::value& v) {
  VARIANT r;
  r.vt = v.vt();
  if (v.null) return r;
  if (v.cim_type & cim::CIM_FLAG_ARRAY) {
    r.parray = std::make_shared<SAFEARRAY>();
    r.parray->vt = uint16_t(r.vt & ~VT_ARRAY);
    for (const auto& e : v.items) r.parray->elems.push_back(from_value(e));
    return r;
  }
  switch (r.vt) {
    case VT_BOOL: r.boolVal = v.b; break;
    case VT_R4: case VT_R8: r.dblVal = v.r; break;
    case VT_BSTR: r.bstrVal = utf8_to_wstring(v.as_text()); break;
    case VT_UNKNOWN: r.punkVal = v.obj; break;
    default: r.llVal = v.i;
  }
  return r;
}

uint32_t cim_of_vt(uint16_t vt) {
  if (vt & VT_ARRAY) return cim::CIM_FLAG_ARRAY | cim_of_vt(uint16_t(vt & ~VT_ARRAY));
  switch (vt) {
    case VT_I1: return cim::CIM_SINT8;
    case VT_UI1: return cim::CIM_UINT8;
    case VT_I2: return cim::CIM_SINT16;
    case VT_UI2: return cim::CIM_UINT16;
    case VT_I4: return cim::CIM_SINT32;
    case VT_UI4: return cim::CIM_UINT32;
    case VT_I8: return cim::CIM_SINT64;
    case VT_UI8: return cim::CIM_UINT64;
    case VT_R4: return cim::CIM_REAL32;
    case VT_R8: return cim::CIM_REAL64;
    case VT_BOOL: return cim::CIM_BOOLEAN;
    case VT_UNKNOWN: return cim::CIM_OBJECT;
    default: return cim::CIM_STRING;
  }
}

// The VARIANT as a value of the property's CIM type (the VARIANT's own when
// the property has none yet).
cim::value to_value(const VARIANT& v, uint32_t type) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return cim::value::none(type);
  if (type == cim::CIM_EMPTY) type = cim_of_vt(v.vt);
  cim::value r = cim::value::none(type);
  r.null = false;
  if (type & cim::CIM_FLAG_ARRAY) {
    if (v.parray)
      for (const auto& e : v.parray->elems) r.items.push_back(to_value(e, type & ~cim::CIM_FLAG_ARRAY));
    return r;
  }
  const bool integer = type == cim::CIM_SINT8 || type == cim::CIM_UINT8 || type == cim::CIM_SINT16 ||
                       type == cim::CIM_UINT16 || type == cim::CIM_SINT32 || type == cim::CIM_UINT32 ||
                       type == cim::CIM_SINT64 || type == cim::CIM_UINT64;
  switch (v.vt) {
    case VT_BSTR:
      r.s = wstring_to_utf8(v.bstrVal);
      // Put converts a decimal text into an integer property; other text does not fit it.
      if (integer) {
        const size_t digits = r.s.size() - (!r.s.empty() && r.s[0] == '-' ? 1 : 0);
        if (digits == 0 || digits > 18 || r.s.find_first_not_of("0123456789", r.s.size() - digits) != std::string::npos)
          return cim::value::none(type);
        r.i = std::stoll(r.s);
      }
      break;
    case VT_BOOL: r.b = v.boolVal; break;
    case VT_R4: case VT_R8: r.r = v.dblVal; break;
    case VT_UNKNOWN: r.obj = v.punkVal; break;
    default:
      r.i = v.llVal;
      r.b = v.llVal != 0;  // an integer put into a Boolean
      if (type == cim::CIM_STRING || type == cim::CIM_SINT64 || type == cim::CIM_UINT64) r.s = std::to_string(v.llVal);
  }
  return r;
}

}  // namespace

// ---- safe arrays -------------------------------------------------------------------

std::shared_ptr<SAFEARRAY> SafeArrayCreateVector(uint16_t vt, uint32_t count) {
  auto sa = std::make_shared<SAFEARRAY>();
  sa->vt = vt;
  sa->elems.resize(count);
  for (auto& e : sa->elems) e.vt = vt;
  return sa;
}

HRESULT SafeArrayPutElement(SAFEARRAY* sa, int32_t index, const VARIANT& v) {
  if (!sa || index < 0 || size_t(index) >= sa->elems.size() || v.vt != sa->vt) return E_INVALIDARG;
  sa->elems[size_t(index)] = v;
  return 0;
}

bstr_1D_safe_array::bstr_1D_safe_array(uint32_t count) : _sa(SafeArrayCreateVector(VT_BSTR, count)) {}

void bstr_1D_safe_array::set_value(int32_t index, const _bstr_t& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value.str();
  if (SafeArrayPutElement(_sa.get(), index, v) != 0) {
    ZKTR_ENTRY("bstr_1D_safe_array::set_value");
    ZKTR_PRINT(TR_ERROR, "SafeArrayPutElement failed!");
  }
}

std::vector<_bstr_t> bstr_1D_safe_array::get_values(const VARIANT& v) {
  std::vector<_bstr_t> out;
  if (v.vt != (VT_ARRAY | VT_BSTR) || !v.parray) return out;
  for (const auto& e : v.parray->elems) out.emplace_back(e.bstrVal);
  return out;
}

// ---- connections ---------------------------------------------------------------------

server_connection connect(const char16_t* host, const char16_t* user, const char16_t* password,
                          const char16_t* namespace_path) {
  server_connection c;
  c.host = host;
  c.user = user;
  c.namespace_path = namespace_path;
  std::shared_ptr<cim::services> s;
  std::string pw = narrow(password);
  const std::string h = "\\\\" + narrow(host);  // the network resource's server part
  const HRESULT hr = cim::services::connect(h.c_str() + 2, user ? narrow(user).c_str() : nullptr,
                                            password ? pw.c_str() : nullptr, narrow(namespace_path).c_str(), &s);
  // The password is not kept past the connect call.
  std::fill(pw.begin(), pw.end(), '\0');
  c.password = nullptr;
  if (s) {
    c.services = shared_com_ptr<std::shared_ptr<cim::services>>(new std::shared_ptr<cim::services>(std::move(s)));
  } else {
    c.status = hr != 0 ? hr : 1;
  }
  return c;
}

server_connection connect_local(const char16_t* ns) { return connect(u".", nullptr, nullptr, ns); }
server_connection connect_local(const char16_t* user, const char16_t* password, const char16_t* ns) {
  return connect(u".", user, password, ns);
}
server_connection connect_host(const char16_t* host, const char16_t* ns) { return connect(host, nullptr, nullptr, ns); }

obj_handle get_object(const server_connection& c, const std::u16string& path) {
  if (!c.services) return {};
  std::shared_ptr<cim::object> o;
  (*c.services.get())->get_object(wstring_to_utf8(path), &o);
  return o ? obj_handle(new cim::object(*o)) : obj_handle();
}

// ---- handles ----------------------------------------------------------------------------

obj_handle::obj_handle(cim::object* obj) : _obj(obj) {}
obj_handle::~obj_handle() = default;

bool obj_handle::get(const std::u16string& name, VARIANT& out) const {
  cim::value v;
  if (!_obj || !_obj->get(wstring_to_utf8(name), &v)) return false;
  out = from_value(v);
  return true;
}

bool obj_handle::put(const std::u16string& name, const VARIANT& v) {
  if (!_obj) return false;
  const std::string n = wstring_to_utf8(name);
  const cim::property* p = _obj->find(n);
  _obj->set(n, to_value(v, p ? p->val.cim_type : cim::CIM_EMPTY));
  return true;
}

_bstr_t obj_handle::path() const {
  VARIANT v;
  if (!get(path_property(), v) || v.vt != VT_BSTR) return {};
  return _bstr_t(v.bstrVal);
}

obj_handle obj_handle::spawn_instance() const {
  return _obj ? obj_handle(new cim::object(*_obj->spawn_instance())) : obj_handle();
}

// ---- proxies ------------------------------------------------------------------------------

namespace {

// A value inside a WQL string: backslash and quote escaped, and for a like
// pattern its wildcards made literal, so a value never changes what is selected.
void quote_wql(std::u16string& out, const std::u16string& v, bool like) {
  for (char16_t c : v) {
    if (like && (c == u'%' || c == u'_' || c == u'[')) {
      out += u'[';
      out += c;
      out += u']';
      continue;
    }
    if (c == u'\\' || c == u'\'') out += u'\\';
    out += c;
  }
}

}  // namespace

std::u16string server_proxy::select_text() const { return u"select * from " + class_name().str(); }

std::u16string server_proxy::where_clause() const {
  std::u16string out;
  for (const auto& [name, value] : _equal) {
    if (!out.empty()) out += u" and ";
    out += name + u" = '";
    quote_wql(out, value, false);
    out += u"'";
  }
  for (const auto& [name, value] : _like) {
    if (!out.empty()) out += u" and ";
    out += name + u" like '%";
    quote_wql(out, value, true);
    out += u"%'";
  }
  return out;
}

std::u16string server_proxy::query_text() const {
  std::u16string text = select_text();
  const std::u16string clause = where_clause();
  if (!clause.empty()) text += u" where " + clause;
  return text;
}

void server_proxy::execute() {
  if (!_connection.services) return;
  _cursor = std::make_unique<query_cursor>();
  _cursor->status = (*_connection.services.get())->exec_query(wstring_to_utf8(query_text()), &_cursor->enumerator);
}

obj_handle server_proxy::next() {
  if (!_cursor || _cursor->status != 0 || !_cursor->enumerator) return {};
  std::shared_ptr<cim::object> o;
  const HRESULT hr = _cursor->enumerator->next(&o);
  if (hr != 0 || !o) {
    if (hr != cim::WBEM_S_FALSE) _cursor->status = hr;  // sticky: later calls answer at once
    return {};
  }
  return obj_handle(new cim::object(*o));
}

method_call server_proxy::prepare_method(const std::u16string& method, const obj_handle& target) {
  const obj_handle cls = get_object(class_name().str());
  _bstr_t path;
  obj_handle in;
  if (cls.object()) {
    const auto& methods = cls.object()->methods;
    auto it = methods.find(wstring_to_utf8(method));
    if (it != methods.end()) {
      if (it->second.first) in = obj_handle(new cim::object(*it->second.first->spawn_instance()));
      if (!target.empty()) {
        path = target.path();
      } else {
        execute();
        path = next().path();
        if (_cursor && _cursor->status == 0 && _cursor->enumerator) _cursor->enumerator->reset();
      }
    }
  }
  return method_call(path, _bstr_t(method), in);
}

method_result server_proxy::exec_method(const method_call& call) {
  std::shared_ptr<cim::object> out;
  if (_connection.services) {
    const obj_handle in = call.in_params();
    (*_connection.services.get())
        ->exec_method(wstring_to_utf8(call.object_path().str()), wstring_to_utf8(call.method_name().str()),
                      in.object(), &out);
  }
  return method_result(out ? obj_handle(new cim::object(*out)) : obj_handle(), this);
}

// ---- method calls and results ----------------------------------------------------------

void method_call::_put(const std::u16string& name, const VARIANT& v) { _in.put(name, v); }

void method_call::set_param_int(const std::u16string& name, int32_t v) {
  VARIANT x;
  x.vt = VT_I4;
  x.llVal = v;
  _put(name, x);
}

void method_call::set_param_bstr(const std::u16string& name, const _bstr_t& v) {
  VARIANT x;
  x.vt = v.none() ? VT_NULL : VT_BSTR;
  x.bstrVal = v.str();
  _put(name, x);
}

void method_call::set_param_bstr_array(const std::u16string& name, const std::vector<_bstr_t>& v) {
  bstr_1D_safe_array sa(uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) sa.set_value(int32_t(i), v[i]);
  VARIANT x;
  x.vt = VT_ARRAY | VT_BSTR;
  x.parray = std::make_shared<SAFEARRAY>(*sa.array());
  _put(name, x);
}

void method_call::set_param_bytes(const uint8_t* bytes, uint32_t length, SAFEARRAY* array) {
  if (!array) return;
  for (uint32_t i = 0; i < length; ++i) {
    VARIANT b;
    b.vt = VT_UI1;
    b.llVal = bytes[i];
    if (SafeArrayPutElement(array, int32_t(i), b) != 0) break;
  }
  VARIANT x;
  x.vt = VT_ARRAY | VT_UI1;
  x.parray = std::make_shared<SAFEARRAY>(*array);
  _put(u"KeyFile", x);
}

method_result::method_result(obj_handle out, server_proxy* proxy) : out_params(std::move(out)), _proxy(proxy) {
  VARIANT rv;
  if (out_params.empty() || !out_params.get(u"ReturnValue", rv) || rv.vt == VT_NULL || rv.vt == VT_EMPTY) {
    error_text = _bstr_t(u"The obj handle is not exist!");
    return;
  }
  _return_value = rv.vt == VT_BOOL ? (rv.boolVal ? 0 : 1) : int32_t(rv.llVal);
  VARIANT job;
  if (_return_value != 0 && out_params.get(u"Job", job) && job.vt == VT_BSTR && !job.bstrVal.empty())
    job_path = _bstr_t(job.bstrVal);
  VARIANT desc;
  if (_return_value != 0 && _return_value != job_started && out_params.get(u"ErrorDescription", desc) &&
      desc.vt == VT_BSTR)
    error_text = _bstr_t(desc.bstrVal);
}

bool method_result::succeeded() {
  if (_return_value == 0) return true;
  if (_return_value == job_started) return wait_for_job();
  error_text = _bstr_t(u"Error code is " + utf8_to_wstring(std::to_string(_return_value)));
  return false;
}

bool method_result::wait_for_job() {
  if (_return_value != job_started) return true;
  if (!_proxy) return false;
  const server_connection c = _proxy->connection();
  for (uint32_t poll = 0;; ++poll) {
    const obj_handle job = get_object(c, job_path.str());
    VARIANT state;
    if (job.empty() || !job.get(u"JobState", state) || state.vt == VT_NULL) return false;
    const int32_t s = int32_t(state.llVal);
    if (s == 7) {
      _return_value = 0;
      return true;
    }
    if (s != 3 && s != 4 && s != 6) {
      _return_value = s;
      VARIANT d, e;
      error_text = job.get(u"ErrorDescription", d) && d.vt == VT_BSTR ? _bstr_t(d.bstrVal) : _bstr_t(u"");
      error_code = job.get(u"ErrorCode", e) && e.vt != VT_NULL ? int32_t(e.llVal) : 0;
      return false;
    }
    if (poll + 1 >= _max_polls) {
      // A job that never ends must not hold its caller for good.
      error_text = _bstr_t(u"The job " + job_path.str() + u" did not end in time");
      return false;
    }
    plat::sleep_ms(1000);
  }
}

// ---- text ---------------------------------------------------------------------------------

_bstr_t get_object_text(const obj_handle& h, bool include_qualifiers, bool include_class_origin,
                        bool exclude_system_properties) {
  if (h.empty()) return {};
  cim::text_options opt;
  opt.include_qualifiers = include_qualifiers;
  opt.include_class_origin = include_class_origin;
  opt.exclude_system_properties = exclude_system_properties;
  return _bstr_t(utf8_to_wstring(cim::to_xml(*h.object(), opt)));
}

property_info property_enumerator::first() {
  _at = 0;
  _ended = false;
  return next();
}

property_info property_enumerator::next() {
  property_info r;
  const cim::object* o = _h.object();
  if (_ended || !o || _at >= o->props.size()) {
    _ended = true;
    return r;
  }
  const cim::property& p = o->props[_at++];
  r.name = utf8_to_wstring(p.name);
  r.value_text = variant_to_text(from_value(p.val));
  r.cim_type = p.val.cim_type;
  return r;
}

namespace {

std::u16string scalar_text(const VARIANT& v, uint16_t vt, bool in_array) {
  std::ostringstream s;
  switch (vt) {
    case VT_EMPTY: case VT_NULL: return in_array ? u"" : u"<Empty>";
    case VT_I2: case VT_I4: case VT_I8: case VT_UI2: case VT_UI4: case VT_UI8: s << v.llVal; break;
    case VT_R4: case VT_R8: s << v.dblVal; break;
    case VT_BSTR: case 101: case 102: case 103: return v.bstrVal;
    case VT_BOOL: return v.boolVal ? u"true" : u"false";
    case VT_UNKNOWN: return in_array ? u"" : u"<Object>";
    case VT_I1: return std::u16string(1, char16_t(static_cast<unsigned char>(v.llVal)));
    case VT_UI1: s << (v.llVal & 0xFF); break;
    case 4095: return in_array ? u"" : u"<Illegal>";
    default: return in_array ? u"" : u"<Unknown Type>";
  }
  return utf8_to_wstring(s.str());
}

}  // namespace

std::u16string variant_to_text(const VARIANT& v) {
  if (v.vt > 8192) {
    std::u16string out = u"ARRAY(";
    if (v.parray)
      for (size_t i = 0; i < v.parray->elems.size(); ++i) {
        if (i) out += u", ";
        out += scalar_text(v.parray->elems[i], uint16_t(v.vt & ~VT_ARRAY), true);
      }
    return out + u")";
  }
  return scalar_text(v, v.vt, false);
}

std::u16string cim_type_name(uint32_t t) {
  static const std::map<uint32_t, std::u16string> names = {
      {4095, u"<Illegal Type>"}, {0, u"<Empty>"},           {16, u"Signed Int 8"},   {17, u"Unsigned Int 8"},
      {2, u"signed Int 16"},     {18, u"Unsigned Int 16"},  {3, u"Signed Int 32"},   {19, u"Unsigned Int 32"},
      {20, u"Signed Int 64"},    {21, u"Unsigned Int 64"},  {4, u"Real 32"},         {5, u"Real 64"},
      {11, u"Boolean"},          {8, u"String"},            {101, u"Date/time"},     {102, u"Reference"},
      {103, u"Char 16"},         {13, u"Object"},           {8192, u"Array of "},
  };
  if (t > 8192) return u"Array of " + cim_type_name(t & ~8192u);
  auto it = names.find(t);
  return it == names.end() ? u"" : it->second;
}

std::u16string cim_type_name(const property_info& p) { return cim_type_name(p.cim_type); }

}  // namespace win32::wmi
