// SharePoint: the comparison of the master's and the replica's SharePoint
// records and engine accounts, and the relation map that carries the
// master's farm record to the replica. The farm records' passwords go into
// the map only, never into a trace or a message.
#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/ha_info.h"
#include "application_services/sps_ha_info.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Given as the first argument of WM00527, the finding about a replica engine account that is local
// to its host.
constexpr const char* autocfg_sps_engine_name = "Keldrane TDX Engine";

// Case is ignored. A single server skips the account check, the farm comparison and the credential
// flags in _compare_db_configs.
bool autocfg_sps_single(const std::string& type) { return strcasecmp(type.c_str(), "SINGLESERVER") == 0; }

// The farm layer's display text of a server type, so both show one name.
std::string autocfg_sps_type_text(const std::string& type) {
  // The unique_ptr takes ownership of the stream and frees it on return. A null or empty stream
  // gives an empty text, so callers can join the result without a check.
  std::unique_ptr<utl_stream_c> text(sps_config_c::get_server_role_display_name(type.c_str()));
  return text && text->length() ? text->c_str() : "";
}

// Serves both as the text shown in findings and as the key by which two versions are compared.
// Four ten-digit numbers with three dots take 43 characters, so the buffer always holds the whole
// text.
std::string autocfg_sps_version(const sps_ha_info_c& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", s.version[0], s.version[1], s.version[2], s.version[3]);
  return text;
}

// SharePoint 2007 with its first service pack.
bool autocfg_sps_too_old(const sps_ha_info_c& s) {
  // The first part that differs decides, from left to right: 12.0.6300.5 passes because 6300 is
  // above 6219, and its last part is never looked at.
  static const uint32_t lowest[4] = {12, 0, 6219, 1000};
  for (int i = 0; i < 4; ++i)
    if (s.version[i] != lowest[i]) return s.version[i] < lowest[i];
  // All four parts are equal, so exactly the lowest version is accepted.
  return false;
}

// Adds one host's half of the map under data, as an element named tag. A configured host with a
// farm record gets that record and, if present, its services; any other host gets just its name
// and configured=false.
bool autocfg_sps_half(xml_item_c* data, const char* tag, const sps_ha_info_c& s) {
  if (s.configured && s.farm()) {
    if (!sps_ha_info_c::farm_to_xml(*s.farm(), data, tag)) return false;
    // farm_to_xml reports only success, so the element it wrote has to be looked up by its name.
    // The loop has no break and keeps the last match.
    xml_item_c* half = nullptr;
    for (xml_item_c* c = data->first_child_item(); c; c = c->next_sibling_item())
      if (c->name_equals(tag)) half = c;
    if (!half) return false;
    half->set_attribute("configured", true);
    // A host without a services record is no failure: its half then simply has no service element.
    return !s.services_record() || s.services_record()->to_xml(half, "service");
  }
  // The new item belongs to this function until the attach succeeds, so a failed attach must
  // delete it here.
  auto* half = new xml_item_c(tag);
  if (!xml_tree_attach(half, data)) {
    delete half;
    return false;
  }
  half->set_attribute("configured", false);
  half->set_attribute("server", s.server_name.c_str());
  return true;
}

}  // namespace

// Nests the map as document root, data element, then source half for the master and target half
// for the replica. The text in out is replaced only once both halves are built, so a failure
// leaves it as it was.
bool auto_configuration_sps_c::_create_relation_map(const std::string& server_type, const char* status,
                                                    const sps_ha_info_c& master, const sps_ha_info_c& replica,
                                                    utl_stream_c& out) {
  xml_tree_c tree(new xml_item_c("migration_doc_root"));
  auto* data = new xml_item_c("migration_data_root");
  if (!xml_tree_attach(data, tree.root())) {
    delete data;
    return false;
  }
  // _read_configs_from_relation_map refuses a map in which either of these two attributes is
  // empty.
  data->set_attribute("config_status", status);
  data->set_attribute("server_type", server_type.c_str());
  if (!autocfg_sps_half(data, "migration_source_root", master) ||
      !autocfg_sps_half(data, "migration_target_root", replica))
    return false;
  out.truncate(0);
  tree.save_to_stream(out, true);
  return true;
}

// Checks run from the basic to the specific. A missing product or a different server type ends the
// comparison at once, while version and farm findings are gathered so that the user sees them
// together. Account findings are warnings and leave possible alone.
bool auto_configuration_sps_c::_compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                                   utl_stream_c& out, std::vector<message_c>& messages, bool& needed,
                                                   bool& possible) {
  ZKTR_ENTRY("auto_configuration_sps_c::_compare_db_configs");
  needed = possible = true;
  auto finding = [&](const char* id, std::initializer_list<std::string> arguments) {
    message_c m(id);
    for (const std::string& a : arguments) m << a.c_str();
    messages.push_back(m);
  };
  if (!scenario) {
    possible = false;
    ZKTR_PRINT(TR_ERROR, "Unknown parameter.  SharePoint configurations can't be compared.\n");
    finding("ER00600", {});
    return false;
  }
  if (!master.initialised || !replica.initialised) {
    possible = false;
    ZKTR_PRINT(TR_ERROR, "HA information is not initialized. SharePoint configurations can't be compared.\n");
    finding("ER00601", {});
    return false;
  }
  const sps_ha_info_c& m = master.sps_record;
  const sps_ha_info_c& r = replica.sps_record;
  // The master is looked at first, and the first host without SharePoint ends the comparison, so
  // one such finding at most is added.
  for (const sps_ha_info_c* s : {&m, &r})
    if (!s->installed) {
      ZKTR_PRINT(TR_ERROR, "SharePoint is not installed on %s host.\n", s->server_name.c_str());
      finding("ES00125", {s->server_name});
      possible = false;
      return false;
    }
  // Both user names must be known. A local replica account is always reported; a differing name is
  // reported only if the replica's account is not a domain administrator.
  if (!autocfg_sps_single(m.server_type) && !master.user_name.empty() && !replica.user_name.empty()) {
    if (replica.is_local_account) {
      ZKTR_PRINT(TR_DEBUG, "In all-in-one SP deployment, engine accounts on replica should be domain administrator.\n");
      finding("WM00527", {autocfg_sps_engine_name, r.server_name});
    } else if (!replica.is_domain_admins_member &&
               strcasecmp(master.user_name.c_str(), replica.user_name.c_str()) != 0) {
      ZKTR_PRINT(TR_WARNING, "Engine accounts are not the same on master[%s] and replica[%s]\n",
                 master.user_name.c_str(), replica.user_name.c_str());
      finding("WM04304", {m.server_name, master.user_name, r.server_name, replica.user_name});
    }
  }
  if (strcasecmp(m.server_type.c_str(), r.server_type.c_str()) != 0) {
    ZKTR_PRINT(TR_ERROR, "SharePoint deployment on %s host and %s host is different.\n", m.server_name.c_str(),
               r.server_name.c_str());
    // The text of ER00629, naming both hosts with their types, becomes the first argument of
    // ER00638.
    message_c both("ER00629");
    both << (m.server_name + "(" + autocfg_sps_type_text(m.server_type) + ")").c_str()
         << (r.server_name + "(" + autocfg_sps_type_text(r.server_type) + ")").c_str();
    finding("ER00638", {both.text(), autocfg_sps_type_text(m.server_type)});
    possible = false;
    return false;
  }
  // No return inside the loop: when both hosts are too old, both are named.
  for (const sps_ha_info_c* s : {&m, &r})
    if (autocfg_sps_too_old(*s)) {
      ZKTR_PRINT(TR_ERROR, "SharePoint on %s doesn't meet the lowest version requirement (SharePoint 2007 with SP1).\n",
                 s->server_name.c_str());
      finding("ES00123", {s->server_name});
      possible = false;
    }
  // Equal texts mean that all four parts are equal, so 12.0.6219.1000 and 12.0.6219.1001 already
  // block the configuration.
  if (autocfg_sps_version(m) != autocfg_sps_version(r)) {
    ZKTR_PRINT(TR_ERROR, "SharePoint version on %s host is different from that of %s host.\n",
               r.server_name.c_str(), m.server_name.c_str());
    finding("ER00595", {m.server_name + "(" + autocfg_sps_version(m) + ")",
                        r.server_name + "(" + autocfg_sps_version(r) + ")"});
    possible = false;
  }
  // Only the master must have a farm. A replica without one is the ordinary case and gets the
  // status "none" below.
  if (!m.configured) {
    ZKTR_PRINT(TR_ERROR, "%s host doesn't connect to any SharePoint farm.\n", m.server_name.c_str());
    finding("ES00132", {m.server_name});
    possible = false;
  }
  if (!possible) return false;

  const char* status = "none";
  // Two configured single servers count as "identical" without a look at their farms, and needed
  // becomes false. For other types is_same_sps_farm decides, and only "different" keeps needed
  // true.
  if (r.configured) {
    const bool other_farm = !autocfg_sps_single(m.server_type) && !sps_ha_info_c::is_same_sps_farm(m.farm(), r.farm());
    status = other_farm ? "different" : "identical";
    needed = other_farm;
  }
  if (!_create_relation_map(m.server_type, status, m, r, out)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create SharePoint relation map for comparison.\n");
    finding("ER00602", {});
    return false;
  }
  if (!autocfg_sps_single(m.server_type) && needed && possible) {
    // _create_relation_map hands back text, so the map is parsed again to put the flags on its
    // root. The later reader takes the user name, password and passphrase from that same root.
    xml_tree_c tree;
    if (_parse_text(out.c_str(), tree)) {
      // Major version 12 needs no passphrase; 14, for example, does.
      const bool passphrase = m.version[0] > 12;
      tree.root()->set_attribute("is_credential_needed", true);
      tree.root()->set_attribute("is_farm_passphrase_needed", passphrase);
      out.truncate(0);
      tree.save_to_stream(out, true);
      ZKTR_PRINT(TR_DEBUG, "For SharePoint, Farm Admin Account is needed:[true], Farm PassPhrase is needed:[%s]\n",
                 passphrase ? "true" : "false");
    }
  }
  return true;
}
