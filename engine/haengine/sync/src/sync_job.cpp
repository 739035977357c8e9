#include "sync/sync_job.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "authentication/access_token.h"
#include "authentication/object_security.h"
#include "platform/beneath_mount.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "sync/bd_content_map.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/file_prop_access.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_chars.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Whether the file holds exactly these bytes (false when it is missing).
bool holds_exactly(const char* path, std::string_view bytes) {
  uint64_t size = 0;
  if (!path || !file_manipulation_n::if_exists(path, &size) || size != bytes.size()) return false;
  FILE_c file;
  if (!file.open(path, "r")) return false;
  std::string have(bytes.size(), '\0');
  size_t at = 0;
  while (at < have.size()) {
    const int64_t n = file.read(have.data() + at, have.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  char more = 0;
  return file.read(&more, 1) == 0 && std::string_view(have) == bytes;
}

// The host path of an engine path, as the file layer opens it; false when
// it names none.
bool job_host_path(const char* path, std::string* host) {
  if (!path || !*path || !plat::map_engine_path(path, host, false)) return false;
  *host = plat::beneath_mount(std::move(*host));
  return true;
}

// A job file under a name just made for it, written whole. A job file is the
// engine's own: no share lock, no attribute word and no look before the
// create, which the file layer gives every caller's file (four calls a job).
// Anything the direct way cannot do leaves no file and goes the file layer's
// way (false).
bool write_fresh_job(const char* path, std::string_view bytes) {
  std::string host;
  if (!job_host_path(path, &host)) return false;
  plat::fs_c& f = plat::fs();
  plat::unique_fd fd(f.open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = f.write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  if (fd.close() && at == bytes.size()) return true;
  (void)plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0);
  return false;
}

constexpr size_t max_name_bytes = 4095;

const char* bool_text(bool v) { return v ? "True" : "False"; }

void set_text(xml_item_c* item, const char* name, const std::string& v) { item->set_attribute(name, v.c_str()); }
void set_u64(xml_item_c* item, const char* name, uint64_t v) {
  item->set_attribute(name, static_cast<unsigned long long>(v));
}
void set_i64(xml_item_c* item, const char* name, int64_t v) { item->set_attribute(name, static_cast<long long>(v)); }

// Attribute readers: false when the attribute is missing or not a number.
bool get_text(const sync_job_element_c& item, const char* name, std::string* out) {
  const char* t = item.attribute(name);
  if (!t) return false;
  if (std::strlen(t) > max_name_bytes) return false;
  *out = t;
  return true;
}

bool get_i64(const sync_job_element_c& item, const char* name, int64_t* out) {
  const char* t = item.attribute(name);
  if (!t || !*t) return false;
  // Up to 18 digits, a '-' before them or not, as every writer writes a
  // number: no overflow to look for.
  {
    const char* p = t + (*t == '-');
    int64_t v = 0;
    size_t n = 0;
    for (; n < 18 && p[n] >= '0' && p[n] <= '9'; ++n) v = v * 10 + (p[n] - '0');
    if (n > 0 && p[n] == '\0') {
      *out = *t == '-' ? -v : v;
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t, &end, 10);
  if (errno || *end) {
    // Written as u64: -1 comes back as its unsigned form.
    errno = 0;
    const unsigned long long u = std::strtoull(t, &end, 10);
    if (errno || *end || *t == '-') return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  *out = v;
  return true;
}

// The same number in the field's type. One wider than the field is refused:
// cut down it would name another root, type or id. Either reading of a
// narrow field's width is taken (-1 of an unsigned one, a signed one written
// unsigned).
template <class T>
bool get_int(const sync_job_element_c& item, const char* name, T* out) {
  int64_t v = 0;
  if (!get_i64(item, name, &v)) return false;
  if constexpr (sizeof(T) < sizeof(int64_t)) {
    if (v < int64_t(std::numeric_limits<std::make_signed_t<T>>::min()) ||
        v > int64_t(std::numeric_limits<std::make_unsigned_t<T>>::max()))
      return false;
  }
  *out = static_cast<T>(v);
  return true;
}

bool get_bool(const sync_job_element_c& item, const char* name, bool* out) {
  const char* t = item.attribute(name);
  if (!t) return false;
  if (strcasecmp(t, "True") == 0 || std::strcmp(t, "1") == 0) {
    *out = true;
  } else if (strcasecmp(t, "False") == 0 || std::strcmp(t, "0") == 0) {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// A missing required attribute: traced, the event is not read.
bool missing(const char* attribute, const std::string& name) {
  ZKTR_ENTRY("sync_job_event_c::from_xml");
  ZKTR_PRINT(TR_ERROR, "No %s while reading sync job event for %s\n", attribute, name.c_str());
  return false;
}
bool bad(const char* attribute, const std::string& name) {
  ZKTR_ENTRY("sync_job_event_c::from_xml");
  ZKTR_PRINT(TR_ERROR, "Bad %s while reading sync job event for %s\n", attribute, name.c_str());
  return false;
}

// An element as the XML library writes it (a tab a level, the attributes in
// their order, escaped as the library escapes them), straight from the items: the library
// first copies the whole tree into nodes of its own, and the synchroniser
// writes a job for every hundred files. False for an element with text (no
// job holds one): the library writes that.
bool append_job_element(std::string& out, xml_special_characters_c& escape, xml_item_c* item, size_t depth) {
  if (item->text() && *item->text()) return false;
  const char* name = item->name() ? item->name() : "";
  out.append(depth, '\t');
  out += '<';
  out += name;
  for (size_t k = 0; k < item->attribute_count(); ++k) {
    labeled_value_c* a = item->attribute_at(k);
    out += ' ';
    out += a->get_label() ? a->get_label() : "";
    out += "=\"";
    if (const char* text = escape.translate_to_xml(a->as_text(), true)) out += text;
    out += '"';
  }
  if (!item->first_child_item()) {
    out += "/>\n";
    return true;
  }
  out += ">\n";
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (!append_job_element(out, escape, c, depth + 1)) return false;
  out.append(depth, '\t');
  out += "</";
  out += name;
  out += ">\n";
  return true;
}

// An element whose attributes become their text in the form append_job_element
// writes the moment they are set: a job's hundred events otherwise cost an
// item, a label and two formatted copies of every value each, most of the
// synchroniser's time in a tree compared with an empty replica. The same
// attributes in the same order as an item holds them (a value set again keeps
// its place); children (an event's security descriptor) are plain items.
// Nothing reads an attribute back through it.
class written_element_c final : public xml_item_c {
 public:
  written_element_c(const char* name, xml_special_characters_c& escape) : xml_item_c(name), _escape(escape) {}

  labeled_value_c* set_attribute(const char* name, const char* text) override {
    return _put(name, text ? text : "");
  }
  labeled_value_c* set_attribute(const char* name, unsigned long long value) override { return _unsigned(name, value); }
  labeled_value_c* set_attribute(const char* name, long long value) override { return _signed(name, value); }
  labeled_value_c* set_attribute(const char* name, unsigned long value) override { return _unsigned(name, value); }
  labeled_value_c* set_attribute(const char* name, long value) override { return _signed(name, value); }
  labeled_value_c* set_attribute(const char* name, unsigned int value) override { return _unsigned(name, value); }
  labeled_value_c* set_attribute(const char* name, int value) override { return _signed(name, value); }
  labeled_value_c* set_attribute(const char* name, unsigned short value) override { return _unsigned(name, value); }
  labeled_value_c* set_attribute(const char* name, short value) override { return _signed(name, value); }
  labeled_value_c* set_attribute(const char* name, char value) override { return _as_value(name, value); }
  labeled_value_c* set_attribute(const char* name, bool value) override { return _as_value(name, value); }
  labeled_value_c* set_attribute(const labeled_value_c& value) override {
    labeled_value_c copy(value);
    return _put(copy.get_label(), copy.as_text());
  }

  // The attributes and children gone, for the next element of the same name.
  void clear() {
    _used = 0;
    while (generic_node_c* child = last_child()) {
      generic_links_n::unlink(child);
      delete child;
    }
  }
  // As append_job_element writes it.
  bool append(std::string& out, size_t depth) {
    if (text() && *text()) return false;
    out.append(depth, '\t');
    out += '<';
    out += name();
    for (size_t k = 0; k < _used; ++k) {
      out += ' ';
      out += _attributes[k].name;
      out += "=\"";
      out += _attributes[k].text;
      out += '"';
    }
    if (!first_child_item()) {
      out += "/>\n";
      return true;
    }
    out += ">\n";
    for (xml_item_c* c = first_child_item(); c; c = c->next_sibling_item())
      if (!append_job_element(out, _escape, c, depth + 1)) return false;
    out.append(depth, '\t');
    out += "</";
    out += name();
    out += ">\n";
    return true;
  }

 private:
  struct attribute_s {
    std::string name;
    std::string text;  // escaped
  };

  // The attribute of that name, a new one at the end when there is none.
  attribute_s* _slot(const char* name) {
    // An item finds no attribute by an absent name and adds one labelled "".
    if (name) {
      const size_t n = std::strlen(name);
      for (size_t k = 0; k < _used; ++k)
        if (_attributes[k].name.size() == n && std::memcmp(_attributes[k].name.data(), name, n) == 0)
          return &_attributes[k];
    }
    if (_used == _attributes.size()) _attributes.emplace_back();
    attribute_s* a = &_attributes[_used++];
    a->name = name ? name : "";
    return a;
  }
  // Escaped as xml_special_characters_c::translate_to_xml escapes an
  // attribute's value, straight into the attribute's text.
  labeled_value_c* _put(const char* name, const char* text) {
    std::string& out = _slot(name)->text;
    out.clear();
    const char* run = text;
    for (const char* p = text;; ++p) {
      const char* entity = nullptr;
      switch (*p) {
        case '\0': out.append(run, size_t(p - run)); return nullptr;
        case '"': entity = "&quot;"; break;
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '\n': entity = "&#10;"; break;
        case '\r': entity = "&#13;"; break;
        default: continue;
      }
      out.append(run, size_t(p - run));
      out += entity;
      run = p + 1;
    }
  }
  // A number's digits need no escaping.
  labeled_value_c* _unsigned(const char* name, uint64_t value) {
    char text[24];
    _slot(name)->text.assign(text, std::to_chars(text, text + sizeof text, value).ptr);
    return nullptr;
  }
  labeled_value_c* _signed(const char* name, int64_t value) {
    char text[24];
    _slot(name)->text.assign(text, std::to_chars(text, text + sizeof text, value).ptr);
    return nullptr;
  }
  template <class V>
  labeled_value_c* _as_value(const char* name, V value) {
    labeled_value_c v(name, value);
    return _put(name, v.as_text());
  }

  xml_special_characters_c& _escape;
  std::vector<attribute_s> _attributes;  // the first _used of them are set
  size_t _used = 0;
};

// --- jobs in the form the writer gives them -------------------------------------
//
// The replica reads a job for every hundred files it receives; the XML library
// reads a character at a time and builds the document twice (its nodes, then
// items), allocating for every attribute. A job as append_job_element writes it
// (the declaration, the "SyncJob" element, childless "SyncEvent" and "DirTime"
// elements, their attributes between double quotes) is read here from its
// bytes instead: names and values are cut where they stand. Anything else
// (comments, texts, children such as a security descriptor, a byte the library
// reads in its own way) goes to the library, so what is read never differs.

// Larger files (thousands of long names) go to the library, which streams them.
constexpr size_t written_job_max_bytes = 4u << 20;

struct written_job_s {
  struct element_s {
    const char* name = nullptr;
    size_t first = 0;  // of its pairs in texts
    size_t count = 0;
  };
  std::vector<const char*> texts;  // attribute name, value, name, value... of every element
  element_s root;
  std::vector<element_s> children;
};

// The file's bytes, whole; false when it cannot be read or is too long for this reader.
// Read with plain calls: a job file is the engine's own, and no writer of it
// ever excludes readers (the share lock the file layer takes is a shared one).
bool read_written_job(const char* path, std::string* bytes) {
  std::string host;
  if (!job_host_path(path, &host)) return false;
  const plat::unique_fd held(plat::fs().open(host.c_str(), O_RDONLY | O_CLOEXEC, 0));
  const int fd = held.get();
  if (fd < 0) return false;
  struct stat st{};
  if (plat::fs().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > written_job_max_bytes)
    return false;
  bytes->resize(size_t(st.st_size));
  size_t at = 0;
  while (at < bytes->size()) {
    const ssize_t n = plat::fs().read(fd, bytes->data() + at, bytes->size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  // A file still growing is read by the library, as far as it reaches.
  char more = 0;
  ssize_t n;
  do n = plat::fs().read(fd, &more, 1);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

// White space between attributes and elements (a tag's line end reads as a blank).
bool written_job_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte of an XML name in plain ASCII (the library's test of other bytes
// follows the locale: such a name goes to it).
bool written_job_name_byte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':');
}

// The attributes of the element whose name ends at p, through the end of its
// tag, appended to texts; empty tells "/>" from ">". False for what the writer
// never writes and the library reads in its own way: attributes without white
// space between them, blanks around "=", a value holding a line end (the
// library reads a blank), a '>' (the library's tag ends there), a NUL or a
// byte 0xFF (its end of input).
bool written_job_attributes(char*& p, xml_special_characters_c& unescape, std::vector<const char*>& texts,
                            bool* empty) {
  for (;;) {
    const char* before = p;
    while (written_job_space(*p)) ++p;
    if (*p == '/') {
      if (p[1] != '>') return false;
      p += 2;
      *empty = true;
      return true;
    }
    if (*p == '>') {
      ++p;
      *empty = false;
      return true;
    }
    if (p == before) return false;
    char* name = p;
    while (written_job_name_byte(*p, p == name)) ++p;
    if (p == name || p[0] != '=' || p[1] != '"') return false;
    *p = '\0';
    char* value = p + 2;
    char* end = value;
    bool escaped = false;
    for (;; ++end) {
      const unsigned char c = static_cast<unsigned char>(*end);
      if (c == '"') break;
      if (c == '\0' || c == '>' || c == '\r' || c == '\n' || c == 0xFF) return false;
      if (c == '&') escaped = true;
    }
    *end = '\0';
    // The library's own unescaping; the plain text is never longer.
    if (escaped) {
      const char* plain = unescape.translate_from_xml(value);
      std::memmove(value, plain, std::strlen(plain) + 1);
    }
    texts.push_back(name);
    texts.push_back(value);
    p = end + 1;
  }
}

// The element named name when it starts at p (after white space), p then past its tag.
bool written_job_element(char*& p, const char* name, xml_special_characters_c& unescape, written_job_s& job,
                         written_job_s::element_s* e, bool* empty) {
  while (written_job_space(*p)) ++p;
  const size_t n = std::strlen(name);
  if (p[0] != '<' || std::strncmp(p + 1, name, n) != 0) return false;
  char* at = p + 1 + n;
  if (!written_job_space(*at) && *at != '/' && *at != '>') return false;
  e->name = name;
  e->first = job.texts.size();
  if (!written_job_attributes(at, unescape, job.texts, empty)) return false;
  e->count = (job.texts.size() - e->first) / 2;
  p = at;
  return true;
}

// The bytes (NUL-terminated, changed in place) as the writer writes a job, into job.
// Whatever follows the root's end is never read, by the library neither.
bool parse_written_job(char* bytes, written_job_s* job) {
  static constexpr char declaration[] = "<?xml version=\"1.0\"?>";
  if (std::strncmp(bytes, declaration, sizeof declaration - 1) != 0) return false;
  char* p = bytes + sizeof declaration - 1;
  job->texts.reserve(32 * (sync_job_c::max_events + 1));
  job->children.reserve(sync_job_c::max_events);
  xml_special_characters_c unescape;
  bool empty = false;
  if (!written_job_element(p, "SyncJob", unescape, *job, &job->root, &empty)) return false;
  if (empty) return true;
  for (;;) {
    while (written_job_space(*p)) ++p;
    if (std::strncmp(p, "</SyncJob>", 10) == 0) return true;
    written_job_s::element_s child;
    const char* name = std::strncmp(p, "<SyncEvent", 10) == 0 ? "SyncEvent" : "DirTime";
    if (!written_job_element(p, name, unescape, *job, &child, &empty) || !empty) return false;
    job->children.push_back(child);
  }
}

}  // namespace

bool sync_job_element_c::name_is(const char* name) const {
  if (_item) return _item->name_equals(name);
  return _name && std::strcmp(_name, name) == 0;
}

const char* sync_job_element_c::attribute(const char* name) const {
  if (_item) return _item->attribute_text(name);
  // The first byte tells most of a dozen names apart without a call.
  for (size_t i = _count; i-- > 0;)
    if (_pairs[2 * i][0] == name[0] && std::strcmp(_pairs[2 * i], name) == 0) return _pairs[2 * i + 1];
  return nullptr;
}

const xml_item_c* sync_job_element_c::first_child() const { return _item ? _item->first_child_item() : nullptr; }

uint64_t sync_job_max_size_for_aggregation() {
  const uint64_t v = cfg_get_uint64("MaxSizeForAggregation", 65536);
  return v ? v : 65536;
}

bool sync_sparse_file_support() { return cfg_get_bool("SparseFileSupport", true); }

bool sync_is_safe_relative_name(const std::string& name) {
  if (name.empty()) return true;
  if (name.size() > max_name_bytes) return false;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  // A stream of the root: ":name".
  if (name.front() == ':') return name.size() > 1 && name.find('/') == std::string::npos;
  const std::string_view whole(name);
  size_t start = 0;
  for (;;) {
    const size_t slash = whole.find('/', start);
    const std::string_view comp =
        whole.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    const size_t colon = comp.find(':');
    if (colon != std::string_view::npos) {
      // Only the last component names a stream, of an object with a name.
      if (slash != std::string_view::npos || colon == 0 || colon + 1 == comp.size()) return false;
      const std::string_view owner = comp.substr(0, colon);
      if (owner == "." || owner == "..") return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// --- events -------------------------------------------------------------------

sync_job_event_c::~sync_job_event_c() = default;

const char* sync_job_event_c::type_name(uint32_t type) {
  static const char* const names[] = {"Create Directory",   "Remove",      "Change Attributes",
                                      "Change ACL",         "Update File", "Update File",
                                      "Cancel File",        "Create Symlink File", "P2v\tFile",
                                      "Create Hardlink File", "Rename File", "Special file"};
  return type < sizeof names / sizeof names[0] ? names[type] : nullptr;
}

void sync_job_event_c::print_to_trace() const {
  ZKTR_ENTRY("sync_job_event_c::print_to_trace");
  const char* name = type_name(get_type());
  ZKTR_PRINT(TR_NOTE, "Event %s #%u file %s\n", name ? name : "", unsigned(event_number), file_name.c_str());
  // What a binary difference carries, for the reader of the trace.
  if (auto* d = dynamic_cast<const bin_diff_sync_event_c*>(this))
    ZKTR_PRINT(TR_NOTE, "Binary difference of %s: size %lld AllDirtyDataLen %lld\n", file_name.c_str(),
               static_cast<long long>(d->size), static_cast<long long>(d->all_dirty_data_len));
}

namespace {

// A name already relative to the root ("dir/x", "dir/x:s", ":s" of the root
// itself) rather than a full path ("C:/..", "/.."): it is written as it is;
// only a full path outside the root is cut to its stream part.
bool is_relative_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
                     (name.size() == 2 || name[2] == '/' || name[2] == '\\');
  return !drive;
}

}  // namespace

bool sync_job_event_c::to_xml(xml_item_c* item, const char* root_path) {
  std::string written = file_name;
  if (root_path && *root_path) {
    size_t n = std::strlen(root_path);
    const size_t full = n;
    if (root_path[n - 1] == '/' || root_path[n - 1] == '\\') --n;
    const char* name = file_name.c_str();
    const std::string root(root_path, n);
    if (file_name.size() >= n && utl_n::utf8_prefix_strnicmp(root.c_str(), name) == 0 &&
        (name[n] == '/' || name[n] == '\\' || name[n] == '\0' || name[n] == ':')) {
      // A stream of the root keeps its colon: "C:/data:s" is ":s".
      size_t cut = name[n] == ':' ? n : std::min(full, file_name.size());
      while (cut < file_name.size() && file_name[cut] == '/') ++cut;
      written = file_name.substr(cut);
    } else if (!is_relative_name(file_name)) {
      const size_t colon = file_name.rfind(':');
      if (colon != std::string::npos) written = file_name.substr(colon);
    }
  }
  set_text(item, "FileName", written);
  item->set_attribute("EvType", static_cast<unsigned int>(get_type()));
  set_u64(item, "EvNum", event_number);
  return true;
}

bool sync_job_event_c::from_xml(const sync_job_element_c& item) {
  ZKTR_ENTRY("sync_job_event_c::from_xml");
  if (!get_text(item, "FileName", &file_name)) {
    ZKTR_PRINT(TR_ERROR, "No filename while reading sync job event\n");
    return false;
  }
  if (!get_int(item, "EvNum", &event_number)) {
    ZKTR_PRINT(TR_ERROR, "No event number while reading sync job event for %s\n", file_name.c_str());
    return false;
  }
  return true;
}

sync_job_event_c* sync_job_event_c::create_event_from_xml(const sync_job_element_c& item) {
  ZKTR_ENTRY("sync_job_event_c::create_event_from_xml");
  uint32_t type = 0;
  if (!get_int(item, "EvType", &type)) {
    ZKTR_PRINT(TR_ERROR, "No event type while reading sync job event\n");
    return nullptr;
  }
  sync_job_event_c* e = nullptr;
  switch (type) {
    case create_dir_t: e = new create_dir_sync_event_c; break;
    case remove_t: e = new remove_sync_event_c; break;
    case change_attr_t: e = new change_attr_sync_event_c; break;
    case change_acl_t: e = new acl_sync_event_c; break;
    case update_file_t: e = new file_update_sync_event_c; break;
    case bin_diff_t: e = new bin_diff_sync_event_c; break;
    case cancel_t: e = new file_cancel_sync_event_c; break;
    case sym_link_t: e = new sym_link_sync_event_c; break;
    case update_hlink_t: e = new update_hlink_sync_event_c; break;
    case rename_t: e = new rename_sync_event_c; break;
    case special_file_t: e = new special_file_sync_event_c; break;
    case p2v_t:
      ZKTR_PRINT(TR_ERROR, "Unexpected event type %u while reading sync event from xml\n", type);
      return nullptr;
    default:
      ZKTR_PRINT(TR_ERROR, "Unexpected event type %u while reading sync job event\n", type);
      return nullptr;
  }
  if (!e->from_xml(item)) {
    delete e;
    return nullptr;
  }
  return e;
}

bool remove_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  item->set_attribute("IsDir", bool_text(is_dir));
  return sync_job_event_c::to_xml(item, root_path);
}

bool remove_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!sync_job_event_c::from_xml(item)) return false;
  return get_bool(item, "IsDir", &is_dir) || missing("IsDir", file_name);
}

bool rename_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  item->set_attribute("IsDir", bool_text(is_dir));
  set_text(item, "RelativeSourceName", source_name);
  return sync_job_event_c::to_xml(item, root_path);
}

bool rename_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!sync_job_event_c::from_xml(item)) return false;
  if (!get_bool(item, "IsDir", &is_dir)) return missing("IsDir", file_name);
  return get_text(item, "RelativeSourceName", &source_name) || missing("RelativeSourceName", file_name);
}

bool rename_sync_event_c::names_are_safe() const {
  // Moving the root itself, or onto it, is never a difference.
  return !file_name.empty() && !source_name.empty() && sync_is_safe_relative_name(file_name) &&
         sync_is_safe_relative_name(source_name);
}

bool update_hlink_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  set_text(item, "Link", link);
  item->set_attribute("ToCreate", bool_text(to_create));
  set_u64(item, "LinkRootIndex", link_root_index);
  return sync_job_event_c::to_xml(item, root_path);
}

bool update_hlink_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!sync_job_event_c::from_xml(item)) return false;
  if (!get_text(item, "Link", &link)) return missing("Link", file_name);
  if (!get_bool(item, "ToCreate", &to_create)) return missing("ToCreate", file_name);
  return get_int(item, "LinkRootIndex", &link_root_index) || missing("LinkRootIndex", file_name);
}

bool update_hlink_sync_event_c::names_are_safe() const {
  return !file_name.empty() && !link.empty() && sync_is_safe_relative_name(file_name) &&
         sync_is_safe_relative_name(link) && file_name.find(':') == std::string::npos &&
         link.find(':') == std::string::npos;
}

change_attr_sync_event_c::change_attr_sync_event_c(const char* name, int64_t mtime, uint32_t mode_word)
    : sync_job_event_c(name), mtime(mtime) {
  if (!sync_sparse_file_support()) mode_word &= ~uint32_t(file_mode_c::s_sparse);
  mode.set_zkmode(mode_word);
}

bool change_attr_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  set_i64(item, "MTime", mtime);
  if (mtime_ns != mtime_ns_unknown) item->set_attribute("MTimeNs", static_cast<unsigned int>(mtime_ns));
  item->set_attribute("Mode", static_cast<unsigned int>(mode.mode()));
  item->set_attribute("UID", static_cast<int>(uid));
  item->set_attribute("GID", static_cast<int>(gid));
  return sync_job_event_c::to_xml(item, root_path);
}

bool change_attr_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!sync_job_event_c::from_xml(item)) return false;
  if (!get_i64(item, "MTime", &mtime)) return missing("MTime", file_name);
  mtime_ns = mtime_ns_unknown;
  if (item.attribute("MTimeNs") && (!get_int(item, "MTimeNs", &mtime_ns) || mtime_ns >= 1000000000u))
    return bad("MTimeNs", file_name);
  uint32_t m = 0;
  if (!get_int(item, "Mode", &m)) return missing("Mode", file_name);
  mode.set_zkmode(m);
  if (!get_int(item, "UID", &uid)) return missing("UID", file_name);
  return get_int(item, "GID", &gid) || missing("GID", file_name);
}

acl_sync_event_c::acl_sync_event_c() = default;
acl_sync_event_c::acl_sync_event_c(const char* name, int64_t mtime, uint32_t mode)
    : change_attr_sync_event_c(name, mtime, mode) {}
acl_sync_event_c::~acl_sync_event_c() = default;

void acl_sync_event_c::set_acl(const file_security_c* security) {
  _security.reset(security ? new file_security_c(*security) : nullptr);
}

bool acl_sync_event_c::set_acl(basic_file_c* file, bool replace) {
  _security.reset();
  if (!file) return false;
  auto sec = std::make_unique<file_security_c>();
  const bool sacl = current_process_access_token_n::is_privilege_enabled(security_privilege);
  // The descriptor object has no replace mark: every write replaces.
  (void)replace;
  if (!sec->get_file_security_descriptor(file->name(), sacl, 15)) return false;
  _security = std::move(sec);
  return true;
}

bool acl_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  if (_security) {
    auto* acl = new xml_item_c("ACL");
    if (!_security->descriptor().to_xml(acl) || !xml_tree_attach(acl, item)) {
      delete acl;
      return false;
    }
  }
  return change_attr_sync_event_c::to_xml(item, root_path);
}

bool acl_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!change_attr_sync_event_c::from_xml(item)) return false;
  _security.reset();
  for (const xml_item_c* c = item.first_child(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("ACL")) continue;
    auto sec = std::make_unique<file_security_c>();
    // An unreadable descriptor leaves the event without security.
    if (sec->descriptor().from_xml(c)) _security = std::move(sec);
    break;
  }
  return true;
}

bool create_dir_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  item->set_attribute("Mode", static_cast<unsigned int>(mode.mode()));
  return acl_sync_event_c::to_xml(item, root_path);
}

bool create_dir_sync_event_c::from_xml(const sync_job_element_c& item) { return acl_sync_event_c::from_xml(item); }

bool file_update_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  set_i64(item, "Size", size);
  item->set_attribute("ToCreate", bool_text(to_create));
  item->set_attribute("sync_flag", static_cast<int>(sync_flags));
  item->set_attribute("Remove_hlink", bool_text(remove_hlink));
  return acl_sync_event_c::to_xml(item, root_path);
}

bool file_update_sync_event_c::from_xml(const sync_job_element_c& item) {
  ZKTR_ENTRY("file_update_sync_event_c::from_xml");
  if (!acl_sync_event_c::from_xml(item)) return false;
  if (!get_i64(item, "Size", &size) || size < 0) return missing("Size", file_name);
  if (!get_bool(item, "ToCreate", &to_create)) return missing("ToCreate", file_name);
  if (!get_int(item, "sync_flag", &sync_flags)) sync_flags = 0;
  if (!get_bool(item, "Remove_hlink", &remove_hlink)) {
    ZKTR_PRINT(TR_DEBUG, "No Remove_hlink while reading sync job event for %s\n", file_name.c_str());
    remove_hlink = false;
  }
  return true;
}

bin_diff_sync_event_c::bin_diff_sync_event_c() = default;

bin_diff_sync_event_c::bin_diff_sync_event_c(const char* name, int64_t mtime, uint32_t mode, bd_content_map_c* map)
    : file_update_sync_event_c(name, mtime, mode, false), _map(map) {}

bin_diff_sync_event_c::~bin_diff_sync_event_c() { delete _map; }

bool bin_diff_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  set_text(item, "InSpoolFlNm", _map ? std::string(_map->map_file_name().c_str()) : std::string());
  if (all_dirty_data_len != -1) set_i64(item, "AllDirtyDataLen", all_dirty_data_len);
  return file_update_sync_event_c::to_xml(item, root_path);
}

bool bin_diff_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!file_update_sync_event_c::from_xml(item)) return false;
  std::string spool;
  if (!get_text(item, "InSpoolFlNm", &spool)) return missing("InSpoolFlNm", file_name);
  if (!get_i64(item, "AllDirtyDataLen", &all_dirty_data_len)) all_dirty_data_len = -1;
  if (!_map) _map = new bd_content_map_c(0, 0, "", false, true);
  _map->map_file_name() = utl_stream_c();
  _map->map_file_name() << spool.c_str();
  return true;
}

bool file_cancel_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  item->set_attribute("IsFile", bool_text(is_file));
  return sync_job_event_c::to_xml(item, root_path);
}

bool file_cancel_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!sync_job_event_c::from_xml(item)) return false;
  return get_bool(item, "IsFile", &is_file) || missing("IsFile", file_name);
}

bool sym_link_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  set_text(item, "Link", link);
  return change_attr_sync_event_c::to_xml(item, root_path);
}

bool sym_link_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!change_attr_sync_event_c::from_xml(item)) return false;
  return get_text(item, "Link", &link) || missing("Link", file_name);
}

bool special_file_sync_event_c::to_xml(xml_item_c* item, const char* root_path) {
  set_u64(item, "DEV", device);
  return change_attr_sync_event_c::to_xml(item, root_path);
}

bool special_file_sync_event_c::from_xml(const sync_job_element_c& item) {
  if (!change_attr_sync_event_c::from_xml(item)) return false;
  return get_int(item, "DEV", &device) || missing("DEV", file_name);
}

// --- the job ------------------------------------------------------------------

sync_job_c::sync_job_c(uint64_t root_dir, bool aggregate)
    : aggregate(aggregate), _id(utl_n::generate_unique_id32()), _root_dir(root_dir) {}

sync_job_c::~sync_job_c() {
  for (sync_job_event_c* e : _events) delete e;
}

void sync_job_c::add_event(sync_job_event_c* event) {
  event->event_number = _events.size();
  _events.push_back(event);
}

void sync_job_c::replace_event(sync_job_event_c* old_event, sync_job_event_c* new_event) {
  for (auto& e : _events) {
    if (e != old_event) continue;
    new_event->event_number = old_event->event_number;
    e = new_event;
    delete old_event;
    return;
  }
}

void sync_job_c::remove_event(sync_job_event_c* event) {
  for (auto it = _events.begin(); it != _events.end(); ++it) {
    if (*it != event) continue;
    _events.erase(it);
    delete event;
    return;
  }
}

std::unique_ptr<sync_job_c> sync_job_c::split_off(size_t from) {
  auto part = std::make_unique<sync_job_c>(_root_dir, aggregate);
  part->_id = _id;
  part->aggregate_file = aggregate_file;
  part->aggregate_bytes = aggregate_bytes;
  part->volume_mark = volume_mark;
  part->overwrite_keep = overwrite_keep;
  if (from < _events.size()) {
    part->_events.assign(_events.begin() + std::ptrdiff_t(from), _events.end());
    _events.resize(from);
  }
  return part;
}

void sync_job_c::reset() {
  _id = utl_n::generate_unique_id32();
  last_job = false;
  for (sync_job_event_c* e : _events) delete e;
  _events.clear();
  dir_times.clear();
}

void sync_job_c::print_to_trace() const {
  ZKTR_ENTRY("sync_job_c::print_to_trace");
  ZKTR_PRINT(TR_NOTE, "Start Job id %u root directory %u:\n", _id, unsigned(_root_dir));
  for (const sync_job_event_c* e : _events) e->print_to_trace();
  if (!dir_times.empty()) ZKTR_PRINT(TR_NOTE, "Directory times: %zu\n", dir_times.size());
  if (last_job) ZKTR_PRINT(TR_DEBUG, "Last job is true, root_dir %u\n", unsigned(_root_dir));
  ZKTR_PRINT(TR_NOTE, "End Job id %u\n", _id);
}

void sync_job_c::_root_attributes(xml_item_c* root) const {
  root->set_attribute("ID", static_cast<unsigned int>(_id));
  set_u64(root, "DirNum", _root_dir);
  root->set_attribute("AggregateData", bool_text(aggregate));
  set_text(root, "VolumeMark", volume_mark);
  if (last_job) root->set_attribute("LastJob", "True");
}

namespace {

void dir_time_attributes(xml_item_c* item, const sync_dir_time_s& d) {
  set_text(item, "FileName", d.name);
  set_i64(item, "MTime", d.mtime);
  if (d.mtime_ns != change_attr_sync_event_c::mtime_ns_unknown)
    item->set_attribute("MTimeNs", static_cast<unsigned int>(d.mtime_ns));
}

}  // namespace

int sync_job_c::_write_direct(std::string& out, const char* root_path) {
  xml_special_characters_c escape;
  written_element_c root("SyncJob", escape);
  _root_attributes(&root);
  if (!root.append(out, 0)) return 0;
  if (_events.empty() && dir_times.empty()) return 1;
  out.resize(out.size() - 3);  // "/>\n": the children follow
  out += ">\n";
  written_element_c event("SyncEvent", escape);
  for (sync_job_event_c* e : _events) {
    event.clear();
    if (!e->to_xml(&event, root_path)) return -1;
    if (!event.append(out, 1)) return 0;
  }
  written_element_c time("DirTime", escape);
  for (const sync_dir_time_s& d : dir_times) {
    time.clear();
    dir_time_attributes(&time, d);
    if (!time.append(out, 1)) return 0;
  }
  out += "</SyncJob>\n";
  return 1;
}

bool sync_job_c::to_xml(const char* path, const char* root_path, bool fresh) {
  ZKTR_ENTRY("sync_job_c::to_xml");
  // A job that comes back unchanged leaves its file as it is: a rewrite
  // truncates the file first, and a file system that discards freed blocks
  // makes the writer wait for the disk (the kid sender rewrites a job it
  // changed before it sends it).
  std::string direct;
  direct.reserve(256 * (_events.size() + 1));
  direct = "<?xml version=\"1.0\"?>\n";
  utl_stream_c text;
  std::string_view bytes;
  const int written = _write_direct(direct, root_path);
  if (written < 0) return false;
  if (written > 0) {
    bytes = direct;
  } else {
    // Something append_job_element does not write (a text): the library writes the job.
    auto* root = new xml_item_c("SyncJob");
    xml_tree_c tree(root);
    _root_attributes(root);
    for (sync_job_event_c* e : _events) {
      auto* item = new xml_item_c("SyncEvent");
      if (!e->to_xml(item, root_path)) {
        delete item;
        return false;
      }
      tree.add_child(item, root, true);
    }
    for (const sync_dir_time_s& d : dir_times) {
      auto* item = new xml_item_c("DirTime");
      dir_time_attributes(item, d);
      tree.add_child(item, root, true);
    }
    tree.save_to_stream(text, true);  // the bytes save_to_file writes
    bytes = std::string_view(text.c_str() ? text.c_str() : "", text.length());
  }
  if (!fresh && holds_exactly(path, bytes)) return true;
  if (fresh && write_fresh_job(path, bytes)) return true;
  FILE_c file;
  if (!file.open(path, "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s \n", path ? path : "");
    return false;
  }
  bool ok = file.write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) && file.flush();
  ok = file.close() && ok;
  // A job cut short is none: its reader would take what was written for all of it.
  std::string host;
  if (!ok && job_host_path(path, &host)) (void)plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0);
  return ok;
}

bool sync_job_c::from_xml(const char* path) {
  ZKTR_ENTRY("sync_job_c::from_xml");
  std::string bytes;
  bool all = true;
  if (read_written_job(path, &bytes) && _from_written_form(bytes.data(), path, &all)) return all;
  return from_xml_through_library(path);
}

bool sync_job_c::from_xml_text(const char* text, const char* origin) {
  if (text) {
    std::string bytes(text);
    bool all = true;
    if (_from_written_form(bytes.data(), origin, &all)) return all;
  }
  xml_tree_c tree;
  if (!tree.load_from_str(text)) return false;
  return _from_tree(tree, origin);
}

bool sync_job_c::from_xml_through_library(const char* path) {
  xml_tree_c tree;
  if (!tree.load(path)) return false;
  return _from_tree(tree, path);
}

bool sync_job_c::_from_written_form(char* bytes, const char* origin, bool* all) {
  written_job_s form;
  if (!parse_written_job(bytes, &form)) return false;
  const auto element = [&](const written_job_s::element_s& e) {
    return sync_job_element_c(e.name, form.texts.data() + e.first, e.count);
  };
  *all = _read_root(element(form.root), origin);
  if (!*all) return true;
  for (const written_job_s::element_s& c : form.children)
    if (!_read_child(element(c), origin, all)) break;
  return true;
}

bool sync_job_c::_from_tree(xml_tree_c& tree, const char* origin) {
  ZKTR_ENTRY("sync_job_c::from_xml");
  xml_item_c* root = tree.root();
  if (!root) {
    ZKTR_PRINT(TR_ERROR, "No root in file %s\n", origin);
    return false;
  }
  if (!root->name() || std::strcmp(root->name(), "SyncJob") != 0) {
    ZKTR_PRINT(TR_ERROR, "Tag in file %s is %s\n", origin, root->name() ? root->name() : "");
    return false;
  }
  if (!_read_root(sync_job_element_c(root), origin)) return false;
  bool all = true;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item())
    if (!_read_child(sync_job_element_c(c), origin, &all)) break;
  return all;
}

bool sync_job_c::_read_root(const sync_job_element_c& root, const char* origin) {
  ZKTR_ENTRY("sync_job_c::from_xml");
  uint32_t id = 0, dir = 0;
  if (!get_int(root, "ID", &id)) {
    ZKTR_PRINT(TR_ERROR, "No job id in file %s\n", origin);
    return false;
  }
  if (!get_int(root, "DirNum", &dir)) {
    ZKTR_PRINT(TR_ERROR, "No root dir number in file %s\n", origin);
    return false;
  }
  _id = id;
  _root_dir = dir;
  bool b = false;
  if (get_bool(root, "LastJob", &b)) last_job = b;
  if (get_bool(root, "AggregateData", &b)) aggregate = b;
  std::string mark;
  if (get_text(root, "VolumeMark", &mark)) volume_mark = mark;
  return true;
}

bool sync_job_c::_read_child(const sync_job_element_c& c, const char* origin, bool* all) {
  if (c.name_is("DirTime")) {
    if (!_read_dir_time(c, origin)) *all = false;
    return true;
  }
  if (!c.name_is("SyncEvent")) return true;
  // A job never holds more than 100 events; more come from no writer.
  if (_events.size() >= max_events) {
    ZKTR_ENTRY("sync_job_c::from_xml");
    ZKTR_PRINT(TR_ERROR, "More than %u events in file %s\n", unsigned(max_events), origin);
    *all = false;
    return false;
  }
  if (sync_job_event_c* e = sync_job_event_c::create_event_from_xml(c)) {
    _events.push_back(e);
  } else {
    *all = false;
  }
  return true;
}

bool sync_job_c::_read_dir_time(const sync_job_element_c& item, const char* origin) {
  ZKTR_ENTRY("sync_job_c::from_xml");
  if (dir_times.size() >= max_dir_times) {
    ZKTR_PRINT(TR_ERROR, "More than %u directory times in file %s\n", unsigned(max_dir_times), origin);
    return false;
  }
  sync_dir_time_s d;
  // A directory beneath the root (or the root), never a stream.
  if (!get_text(item, "FileName", &d.name) || !sync_is_safe_relative_name(d.name) ||
      d.name.find(':') != std::string::npos)
    return bad("FileName of a directory time", d.name);
  if (!get_i64(item, "MTime", &d.mtime)) return missing("MTime", d.name);
  if (item.attribute("MTimeNs") && (!get_int(item, "MTimeNs", &d.mtime_ns) || d.mtime_ns >= 1000000000u))
    return bad("MTimeNs", d.name);
  dir_times.push_back(std::move(d));
  return true;
}
