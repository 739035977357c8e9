// The local IIS as the engine knows it: the version and components from the
// registry, the sites of the web, FTP, SMTP and NNTP services and the
// application pools from the metabase administration interface, each site
// with its tree of virtual directories and, on request, its bindings through
// ADSI; on a cluster node the sites wholly on the cluster's disks marked.
//
//   iis_info_c info(false);
//   if (!info.init(nullptr)) return fail(info.error_text());
//   for (size_t i = 0; i < info.get_sites_count(); ++i) {
//     iis_site_info_c* site = info.site_at(i);
//     site->init_network_info(nullptr);
//     std::string ip, port, host;
//     for (bool b = site->get_first_binding(&ip, &port, &host); b; b = site->get_next_binding(&ip, &port, &host)) ...
//   }
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class node_c;
class tree_c;
class utl_stream_c;
namespace iis {
class admin_base_c;
}

// One directory of a site: the site's root or a virtual directory. A
// directory pointing at a share (\\server\share) or redirected elsewhere is
// a link and has no local path.
class iis_vd_info_c {
 public:
  iis_vd_info_c() = default;
  virtual ~iis_vd_info_c() = default;
  iis_vd_info_c(const iis_vd_info_c&) = delete;
  iis_vd_info_c& operator=(const iis_vd_info_c&) = delete;
  virtual const char* get_key_path() const { return _key_path.c_str(); }
  virtual const char* get_name() const { return _name.c_str(); }
  void set_name(const std::string& v) { _name = v; }
  void set_key_path(const std::string& v) { _key_path = v; }
  // Null when the directory is a link.
  const char* get_path() const { return _is_link ? nullptr : _path.c_str(); }
  void set_path(const std::string& v) { _path = v; }
  // Null when it is none.
  const char* get_link() const { return _is_link ? _link.c_str() : nullptr; }
  void set_link(const std::string& v) {
    _link = v;
    _is_link = !_link.empty();
  }
  bool is_link() const { return _is_link; }

 protected:
  bool _is_link = false;
  std::string _name, _key_path, _path, _link;
};

class iis_site_info_c : public iis_vd_info_c {
 public:
  enum : int32_t { web = 1, ftp = 2, smtp = 3, nntp = 4, released = -1 };
  // A site's directories are bounded: beyond them the walk stops with a trace.
  static constexpr size_t max_directories = 65536;
  static constexpr size_t max_depth = 64;

  // Both read the site's directories through admin (null: none are read).
  iis_site_info_c(const std::string& md_path, const std::string& comment, int32_t kind, iis::admin_base_c* admin);
  iis_site_info_c(const std::string& md_path, const std::string& comment, const std::string& smtp_dir,
                  iis::admin_base_c* admin);
  ~iis_site_info_c() override;

  const char* get_name() const override { return _comment.c_str(); }
  const std::string& md_path() const { return _md_path; }
  const std::string& comment() const { return _comment; }
  const std::string& smtp_dir() const { return _smtp_dir; }
  const std::string& error_text() const { return _error; }
  int32_t get_type() const { return _type; }
  const char* get_type_name() const;
  // Null until read and when the site's key cannot be opened.
  tree_c* get_vds_tree() const { return _vds_tree; }
  void grey_out() { _greyed = true; }
  bool greyed() const { return _greyed; }

  bool init();
  // From the list when one is given, else from the site's ADSI object.
  bool init_network_info(const std::vector<std::string>* bindings);
  // Entries "ip:port:host", secure ones with 1, others -1.
  const std::vector<std::pair<std::string, int32_t>>& bindings() const { return _bindings; }
  // Splits the first (next) entry: ip before the first ':', port up to the
  // last, host after it; secure gets 's' for a secure entry and is left
  // alone otherwise. Any output may be null.
  bool get_first_binding(std::string* ip, std::string* port, std::string* host, char16_t* secure = nullptr);
  bool get_next_binding(std::string* ip, std::string* port, std::string* host, char16_t* secure = nullptr);

  void print(utl_stream_c& out) const;
  bool is_same_site(const iis_site_info_c* other) const;
  bool equal_to(const iis_site_info_c* other) const;
  // Some directory's key path holds "ROOT/Exadmin" and the site runs.
  bool is_exadmin_vd_running(const std::string& md_path) const;
  // The directories below the root, depth first (children before the next
  // sibling).
  std::vector<const iis_vd_info_c*> directories() const;

 private:
  bool _init_vds_tree(node_c* node, uint32_t key, const std::string& relative, size_t depth);
  bool _split_binding(std::string* ip, std::string* port, std::string* host, char16_t* secure);

  tree_c* _vds_tree = nullptr;
  int32_t _type;
  std::vector<std::pair<std::string, int32_t>> _bindings;
  size_t _binding_at = 0;
  std::string _comment, _md_path, _smtp_dir;
  iis::admin_base_c* _admin;
  std::string _error;
  bool _greyed = false;
  size_t _read = 0;
};

class iis_info_c {
 public:
  static constexpr size_t max_sites = 4096;

  explicit iis_info_c(bool is_auto);
  virtual ~iis_info_c();
  iis_info_c(const iis_info_c&) = delete;
  iis_info_c& operator=(const iis_info_c&) = delete;

  // The version, every site of the four services, the pools and, on a
  // cluster node, the marking; false with error_text. selected is not read.
  bool init(const std::vector<std::string>* selected = nullptr);
  // The ids of the sites and pools of the metabase alone, without the
  // version, directories or cluster (the configuration replication's view).
  bool init_ids();

  iis_site_info_c* get_site_by_id(const std::string& md_path, int32_t kind) const;
  iis_site_info_c* get_site_by_name(const std::string& name, int32_t kind) const;
  iis_site_info_c* get_mapped_site(const iis_site_info_c* site) const;
  bool is_local_site(size_t index, const std::vector<std::string>& disks) const;
  bool is_local_site(const std::string& name, const std::vector<std::string>& disks) const;
  void greyout_local_sites(const std::vector<std::string>& disks);
  bool get_iis_components();
  size_t get_sites_count() const { return _sites.size(); }
  // Null outside the list.
  iis_site_info_c* site_at(size_t index) const;

  const std::vector<std::string>& sites() const { return _all_sites; }
  const std::vector<std::string>& web_sites() const { return _web_sites; }
  const std::vector<std::string>& ftp_sites() const { return _ftp_sites; }
  const std::vector<std::string>& smtp_sites() const { return _smtp_sites; }
  const std::vector<std::string>& nntp_sites() const { return _nntp_sites; }
  const std::vector<std::string>& app_pools() const { return _app_pools; }
  const std::vector<std::string>& components() const { return _components; }
  const std::string& error_text() const { return _error; }
  uint32_t major_version() const { return _major; }
  uint32_t minor_version() const { return _minor; }
  uint32_t count_of(int32_t kind) const;

 protected:
  void _clear();
  bool _enum_web_sites();
  bool _enum_ftp_sites();
  bool _enum_smtp_sites();
  bool _enum_nntp_sites();
  bool _enum_sites(const char* service_path, const char* key_type);
  bool _check_add_site(const std::string& key_path, const char* key_type, std::u16string* comment,
                       std::u16string* directory);
  bool _enum_app_pools();

  std::vector<iis_site_info_c*> _sites;
  std::vector<std::string> _all_sites, _web_sites, _ftp_sites, _smtp_sites, _nntp_sites, _app_pools, _components;
  std::vector<std::pair<std::string, int32_t>> _services;
  uint32_t _major = 0, _minor = 0;
  std::string _error;
  iis::admin_base_c* _admin = nullptr;
  bool _is_auto;
  uint32_t _web_count = 0, _ftp_count = 0, _nntp_count = 0, _smtp_count = 0;
};
