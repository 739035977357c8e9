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
//
//   iis_info_c sites(false);
//   if (sites.init_sites()) for (size_t i = 0; i < sites.site_count(); ++i) sites.site_at(i)->comment;
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class utl_stream_c;
class xml_item_c;

// One directory of a site: the site's root ("ROOT") or a virtual directory
// below it. A directory pointing at a share (\\server\share) or
// redirected elsewhere is a link and has no local path.
struct iis_vd_info_s {
  std::string name, key_path, path, link;
  std::vector<iis_vd_info_s> children;
  bool is_link() const { return !link.empty(); }
};

// A site of one of the four services with its directories.
struct iis_site_info_s {
  enum : int32_t { web = 1, ftp = 2, smtp = 3, nntp = 4 };
  std::string md_path;  // "/LM/W3SVC/1": the site's id
  std::string comment;  // its display name
  int32_t type = web;
  iis_vd_info_s root;   // the site's own directory; its children are the virtual directories
  bool on_cluster_disks = false;
};

class iis_info_c {
 public:
  // Site and pool lists, bounded: a metabase beyond them is cut with a trace.
  static constexpr size_t max_sites = 4096;
  static constexpr size_t max_directories = 65536;
  static constexpr size_t max_depth = 64;

  explicit iis_info_c(bool remote) : _remote(remote) {}
  // Fills the site and pool ids of the local metabase; false with the error text.
  bool init();
  // As init, and the version (SOFTWARE\Microsoft\InetStp), the site
  // records with their directories and, on a cluster node, whether each site
  // lies wholly on the cluster's disks; false with the text of the failing
  // step's message as the error text.
  bool init_sites();
  const std::vector<std::string>& sites() const { return _sites; }
  const std::vector<std::string>& app_pools() const { return _pools; }
  const std::string& error_text() const { return _error; }
  size_t site_count() const { return _records.size(); }
  // Null outside the list.
  const iis_site_info_s* site_at(size_t index) const { return index < _records.size() ? &_records[index] : nullptr; }
  // Sites of a kind (iis_site_info_s::web ... nntp).
  uint32_t count_of(int32_t kind) const;
  uint32_t major_version() const { return _major; }
  uint32_t minor_version() const { return _minor; }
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
  std::vector<iis_site_info_s> _records;
  uint32_t _major = 0, _minor = 0;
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
