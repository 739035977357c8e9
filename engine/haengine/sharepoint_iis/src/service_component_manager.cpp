// The SharePoint component set of this server and its manager.
#include <strings.h>

#include "platform/xml_text.h"
#include "sharepoint_iis/sharepoint_service_component.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/value.h"
#include "utl/xml_item.h"


sharepoint_srvccompnt_composite_c::sharepoint_srvccompnt_composite_c(const xml_tree_c* tree, const xml_item_c* element,
                                                                     const std::string& server) {
  ZKTR_ENTRY("sharepoint_srvccompnt_composite_c::sharepoint_srvccompnt_composite_c");
  _name += "::service_component_composite";
  _fill_creators();
  uint32_t mask = 0;
  if (element && element->read_attribute("role_mark", mask, &value_c::as_ulong)) _compnt_mask = mask;
  {
    // The farm's answer is not used; asking readies the farm link.
    sps_browse_manager_c browse;
    std::string scratch;
    uint32_t flags = 0;
    if (browse.init_manager(scratch)) browse.query_server_role(server, flags);
  }
  const uint32_t m = _compnt_mask;
  _add(new sharepoint_securitytoken_compnt_c);
  _add(new sharepoint_TopologyAndLoadBalancer_compnt_c);
  const struct {
    uint32_t bit;
    component_creator_t make;
    const char* line;
  } first[] = {
      {4, sharepoint_central_admin_compnt_c::create_instance, "Central Admin component is added\n"},
      {64, sharepoint_excel_compnt_c::create_instance, "EXCEL CALCU SVC component is added\n"},
      {2, sharepoint_websrvc_compnt_c::create_instance, "Web Service component is added\n"},
      {16384, sharepoint_VsoGrpsSrvc_compnt_c::create_instance, "Vision Service component is added\n"},
      {131072, sharepoint_WebAlyDtProc_compnt_c::create_instance, "Web Analy Data Process Service component is added\n"},
      {65536, sharepoint_WebAlyWebSrvc_compnt_c::create_instance, "Web Analy Web Service component is added\n"},
      {2048, sharepoint_BsnisDtCnvty_compnt_c::create_instance, "Business Data Connect service component is added\n"},
      {8192, sharepoint_SSPJbCntlSrvc_compnt_c::create_instance, "Job Control Service component is added\n"},
      {128, sharepoint_DocBalancer_compnt_c::create_instance, "Doc Conversion Load Balancer component is added\n"},
      {256, sharepoint_DocLauncher_compnt_c::create_instance, "Doc Conversion Launcher component is added\n"},
      {262144, sharepoint_SndBxUsrCd_compnt_c::create_instance, nullptr},
  };
  for (const auto& f : first) {
    if (!(m & f.bit)) continue;
    _add(f.make(nullptr));
    if (f.line) ZKTR_PRINT(TR_NOTE, "%s", f.line);
  }
  for (const xml_item_c* child = element ? element->first_child_item() : nullptr; child;
       child = child->next_sibling_item()) {
    component_params_c params;
    params.append("xml_tree_c", tree);
    params.append("xml_item_c", child);
    const char* name = child->name() ? child->name() : "";
    if (strcasecmp(name, "osearch") == 0) {
      _add(sharepoint_osearch_compnt_c::create_instance(&params));
      ZKTR_PRINT(TR_NOTE, "Osearch Service component is added\n");
    } else if (strcasecmp(name, "spsearch") == 0) {
      _add(sharepoint_spsearch_compnt_c::create_instance(&params));
      ZKTR_PRINT(TR_NOTE, "SPSearch Service component is added\n");
    }
  }
  if (m & 32768) {
    _add(new sharepoint_SrchQrySiteStin_compnt_c);
    ZKTR_PRINT(TR_NOTE, "Search Site Setting Service component is added\n");
  }
  if (m & 4096) {
    _add(new sharepoint_SrchAdmWbSrvc_compnt_c);
    ZKTR_PRINT(TR_NOTE, "Search Admin Web Service component is added\n");
  }
  if (m & 524288) {
    _add(new sharepoint_UserProfile_compnt_c);
    ZKTR_PRINT(TR_NOTE, "User Profile Service component is added.\n");
  }
}

sharepoint_srvccompnt_composite_c::sharepoint_srvccompnt_composite_c(uint32_t mask) {
  _fill_creators();
  for (uint32_t bit = 1; bit; bit <<= 1) {
    if (!(mask & bit)) continue;
    if (component_creator_t make = _creators.get_creator(bit)) _add(make(nullptr));
  }
}

sharepoint_srvccompnt_composite_c::~sharepoint_srvccompnt_composite_c() {
  for (void* p = _members.first(); p; p = _members.next()) delete static_cast<service_component_c*>(p);
}

void sharepoint_srvccompnt_composite_c::_fill_creators() {
  _creators.add_creator(sharepoint_websrvc_compnt_c::create_instance, 2);
  _creators.add_creator(sharepoint_central_admin_compnt_c::create_instance, 4);
  _creators.add_creator(sharepoint_spsearch_compnt_c::create_instance, 8);
  _creators.add_creator(sharepoint_osearch_compnt_c::create_instance, 32);
  _creators.add_creator(sharepoint_excel_compnt_c::create_instance, 64);
  _creators.add_creator(sharepoint_DocBalancer_compnt_c::create_instance, 128);
  _creators.add_creator(sharepoint_DocLauncher_compnt_c::create_instance, 256);
  _creators.add_creator(sharepoint_securitytoken_compnt_c::create_instance, 1024);
  _creators.add_creator(sharepoint_BsnisDtCnvty_compnt_c::create_instance, 2048);
  _creators.add_creator(sharepoint_SrchAdmWbSrvc_compnt_c::create_instance, 4096);
  _creators.add_creator(sharepoint_SSPJbCntlSrvc_compnt_c::create_instance, 8192);
  _creators.add_creator(sharepoint_VsoGrpsSrvc_compnt_c::create_instance, 16384);
  _creators.add_creator(sharepoint_SrchQrySiteStin_compnt_c::create_instance, 32768);
  _creators.add_creator(sharepoint_WebAlyWebSrvc_compnt_c::create_instance, 65536);
  _creators.add_creator(sharepoint_WebAlyDtProc_compnt_c::create_instance, 131072);
  _creators.add_creator(sharepoint_SndBxUsrCd_compnt_c::create_instance, 262144);
}

void sharepoint_srvccompnt_composite_c::_add(service_component_c* member) {
  if (member) _members.append(member->name().c_str(), member);
}

namespace {

// Every failing member's reason reaches the caller, one a line.
void spcs_add_reason(utl_stream_c& error, const utl_stream_c& reason) {
  if (!reason.is_not_empty()) return;
  if (error.is_not_empty()) error << "\n";
  error << reason;
}

}  // namespace

template <class F>
bool sharepoint_srvccompnt_composite_c::_walk(F&& step, bool stop_at_first) {
  ZKTR_ENTRY("sharepoint_srvccompnt_composite_c::_walk");
  for (void* p = _members.first(); p; p = _members.next()) {
    service_component_c* m = static_cast<service_component_c*>(p);
    utl_stream_c reason;
    if (step(m, reason)) continue;
    ZKTR_PRINT(TR_ERROR, "SharePoint component [%s] failed: %s\n", m->name().c_str(), reason.c_str());
    _failures.push_back(m->name() + ": " + reason.c_str());
    if (stop_at_first || m->critical()) return false;
  }
  return true;
}

bool sharepoint_srvccompnt_composite_c::start(utl_stream_c& error) {
  return _walk(
      [&](service_component_c* m, utl_stream_c& reason) {
        const bool ok = m->start(reason);
        if (!ok) spcs_add_reason(error, reason);
        return ok;
      }, false);
}
bool sharepoint_srvccompnt_composite_c::stop(utl_stream_c& error) {
  return _walk(
      [&](service_component_c* m, utl_stream_c& reason) {
        const bool ok = m->stop(reason);
        if (!ok) spcs_add_reason(error, reason);
        return ok;
      }, false);
}
bool sharepoint_srvccompnt_composite_c::provision(utl_stream_c& error) {
  return _walk(
      [&](service_component_c* m, utl_stream_c& reason) {
        const bool ok = m->provision(reason);
        if (!ok) spcs_add_reason(error, reason);
        return ok;
      }, true);
}
bool sharepoint_srvccompnt_composite_c::unprovision(utl_stream_c& error) {
  return _walk(
      [&](service_component_c* m, utl_stream_c& reason) {
        const bool ok = m->unprovision(reason);
        if (!ok) spcs_add_reason(error, reason);
        return ok;
      }, true);
}
bool sharepoint_srvccompnt_composite_c::configure(const void* first, const void* second) {
  return _walk([&](service_component_c* m, utl_stream_c&) { return m->configure(first, second); }, true);
}

bool sharepoint_srvccompnt_composite_c::is_alive() {
  for (void* p = _members.first(); p; p = _members.next())
    if (!static_cast<service_component_c*>(p)->alive()) return false;
  return true;
}

// Names and texts are escaped: a member's text is not trusted to be XML.
std::string sharepoint_srvccompnt_composite_c::compare(const void* argument) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><root>";
  for (void* p = _members.first(); p; p = _members.next()) {
    service_component_c* m = static_cast<service_component_c*>(p);
    out += "<node namespace=\"";
    plat::append_xml_attribute(out, m->name());
    out += "\">";
    plat::append_xml_attribute(out, m->compare(argument));
    out += "</node>";
  }
  return out + "</root>";
}

std::vector<std::string> sharepoint_srvccompnt_composite_c::member_names() {
  std::vector<std::string> out;
  for (void* p = _members.first(); p; p = _members.next()) out.push_back(_members.get_current_name());
  return out;
}

service_component_manager_c::service_component_manager_c(const xml_tree_c* tree, const xml_item_c* element,
                                                         const std::string& server, int32_t kind) {
  if (kind == 0) _set = new sharepoint_srvccompnt_composite_c(tree, element, server);
}

service_component_manager_c::service_component_manager_c(uint32_t mask, int32_t kind) {
  if (kind == 0) _set = new sharepoint_srvccompnt_composite_c(mask);
}

service_component_manager_c::~service_component_manager_c() { delete _set; }
