// The local IIS as the IIS configuration replication sees it: the site
// information (iis_info.h), their control (iis_mng.h), and the export of
// sites with the pools they use into a "ROOTNODE" element and its import
// into the local metabase.
//
//   iis_info_c info(false);
//   if (info.init_ids()) for (const auto& site : info.sites()) ...;
//   iis_auto_config_c config;
//   config.init("localhost", nullptr);
//   config.to_xml(root_node, {"/LM/W3SVC/1"}, pools);   // pools: what site 1 uses
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sharepoint_iis/iis_info.h"
#include "sharepoint_iis/iis_mng.h"

class xml_item_c;

class iis_auto_config_c {
 public:
  // The format version written into "ROOTNODE".
  static constexpr const char* version = "1";

  // Connects to "localhost" as the source to export from and/or the
  // destination to import into; any other host fails (no remote metabase).
  bool init(const char* source_host, const char* destination_host);
  void uninit();
  // The sites listed (with everything below them) and the pools they use,
  // into node; pools gets those pool ids. False without a source or when a
  // listed site is not there.
  bool to_xml(xml_item_c* node, const std::vector<std::string>& sites, std::vector<std::string>& pools);
  // The nodes of a "ROOTNODE" into the destination metabase, but those at or
  // below a skipped id and any outside a site or a pool. 0 on success.
  int _set_all_keys(xml_item_c* node, const std::vector<std::string>& skip);

 private:
  bool _source = false, _destination = false;
};
