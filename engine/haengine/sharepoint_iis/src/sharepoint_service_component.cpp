// SharePoint's service components: each maps its life-cycle operations onto
// numbered commands of the installed version's implementation.
#include "sharepoint_iis/sharepoint_service_component.h"

#include <strings.h>
#include <unistd.h>

#include "sharepoint_iis/sharepoint_component_impl.h"
#include "utl/xml_item.h"

namespace {

// This host's name as the sockets layer gives it (99 bytes at most).
void spsc_local_hostname(char (&buf)[100]) {
  // Terminated on every path: empty when the lookup fails, and cut at 99 bytes if the name was too
  // long to be terminated by the call.
  buf[0] = 0;
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  buf[sizeof buf - 1] = 0;
}

// A missing element or attribute leaves the field as it was. Text is appended, not assigned, so
// each field should be filled once.
void spsc_append(const xml_item_c* element, const char* name, utl_stream_c& field) {
  if (const char* text = element ? element->attribute_text(name) : nullptr) field << text;
}

}  // namespace

// When there is no implementation, get_impl has already written the reason to error, so nothing is
// added here.
bool sharepoint_service_component_c::_command(int32_t command, utl_stream_c& error) {
  sharepoint_component_impl_c* impl = sharepoint_component_impl_c::get_impl(error);
  return impl && impl->invoke(command, error);
}

// Uses the invoke overload with parameters, which leads numbers such as 11 to 17 to
// _cmd_general_start. Both values are passed as char pointers, the form that method casts back to;
// host lives until invoke has returned.
bool sharepoint_service_component_c::_typed_command(int32_t command, utl_stream_c& error) {
  sharepoint_component_impl_c* impl = sharepoint_component_impl_c::get_impl(error);
  if (!impl) return false;
  char host[100];
  spsc_local_hostname(host);
  component_params_c params;
  params.append("typename", _name.c_str());
  params.append("hostname", host);
  return impl->invoke(command, params, error);
}

// The default constructor runs first, so a field the element does not set keeps its default. The
// result of the parsing is not passed on.
sharepoint_osearch_compnt_c::sharepoint_osearch_compnt_c(const xml_tree_c* tree, const xml_item_c* element)
    : sharepoint_osearch_compnt_c() {
  _initialize_params(tree, element);
}

// A missing role is accepted and keeps the default, but an unknown one ends the parsing, leaving
// the performance level and all text fields unread. Case does not matter: "indexquery" gives 2.
bool sharepoint_osearch_compnt_c::_initialize_params(const xml_tree_c*, const xml_item_c* element) {
  if (!element) return false;
  if (const char* role = element->attribute_text("role")) {
    if (strcasecmp(role, "Index") == 0)
      _role = 0;
    else if (strcasecmp(role, "Query") == 0)
      _role = 1;
    else if (strcasecmp(role, "IndexQuery") == 0)
      _role = 2;
    else
      return false;
  }
  // Unlike the role, an unknown level is no error: the value set before stays. "partlyreduced"
  // gives 3.
  if (const char* perf = element->attribute_text("perf_level")) {
    if (strcasecmp(perf, "Reduced") == 0) _perf_level = 1;
    if (strcasecmp(perf, "PartlyReduced") == 0) _perf_level = 3;
    if (strcasecmp(perf, "Maximum") == 0) _perf_level = 5;
  }
  spsc_append(element, "index_location", _index_location);
  spsc_append(element, "contact_mail", _contact_mail);
  spsc_append(element, "service_user", _service_user);
  spsc_append(element, "service_pwd", _service_pwd);
  return true;
}

// The object comes from new and belongs to the caller. Whoever fills the parameters must store an
// xml_tree_c and an xml_item_c under these names, since the untyped pointers are cast without a
// check.
service_component_c* sharepoint_osearch_compnt_c::create_instance(component_params_c* params) {
  if (!params) return new sharepoint_osearch_compnt_c;
  return new sharepoint_osearch_compnt_c(static_cast<const xml_tree_c*>(params->find("xml_tree_c")),
                                         static_cast<const xml_item_c*>(params->find("xml_item_c")));
}

bool sharepoint_osearch_compnt_c::provision(utl_stream_c& error) {
  sharepoint_component_impl_c* impl = sharepoint_component_impl_c::get_impl(error);
  if (!impl) return false;
  component_params_c params;
  // These entries are addresses of the members themselves, the texts being utl_stream_c objects
  // and not char pointers as in _typed_command. A reader must cast to the matching type and use
  // them only during the call.
  params.append("sp_osearch_perf_level", &_perf_level);
  params.append("sp_osearch_contact_mail", &_contact_mail);
  params.append("sp_osearch_service_user", &_service_user);
  params.append("sp_osearch_service_pwd", &_service_pwd);
  params.append("sp_osearch_index_location", &_index_location);
  params.append("sp_osearch_role", &_role);
  return impl->invoke(3, params, error);
}

sharepoint_spsearch_compnt_c::sharepoint_spsearch_compnt_c(const xml_tree_c* tree, const xml_item_c* element)
    : sharepoint_spsearch_compnt_c() {
  _initialize_params(tree, element);
}

// Without an element every field stays as it is and the result is still true, where the osearch
// component answers false.
bool sharepoint_spsearch_compnt_c::_initialize_params(const xml_tree_c*, const xml_item_c* element) {
  spsc_append(element, "db_server", _db_server);
  spsc_append(element, "search_db", _search_db);
  spsc_append(element, "cnt_db_user", _cnt_db_user);
  spsc_append(element, "cnt_db_pwd", _cnt_db_pwd);
  spsc_append(element, "service_user", _service_user);
  spsc_append(element, "service_pwd", _service_pwd);
  return true;
}

service_component_c* sharepoint_spsearch_compnt_c::create_instance(component_params_c* params) {
  if (!params) return new sharepoint_spsearch_compnt_c;
  return new sharepoint_spsearch_compnt_c(static_cast<const xml_tree_c*>(params->find("xml_tree_c")),
                                          static_cast<const xml_item_c*>(params->find("xml_item_c")));
}

// The service password has no name of its own here: no version reads the set.
bool sharepoint_spsearch_compnt_c::provision(utl_stream_c& error) {
  sharepoint_component_impl_c* impl = sharepoint_component_impl_c::get_impl(error);
  if (!impl) return false;
  component_params_c params;
  params.append("sp_db_server", &_db_server);
  params.append("sp_search_db", &_search_db);
  params.append("sp_service_user", &_service_user);
  params.append("sp_cnt_db_user", &_cnt_db_user);
  params.append("sp_cnt_db_pwd", &_cnt_db_pwd);
  // Command 1 with parameters is the version's _cmd_start_spsearch.
  return impl->invoke(1, params, error);
}
