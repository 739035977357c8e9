// The local IIS's sites: the version from the registry, the sites of the four
// services and the pools through the metabase administration interface, each
// site's virtual directories, and on a cluster node the marking of the sites
// that are not wholly on the cluster's disks.
#include "sharepoint_iis/iis_info.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "iis/admin_base.h"
#include "iis/adsi.h"
#include "iis/metabase.h"
#include "platform/cluster.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/generic_tree.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace {

const char16_t* const iis_inetstp = u"SOFTWARE\\Microsoft\\InetStp";

// A failure code as the traces show it: the Win32 code of a Win32 HRESULT,
// else the whole HRESULT, signed decimal.
std::string iis_code(int32_t hr) {
  // For example 0x80070005 has the Win32 facility and gives "5", while 0x80004005 has not and
  // gives "-2147467259".
  if (plat::com::hresult_facility(hr) == plat::com::FACILITY_WIN32) return std::to_string(hr & 0xffff);
  return std::to_string(hr);
}

// A value of another type or size counts as missing, so a wrongly typed version makes init()
// report that no IIS was detected.
bool iis_version_part(plat::hkey_t key, const char16_t* name, uint32_t* out) {
  uint32_t type = 0, size = sizeof(*out);
  return plat::reg_query_value(key, name, &type, out, &size) == 0 && type == plat::REG_DWORD && size == sizeof(*out);
}

// The UTF-16 text of a record's bytes, up to its first NUL, within them.
std::u16string iis_record_text(const uint8_t* data, uint32_t len) {
  std::u16string out;
  // Characters are put together from two bytes, low byte first, so the data needs no alignment. An
  // odd last byte is ignored: 41 00 42 00 43 gives "AB".
  for (uint32_t i = 0; i + 1 < len; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    out.push_back(c);
  }
  return out;
}

// GetAllData sized by its first answer; the records walked only within the
// buffer the second answer filled.
class iis_all_data_c {
 public:
  // The first call passes no buffer and is expected to be refused with the needed size; any other
  // success is reported as unexpected. The second call fills the buffer, and its count replaces
  // the first one. Call text() only after this has succeeded.
  int32_t read(iis::admin_base_c* admin, uint32_t handle, const std::u16string& path, uint32_t user_type,
               uint32_t data_type) {
    uint32_t need = 0, set = 0;
    int32_t hr = admin->GetAllData(handle, path, 1, user_type, data_type, &_count, &set, 0, nullptr, &need);
    if (hr != iis::e_insufficient_buffer) return hr >= 0 ? plat::com::E_UNEXPECTED : hr;
    _buffer.assign(need, 0);
    hr = admin->GetAllData(handle, path, 1, user_type, data_type, &_count, &set, need, _buffer.data(), &need);
    if (hr < 0) return hr;
    // The product is taken in 64 bits so that a huge count cannot wrap past the test. This check
    // is what lets text() copy the i-th record without testing the index against the buffer.
    if (need > _buffer.size() || static_cast<uint64_t>(_count) * sizeof(iis::getall_record_s) > _buffer.size())
      return plat::com::E_UNEXPECTED;
    return plat::com::S_OK;
  }
  uint32_t count() const { return _count; }
  // The i-th record and its text; false when its bytes lie outside the buffer.
  bool text(uint32_t i, uint32_t* id, std::u16string* value) const {
    // The index must be below count(). The record is copied out rather than pointed at, because a
    // byte buffer does not promise the alignment the structure needs.
    iis::getall_record_s r;
    std::memcpy(&r, _buffer.data() + i * sizeof r, sizeof r);
    // The offset is tested first so that the subtraction cannot wrap. With a buffer of 100 bytes,
    // offset 90 and length 20, 20 exceeds the 10 left and the record is refused; the callers then
    // skip it and go on.
    if (r.data_offset > _buffer.size() || r.data_len > _buffer.size() - r.data_offset) return false;
    *id = r.id;
    *value = iis_record_text(_buffer.data() + r.data_offset, r.data_len);
    return true;
  }

 private:
  // Holds the record array at its start and the data the records refer to; their offsets count
  // from the buffer's first byte.
  std::vector<uint8_t> _buffer;
  uint32_t _count = 0;
};

std::string iis_u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// The drive roots a path lies on: its letter with ":\" and ":/".
bool iis_on_disks(const char* path, const std::vector<std::string>& disks) {
  // An empty or null path is on no disk, which is_local_site() takes as local.
  if (!path || !*path) return false;
  // Only the first character of the path is looked at, and the comparison ignores case: "e:\web"
  // gives "e:\" and matches a disk listed as "E:\". The disks must therefore be given as roots
  // with their slash, the form init() builds.
  const std::string a = std::string(1, path[0]) + ":\\", b = std::string(1, path[0]) + ":/";
  for (const std::string& d : disks)
    if (strcasecmp(d.c_str(), a.c_str()) == 0 || strcasecmp(d.c_str(), b.c_str()) == 0) return true;
  return false;
}

}  // namespace

// ---- iis_site_info_c

iis_site_info_c::iis_site_info_c(const std::string& md_path, const std::string& comment, int32_t kind,
                                 iis::admin_base_c* admin)
    : _type(kind), _comment(comment), _md_path(md_path), _admin(admin) {
  // The result of init() is not passed on, so the object exists even when reading failed; the
  // reason is then in _error, except for a record made without an interface, which has nothing to
  // read.
  init();
}

iis_site_info_c::iis_site_info_c(const std::string& md_path, const std::string& comment,
                                 const std::string& smtp_dir, iis::admin_base_c* admin)
    : _type(smtp), _comment(comment), _md_path(md_path), _smtp_dir(smtp_dir), _admin(admin) {
  init();
}

iis_site_info_c::~iis_site_info_c() {
  if (_vds_tree) {
    // The root's record is the site itself, so it is left out: deleting it would enter this
    // destructor again. The other records are freed while the nodes still stand, because the walk
    // goes from node to node.
    for (node_c* n = _vds_tree->first(); n; n = tree_c::next_in_order(n))
      if (n != _vds_tree->root()) delete static_cast<iis_vd_info_c*>(n->user_data());
    delete _vds_tree;
  }
  _bindings.clear();
  _type = released;
}

const char* iis_site_info_c::get_type_name() const {
  switch (_type) {
    case web: return "WEB";
    case ftp: return "FTP";
    case smtp: return "SMTP";
    case nntp: return "NNTP";
    default: return "UNKNOWN";
  }
}

bool iis_site_info_c::init() {
  ZKTR_ENTRY("iis_site_info_c::init");
  // Records made by init_ids() come without an interface. They get a tree without a root, for
  // which directories() returns an empty list, and the false returned here is no error for them.
  if (!_admin) {
    if (!_vds_tree) _vds_tree = new tree_c;
    return false;
  }
  uint32_t key = 0;
  // The key stays open during the whole directory walk, whose paths are relative to it, and is
  // closed once at the end. When the opening fails no tree is made, and directories() allows for
  // that too.
  const int32_t hr = _admin->OpenKey(iis::master_root_handle, plat::utf8_to_utf16(_md_path), iis::md_permission_read,
                                     2000, &key);
  if (hr < 0) {
    _error = "Failed to open key '" + _md_path + "'. Code: " + iis_code(hr) + ".\n";
    ZKTR_PRINT(TR_ERROR, "%s", _error.c_str());
    return false;
  }
  // The root node carries the site as its own record, so the walk stores the root directory's path
  // or link in the site through the same calls it uses for a virtual directory.
  if (!_vds_tree) _vds_tree = new tree_c(new node_c(this, _comment.c_str()));
  // An SMTP site is not walked: its one directory was worked out from the queue directory by
  // _check_add_site() and handed to the constructor.
  if (_type == smtp) {
    set_key_path("ROOT");
    set_name("SMTPROOT");
    set_path(_smtp_dir);
  } else {
    // Counted for the site as a whole, not per level, so it is reset here and not inside the
    // recursion.
    _read = 0;
    // A failed walk does not fail the site; it stays listed, with what was read and with the text
    // in _error.
    _init_vds_tree(_vds_tree->root(), key, "ROOT", 0);
  }
  _admin->CloseKey(key);
  return true;
}

// Fills the node's record, then builds its subdirectories by recursion, the relative path growing
// as "ROOT", "ROOT/shop", "ROOT/shop/img". False means that the node is no directory or could not
// be read, and the caller then discards it. Both false returns come before any child is attached,
// so the caller has just one node and one record to free.
bool iis_site_info_c::_init_vds_tree(node_c* node, uint32_t key, const std::string& relative, size_t depth) {
  ZKTR_ENTRY("iis_site_info_c::_init_vds_tree");
  auto* record = static_cast<iis_vd_info_c*>(node->user_data());
  record->set_key_path(relative);
  const std::u16string rel16 = plat::utf8_to_utf16(relative);
  iis_all_data_c data;
  const int32_t hr = data.read(_admin, key, rel16, iis::md_ut_file, iis::md_string);
  if (hr < 0) {
    const std::string text = "Failed to get data for: '" + relative + "'. Code: " + iis_code(hr) + ".\n";
    _error += text;
    ZKTR_PRINT(TR_ERROR, "%s", text.c_str());
    return false;
  }
  bool found = false;
  for (uint32_t i = 0; i < data.count(); ++i) {
    uint32_t id = 0;
    std::u16string value;
    if (!data.text(i, &id, &value)) continue;
    if (id == iis::md_vr_path) {
      // A network path is kept as a link and a local one as a path: "\\srv\share" becomes a link,
      // "D:\web" a path. The difference matters to is_local_site(), which passes over links.
      if (value.size() > 2 && value.compare(0, 2, u"\\\\") == 0)
        record->set_link(iis_u8(value));
      else
        record->set_path(iis_u8(value));
      found = true;
    } else if (id == iis::md_http_redirect) {
      // A redirect is a link as well. A key that has both a local path and a redirect gets both
      // fields set.
      record->set_link(iis_u8(value));
      found = true;
    } else if (id == iis::md_nntp_vr_path) {
      record->set_path(iis_u8(value));
    }
  }
  // A key with neither a path nor a redirect is not taken as a virtual directory, and the keys
  // below it are not visited.
  if (!found) return false;
  // True is returned because the directory itself has been read and is kept; just the ones below
  // it are left out. The limit also bounds the recursion.
  if (depth >= max_depth) {
    ZKTR_PRINT(TR_ERROR, "Directories of %s deeper than %u are left out\n", _md_path.c_str(),
               static_cast<unsigned>(max_depth));
    return true;
  }
  char16_t name[iis::name_chars];
  for (uint32_t index = 0;; ++index) {
    const int32_t e = _admin->EnumKeys(key, rel16, name, index);
    if (e == iis::e_no_more_items) break;
    // A failed enumeration keeps the directories read so far: the loop ends, the error is recorded
    // and the node still counts as valid.
    if (e < 0) {
      const std::string text = "Failed to enumerate data for: '" + relative + "'. Code: " + iis_code(e) + ".\n";
      _error += text;
      ZKTR_PRINT(TR_ERROR, "%s", text.c_str());
      break;
    }
    // Counts keys tried, including those rejected later. The counter is shared by all levels of
    // the recursion and never goes down, so once it passes the limit the outer loops stop at their
    // next key too.
    if (++_read > max_directories) {
      ZKTR_PRINT(TR_ERROR, "More than %u directories in %s: the rest is left out\n",
                 static_cast<unsigned>(max_directories), _md_path.c_str());
      break;
    }
    const std::string sub = iis_u8(name);
    // The record belongs to the tree once its node is attached, and the destructor frees it from
    // there; a rejected one is freed below.
    auto* vd = new iis_vd_info_c;
    vd->set_name(sub);
    auto* child = new node_c(vd, sub.c_str());
    // The subtree is completed before the child is hung on its parent, so a rejected key never
    // appears in the tree.
    if (_init_vds_tree(child, key, relative + "/" + sub, depth + 1)) {
      _vds_tree->add_child(child, node, 1);
    } else {
      delete vd;
      delete child;
    }
  }
  return true;
}

// Fills the list that the binding getters walk. Bindings given by the caller are taken as they are
// and marked as not secure; otherwise they are asked from the directory service. New entries are
// added to those already held.
bool iis_site_info_c::init_network_info(const std::vector<std::string>* bindings) {
  ZKTR_ENTRY("iis_site_info_c::init_network_info");
  if (bindings) {
    for (const std::string& b : *bindings) _bindings.emplace_back(b, -1);
    return true;
  }
  if (_md_path.size() <= 3 || _md_path.compare(0, 3, "/LM") != 0) return false;
  const std::string ads = "IIS://localhost" + _md_path.substr(3);
  std::unique_ptr<iis::ads_object_c> object;
  const int32_t hr = iis::ADsOpenObject(plat::utf8_to_utf16(ads), nullptr, nullptr, 0, &object);
  if (hr < 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
    message_c m("SF00004");
    m << ads.c_str() << code << "";
    _error = m.text();
    ZKTR_PRINT(TR_ERROR, "%s\n", _error.c_str());
    return false;
  }
  // Remembered so that the result tells whether this call added a binding, whatever was in the
  // list before.
  const size_t before = _bindings.size();
  const struct {
    const char16_t* name;
    int32_t value;
  } kinds[] = {{u"ServerBindings", -1}, {u"SecureBindings", 1}};
  for (const auto& k : kinds) {
    iis::ads_value_s v;
    const int32_t g = object->Get(k.name, &v);
    // One kind that cannot be read does not stop the other; its error is added to _error and the
    // loop goes on.
    if (g < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(g));
      const std::string text = "Unable to perform \" Get " + iis_u8(k.name) + "\" from AD object(\"" + ads +
                               "\"). Error " + code + ". ";
      _error += text;
      ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
      continue;
    }
    if (v.kind == iis::ads_value_s::array)
      for (const std::string& b : v.items) _bindings.emplace_back(b, k.value);
  }
  return _bindings.size() > before;
}

bool iis_site_info_c::_split_binding(std::string* ip, std::string* port, std::string* host, char16_t* secure) {
  if (_binding_at >= _bindings.size()) return false;
  const auto& [text, value] = _bindings[_binding_at];
  const size_t first = text.find(':'), last = text.rfind(':');
  if (ip) *ip = text.substr(0, first);
  if (port) *port = first == std::string::npos || last == first ? std::string() : text.substr(first + 1, last - first - 1);
  if (host) *host = last == std::string::npos ? std::string() : text.substr(last + 1);
  // Written only for a secure binding and otherwise left as it was, so the caller has to reset it
  // before each call.
  if (secure && value == 1) *secure = u's';
  return true;
}

// Starts the walk again. The position is kept in the object, so two walks over the same site at
// once would disturb each other. Null outputs are skipped.
bool iis_site_info_c::get_first_binding(std::string* ip, std::string* port, std::string* host, char16_t* secure) {
  _binding_at = 0;
  return _split_binding(ip, port, host, secure);
}

bool iis_site_info_c::get_next_binding(std::string* ip, std::string* port, std::string* host, char16_t* secure) {
  // The position stops at the end of the list, so further calls keep returning false until
  // get_first_binding() is called.
  if (_binding_at < _bindings.size()) ++_binding_at;
  return _split_binding(ip, port, host, secure);
}

std::vector<const iis_vd_info_c*> iis_site_info_c::directories() const {
  std::vector<const iis_vd_info_c*> out;
  if (!_vds_tree || !_vds_tree->root()) return out;
  // Starts after the root, since the root's record is the site itself. The pointers stay owned by
  // the site and are valid as long as it lives.
  for (node_c* n = tree_c::next_in_order(_vds_tree->root()); n; n = tree_c::next_in_order(n))
    out.push_back(static_cast<const iis_vd_info_c*>(n->user_data()));
  return out;
}

void iis_site_info_c::print(utl_stream_c& out) const {
  out << "    Site ID                 : '" << _md_path.c_str() << "'\n";
  out << "    Site Comment            : '" << _comment.c_str() << "'\n";
  for (const iis_vd_info_c* vd : directories()) {
    out << "VD name: '" << vd->get_name() << "';\n";
    if (const char* p = vd->get_path()) out << "  VD path: '" << p << "'; ";
    if (const char* l = vd->get_link()) out << "VD link: '" << l << "';";
    out << "\n";
  }
}

bool iis_site_info_c::is_same_site(const iis_site_info_c* other) const {
  return other && other->_type == _type && strcasecmp(other->get_name(), _comment.c_str()) == 0;
}

bool iis_site_info_c::equal_to(const iis_site_info_c* other) const {
  if (!is_same_site(other)) return false;
  // Reduces a site to its comment and its directories' key paths, sorted, so the order of
  // enumeration does not matter. The paths on disk are not part of the comparison: a directory
  // moved from one disk to another leaves the sites equal.
  auto entries = [](const iis_site_info_c& s) {
    std::vector<std::string> out{s._comment, "/"};
    for (const iis_vd_info_c* vd : s.directories()) out.push_back(vd->get_key_path());
    std::sort(out.begin(), out.end());
    return out;
  };
  return entries(*this) == entries(*other);
}

// ---- iis_info_c

iis_info_c::iis_info_c(bool is_auto) : _is_auto(is_auto) {
  ZKTR_ENTRY("iis_info_c::iis_info_c");
  ZKTR_PRINT(TR_DEBUG, "iis_info_c instance creating {Params: is_auto[%s]}\n", is_auto ? "True" : "False");
}

iis_info_c::~iis_info_c() { _clear(); }

// Brings the object back to its empty state, for the destructor and before either kind of init.
// The sites are owned through _sites alone; the lists by service hold path strings. Pointers given
// out by the look-ups are invalid afterwards.
void iis_info_c::_clear() {
  for (iis_site_info_c* s : _sites) delete s;
  _sites.clear();
  for (auto* l : {&_all_sites, &_web_sites, &_ftp_sites, &_smtp_sites, &_nntp_sites, &_app_pools, &_components})
    l->clear();
  _services.clear();
  _error.clear();
  delete _admin;
  _admin = nullptr;
}

iis_site_info_c* iis_info_c::site_at(size_t index) const {
  if (index >= _sites.size()) {
    ZKTR_ENTRY("iis_info_c::site_at");
    ZKTR_PRINT(TR_DEBUG, "array_ct(last = %d), received index %d\n", static_cast<int>(_sites.size()) - 1,
               static_cast<int>(index));
    return nullptr;
  }
  return _sites[index];
}

uint32_t iis_info_c::count_of(int32_t kind) const {
  uint32_t n = 0;
  // The comparison adds one for a match and zero otherwise.
  for (const iis_site_info_c* s : _sites) n += s->get_type() == kind;
  return n;
}

// The light alternative to init(): it loads the metabase itself rather than asking the
// administration interface, and makes records with id, comment and kind but without directories.
// It throws away the result of an earlier init().
bool iis_info_c::init_ids() {
  _clear();
  iis::metabase_c mb;
  if (!mb.load(&_error)) return false;
  _all_sites = mb.sites();
  _app_pools = mb.pools();
  // Records without directories, for the look-ups by id and name.
  for (const std::string& id : _all_sites) {
    int32_t kind = iis_site_info_c::web;
    // The position in the service table gives the kind, the first entry being 1, so the table must
    // keep the order of the kind values. The slash is part of the comparison so that a longer
    // service name with the same beginning does not match. An id that matches no entry stays a web
    // site.
    for (int i = 0; i < 4; ++i)
      if (id.compare(0, std::strlen(iis::site_services[i]) + 1, std::string(iis::site_services[i]) + "/") == 0)
        kind = i + 1;
    const iis::node_s* n = mb.find(id);
    // The empty iterator merely fills the place when the node was not found; the next line tests
    // the node first and so never compares it.
    auto c = n ? n->keys.find("ServerComment") : decltype(n->keys.end()){};
    const std::string comment = n && c != n->keys.end() ? c->second : std::string();
    _sites.push_back(new iis_site_info_c(id, comment, kind, nullptr));
  }
  return true;
}

// The argument is not used. The steps depend on their order: the version decides which message a
// failing interface gets, the sites need the interface, and the cluster check needs the finished
// sites. False after the enumeration means that the cluster's groups could not be read; the sites
// found are kept.
bool iis_info_c::init(const std::vector<std::string>*) {
  ZKTR_ENTRY("iis_info_c::init");
  _clear();
  _major = _minor = 0;
  _web_count = _ftp_count = _smtp_count = _nntp_count = 0;
  plat::hkey_t key = nullptr;
  // The 64-bit view is asked for by name, so a 32-bit process reads the same key as a 64-bit one.
  bool version = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, iis_inetstp, plat::KEY_READ | plat::KEY_WOW64_64KEY,
                                    &key) == 0;
  if (version) {
    version = iis_version_part(key, u"MajorVersion", &_major) && iis_version_part(key, u"MinorVersion", &_minor);
    plat::reg_close_key(key);
  }
  if (!version) {
    ZKTR_PRINT(TR_ERROR, "Unable to detect IIS version. Possible reason: IIS is not installed.\n");
    _error = message_c("ER02028").text();
    return false;
  }
  ZKTR_PRINT(TR_LOG, "IIS Version: %u.%u\n", _major, _minor);
  std::unique_ptr<iis::admin_base_c> admin;
  const int32_t hr = iis::admin_base_c::create(&admin);
  if (hr < 0 || !admin) {
    // From IIS 7 on the metabase interface is an optional component, so its absence gets a message
    // naming that component; for older versions the error code is reported.
    if (_major > 6) {
      ZKTR_PRINT(TR_ERROR, "Unable to auto discover the Master data. Verify that the IIS 6.0 Management Compatibility "
                           "Support is installed.\n");
      _error = message_c("ER02032").text();
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(hr));
      ZKTR_PRINT(TR_ERROR, "Unable to auto discover the Master data. Microsoft error: %s\n", code);
      message_c m("ER02029");
      m << code;
      _error = m.text();
    }
    return false;
  }
  // The interface lives only until the end of init(). Sites copy the pointer but do their reading
  // in their constructors, so init() must not be called on a site again after that.
  _admin = admin.release();
  // A service that cannot be enumerated leaves its message in _error and does not stop the others.
  _enum_web_sites();
  _enum_ftp_sites();
  _enum_smtp_sites();
  _enum_nntp_sites();
  _enum_app_pools();
  bool ok = true;
  std::vector<plat::cluster_group_s> groups;
  if (!plat::cluster_groups(&groups)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read the cluster's groups\n");
    // No groups means that the host is not a cluster node, and no site is then marked.
    ok = false;
  } else if (!groups.empty()) {
    ZKTR_PRINT(TR_LOG, "It's windows cluster\n");
    // Holds roots as iis_on_disks() compares them: a disk given as "E:" or "E:\Data" is kept as
    // "E:\", and one without a drive letter is dropped.
    std::vector<std::string> disks;
    for (const plat::cluster_group_s& g : groups) {
      ZKTR_PRINT(TR_DEBUG, "group_name is %s\n", g.name.c_str());
      // A disk is named by its drive root.
      for (const std::string& d : g.disks)
        if (d.size() >= 2 && d[1] == ':') disks.push_back(d.substr(0, 2) + "\\");
    }
    for (const std::string& d : disks) ZKTR_PRINT(TR_DEBUG, "   disk_name is %s\n", d.c_str());
    greyout_local_sites(disks);
  }
  delete _admin;
  _admin = nullptr;
  return ok;
}

// The service paths end in a slash because the key names are appended to them directly, as in
// "/LM/W3SVC/" and "1".
bool iis_info_c::_enum_web_sites() { return _enum_sites("/LM/W3SVC/", "IIsWebServer"); }
bool iis_info_c::_enum_ftp_sites() { return _enum_sites("/LM/MSFTPSVC/", "IIsFtpServer"); }
bool iis_info_c::_enum_smtp_sites() { return _enum_sites("/LM/SMTPSVC/", "IIsSmtpServer"); }
bool iis_info_c::_enum_nntp_sites() { return _enum_sites("/LM/NNTPSVC/", "IIsNntpServer"); }

// Goes through the keys below one service and makes a site of each that has the wanted type. The
// return value is true even when the enumeration broke off; the failure shows in _error.
bool iis_info_c::_enum_sites(const char* service_path, const char* key_type) {
  ZKTR_ENTRY("iis_info_c::_enum_sites");
  const std::u16string service = plat::utf8_to_utf16(service_path);
  char16_t name[iis::name_chars];
  for (uint32_t index = 0;; ++index) {
    const int32_t hr = _admin->EnumKeys(iis::master_root_handle, service, name, index);
    if (hr == iis::e_no_more_items) break;
    if (hr < 0) {
      // This text is for the trace; the message put in its place a few lines down is the one the
      // caller gets to see.
      _error = std::string("Failed to enumerate data for: '") + service_path + "'. Code: " + iis_code(hr) + ".";
      ZKTR_PRINT(TR_ERROR, "%s\n", _error.c_str());
      message_c m("ER02031");
      m << service_path << iis_code(hr).c_str();
      _error = m.text();
      break;
    }
    // The limit applies to the four services together, since they share _sites.
    if (_sites.size() >= max_sites) {
      ZKTR_PRINT(TR_ERROR, "More than %u sites: the rest is left out\n", static_cast<unsigned>(max_sites));
      break;
    }
    const std::string path = service_path + iis_u8(name);
    std::u16string comment, directory;
    // Other keys lie beside the sites, such as "AppPools" under the web service, and are passed
    // over here, as is a key whose data cannot be read.
    if (!_check_add_site(path, key_type, &comment, &directory)) continue;
    iis_site_info_c* site;
    if (std::strcmp(key_type, "IIsSmtpServer") == 0) {
      ++_smtp_count;
      _smtp_sites.push_back(path);
      // Making the site also reads it, so the directory walk of a web, FTP or NNTP site happens
      // inside its constructor.
      site = new iis_site_info_c(path, iis_u8(comment), iis_u8(directory), _admin);
    } else {
      int32_t kind = iis_site_info_c::web;
      if (std::strcmp(key_type, "IIsWebServer") == 0) {
        ++_web_count;
        _web_sites.push_back(path);
      } else if (std::strcmp(key_type, "IIsFtpServer") == 0) {
        kind = iis_site_info_c::ftp;
        ++_ftp_count;
        // Besides SMTP, web and FTP there is one type left, so the last branch takes whatever
        // remains as NNTP; a fifth service would need a branch of its own.
        _ftp_sites.push_back(path);
      } else {
        kind = iis_site_info_c::nntp;
        ++_nntp_count;
        _nntp_sites.push_back(path);
      }
      site = new iis_site_info_c(path, iis_u8(comment), kind, _admin);
    }
    _sites.push_back(site);
    _all_sites.push_back(path);
  }
  return true;
}

// Adds nothing itself: it tells whether the key has the wanted type and hands out its comment and,
// for SMTP, its mail directory. The outputs are filled in the order of the records, perhaps before
// the type is known, so they count only when the result is true.
bool iis_info_c::_check_add_site(const std::string& key_path, const char* key_type, std::u16string* comment,
                                 std::u16string* directory) {
  ZKTR_ENTRY("iis_info_c::_check_add_site");
  iis_all_data_c data;
  const int32_t hr = data.read(_admin, iis::master_root_handle, plat::utf8_to_utf16(key_path), iis::md_ut_server,
                               iis::md_all_metadata);
  if (hr < 0) {
    _error = "Failed to get data for: '" + key_path + "'. Code: " + iis_code(hr) + ".\n";
    ZKTR_PRINT(TR_ERROR, "%s", _error.c_str());
    message_c m("ER02030");
    m << key_path.c_str() << iis_code(hr).c_str();
    _error = m.text();
    return false;
  }
  const std::u16string type = plat::utf8_to_utf16(key_type);
  bool result = false;
  for (uint32_t i = 0; i < data.count(); ++i) {
    uint32_t id = 0;
    std::u16string value;
    if (!data.text(i, &id, &value)) continue;
    // The outputs are buffers of 256 characters.
    if (value.size() > iis::name_chars - 1) value.resize(iis::name_chars - 1);
    if (id == iis::md_key_type) {
      result = value == type;
    } else if (id == iis::md_server_comment) {
      *comment = value.empty() ? u"no name" : value;
    } else if (id == iis::md_smtp_queue_directory) {
      // The mail directory is the parent of the queue directory, with its backslash kept:
      // "C:\mail\Queue" gives "C:\mail\". Without a backslash the output stays untouched.
      const size_t cut = value.rfind(u'\\');
      if (cut != std::u16string::npos) *directory = value.substr(0, cut + 1);
    }
  }
  return result;
}

bool iis_info_c::_enum_app_pools() {
  ZKTR_ENTRY("iis_info_c::_enum_app_pools");
  _app_pools.clear();
  const char* const pools = "/LM/W3SVC/AppPools/";
  char16_t name[iis::name_chars];
  for (uint32_t index = 0;; ++index) {
    const int32_t hr = _admin->EnumKeys(iis::master_root_handle, plat::utf8_to_utf16(pools), name, index);
    if (hr == iis::e_no_more_items) break;
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Failed to enumerate data for: '%s'. Code: %s.\n", pools, iis_code(hr).c_str());
      break;
    }
    const std::string path = pools + iis_u8(name);
    std::u16string comment, directory;
    // _check_add_site() overwrites _error when it fails. Saving and restoring it keeps the message
    // from the site enumeration, so trouble with a pool is seen in the trace alone.
    const std::string kept = _error;
    if (_check_add_site(path, "IIsApplicationPool", &comment, &directory)) _app_pools.push_back(path);
    _error = kept;
  }
  return true;
}

// The path must match exactly, case included. The site returned stays owned by this object.
iis_site_info_c* iis_info_c::get_site_by_id(const std::string& md_path, int32_t kind) const {
  for (iis_site_info_c* s : _sites)
    if (s->get_type() == kind && s->md_path() == md_path) return s;
  return nullptr;
}

// Comments need not be unique; the first site of that kind wins, and case matters here, unlike in
// get_mapped_site().
iis_site_info_c* iis_info_c::get_site_by_name(const std::string& name, int32_t kind) const {
  for (iis_site_info_c* s : _sites)
    if (s->get_type() == kind && s->comment() == name) return s;
  return nullptr;
}

// Finds this object's counterpart of a site that may come from another one, by kind and comment
// without regard to case. The id plays no part, so a site with a different number can still be
// matched.
iis_site_info_c* iis_info_c::get_mapped_site(const iis_site_info_c* site) const {
  if (!site) return nullptr;
  for (iis_site_info_c* s : _sites)
    if (s->get_type() == site->get_type() && strcasecmp(s->comment().c_str(), site->comment().c_str()) == 0) return s;
  return nullptr;
}

// A site lies on the host's own disks when its root or a directory (links
// aside) is on a disk no cluster group owns.
bool iis_info_c::is_local_site(size_t index, const std::vector<std::string>& disks) const {
  ZKTR_ENTRY("iis_info_c::is_local_site");
  if (index >= _sites.size()) {
    ZKTR_PRINT(TR_DEBUG, "is_local_site()--- incorrect index\n");
    return false;
  }
  const iis_site_info_c* site = _sites[index];
  if (!site) return false;
  // A root that is a link says nothing about the local disks, so the decision is left to the
  // directories.
  if (!site->is_link()) {
    ZKTR_PRINT(TR_DEBUG, "is_local_site()--- site path is %s\n", site->get_path());
    if (!iis_on_disks(site->get_path(), disks)) return true;
  }
  // One directory off the cluster's disks is enough. With root "E:\web", a directory on "C:\img"
  // and "E:\" as the sole cluster disk, the site is local.
  for (const iis_vd_info_c* vd : site->directories()) {
    if (vd->is_link()) continue;
    ZKTR_PRINT(TR_DEBUG, "is_local_site()--- path is %s\n", vd->get_path());
    if (!iis_on_disks(vd->get_path(), disks)) return true;
  }
  ZKTR_PRINT(TR_DEBUG, "is_local_site()--- it's cluster site, return false\n");
  return false;
}

bool iis_info_c::is_local_site(const std::string& name, const std::vector<std::string>& disks) const {
  ZKTR_ENTRY("iis_info_c::is_local_site");
  ZKTR_PRINT(TR_DEBUG, "is_local_site()--- site_name is %s\n", name.c_str());
  // The first site with this comment decides, whatever its kind. An unknown name gives false, the
  // same answer as for a site wholly on the cluster's disks.
  for (size_t i = 0; i < _sites.size(); ++i)
    if (_sites[i]->comment() == name) {
      ZKTR_PRINT(TR_DEBUG, "is_local_site()--- found site in list, index is %d\n", static_cast<int>(i));
      return is_local_site(i, disks);
    }
  ZKTR_PRINT(TR_DEBUG, "is_local_site()--- cannot find site in list, return false\n");
  return false;
}

// Marks the sites and removes none, so indexes and counts stay as they were. With an empty disk
// list a site with a local path is marked.
void iis_info_c::greyout_local_sites(const std::vector<std::string>& disks) {
  for (size_t i = 0; i < _sites.size(); ++i)
    if (is_local_site(i, disks)) _sites[i]->grey_out();
}

// Works on its own, without init(). When the key cannot be opened the list is left empty and the
// result is false.
bool iis_info_c::get_iis_components() {
  ZKTR_ENTRY("iis_info_c::get_iis_components");
  _components.clear();
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp\\Components",
                         plat::KEY_READ | plat::KEY_WOW64_64KEY, &key) != 0)
    return false;
  uint32_t values = 0;
  bool ok = plat::reg_query_info_key(key, nullptr, nullptr, &values, nullptr, nullptr) == 0;
  // Bounded by a fixed number as well as by the count the registry reports. A value that cannot be
  // read or is not a number is skipped without ending the loop.
  for (uint32_t i = 0; ok && i < values && i < 4096; ++i) {
    char16_t name[256];
    // The length goes in as the size of the buffer and comes back as the length of the name, so it
    // has to be set anew for each value.
    uint32_t len = 256, type = 0;
    if (plat::reg_enum_value(key, i, name, &len, &type) != 0 || type != plat::REG_DWORD || len == 0) continue;
    uint32_t v = 0, size = sizeof v;
    const std::u16string n(name, len);
    // The component's name is the value's name, and it is listed only when the data is exactly 1.
    if (plat::reg_query_value(key, n.c_str(), &type, &v, &size) == 0 && v == 1) _components.push_back(iis_u8(n));
  }
  plat::reg_close_key(key);
  return ok;
}
