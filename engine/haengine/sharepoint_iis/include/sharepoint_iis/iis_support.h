// The local IIS as the IIS configuration replication sees it: the site
// information (iis_info.h), their control (iis_mng.h), and the IIS
// configuration document: metabase keys as "MDKey" elements with their
// "Data" items (Base64 bytes), plus an "Extend" element with the IIS 7 FTP
// settings and sections, written from a source host and applied to a target.
//
//   iis_auto_config_c config;
//   if (config.init("localhost", nullptr)) config.to_xml(root_node, {"/LM/W3SVC/1"}, &pools);
//   config.release();
//
// Documents of the older form ("node" elements with "key" children) are
// still read by _set_all_keys: replicas may hold a scenario's metadata file
// of that form; sites_to_node_xml writes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sharepoint_iis/iis_info.h"
#include "sharepoint_iis/iis_mng.h"

class xml_item_c;
class utl_stream_c;
namespace iis {
class admin_base_c;
struct md_record_s;
}  // namespace iis

class iis_auto_config_c {
 public:
  // The "version" of a host without readable IIS version values (6.0).
  static constexpr uint32_t default_version = 393216;
  // The first version written by IIS 7 or later.
  static constexpr uint32_t iis7_version = 458752;
  // Host names are kept to this many UTF-16 units.
  static constexpr size_t max_host_chars = 259;
  // Bounds of one item read from a document, before allocation.
  static constexpr uint32_t max_item_bytes = 1u << 20;
  // The older document form's format version.
  static constexpr const char* node_form_version = "1";

  iis_auto_config_c();
  virtual ~iis_auto_config_c();
  iis_auto_config_c(const iis_auto_config_c&) = delete;
  iis_auto_config_c& operator=(const iis_auto_config_c&) = delete;

  // Connects the named hosts: "localhost" is this host, another name the
  // host root the remote-hosts table gives it (platform/remote_hosts.h), an
  // unknown name fails as an unreachable host. With no host at all true and
  // nothing made. Failures are printed.
  bool init(const char* source_host, const char* target_host);
  // Gives back what init made; harmless twice.
  void release();

  static std::string _to_std_str(const char16_t* text);
  static std::u16string _to_std_wstring(const char* text);

  // ---- export (source host)
  // The listed sites' keys, their pools' keys once each, then "Extend".
  bool to_xml(xml_item_c* node, const std::vector<std::string>& sites, std::vector<std::string>* pools);
  // The host's keys but the sites and pools.
  void all_to_xml(xml_item_c* node);
  int32_t _get_all_data(const std::vector<std::string>& paths, std::vector<std::string>* pools);
  // The "Extend" element of the listed sites.
  int32_t _get_all_data(const std::vector<std::string>& sites);
  int32_t _get_all_data(iis::ah_element_c* element, xml_item_c* parent);
  int32_t _get_ftp_configure(iis::ah_element_c* site, xml_item_c* parent);
  int32_t _get_section_data(const std::string& site_name, xml_item_c* parent);
  int32_t _get_all_data_from_key(const std::u16string& key);
  void _get_all_keys();
  bool _get_app_pool_path(const std::u16string& key, std::u16string* pool);
  static bool _is_app_pool_key(const std::u16string& path);
  static bool _is_site_key(const std::u16string& path, const std::u16string& prefix);

  // ---- import (target host)
  int32_t _set_all_keys(xml_item_c* node, const std::vector<std::string>& skip);
  bool from_xml(xml_item_c* node, const std::vector<std::string>& skip);
  int32_t _set_ext_data(xml_item_c* node, const std::vector<std::string>& skip);
  int32_t _set_ftp_data(xml_item_c* node, const std::vector<std::string>& skip);
  int32_t _set_section_data(xml_item_c* node, const std::vector<std::string>& skip);
  void _set_all_data(xml_item_c* node, iis::ah_element_c* element);

  // ---- copy between the source and the target host, sites matched by
  // their server comment
  bool find_site_by_comment(const std::u16string& comment, const std::u16string& path, char16_t service[256],
                            char16_t site_key[256]);
  int32_t _set_keys_by_comment(utl_stream_c& report);
  void _get_all_data_from_tree(const std::u16string& path);
  void print_keys(const char16_t* path, bool recursive);
  int32_t _set_data(uint32_t handle, const std::u16string& path, const iis::md_record_s& record);
  // Takes the document (a "ROOTNODE" item) and applies it to the target.
  void apply_document(xml_item_c* document);
  void key_to_document(xml_item_c* document, const char* path);
  void copy_all();
  void copy_key(const char* path);
  // The sites an initialisation document names into a site-list file.
  bool read_init_params(xml_item_c* init, const char* file_path);
  // A site-list file applied to the target, its sites stopped there.
  bool exec_cmd_from_cfg_xml(const char* file_path, utl_stream_c& report);

  // The older form of the listed sites and the pools they use (their ids
  // into pools), for the scenario's metadata file.
  bool sites_to_node_xml(xml_item_c* node, const std::vector<std::string>& sites, std::vector<std::string>& pools);

  bool _skip_credentials = false;

 private:
  int32_t _connect(const char* host, std::string* name, std::string* root, std::unique_ptr<iis::admin_base_c>* admin);
  uint32_t _node_version() const;
  // The current node as the document's root, or a fresh "ROOTNODE" current.
  void _current_as_root();
  void _fresh_current();
  // A "Data" element as a metabase record over bytes (1017 zeroed); false
  // for an item past the bounds.
  static bool _record_of(xml_item_c* data, std::string* bytes, iis::md_record_s* record);
  int32_t _list_paths(const std::u16string& path, std::vector<std::u16string>* out);
  int32_t _set_node_form(xml_item_c* item, const std::vector<std::string>& skip);
  int32_t _set_md_key(xml_item_c* key, uint32_t version, const std::vector<std::string>& skip);

  std::unique_ptr<iis::admin_base_c> _source_admin;
  xml_item_c* _current_node = nullptr;
  xml_item_c* _document = nullptr;
  std::string _source_host, _target_host;
  std::string _source_root, _target_root;  // empty: this host's
  std::unique_ptr<iis::admin_base_c> _target_admin;
};
