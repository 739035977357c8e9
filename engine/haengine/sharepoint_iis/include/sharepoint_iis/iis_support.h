// The local IIS as the IIS configuration replication sees it: the enumerator
// of its sites and pools, a site's state and stop, and the export of sites
// with the pools they use into a "ROOTNODE" element and its import into the
// local metabase.
//
//   iis_info_c info(false);
//   if (info.init()) for (const auto& site : info.sites()) ...;
//   iis_auto_config_c config;
//   config.init("localhost", nullptr);
//   config.to_xml(root_node, {"/LM/W3SVC/1"}, pools);   // pools: what site 1 uses
#pragma once
#include <string>
#include <vector>

class utl_stream_c;
class xml_item_c;

class iis_info_c {
 public:
  explicit iis_info_c(bool remote) : _remote(remote) {}
  // Fills the site and pool ids of the local metabase; false with the error text.
  bool init();
  const std::vector<std::string>& sites() const { return _sites; }
  const std::vector<std::string>& app_pools() const { return _pools; }
  const std::string& error_text() const { return _error; }
  // The id of the site whose "ServerComment" is name (exactly) among the
  // sites of a kind (1 web, 2 FTP, 3 SMTP, 4 NNTP, -1 any other); empty
  // when none is.
  std::string get_site_by_name(const std::string& name, int kind) const;

 private:
  bool _remote;
  std::vector<std::string> _sites, _pools;
  std::vector<std::string> _site_names;
  std::vector<int> _site_kinds;
  std::string _error;
};

namespace iis_mng_c {
// Whether the site's "ServerState" is started; false with a reason for a missing site.
bool is_iis_site_running(const std::string& site, utl_stream_c& error);
bool iis_site_stop(const std::string& site, utl_stream_c& error);
}  // namespace iis_mng_c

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
