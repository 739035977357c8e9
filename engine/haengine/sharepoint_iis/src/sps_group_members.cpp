// The worker-process groups' members of a SharePoint configuration package.
#include <strings.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "authentication/logon_user.h"
#include "authentication/net_names.h"
#include "platform/utf.h"
#include "sharepoint_iis/config_managers.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/xml_chars.h"
#include "utl/xml_document.h"

namespace {

bool sps_grp_same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

uint32_t sps_grp_os_code() {
  sys_info_c info;
  info.init();
  return uint32_t(info.os_ver_code());
}

// At most max bytes; false when the file is missing, unreadable or larger.
bool sps_grp_read_bounded(const std::string& path, size_t max, std::string* text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max) return false;
  std::ifstream in(path, std::ios::binary);
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return bool(in) || in.eof();
}

}  // namespace

bool sps_group_members_mng_c::group_name(uint32_t index, uint32_t os_code, std::string* name) {
  if (index == 1) {
    *name = "WSS_WPG";
    return true;
  }
  if (index != 0) return false;
  if (os_code >= 7 && os_code <= 9) {
    *name = "IIS_WPG";
    return true;
  }
  if ((os_code >= 12 && os_code <= 16) || (os_code >= 1000 && os_code <= 1099)) {
    *name = "IIS_IUSRS";
    return true;
  }
  return false;
}

bool sps_group_members_mng_c::parse_members(const std::string& text, std::vector<std::string>* members) {
  members->clear();
  if (text.size() > max_file_bytes) return false;
  xml_document_c doc;
  doc.set_quote_on_failure(false);
  if (!doc.load_from_str(text.c_str(), xml_declared(text.c_str()), true)) return false;
  const xml_node_c* root = doc.root();
  if (!root || !root->name() || strcasecmp(root->name(), "zk_users") != 0) return false;
  for (xml_node_c* n = root->first_child_node(); n; n = n->next_sibling_node()) {
    if (n->kind() != xml_node_c::kind_element || !n->name() || strcasecmp(n->name(), "zk_user") != 0) continue;
    const char* user = n->get_attribute("user");
    if (!user) continue;
    if (members->size() >= max_members) return false;
    members->push_back(user);
  }
  return true;
}

std::string sps_group_members_mng_c::members_document(const std::vector<std::string>& members) {
  std::string out = "<?xml version=\"1.0\"?>\n<zk_users>\n";
  for (const std::string& m : members) {
    xml_special_characters_c escape;
    const char* text = escape.translate_to_xml(m.c_str(), true);
    out += "<zk_user user=\"";
    out += text ? text : "";
    out += "\"/>\n";
  }
  out += "</zk_users>\n";
  return out;
}

bool sps_group_members_mng_c::get_group_members(const char* group, std::vector<std::string>* members) {
  ZKTR_ENTRY("sps_group_members_mng_c::get_group_members");
  members->clear();
  utl_stream_c text;
  const std::u16string g = plat::utf8_to_utf16(group);
  if (!group_member_n::get_group_users(g.c_str(), text)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get users of group [%s].\n", group);
    return false;
  }
  std::vector<std::string> listed;
  if (!parse_members(text.c_str() ? text.c_str() : "", &listed)) {
    ZKTR_PRINT(TR_ERROR, "Unable to parse the XML info of users of group [%s].\n", group);
    return false;
  }
  utl_stream_c host;
  if (!net_names_c::get_host_name(nullptr, host) || !host.c_str() || !*host.c_str()) {
    ZKTR_PRINT(TR_ERROR, "Unable to local host name.\n");
    return false;
  }
  const std::string prefix = std::string(host.c_str()) + "\\";
  for (const std::string& m : listed) {
    if (m.size() >= prefix.size() && strncasecmp(m.c_str(), prefix.c_str(), prefix.size()) == 0)
      members->push_back(m.substr(prefix.size()));
    else
      members->push_back(m);
  }
  return true;
}

std::vector<std::string> sps_group_members_mng_c::members_to_add(const std::vector<std::string>& saved,
                                                                  const std::vector<std::string>& current) {
  std::vector<std::string> out;
  for (const std::string& name : saved) {
    bool present = false;
    for (const std::string& c : current) present = present || sps_grp_same_name(name, c);
    for (const std::string& o : out) present = present || sps_grp_same_name(name, o);
    if (present) continue;
    // A bare name is this host's account: only one that exists here can be added.
    if (name.find('\\') != std::string::npos || group_member_n::is_local_user(name.c_str())) out.push_back(name);
  }
  return out;
}

bool sps_group_members_mng_c::backup_config() {
  ZKTR_ENTRY("sps_group_members_mng_c::backup_config");
  const uint32_t os = sps_grp_os_code();
  for (uint32_t index = 0; index < 2; ++index) {
    const std::string file = std::string(working_folder.c_str() ? working_folder.c_str() : "") + "/" + file_name(index);
    std::string group;
    if (!group_name(index, os, &group)) return false;
    std::vector<std::string> members;
    bool saved = false;
    if (get_group_members(group.c_str(), &members)) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << members_document(members);
      out.close();
      saved = bool(out);
    } else {
      ZKTR_PRINT(TR_ERROR, "Get users of group [%s] failed.\n", group.c_str());
    }
    if (!saved) {
      ZKTR_PRINT(TR_ERROR, "Unable to save members of group [%s] to file [%s].\n", group.c_str(), file.c_str());
      return false;
    }
  }
  return true;
}

bool sps_group_members_mng_c::restore_config() {
  ZKTR_ENTRY("sps_group_members_mng_c::restore_config");
  const uint32_t os = sps_grp_os_code();
  for (uint32_t index = 0; index < 2; ++index) {
    const std::string file = std::string(working_folder.c_str() ? working_folder.c_str() : "") + "/" + file_name(index);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    std::string text;
    std::vector<std::string> saved;
    if (!sps_grp_read_bounded(file, max_file_bytes, &text) || !parse_members(text, &saved)) {
      ZKTR_PRINT(TR_ERROR, "Getting group members from file [%s] failed.\n", file.c_str());
      return false;
    }
    std::string group;
    if (!group_name(index, os, &group)) return false;
    std::vector<std::string> current;
    if (!get_group_members(group.c_str(), &current)) {
      ZKTR_PRINT(TR_ERROR, "Get users of group [%s] failed.\n", group.c_str());
      continue;
    }
    const std::vector<std::string> add = members_to_add(saved, current);
    if (add.empty()) continue;
    string_list_c list;
    for (const std::string& m : add) list.add_string(m.c_str());
    const std::u16string g = plat::utf8_to_utf16(group);
    if (!group_member_n::add_group_users(g.c_str(), list, add.size())) {
      ZKTR_PRINT(TR_ERROR, "Failed to add members to group [%s].\n", group.c_str());
      return false;
    }
  }
  return true;
}
