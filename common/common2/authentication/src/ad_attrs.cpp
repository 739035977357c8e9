// Attribute editing and account objects.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "authentication/ad_util.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace ads = plat::ads;
typedef ads::hresult_t hresult_t;

namespace {

std::string hex(hresult_t hr) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%x", static_cast<uint32_t>(hr));
  return b;
}

// Adds the message id with the result and its text to err.
void add_adsi_message(utl_stream_c& err, message_c&& m, hresult_t hr, utl_stream_c& text) {
  m << hex(hr).c_str() << text.c_str();
  err << m.text();
}

void add_adsi_message(utl_stream_c& err, const char* id, hresult_t hr, utl_stream_c& text) {
  add_adsi_message(err, message_c(id), hr, text);
}

// The same with the attribute's name first.
void add_adsi_message(utl_stream_c& err, const char* id, const char* name, hresult_t hr, utl_stream_c& text) {
  message_c m(id);
  m << name;
  add_adsi_message(err, std::move(m), hr, text);
}

// Appends a failure text to the trace and the error stream.
void report(utl_stream_c& err, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(utl_stream_c& err, const char* format, ...) {
  ZKTR_ENTRY("ad_util_c::report");
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, ap);
  va_end(ap);
  ZKTR_PRINT(TR_ERROR, "%s", text.c_str());
  err << text.c_str();
}

// Case-insensitive search over ASCII letters; other bytes (UTF-8 included) compare as they are.
size_t ifind(const std::string& hay, const std::string& needle, size_t from) {
  if (needle.empty() || hay.size() < needle.size()) return std::string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) ==
                                    std::tolower(static_cast<unsigned char>(needle[k])))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::string::npos;
}

// Loads the object's attributes; on failure its text goes to text and the
// message to err.
bool load_object_info(const ad_util_c::object_t& object, utl_stream_c& text, utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::load_object_info");
  const hresult_t hr = object->get_info();
  if (hr >= 0) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to get object info : 0x%x, %s", hr, ad_util_c::get_ADSI_error_message(hr, text));
  add_adsi_message(err, "SF00111", hr, text);
  return false;
}

}  // namespace

bool ad_util_c::get_str_multi_value(const object_t& object, const char* name, string_list_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::get_str_multi_value");
  utl_stream_c text;
  if (!load_object_info(object, text, err)) return false;
  ads::values_t values;
  hresult_t hr = object->get(name, &values);
  if (hr < 0) {
    // A missing attribute is an empty one for the caller; the text stays.
    ZKTR_PRINT(TR_ERROR, "Unable to get object value %s : 0x%x, %s", name, hr, get_ADSI_error_message(hr, text));
    add_adsi_message(err, "SF00112", name, hr, text);
    return true;
  }
  for (const auto& v : values) out.add_string(v.c_str());
  return true;
}

bool ad_util_c::put_str_multi_value(int control, const object_t& object, const char* name, string_list_c& values,
                                    utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::put_str_multi_value");
  utl_stream_c text;
  if (!load_object_info(object, text, err)) return false;
  ads::values_t list;
  for (const char* s = values.first_string(); s; s = values.next_string()) {
    list.push_back(s);
    if (values.num_strings() == list.size()) break;
  }
  hresult_t hr = object->put_ex(control, name, list);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to put object value %s : 0x%x, %s", name, hr, get_ADSI_error_message(hr, text));
    add_adsi_message(err, "SF00113", name, hr, text);
    return false;
  }
  hr = set_info_with_attempt(object);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to SetInfo to object value %s : 0x%x, %s", name, hr, get_ADSI_error_message(hr, text));
    add_adsi_message(err, "SF00114", name, hr, text);
    return false;
  }
  return true;
}

bool ad_util_c::get_obj_adsi_path(const object_t& object, utl_stream_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::get_obj_adsi_path");
  if (!object) {
    utl_stream_c text;
    ZKTR_PRINT(TR_DEBUG, "Unable to get ADSI path : 0x%x, %s", ads::E_INVALIDARG,
               get_ADSI_error_message(ads::E_INVALIDARG, text));
    add_adsi_message(err, "SF00099", ads::E_INVALIDARG, text);
    return false;
  }
  out << object->ads_path().c_str();
  return true;
}

bool ad_util_c::remove_account_by_interface(const object_t& object, utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::remove_account_by_interface");
  utl_stream_c text;
  if (!object) return false;
  hresult_t hr = object->delete_object();
  if (hr < 0) {
    report(err, "Unable to remove account: 0x%x %s", static_cast<unsigned>(hr), get_ADSI_error_message(hr, text));
    return false;
  }
  return true;
}

char* ad_util_c::_replace_subt_in_prop(const char* value, const char* old_text, const char* new_text) {
  if (!value || !old_text || !*old_text) return nullptr;
  const std::string v(value), o(old_text), n(new_text ? new_text : "");
  size_t at = ifind(v, o, 0);
  if (at == std::string::npos) return nullptr;
  std::string out;
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(v, from, at - from);
    out += n;
    from = at + o.size();
    at = ifind(v, o, from);
  }
  out.append(v, from, std::string::npos);
  char* r = new char[out.size() + 1];
  std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

bool ad_util_c::change_obj_prop(const char* object_name, string_list_c& names, const char* old_text,
                                const char* new_text, utl_stream_c& err, string_list_c* servers, bool verbose) {
  ZKTR_ENTRY("ad_util_c::change_obj_prop");
  object_t obj;
  if (attach_to_object(object_name, &obj, err, servers, true) < 0) return false;
  utl_stream_c text;
  hresult_t hr = obj->get_info();
  if (hr < 0) {
    message_c m("SF00091");
    m << get_ADSI_error_message(hr, text);
    err << m.text();
    return false;
  }
  if (verbose) std::printf("Change property for object %s\n", obj->name().c_str());
  bool any = false;
  const size_t count = names.num_strings();
  size_t i = 0;
  for (const char* attr = names.first_string(); attr && i < count; attr = names.next_string(), ++i) {
    ads::values_t values;
    if (obj->get(attr, &values) < 0) continue;
    any = true;
    bool changed = false;
    for (auto& v : values) {
      char* r = _replace_subt_in_prop(v.c_str(), old_text, new_text);
      if (!r) continue;
      v = r;
      delete[] r;
      changed = true;
    }
    if (!changed) continue;
    obj->put_ex(ads::ADS_PROPERTY_UPDATE, attr, values);
    if (verbose) std::printf("\tReplace in \"%s\" from \"%s\" to \"%s\"\n", attr, old_text, new_text);
  }
  if (!any) {
    message_c m("SF00092");
    err << m.text();
    return false;
  }
  hr = set_info_with_attempt(obj);
  if (hr < 0) {
    message_c m("SF00093");
    m << object_name << get_ADSI_error_message(hr, text);
    err << m.text();
    return false;
  }
  return true;
}

bool ad_util_c::copy_account_in_ad(const char* existing, const char* new_name, utl_stream_c& err, const char* server,
                                   string_list_c* servers, const char* user, const char* password) {
  ZKTR_ENTRY("ad_util_c::copy_account_in_ad");
  if (!existing || !new_name || !*new_name) return false;
  ad_util_c ad;
  ad.init(server, user, password);
  object_t nc, source, target;
  if (ad.attach_to_DomainNamingContext(&nc, err, servers) < 0) return false;
  if (!ad.find_computer_account(existing, nc, &source, err, nullptr, servers)) return false;
  bool found = false;
  const bool exists = ad.find_computer_account(new_name, nc, &target, err, &found, servers);
  err.truncate(0);
  if (exists) return true;
  const std::string parent_path = source->parent();
  object_t container;
  utl_stream_c text;
  hresult_t hr = ads::open_object(parent_path, ad._user_set ? ad._user.c_str() : nullptr,
                                  ad._password_set ? ad._password.c_str() : nullptr, ads::ADS_SECURE_AUTHENTICATION,
                                  &container);
  if (hr < 0) {
    report(err, "Unable to get path to Computers container: 0x%x (%s)", static_cast<unsigned>(hr),
           get_ADSI_error_message(hr, text));
    return false;
  }
  ads::values_t uac;
  hr = source->get_info();
  if (hr >= 0) hr = source->get("userAccountControl", &uac);
  if (hr < 0) {
    report(err, "Unable to get userAccountControl : 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  const std::string rdn = std::string("CN=") + new_name;
  object_t created;
  hr = container->create("computer", rdn, &created);
  if (hr < 0) {
    report(err, "Unable to create account %s : 0x%x", rdn.c_str(), static_cast<unsigned>(hr));
    return false;
  }
  hr = created->put("samAccountName", {std::string(new_name) + "$"});
  if (hr < 0) {
    report(err, "Unable to put samAccountName : 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  hr = created->put("userAccountControl", uac);
  if (hr < 0) {
    report(err, "Unable to put userAccountControl : 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  hr = set_info_with_attempt(created);
  if (hr < 0) {
    report(err, "Unable to save changed samAccountName : 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}
