// Searches, account lookups and the primary-group members of a group.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "authentication/access_token.h"
#include "authentication/ad_util.h"
#include "authentication/sid.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace ads = plat::ads;
typedef ads::hresult_t hresult_t;

struct ad_util_c::search_s {
  std::vector<ads::row_s> rows;
  size_t next = 0;
  // A paged search: the next page's cookie (empty after the last page), and
  // whether the caller was already told that more data is pending.
  ads::object_t on;
  std::string filter;
  std::vector<std::string> names;
  uint32_t page_size = 0;
  std::string cookie;
  bool told_more = false;
  unsigned empty_pages = 0;
};

namespace {

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" of the 16 bytes, as the system formats a GUID.
std::string guid_text(const std::string& b) {
  if (b.size() != 16) return {};
  auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u(3), u(2),
                u(1), u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13), u(14), u(15));
  return buf;
}

bool search_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

std::string utf8_of(const char16_t* w) {
  utl_stream_c s;
  s << w;
  return s.c_str();
}

bool lookup(ad_util_c& ad, const char* format, const char* value, const ad_util_c::object_t& search,
            ad_util_c::object_t* out, utl_stream_c& err, bool* found, string_list_c* servers,
            bool* failed = nullptr) {
  utl_stream_c v;
  if (value) v << value;
  ad_util_c::replace_special_symb_in_ldapquery_vals(v);
  std::string filter(format);
  filter.replace(filter.find("%s"), 2, v.c_str());
  return ad.find_attach_to_object(filter.c_str(), search, out, err, found, servers, nullptr, failed);
}

}  // namespace

std::string ad_guid_text(const std::string& bytes) { return guid_text(bytes); }

void ad_util_c::replace_special_symb_in_ldapquery_vals(utl_stream_c& value) {
  std::string in(value.c_str(), value.length()), out;
  out.reserve(in.size());
  for (char ch : in) {
    switch (ch) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += ch;
    }
  }
  value.truncate(0);
  value << out.c_str();
}

hresult_t ad_util_c::execute_search(const object_t& search, const char* filter, const char* const* attributes,
                                    size_t count, search_handle_t* handle, utl_stream_c& err,
                                    const char16_t* filter_w) {
  ZKTR_ENTRY("ad_util_c::execute_search");
  std::string f;
  if (filter) f = filter;
  else if (filter_w) f = utf8_of(filter_w);
  else return ads::E_ADS_INVALID_FILTER;
  if (!search || !handle) return ads::E_INVALIDARG;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i)
    if (attributes && attributes[i]) names.push_back(attributes[i]);
  auto* s = new search_s();
  hresult_t hr = search->search(f, names, &s->rows);
  if (hr < 0) {
    delete s;
    utl_stream_c text;
    message_c m("SF00096");
    m << get_ADSI_error_message(hr, text);
    err << m.text();
    return hr;
  }
  *handle = s;
  return hr;
}

hresult_t ad_util_c::execute_paged_search(const object_t& search, const char* filter, const char* const* attributes,
                                          size_t count, uint32_t page_size, search_handle_t* handle,
                                          utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::execute_paged_search");
  if (!filter) return ads::E_ADS_INVALID_FILTER;
  if (!search || !handle || page_size == 0) return ads::E_INVALIDARG;
  auto* s = new search_s();
  s->on = search;
  s->filter = filter;
  for (size_t i = 0; i < count; ++i)
    if (attributes && attributes[i]) s->names.push_back(attributes[i]);
  s->page_size = page_size;
  hresult_t hr = search->search_page(s->filter, s->names, page_size, &s->cookie, &s->rows);
  if (hr < 0) {
    delete s;
    utl_stream_c text;
    message_c m("SF00096");
    m << get_ADSI_error_message(hr, text);
    err << m.text();
    return hr;
  }
  *handle = s;
  return hr;
}

void ad_util_c::abandon_close_search_handle(const object_t&, search_handle_t handle) {
  // A paged search left before its last page: a page of size 0 lets the
  // server drop what it keeps for it.
  if (handle && handle->on && !handle->cookie.empty()) {
    std::vector<ads::row_s> none;
    handle->on->search_page(handle->filter, handle->names, 0, &handle->cookie, &none);
  }
  delete handle;
}

// next counts the rows handed out: the current row is rows[next - 1]. A paged
// search at the end of a page that is not the last answers no more rows with
// the last error ERROR_MORE_DATA once; the next call reads the next page.
hresult_t ad_util_c::get_next_row(search_handle_t handle) {
  if (!handle) return ads::E_INVALIDARG;
  while (handle->next >= handle->rows.size()) {
    if (handle->cookie.empty()) {
      if (handle->page_size) ads::set_last_error(plat::ERROR_SUCCESS);
      return ads::S_ADS_NOMORE_ROWS;
    }
    if (!handle->told_more) {
      handle->told_more = true;
      ads::set_last_error(plat::ERROR_MORE_DATA);
      return ads::S_ADS_NOMORE_ROWS;
    }
    handle->told_more = false;
    handle->rows.clear();
    handle->next = 0;
    const hresult_t hr = handle->on->search_page(handle->filter, handle->names, handle->page_size, &handle->cookie,
                                                 &handle->rows);
    if (hr < 0) {
      handle->cookie.clear();
      return hr;
    }
    // A server that keeps sending empty pages is not followed for ever.
    if (!handle->rows.empty()) handle->empty_pages = 0;
    else if (++handle->empty_pages > 64) {
      handle->cookie.clear();
      return ads::E_FAIL;
    }
  }
  ++handle->next;
  return ads::S_OK;
}

hresult_t ad_util_c::get_column(search_handle_t handle, const char* name, ads::values_t* values) {
  if (!handle || !name || !values) return ads::E_INVALIDARG;
  if (handle->next == 0 || handle->next > handle->rows.size()) return ads::E_ADS_COLUMN_NOT_SET;
  const ads::values_t* found = handle->rows[handle->next - 1].column(name);
  if (!found) return ads::E_ADS_COLUMN_NOT_SET;
  *values = *found;
  return ads::S_OK;
}

std::string ad_util_c::get_row_dn(search_handle_t handle) {
  if (!handle || handle->next == 0 || handle->next > handle->rows.size()) return {};
  return handle->rows[handle->next - 1].dn;
}

bool ad_util_c::find_attach_to_object(const char* filter, const object_t& search, object_t* out, utl_stream_c& err,
                                      bool* found, string_list_c* servers, const char16_t* filter_w, bool* failed) {
  ZKTR_ENTRY("ad_util_c::find_attach_to_object");
  if (found) *found = false;
  if (failed) *failed = false;
  const std::string text = filter ? std::string(filter) : filter_w ? utf8_of(filter_w) : std::string();
  const char* attrs[] = {"distinguishedName"};
  search_handle_t h = nullptr;
  hresult_t hr = execute_search(search, filter, attrs, 1, &h, err, filter_w);
  if (hr < 0) {
    if (failed) *failed = true;
    ZKTR_PRINT(TR_DEBUG, "Unable to execute search '%s'\n", text.c_str());
    message_c m("SF00096");
    m << text.c_str();
    err << m.text();
    return false;
  }
  if (h->rows.empty()) {
    abandon_close_search_handle(search, h);
    ZKTR_PRINT(TR_DEBUG, "Unable to find object by search filter '%s'\n", text.c_str());
    message_c m("SF00098");
    m << text.c_str();
    err << m.text();
    return false;
  }
  const ads::values_t* dn = h->rows.front().column("distinguishedName");
  if (!dn || dn->empty()) {
    if (failed) *failed = true;
    abandon_close_search_handle(search, h);
    utl_stream_c et;
    get_ADSI_error_message(ads::E_ADS_COLUMN_NOT_SET, et);
    ZKTR_PRINT(TR_DEBUG, "Unable to get object property '%s'.%s\n", text.c_str(), et.c_str());
    message_c m("SF00097");
    m << text.c_str() << et.c_str();
    err << m.text();
    return false;
  }
  if (found) *found = true;
  const std::string name = dn->front();
  abandon_close_search_handle(search, h);
  return attach_to_object(name.c_str(), out, err, servers, true) >= 0;
}

bool ad_util_c::find_dns_computer_account(const char* host, const object_t& search, object_t* out, utl_stream_c& err,
                                          string_list_c* servers) {
  return lookup(*this, "(&(objectClass=dnsNode)(dc=%s))", host, search, out, err, nullptr, servers);
}

bool ad_util_c::find_computer_account(const char* computer, const object_t& search, object_t* out, utl_stream_c& err,
                                      bool* found, string_list_c* servers, bool* failed) {
  return lookup(*this, "(&(objectClass=computer)(samAccountName=%s$))", computer, search, out, err, found, servers,
                failed);
}

bool ad_util_c::find_user_account(const char* account, const object_t& search, object_t* out, utl_stream_c& err,
                                  bool* found, string_list_c* servers) {
  return lookup(*this, "(&(objectClass=user)(!objectClass=computer)(samAccountName=%s))", account, search, out, err,
                found, servers);
}

bool ad_util_c::_get_currenr_user_DN_and_guid(utl_stream_c& dn, utl_stream_c& guid) {
  ZKTR_ENTRY("ad_util_c::_get_currenr_user_DN_and_guid");
  // The calling user's DN: the directory entry that carries the token user's SID.
  plat::token_t token = nullptr;
  if (!plat::open_thread_token(plat::TOKEN_QUERY, true, &token) && !plat::open_process_token(plat::TOKEN_QUERY, &token)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to Get User DN. %s.\n", plat::win_error_text(plat::last_error()).c_str());
    return false;
  }
  plat::sid_and_attributes_s user;
  const bool have_user = plat::get_token_user(token, &user);
  plat::close_token(token);
  if (!have_user) {
    ZKTR_PRINT(TR_DEBUG, "Unable to Get User DN. %s.\n", plat::win_error_text(plat::last_error()).c_str());
    return false;
  }
  std::string filter = "(objectSid=";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : user.sid) {
    filter += '\\';
    filter += hex[c >> 4];
    filter += hex[c & 15];
  }
  filter += ")";
  ad_util_c ad;
  utl_stream_c err;
  object_t nc;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) return false;
  std::vector<ads::row_s> rows;
  if (nc->search(filter, {"distinguishedName"}, &rows) < 0 || rows.size() != 1) {
    ZKTR_PRINT(TR_DEBUG, "Unable to Get User DN. %s.\n", "The user has no directory account");
    return false;
  }
  dn << rows.front().dn.c_str();
  object_t obj;
  if (attach_to_object(rows.front().dn.c_str(), &obj, err, nullptr, true) < 0) return false;
  return _get_object_guid(obj, guid) >= 0 && guid.length() > 0;
}

hresult_t ad_util_c::_get_object_guid(const object_t& object, utl_stream_c& out) {
  if (!object) return ads::E_INVALIDARG;
  ads::values_t v;
  hresult_t hr = object->get("objectGUID", &v);
  if (hr < 0 || v.empty()) return hr;
  const std::string text = guid_text(v.front());
  if (text.empty()) return ads::S_FALSE;
  out.truncate(0);
  out << text.c_str();
  return ads::S_OK;
}

hresult_t ad_util_c::_recursive_is_member(string_list_c& visited, int* member, const object_t& group,
                                          const char* guid, bool verbose) {
  ZKTR_ENTRY("ad_util_c::_recursive_is_member(primary)");
  *member = 0;
  utl_stream_c text;
  ads::values_t v;
  hresult_t hr = group->get("groupType", &v);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive groupType. Error 0x%x (%s).\n", hr, get_ADSI_error_message(hr, text));
    return hr;
  }
  const uint32_t type = static_cast<uint32_t>(std::strtoll(v.front().c_str(), nullptr, 10));
  if (!(type & 0x2) && !(type & 0x8)) return ads::S_OK;
  hr = group->get_info_ex({"primaryGroupToken"});
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive GetInfoEx. Error 0x%x (%s).\n", hr, get_ADSI_error_message(hr, text));
    return hr;
  }
  hr = group->get("primaryGroupToken", &v);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive primaryGroupToken. Error 0x%x (%s).\n", hr,
               get_ADSI_error_message(hr, text));
    return hr;
  }
  const unsigned long token = std::strtoul(v.front().c_str(), nullptr, 10);
  utl_stream_c dc;
  if (get_attached_dc_name(dc, group)) init(dc.c_str(), nullptr, nullptr);
  utl_stream_c err;
  object_t nc;
  hr = attach_to_DomainNamingContext(&nc, err, nullptr);
  if (hr < 0) return hr;
  char filter[64];
  std::snprintf(filter, sizeof(filter), "(&(objectClass=user)(primaryGroupID=%lu))", token);
  const char* attrs[] = {"distinguishedName", "objectGUID"};
  search_handle_t h = nullptr;
  hr = execute_search(nc, filter, attrs, 2, &h, err);
  if (hr < 0) return hr;
  for (const auto& row : h->rows) {
    const ads::values_t* dn = row.column("distinguishedName");
    if (!dn || dn->empty())
      ZKTR_PRINT(TR_ERROR, "Unable to receive column values %s, 0x%x %s\n", "distinguishedName",
                 ads::E_ADS_COLUMN_NOT_SET, "E_ADS_COLUMN_NOT_SET");
    else if (verbose)
      std::printf("Primary Member %s\n", dn->front().c_str());
    const ads::values_t* g = row.column("objectGUID");
    if (!g || g->empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to receive column values %s, 0x%x %s\n", "objectGUID", ads::E_ADS_COLUMN_NOT_SET,
                 "E_ADS_COLUMN_NOT_SET");
      continue;
    }
    const std::string t = guid_text(g->front());
    if (t.empty()) continue;
    if (guid && search_iequal(t.c_str(), guid)) {
      *member = 1;
      break;
    }
    if (!visited.find_string(t.c_str(), false)) visited.add_string(t.c_str());
  }
  abandon_close_search_handle(nc, h);
  init();
  return ads::S_OK;
}
