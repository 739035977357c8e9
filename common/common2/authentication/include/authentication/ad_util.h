// The directory access object: binds directory objects on a chosen domain
// controller with chosen credentials, searches, reads and changes them, gives
// rights on them, and answers what the engine's own account may do there.
//
//   ad_util_c ad;
//   ad.init("dc1", nullptr, nullptr);             // binds go to LDAP://dc1/
//   ad_util_c::object_t nc;
//   utl_stream_c err;
//   if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) >= 0) { ... }
//
// Text is UTF-8; results are HRESULTs unless said otherwise. Failures append
// user-visible message texts to the caller's error stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "directory/directory.h"

class utl_stream_c;
class string_list_c;

class ad_util_c {
 public:
  typedef plat::ads::hresult_t hresult_t;
  typedef plat::ads::object_t object_t;

  ad_util_c();
  ~ad_util_c();
  ad_util_c(const ad_util_c&) = delete;
  ad_util_c& operator=(const ad_util_c&) = delete;

  // The process-wide instance (never init'ed).
  static ad_util_c& shared();

  void init(const char* server = nullptr, const char* user = nullptr, const char* password = nullptr);
  void _clean();
  // The prefix ("LDAP://", "LDAP://dc1/", "GC://"); null after _clean.
  const char* path() const { return _path_set ? _path.c_str() : nullptr; }
  bool has_credentials() const { return _user_set; }

  // ---- binding
  hresult_t attach_to_object(const char* name, object_t* out, utl_stream_c& err, string_list_c* servers,
                             bool escape);
  hresult_t _attach_to_Context(const char* attribute, object_t* out, utl_stream_c& err, string_list_c* servers);
  hresult_t attach_to_DomainNamingContext(object_t* out, utl_stream_c& err, string_list_c* servers);
  hresult_t attach_to_configurationNamingContext(object_t* out, utl_stream_c& err, string_list_c* servers);
  hresult_t attach_to_GC(object_t* out);
  static bool get_attached_dc_name(utl_stream_c& out, const object_t& object);
  static bool get_GC_dc_name(utl_stream_c& out);

  // ---- errors and commit
  static const char* _get_ADSI_error(hresult_t hr);
  static const char* get_ADSI_error_message(hresult_t hr, utl_stream_c& out);
  static hresult_t set_info_with_attempt(const object_t& object);

  // ---- searches
  struct search_s;
  typedef search_s* search_handle_t;
  static void replace_special_symb_in_ldapquery_vals(utl_stream_c& value);
  hresult_t execute_search(const object_t& search, const char* filter, const char* const* attributes, size_t count,
                           search_handle_t* handle, utl_stream_c& err, const char16_t* filter_w = nullptr);
  // Rows per page of a paged search (the domain directory serves at most 1000).
  static constexpr uint32_t search_page_size = 256;
  // The same search read page_size rows at a time (the page-size search
  // preference, > 0).
  hresult_t execute_paged_search(const object_t& search, const char* filter, const char* const* attributes,
                                 size_t count, uint32_t page_size, search_handle_t* handle, utl_stream_c& err);
  static void abandon_close_search_handle(const object_t& search, search_handle_t handle);
  // The rows of a search one at a time: S_OK on the next row,
  // S_ADS_NOMORE_ROWS after the last; a column of the current row
  // (E_ADS_COLUMN_NOT_SET when it has none, or before the first row). A
  // paged search between two pages answers S_ADS_NOMORE_ROWS once with the
  // last error ERROR_MORE_DATA (ERROR_SUCCESS after the last page); the next
  // call goes on with the next page. A failed page read gives its error.
  static hresult_t get_next_row(search_handle_t handle);
  static hresult_t get_column(search_handle_t handle, const char* name, plat::ads::values_t* values);
  // The current row's distinguished name; empty before the first row.
  static std::string get_row_dn(search_handle_t handle);
  // *failed: the search itself could not be made or answered (false when it
  // answered with no match), so a caller can tell "no such object" from an error.
  bool find_attach_to_object(const char* filter, const object_t& search, object_t* out, utl_stream_c& err,
                             bool* found = nullptr, string_list_c* servers = nullptr,
                             const char16_t* filter_w = nullptr, bool* failed = nullptr);
  bool find_dns_computer_account(const char* host, const object_t& search, object_t* out, utl_stream_c& err,
                                 string_list_c* servers);
  bool find_computer_account(const char* computer, const object_t& search, object_t* out, utl_stream_c& err,
                             bool* found, string_list_c* servers, bool* failed = nullptr);
  bool find_user_account(const char* account, const object_t& search, object_t* out, utl_stream_c& err, bool* found,
                         string_list_c* servers);
  bool _get_currenr_user_DN_and_guid(utl_stream_c& dn, utl_stream_c& guid);
  // Members whose primary group is this group.
  hresult_t _recursive_is_member(string_list_c& visited, int* member, const object_t& group, const char* guid,
                                 bool verbose);

  // ---- current-user checks
  hresult_t _recursive_is_member(string_list_c& visited, int* member, const object_t& group, const char* guid,
                                 const char* name, bool verbose);
  static hresult_t _get_object_guid(const object_t& object, utl_stream_c& out);
  static bool is_ldap_server_available();
  static bool is_current_user_domain_administrator(bool* member);
  static bool is_current_user_member_of_enterprise_adminis(bool* member, utl_stream_c& root_name);
  static bool is_current_user_member_of_domain_adminis(bool* member);
  static bool is_current_user_local_administrator();
  static bool is_iam_local_system();
  static bool get_domain_group_members(const char* group, utl_stream_c& out);

  // ---- attributes and accounts
  bool get_str_multi_value(const object_t& object, const char* name, string_list_c& out, utl_stream_c& err);
  bool put_str_multi_value(int control, const object_t& object, const char* name, string_list_c& values,
                           utl_stream_c& err);
  bool get_obj_adsi_path(const object_t& object, utl_stream_c& out, utl_stream_c& err);
  bool remove_account_by_interface(const object_t& object, utl_stream_c& err);
  // The value with every occurrence of old_text (any case) replaced; null when
  // it does not occur or old_text is empty. The caller deletes[] the result.
  static char* _replace_subt_in_prop(const char* value, const char* old_text, const char* new_text);
  bool change_obj_prop(const char* object_name, string_list_c& names, const char* old_text, const char* new_text,
                       utl_stream_c& err, string_list_c* servers, bool verbose);
  static bool copy_account_in_ad(const char* existing, const char* new_name, utl_stream_c& err, const char* server,
                                 string_list_c* servers, const char* user, const char* password);

  // ---- rights on directory objects
  static bool _sid_from_sidstring(const char* text, class sid_c* out);
  static hresult_t is_account_trustee_by_sid(const object_t& object, const char* account, bool* found);
  hresult_t set_right(const object_t& object, const char* trustee, utl_stream_c& err);
  hresult_t print_object_access_info(const object_t& object, utl_stream_c& err);
  static hresult_t set_dns_right(const char* host, const char* computer, utl_stream_c& err, const char* server,
                                 string_list_c* servers, const char* user, const char* password);
  static hresult_t set_perm_right(const char* target, const char* trustee, utl_stream_c& err, const char* server,
                                  string_list_c* servers, const char* user, const char* password);

 private:
  std::string _path;
  bool _path_set = false;
  std::string _user;
  std::string _password;
  bool _user_set = false;
  bool _password_set = false;
};

// The discretionary ACL of a directory object as the security objects show it.
namespace ads_security_n {

struct ace_s {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string trustee;  // "S-1-..." text
  std::string raw;      // an object-specific entry, kept as read (type, flags and mask apply over it)
};

struct descriptor_s {
  uint16_t control = 0;
  std::string owner, group, sacl;  // kept as read
  bool has_dacl = false;
  uint8_t dacl_revision = 2;
  std::vector<ace_s> aces;
};

// A self-relative descriptor as the directory stores it; false for anything
// malformed.
bool parse(const std::string& bytes, descriptor_s* out);
std::string build(const descriptor_s& sd);

}  // namespace ads_security_n
