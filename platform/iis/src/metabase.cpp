/*
 * Keeps a tree of configuration nodes, each a path with a class and named keys, in one XML file
 * under a root directory. Loading parses that file into a map sorted by path; put and erase change
 * the map, and save writes the whole tree back, reusing the cached text of unchanged nodes.
 * node_items and set_node_item translate a node's text keys to and from typed binary items with
 * the help of a table of known names. update_metabase and the view's update hold a lock file from
 * load to save, and the view skips the load while the file's stat data stays the same. The ADs
 * functions at the end reach the same tree by path and answer with status codes.
 */
#include "iis/metabase.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/lock_file.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "platform/xml_text.h"

namespace iis {

namespace {

constexpr size_t max_path_bytes = 1024;
constexpr size_t max_nodes = 100000;

// A file of the IIS stand-in under root (this host's when empty).
std::string iis_host_file(const std::string& root, const char* rel) {
  return root.empty() ? plat::host_path(rel) : root + "/" + rel;
}

// Digits only, so the signs and leading blanks that strtoull would take are refused. Ten digits
// cannot overflow 64 bits, which leaves just the 32-bit range to test: "4294967295" passes,
// "4294967296" does not. On false, out is untouched.
bool iis_md_number(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A missing attribute and an empty one both come back as "". libxml2 hands over its own
// allocation, so the text is copied before it is freed.
std::string attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// Blanks between elements appear in the tree as text nodes, hence the type test before the name.
bool named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// "/LM/W3SVC/1" gives "/LM/W3SVC"; a path with a single leading slash, such as "/LM", has no
// parent and gives "".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Accepts "/LM" itself or "/LM/" followed by non-empty parts. load_text, put and the ADs calls all
// test paths here, so the prefix searches below can rely on single slashes and no trailing one.
bool valid_path(const std::string& path) {
  if (path.size() > max_path_bytes || path.compare(0, 3, "/LM") != 0) return false;
  // Without this "/LMX" would pass the prefix test.
  if (path.size() > 3 && path[3] != '/') return false;
  size_t start = 1;
  // The bound is inclusive so that a trailing slash is seen: in "/LM/" the second round starts at
  // 4, equal to the size, and finds an empty part. For "/LM" start becomes 4 with size 3 and the
  // loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
        part.find('\\') != std::string::npos)
      return false;
    start = end + 1;
  }
  return true;
}

std::string metabase_c::file() const { return iis_host_file(_root, "iis/metabase.xml"); }

// On false the tree is empty, and error, when given, says why.
bool metabase_c::load(std::string* error) {
  _nodes.clear();
  _texts.clear();
  std::ifstream in(file(), std::ios::binary);
  if (!in) return true;  // no IIS configuration yet
  // Read as it comes, one byte past the bound at most: a small file costs
  // its size, not the bound.
  std::string text;
  char chunk[65536];
  while (in && text.size() <= max_file_bytes) {
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, max_file_bytes + 1 - text.size())));
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  // Only the one extra byte can bring the size past the bound, so a file of exactly max_file_bytes
  // still loads.
  if (text.size() > max_file_bytes) {
    if (error) *error = "the metabase is larger than " + std::to_string(max_file_bytes) + " bytes";
    return false;
  }
  return load_text(text, error);
}

// Replaces the whole tree. Elements other than "node" and "key" are passed over, and since to_text
// writes from the maps alone, the next save drops them from the file.
bool metabase_c::load_text(const std::string& text, std::string* error) {
  _nodes.clear();
  _texts.clear();
  // Nodes read before the error are thrown away too, so a caller never sees half a tree.
  auto fail = [&](const std::string& why) {
    _nodes.clear();
    if (error) *error = why;
    return false;
  };
  if (text.size() > max_file_bytes) return fail("the metabase is too large");
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return fail("the metabase is not XML");
  // Frees the document on every return below, the failures included.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> keep(doc, xmlFreeDoc);
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !named(root, "metabase")) return fail("the metabase has no \"metabase\" root");
  for (xmlNode* n = root->children; n; n = n->next) {
    if (!named(n, "node")) continue;
    node_s node;
    node.path = attr(n, "path");
    node.cls = attr(n, "class");
    // Only the first 200 bytes of a path go into a message, as the rejected path may be of any
    // length.
    if (!valid_path(node.path)) return fail("bad node path \"" + node.path.substr(0, 200) + "\"");
    if (_nodes.size() >= max_nodes) return fail("too many nodes");
    for (xmlNode* k = n->children; k; k = k->next) {
      if (!named(k, "key")) continue;
      std::string value = attr(k, "value");
      const std::string name = attr(k, "name");
      item_form_s form;
      const std::string type = attr(k, "type"), user = attr(k, "user"), flags = attr(k, "attributes");
      // Just "1" turns hex on; a missing attribute or any other value means plain text.
      form.hex = attr(k, "hex") == "1";
      if ((!type.empty() && !iis_md_number(type, &form.data_type)) ||
          (!user.empty() && !iis_md_number(user, &form.user_type)) ||
          (!flags.empty() && !iis_md_number(flags, &form.attributes)))
        return fail("a key of \"" + node.path.substr(0, 200) + "\" has a bad form");
      // The limit is on the item's binary size. Hex spends two characters on a byte, while plain
      // text can double when it turns into UTF-16: one ASCII byte becomes two.
      if (value.size() > (form.hex ? max_item_bytes * 2 : max_item_bytes / 2))
        return fail("a key of \"" + node.path.substr(0, 200) + "\" is too long");
      if (node.keys.size() >= max_items_per_node) return fail("too many keys in \"" + node.path.substr(0, 200) + "\"");
      // A form is kept only when it says something beyond the defaults, so most lookups in forms
      // find nothing and the table's types apply.
      if (form != item_form_s{}) node.forms[name] = form;
      node.keys[name] = std::move(value);
    }
    _nodes[node.path] = std::move(node);
  }
  return true;
}

// Although const, this updates the cache in _texts. put and erase must therefore drop a path's
// cached text whenever they touch its node, or the old text would be written again.
std::string metabase_c::to_text() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metabase>\n";
  size_t size = out.size();
  // Both maps in path order, the texts' paths among the nodes': one walk.
  auto cached = _texts.begin();
  for (const auto& [path, node] : _nodes) {
    // A node's text is made once and kept until the node changes: a change
    // of one key rewrites the file without escaping every other key again.
    while (cached != _texts.end() && cached->first < path) cached = _texts.erase(cached);
    // Entries below this path were just dropped as belonging to no node, so anything but an exact
    // match means the node has no text yet. The empty string added here marks it as still to be
    // made.
    if (cached == _texts.end() || cached->first != path) cached = _texts.emplace_hint(cached, path, std::string());
    std::string& text = cached->second;
    ++cached;
    if (text.empty()) {
      text = "  <node path=\"";
      plat::append_xml_attribute(text, path);
      text += "\" class=\"";
      plat::append_xml_attribute(text, node.cls);
      text += "\">";
      for (const auto& [name, value] : node.keys) {
        text += "<key name=\"";
        plat::append_xml_attribute(text, name);
        text += "\" value=\"";
        plat::append_xml_attribute(text, value);
        text += "\"";
        // Zero fields are left out and load_text reads their absence as zero, so a form survives
        // the round trip.
        if (auto f = node.forms.find(name); f != node.forms.end()) {
          const item_form_s& form = f->second;
          if (form.data_type) text += " type=\"" + std::to_string(form.data_type) + "\"";
          if (form.user_type) text += " user=\"" + std::to_string(form.user_type) + "\"";
          if (form.attributes) text += " attributes=\"" + std::to_string(form.attributes) + "\"";
          if (form.hex) text += " hex=\"1\"";
        }
        text += "/>";
      }
      text += "</node>\n";
    }
    size += text.size();
  }
  // Whatever lies past the last node has no node any more. After this _texts holds exactly the
  // nodes' paths, in the same order, and can be joined as it stands.
  _texts.erase(cached, _texts.end());
  out.reserve(size + 16);
  for (const auto& [path, text] : _texts) out += text;
  return out + "</metabase>\n";
}

// The directory comes first because the file may never have been written under this root. Mode
// 0600 keeps the file to its owner.
bool metabase_c::save() const {
  plat::make_dirs(iis_host_file(_root, "iis"));
  return plat::write_file_atomic(file(), to_text(), 0600);
}

// The pointer leads into the tree: erasing the node or loading again ends its life.
const node_s* metabase_c::find(const std::string& path) const {
  auto it = _nodes.find(path);
  return it == _nodes.end() ? nullptr : &it->second;
}

// Adds the node or replaces the one at its path entirely, keys and forms included; nothing is
// merged.
bool metabase_c::put(const node_s& node) {
  if (!valid_path(node.path)) return false;
  _nodes[node.path] = node;
  _texts.erase(node.path);
  return true;
}

// Takes the node and everything below it. When the node itself is absent nothing is removed, even
// if deeper paths exist.
bool metabase_c::erase(const std::string& path) {
  if (!_nodes.erase(path)) return false;
  _texts.erase(path);
  // The added slash keeps siblings out: "/LM/W3SVC/1/" is a prefix of "/LM/W3SVC/1/ROOT" but not
  // of "/LM/W3SVC/10".
  const std::string below = path + "/";
  for (auto it = _nodes.lower_bound(below); it != _nodes.end() && it->first.compare(0, below.size(), below) == 0;) {
    _texts.erase(it->first);
    it = _nodes.erase(it);
  }
  return true;
}

// The node comes first, when it exists, then all its descendants in path order.
std::vector<const node_s*> metabase_c::subtree(const std::string& path) const {
  std::vector<const node_s*> out;
  if (const node_s* n = find(path)) out.push_back(n);
  // The search starts afresh at the slash instead of stepping on from the node, since "-" and "."
  // sort before "/": "/LM/a-b" lies between "/LM/a" and "/LM/a/c".
  const std::string below = path + "/";
  for (auto it = _nodes.lower_bound(below); it != _nodes.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    out.push_back(&it->second);
  return out;
}

// Walks the full subtree and keeps the paths exactly one part deeper, so the cost grows with all
// descendants.
std::vector<const node_s*> metabase_c::children(const std::string& path) const {
  std::vector<const node_s*> out;
  const std::string below = path + "/";
  for (auto it = _nodes.lower_bound(below); it != _nodes.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    if (parent_of(it->first) == path) out.push_back(&it->second);
  return out;
}

// Within a service the order is that of text, not of numbers: site 10 comes before site 2.
std::vector<std::string> metabase_c::sites() const {
  std::vector<std::string> out;
  for (const char* service : site_services)
    for (const node_s* n : children(service)) {
      // Sites are numbered; "AppPools", "Filters" and the like are not sites.
      const std::string last = n->path.substr(n->path.rfind('/') + 1);
      if (last.find_first_not_of("0123456789") == std::string::npos) out.push_back(n->path);
    }
  return out;
}

std::vector<std::string> metabase_c::pools() const {
  std::vector<std::string> out;
  for (const node_s* n : children(pools_path)) out.push_back(n->path);
  return out;
}

namespace {

// The one source for the key name, user type and default data type of a known identifier.
// node_items looks up by name and set_node_item by identifier, so both columns must stay free of
// duplicates.
const md_name_s iis_md_names[] = {
    {md_server_comment, "ServerComment", md_ut_server, md_string},
    {md_server_state, "ServerState", md_ut_server, md_dword},
    {md_server_autostart, "ServerAutoStart", md_ut_server, md_dword},
    {md_server_bindings, "ServerBindings", md_ut_server, md_multisz},
    {md_secure_bindings, "SecureBindings", md_ut_server, md_multisz},
    {md_vr_path, "Path", md_ut_file, md_string},
    {md_http_redirect, "HttpRedirect", md_ut_file, md_string},
    {md_app_pool_id, "AppPoolId", md_ut_server, md_string},
    {md_smtp_queue_directory, "QueueDirectory", md_ut_server, md_string},
    {md_nntp_vr_path, "NntpPath", md_ut_file, md_string},
};

// Low byte first, then a two-byte NUL: "A" becomes 41 00 00 00.
void iis_put_utf16(std::string& out, const std::u16string& text) {
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  out.append(2, '\0');
}

// UTF-16LE units up to the first NUL from at; false without one.
bool iis_take_utf16(const std::string& bytes, size_t* at, std::u16string* out) {
  out->clear();
  for (; *at + 1 < bytes.size(); *at += 2) {
    const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[*at]) |
                                             (static_cast<unsigned char>(bytes[*at + 1]) << 8));
    if (c == 0) {
      *at += 2;
      return true;
    }
    out->push_back(c);
  }
  return false;
}

bool iis_parse_dword(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Turns the text form into item bytes; iis_decode is its inverse and the two must change together.
// An unlisted data type is treated as a string.
bool iis_encode(uint32_t data_type, const std::string& value, std::string* bytes) {
  bytes->clear();
  switch (data_type) {
    case md_dword: {
      uint32_t v = 0;
      if (!iis_parse_dword(value, &v)) return false;
      // Little-endian: 258 becomes 02 01 00 00.
      for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      return true;
    }
    // Each line becomes a NUL-terminated string and one more NUL ends the list: "a\n\nb" gives 61
    // 00 00 00 62 00 00 00 00 00. An empty value gives the final NUL alone.
    case md_multisz: {
      size_t start = 0;
      while (start < value.size()) {
        size_t end = value.find('\n', start);
        if (end == std::string::npos) end = value.size();
        // A multi-string cannot hold an empty entry: an empty line is none.
        if (end > start) iis_put_utf16(*bytes, plat::utf8_to_utf16(value.substr(start, end - start)));
        start = end + 1;
      }
      bytes->append(2, '\0');
      return true;
    }
    case md_binary:
      *bytes = value;
      return true;
    default:
      // A NUL inside would end the string early for iis_decode, which then refuses the leftover
      // bytes.
      if (value.find('\0') != std::string::npos) return false;
      iis_put_utf16(*bytes, plat::utf8_to_utf16(value));
      return true;
  }
}

// Strict about length: each typed form must use up all its bytes. On false, value may hold the
// part decoded so far.
bool iis_decode(uint32_t data_type, const std::string& bytes, std::string* value) {
  value->clear();
  switch (data_type) {
    case md_dword: {
      if (bytes.size() != 4) return false;
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
      *value = std::to_string(v);
      return true;
    }
    case md_multisz: {
      size_t at = 0;
      std::u16string part;
      bool first = true;
      while (at < bytes.size()) {
        if (!iis_take_utf16(bytes, &at, &part)) return false;
        // An empty string is the list's end, valid only as the last thing in the bytes. Running
        // out of bytes without it is refused below.
        if (part.empty()) return at == bytes.size();
        if (!first) value->push_back('\n');
        // A line feed within an entry would come back from iis_encode as two entries.
        if (part.find(u'\n') != std::u16string::npos) return false;
        *value += plat::utf16_to_utf8(part);
        first = false;
      }
      return false;
    }
    case md_binary:
      *value = bytes;
      return true;
    default: {
      size_t at = 0;
      std::u16string text;
      if (!iis_take_utf16(bytes, &at, &text) || at != bytes.size()) return false;
      *value = plat::utf16_to_utf8(text);
      return true;
    }
  }
}

}  // namespace

// Points into the static table, so the result stays good for the whole run; null means the
// identifier has no name.
const md_name_s* md_name_by_id(uint32_t id) {
  for (const md_name_s& n : iis_md_names)
    if (n.id == id) return &n;
  return nullptr;
}

const md_name_s* md_name_by_name(const std::string& name) {
  for (const md_name_s& n : iis_md_names)
    if (name == n.name) return &n;
  return nullptr;
}

// The key under which an item is stored in a node: its table name, or "#" and the decimal
// identifier.
std::string item_key_name(uint32_t id) {
  if (const md_name_s* n = md_name_by_id(id)) return n->name;
  return "#" + std::to_string(id);
}

namespace {

std::string iis_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes just what iis_hex writes: lower-case digits in pairs. "0a" gives the byte 10, while "0A"
// and "0a1" are refused.
bool iis_unhex(const std::string& text, std::string* out) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// A decoded text the file holds as it is: no control character but the
// multi-string's separator and the tab.
bool iis_plain_text(const std::string& value) {
  // Read as unsigned, so the bytes of UTF-8 text from 0x80 up do not turn negative and fail the
  // test.
  for (unsigned char c : value)
    if (c < 0x20 && c != '\n' && c != '\t') return false;
  return true;
}

}  // namespace

// Lists the class as the first item, then one item per recognised key. A single value that cannot
// be encoded fails the whole call, with items holding those made up to then.
bool node_items(const node_s& node, std::vector<data_item_s>* items) {
  items->clear();
  data_item_s type{md_key_type, 0, md_ut_server, md_string, {}};
  if (!iis_encode(md_string, node.cls, &type.bytes)) return false;
  items->push_back(std::move(type));
  for (const auto& [name, value] : node.keys) {
    data_item_s item;
    if (const md_name_s* n = md_name_by_name(name)) {
      item.id = n->id;
      item.user_type = n->user_type;
      item.data_type = n->data_type;
    } else if (name.size() > 1 && name[0] == '#' && iis_parse_dword(name.substr(1), &item.id) &&
               item.id != md_key_type && !md_name_by_id(item.id) && name == item_key_name(item.id)) {
      // Only the one spelling of an identifier ("#790", not "#0790"): one item each.
      item.user_type = md_ut_server;
      item.data_type = md_string;
    } else {
      continue;  // a name this table does not know is no data item
    }
    const auto f = node.forms.find(name);
    if (f != node.forms.end()) {
      // Zero in a form means "as the table says", or a server string for an unnamed item.
      // Attributes have no such default and are taken as they are.
      if (f->second.data_type) item.data_type = f->second.data_type;
      if (f->second.user_type) item.user_type = f->second.user_type;
      item.attributes = f->second.attributes;
    }
    if (f != node.forms.end() && f->second.hex) {
      if (!iis_unhex(value, &item.bytes)) return false;
    } else if (!iis_encode(item.data_type, value, &item.bytes)) {
      return false;
    }
    items->push_back(std::move(item));
  }
  return true;
}

// Stores one item as a key, the reverse of node_items. All refusals come before the first write to
// the node, so false leaves it unchanged.
bool set_node_item(node_s& node, const data_item_s& item) {
  if (item.data_type < md_dword || item.data_type > md_multisz) return false;
  std::string value;
  // The class is a field of the node and not one of its keys, so the item's user type and
  // attributes are not kept.
  if (item.id == md_key_type) {
    if (item.data_type != md_string || !iis_decode(md_string, item.bytes, &value)) return false;
    node.cls = value;
    return true;
  }
  const md_name_s* n = md_name_by_id(item.id);
  const uint32_t type = n ? n->data_type : md_string, user = n ? n->user_type : md_ut_server;
  // A named item keeps its name's data type: its readers take it by name.
  if (n && item.data_type != type && !(type == md_string && item.data_type == md_expandsz)) return false;
  const std::string name = item_key_name(item.id);
  item_form_s form{item.data_type, item.user_type, item.attributes, false};
  // Bytes that do not fit the data type are refused; binary data, and a
  // text of an unnamed item that the file cannot hold as it is, go as hex.
  if (item.data_type == md_binary) {
    form.hex = true;
    value = iis_hex(item.bytes);
  } else if (!iis_decode(item.data_type, item.bytes, &value)) {
    return false;
  } else if (!n && !iis_plain_text(value)) {
    form.hex = true;
    value = iis_hex(item.bytes);
  }
  // An item that matches the defaults needs no form, and one left by an earlier value must go, or
  // its type or hex flag would be applied to the new text.
  if (!form.hex && form.data_type == type && form.user_type == user && form.attributes == 0)
    node.forms.erase(name);
  else
    node.forms[name] = form;
  node.keys[name] = value;
  return true;
}

// The lock spans load, change and save: otherwise two writers could start from the same file and
// the later save would lose the other's change. When change returns false nothing is written.
bool update_metabase(const std::function<bool(metabase_c&)>& change, const std::string& root) {
  plat::make_dirs(iis_host_file(root, "iis"));
  plat::lock_file_c lock(iis_host_file(root, "iis/metabase.lock"));
  if (!lock.open()) return false;
  metabase_c mb(root);
  if (!mb.load(nullptr) || !change(mb)) return false;
  return mb.save();
}

// A file that cannot be examined yields the default identity with present false, so "no file" can
// itself be compared and cached.
metabase_view_c::identity_s metabase_view_c::_identity_now() const {
  struct stat st {};
  identity_s id;
  if (::stat(_tree.file().c_str(), &st) != 0) return id;
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  // Whole nanoseconds, so two writes within the same second can still be told apart where the file
  // system records them.
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// The tree belongs to the view. A later get or update may reload it, which ends the life of node
// pointers taken from it.
const metabase_c* metabase_view_c::get() {
  const identity_s now = _identity_now();
  if (_valid && now == _identity) return &_tree;
  // Cleared before the load, so a failed one is tried again next time even if the file stays the
  // same.
  _valid = false;
  if (!_tree.load(nullptr)) return nullptr;
  // Changed while it was read: the next call reads it once more.
  _valid = now == _identity_now();
  _identity = now;
  return &_tree;
}

// change works on the cached tree itself, so it must make its checks first and return false only
// while it has altered nothing; get would otherwise go on serving the altered tree as the file's
// content.
bool metabase_view_c::update(const std::function<bool(metabase_c&)>& change) {
  plat::make_dirs(iis_host_file(_root, "iis"));
  plat::lock_file_c lock(iis_host_file(_root, "iis/metabase.lock"));
  if (!lock.open()) return false;
  // Under the lock nobody else writes: the view is the file when its
  // identity still holds.
  if (!get()) return false;
  // Changed in place: a change that fails leaves the tree as it was; one
  // that is not saved leaves a tree the file does not hold, read again next
  // time.
  if (!change(_tree)) return false;
  _valid = false;
  if (!_tree.save()) return false;
  // Taken while the lock is still held, so another holder's write cannot slip in and be mistaken
  // for this one. The next get can then skip the load.
  _identity = _identity_now();
  _valid = _identity.present;
  return true;
}

// Each entry is three words split by blanks: call, path or "*", and a hex code. The first match
// whose code fits 32 bits wins; no match, or no file, gives 0.
int32_t scripted_fault(const char* call, const std::string& path, const std::string& root) {
  std::ifstream in(iis_host_file(root, "iis/faults"));
  std::string c, p, code;
  while (in >> c >> p >> code) {
    if (c != call || (p != "*" && p != path)) continue;
    // strtoul reports overflow through errno but never clears it, so an old error would otherwise
    // discard a good code.
    errno = 0;
    const unsigned long v = std::strtoul(code.c_str(), nullptr, 16);
    // Goes through uint32_t to keep the bit pattern: "80070005" comes back as -2147024891.
    if (errno == 0 && v <= 0xffffffffUL) return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  return 0;
}

// Writes only if the log already exists, so creating an empty file is what turns logging on.
void log_call(const std::string& line, const std::string& root) {
  const std::string file = iis_host_file(root, "iis/calls.log");
  std::ifstream exists(file);
  if (!exists) return;
  std::ofstream(file, std::ios::app) << line << "\n";
}

int32_t ADsGetObject(const std::u16string& ads_path, std::unique_ptr<ads_container_c>* out) {
  static const std::string prefix = "IIS://LocalHost/";
  const std::string text = plat::utf16_to_utf8(ads_path);
  if (!out || text.size() <= prefix.size() || strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) != 0)
    return e_ads_bad_pathname;
  const std::string path = "/LM/" + text.substr(prefix.size());
  if (!valid_path(path)) return e_ads_bad_pathname;
  // Loaded just to see that the node exists. The container keeps the path alone, and Delete reads
  // the file anew.
  metabase_c mb;
  if (!mb.load(nullptr)) return e_fail;
  if (!mb.find(path)) return e_path_not_found;
  out->reset(new ads_container_c);
  (*out)->_path = path;
  return s_ok;
}

// Removes a child and everything below it, provided the child's class equals cls without regard to
// case.
int32_t ads_container_c::Delete(const std::u16string& cls, const std::u16string& name) {
  const std::string child = _path + "/" + plat::utf16_to_utf8(name);
  // One part below the container, never a path of its own.
  if (name.empty() || name.find(u'/') != std::u16string::npos || !valid_path(child)) return e_ads_bad_pathname;
  metabase_c mb;
  if (!mb.load(nullptr)) return e_fail;
  const node_s* node = mb.find(child);
  if (!node) return e_path_not_found;
  if (strcasecmp(node->cls.c_str(), plat::utf16_to_utf8(cls).c_str()) != 0) return e_ads_unknown_object;
  mb.erase(child);
  return mb.save() ? s_ok : e_fail;
}

}  // namespace iis
