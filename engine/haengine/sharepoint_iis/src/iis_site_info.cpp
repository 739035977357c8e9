// The site records of the local IIS: the version from the registry, every
// site of the four services with its directories from the metabase, and on a
// cluster node whether a site's directories all lie on the cluster's disks.
#include <cctype>
#include <cstdio>

#include "iis/metabase.h"
#include "platform/cluster.h"
#include "platform/registry.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

struct iis_service_s {
  const char* path;
  const char* key_type;
  int32_t kind;
};
const iis_service_s iis_site_services[] = {{"/LM/W3SVC", "IIsWebServer", iis_site_info_s::web},
                                           {"/LM/MSFTPSVC", "IIsFtpServer", iis_site_info_s::ftp},
                                           {"/LM/SMTPSVC", "IIsSmtpServer", iis_site_info_s::smtp},
                                           {"/LM/NNTPSVC", "IIsNntpServer", iis_site_info_s::nntp}};

std::string iis_message_text(const char* id, const char* parameter = nullptr) {
  utl_stream_c text;
  message_store_c::message(id, text);
  std::string out = text.c_str() ? text.c_str() : "";
  const size_t at = out.find("%1");
  if (at != std::string::npos) out.replace(at, 2, parameter ? parameter : "");
  return out;
}

bool iis_version_part(plat::hkey_t key, const char16_t* name, uint32_t* out) {
  uint32_t type = 0, size = sizeof(*out);
  return plat::reg_query_value(key, name, &type, out, &size) == 0 && type == plat::REG_DWORD && size == sizeof(*out);
}

const std::string* iis_key(const iis::node_s& n, const char* name) {
  auto it = n.keys.find(name);
  return it == n.keys.end() ? nullptr : &it->second;
}

// A metabase key is a directory when it names a path or a redirection; a
// path "\\server\share" is a link.
bool iis_read_directory(const iis::node_s& n, iis_vd_info_s* vd) {
  bool found = false;
  if (const std::string* path = iis_key(n, "Path")) {
    if (path->size() > 2 && path->compare(0, 2, "\\\\") == 0)
      vd->link = *path;
    else
      vd->path = *path;
    found = true;
  }
  if (const std::string* redirect = iis_key(n, "HttpRedirect")) {
    vd->link = *redirect;
    found = true;
  }
  return found;
}

class iis_directory_reader_c {
 public:
  explicit iis_directory_reader_c(const iis::metabase_c& mb) : _mb(mb) {}
  size_t read = 0;
  // The directories below key, depth first in path order; keys that are no
  // directory are left out with everything below them.
  void below(const std::string& key, const std::string& key_path, iis_vd_info_s* parent, size_t depth) {
    ZKTR_ENTRY("iis_info_c::_init_vds_tree");
    if (depth >= iis_info_c::max_depth) return;
    for (const iis::node_s* child : _mb.children(key)) {
      if (read >= iis_info_c::max_directories) {
        ZKTR_PRINT(TR_ERROR, "More than %u directories: the rest is left out\n",
                   static_cast<unsigned>(iis_info_c::max_directories));
        return;
      }
      iis_vd_info_s vd;
      vd.name = child->path.substr(key.size() + 1);
      vd.key_path = key_path + "/" + vd.name;
      if (!iis_read_directory(*child, &vd)) continue;
      ++read;
      below(child->path, vd.key_path, &vd, depth + 1);
      parent->children.push_back(std::move(vd));
    }
  }

 private:
  const iis::metabase_c& _mb;
};

bool iis_on_disks(const std::string& path, const std::vector<char>& drives) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  for (char d : drives)
    if (d == letter) return true;
  return false;
}

bool iis_all_on_disks(const iis_vd_info_s& vd, const std::vector<char>& drives, bool is_root) {
  ZKTR_ENTRY("iis_info_c::is_local_site");
  if (!vd.is_link()) {
    ZKTR_PRINT(TR_DEBUG, is_root ? "is_local_site()--- site path is %s\n" : "is_local_site()--- path is %s\n",
               vd.path.c_str());
    if (!iis_on_disks(vd.path, drives)) {
      ZKTR_PRINT(TR_DEBUG, "is_local_site()--- it's not cluster site, return false\n");
      return false;
    }
  }
  for (const iis_vd_info_s& child : vd.children)
    if (!iis_all_on_disks(child, drives, false)) return false;
  return true;
}

}  // namespace

uint32_t iis_info_c::count_of(int32_t kind) const {
  uint32_t n = 0;
  for (const iis_site_info_s& s : _records) n += s.type == kind;
  return n;
}

bool iis_info_c::init_sites() {
  ZKTR_ENTRY("iis_info_c::init_sites");
  _records.clear();
  _major = _minor = 0;
  _sites.clear();
  _pools.clear();
  _error.clear();
  if (_remote) return _error = "no remote IIS", false;
  plat::hkey_t key = nullptr;
  bool version = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp",
                                    plat::KEY_READ | plat::KEY_WOW64_64KEY, &key) == 0;
  if (version) {
    version = iis_version_part(key, u"MajorVersion", &_major) && iis_version_part(key, u"MinorVersion", &_minor);
    plat::reg_close_key(key);
  }
  if (!version) {
    ZKTR_PRINT(TR_ERROR, "Unable to detect IIS version. Possible reason: IIS is not installed.\n");
    _error = iis_message_text("ER02028");
    return false;
  }
  ZKTR_PRINT(TR_LOG, "IIS Version: %u.%u\n", _major, _minor);
  iis::metabase_c mb;
  std::string why;
  if (!mb.load(&why)) {
    if (_major > 6) {
      ZKTR_PRINT(TR_ERROR, "Unable to auto discover the Master data. Verify that the IIS 6.0 Management Compatibility "
                           "Support is installed.\n");
      _error = iis_message_text("ER02032");
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(iis::e_fail));
      ZKTR_PRINT(TR_ERROR, "Unable to auto discover the Master data. Microsoft error: %s (%s)\n", code, why.c_str());
      _error = iis_message_text("ER02029", code);
    }
    return false;
  }
  iis_directory_reader_c directories(mb);
  for (const iis_service_s& service : iis_site_services) {
    for (const iis::node_s* n : mb.children(service.path)) {
      if (n->cls != service.key_type) continue;
      if (_records.size() >= max_sites) {
        ZKTR_PRINT(TR_ERROR, "More than %u sites: the rest is left out\n", static_cast<unsigned>(max_sites));
        break;
      }
      iis_site_info_s site;
      site.md_path = n->path;
      site.type = service.kind;
      if (const std::string* comment = iis_key(*n, "ServerComment")) site.comment = comment->empty() ? "no name" : *comment;
      site.root.key_path = "ROOT";
      if (service.kind == iis_site_info_s::smtp) {
        site.root.name = "SMTPROOT";
        const std::string* queue = iis_key(*n, "QueueDirectory");
        const size_t cut = queue ? queue->rfind('\\') : std::string::npos;
        if (cut != std::string::npos) site.root.path = queue->substr(0, cut + 1);
      } else {
        site.root.name = site.comment;
        const std::string root_key = n->path + "/ROOT";
        const iis::node_s* root = mb.find(root_key);
        if (root && iis_read_directory(*root, &site.root)) directories.below(root_key, "ROOT", &site.root, 0);
      }
      _sites.push_back(site.md_path);
      _records.push_back(std::move(site));
    }
  }
  _pools = mb.pools();

  std::vector<plat::cluster_group_s> groups;
  if (!plat::cluster_groups(&groups)) {
    _error = "the cluster's groups cannot be read";
    ZKTR_PRINT(TR_ERROR, "%s\n", _error.c_str());
    return false;
  }
  if (groups.empty()) return true;
  ZKTR_PRINT(TR_LOG, "It's windows cluster\n");
  std::vector<char> drives;
  for (const plat::cluster_group_s& g : groups) {
    ZKTR_PRINT(TR_DEBUG, "group_name is %s\n", g.name.c_str());
    for (const std::string& disk : g.disks) {
      ZKTR_PRINT(TR_DEBUG, "   disk_name is %s\n", disk.c_str());
      if (disk.size() >= 2 && disk[1] == ':')
        drives.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(disk[0]))));
    }
  }
  for (iis_site_info_s& site : _records) site.on_cluster_disks = iis_all_on_disks(site.root, drives, true);
  return true;
}
