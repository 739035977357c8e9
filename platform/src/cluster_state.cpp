// The cluster stand-in's state file and the property lists of its control codes:
// their text and byte forms, read and written whole.
#include "cluster_state_access.h"
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "platform/accounts.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/cluster.h"
#include "platform/hex.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/scm.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "cluster_addresses.h"

namespace plat::clus {

// Empty fields are kept: a line ending in a tab yields a last, empty field, so a property with an
// empty value still has its three fields when read back. An empty line gives one empty field, so
// callers may read the first element without a check.
std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t tab = line.find('\t', at);
    out.emplace_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

bool number_field(const std::string& text, uint32_t* out) {
  // Ten characters hold both 4294967295 and 0xFFFFFFFF, the longest forms of a 32-bit value. They
  // also hold 9999999999, so the range is checked again after the conversion.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool seq_field(const std::string& text, uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so stoull cannot throw here. The digit check also rules out signs and
  // leading spaces, which stoull would accept.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoull(text);
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has. The casts keep bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The state file as a link may name it: replacing the link's target keeps
// every node's view one file.
std::string state_path() {
  const std::string path = host_path(state_file_name);
  char resolved[PATH_MAX];
  // realpath fails while the file does not exist yet; the plain path then lets the first write
  // create it.
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Readers see the old text or the new one whole (a rename); unlike the
// engine's own files the stand-in's state is not synced: every call would
// pay a sync, and a crash of the host may lose the last change.
bool replace_file(const std::string& path, const std::string& text) {
  // The temporary file lies in the target's directory, because rename cannot replace a file across
  // file systems. The process id keeps processes apart but not threads, so calls for one path
  // within a process must not overlap.
  const std::string temp = path + ".new." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream failed, and a full disk may not show before the flush, so
    // this one test covers both before the old file is touched.
    if (!out.flush()) {
      ::unlink(temp.c_str());
      set_last_error(ERROR_WRITE_FAULT);
      return false;
    }
  }
  ::chmod(temp.c_str(), 0600);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    set_last_error_from_errno();
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void put_word(std::string& out, uint32_t v) {
  char b[4];
  le_n::put32(reinterpret_cast<uint8_t*>(b), v);
  out.append(b, 4);
}

void put_sz(std::string& out, uint32_t syntax, const std::u16string& text) {
  // The stored length counts the terminator but not the padding. For "Name" it is (4 + 1) * 2 =
  // 10; two zero bytes then fill it up to a multiple of 4, and the entry takes 4 + 4 + 12 = 20
  // bytes.
  const uint32_t bytes = static_cast<uint32_t>((text.size() + 1) * 2);
  put_word(out, syntax);
  put_word(out, bytes);
  append_utf16le(out, text);
  out.append(2, '\0');
  out.append((4 - bytes % 4) % 4, '\0');
}

// Records are gathered in a local state that is moved to out at the end, so a refused text leaves
// out as it was; a null out just checks the text. The order of lines matters: details go to the
// last resource read, registry values to its last key, and events need the change counter before
// them.
bool parse_cluster_state(std::string_view text, cluster_s* out) {
  cluster_s c;
  bool named = false;
  size_t at = 0;
  std::string_view line;
  while (plat::next_line(text, &at, &line)) {
    // One CR before the line end is dropped, so a file with CRLF line ends reads the same; a CR
    // elsewhere refuses the text below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // No field holds a CR (the setters refuse one): a value that kept one would come back without it.
    // Byte blocks in hex are the one long field (the last of their line).
    const bool hex_line = line.rfind("binary\t", 0) == 0 || line.rfind("common\t", 0) == 0 ||
                          line.rfind("regvalue\t", 0) == 0;
    const size_t longest = hex_line ? 2 * max_binary : max_field;
    // The line is bounded before it is split, so an oversized one is not copied into fields first.
    // The string_view is given its length because the literal starts with a NUL and would
    // otherwise count as empty.
    if (line.size() > 3 * max_field + longest ||
        line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
      return false;
    const auto f = split_tabs(line);
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i].size() > (hex_line && i + 1 == f.size() ? longest : max_field)) return false;
    // A line that fails the conditions of its branch falls through to the last else and refuses
    // the text. That is how a second cluster line, a wrong number of fields or a detail before the
    // first resource is caught.
    if (f[0] == "cluster" && f.size() == 2 && !named && name_ok(f[1])) {
      c.name = f[1];
      named = true;
    } else if (f[0] == "node" && f.size() == 2) {
      if (!number_field(f[1], &c.node_state)) return false;
    } else if (f[0] == "change" && f.size() == 2) {
      if (!seq_field(f[1], &c.changes)) return false;
    } else if (f[0] == "event" && f.size() == 4 && name_ok(f[3]) && c.events.size() < notify_keep) {
      notify_event_s e;
      // Sequence numbers must rise strictly and stay within the change counter read so far. With a
      // counter of 7, events 5 and 7 pass, while a second 5 or an 8 is refused.
      if (!seq_field(f[1], &e.seq) || !number_field(f[2], &e.filter) || e.seq > c.changes ||
          (!c.events.empty() && e.seq <= c.events.back().seq))
        return false;
      e.name = f[3];
      c.events.push_back(std::move(e));
    } else if (f[0] == "resource" && f.size() == 6) {
      resource_s r;
      r.name = f[1], r.type = f[2], r.group = f[3];
      if (!name_ok(r.name) || !name_ok(r.type) || !name_ok(r.group) || !number_field(f[4], &r.state) ||
          !number_field(f[5], &r.pending) || find_resource(c, r.name) || c.resources.size() >= max_resources)
        return false;
      c.resources.push_back(std::move(r));
    } else if (f[0] == "property" && f.size() == 3 && !c.resources.empty() && name_ok(f[1])) {
      auto& props = c.resources.back().properties;
      if (props.size() >= 64) return false;
      props.emplace_back(f[1], f[2]);
    } else if (f[0] == "depends" && f.size() == 2 && !c.resources.empty() && name_ok(f[1])) {
      auto& deps = c.resources.back().depends;
      if (deps.size() >= 256) return false;
      deps.push_back(f[1]);
    } else if (f[0] == "partition" && f.size() == 2 && !c.resources.empty() && name_ok(f[1])) {
      auto& parts = c.resources.back().partitions;
      if (parts.size() >= 64 || f[1].size() >= 260) return false;
      parts.push_back(f[1]);
    } else if (f[0] == "dword" && f.size() == 3 && !c.resources.empty() && name_ok(f[1])) {
      auto& v = c.resources.back().dwords;
      uint32_t n = 0;
      if (v.size() >= 64 || !number_field(f[2], &n)) return false;
      v.emplace_back(f[1], n);
    } else if (f[0] == "binary" && f.size() == 3 && !c.resources.empty() && name_ok(f[1])) {
      auto& v = c.resources.back().binaries;
      std::string bytes;
      if (v.size() >= 64 || !bytes_of_hex(f[2], &bytes)) return false;
      v.emplace_back(f[1], std::move(bytes));
    } else if (f[0] == "common" && f.size() == 2 && !c.resources.empty()) {
      if (!bytes_of_hex(f[1], &c.resources.back().common)) return false;
    } else if (f[0] == "checkpoint" && f.size() == 3 && !c.resources.empty() && name_ok(f[2]) &&
               (f[1] == "registry" || f[1] == "crypto")) {
      auto& v = f[1] == "registry" ? c.resources.back().registry_checkpoints : c.resources.back().crypto_checkpoints;
      if (v.size() >= 64) return false;
      v.push_back(f[2]);
    } else if (f[0] == "regkey" && f.size() == 2 && !c.resources.empty() && name_ok(f[1])) {
      auto& keys = c.resources.back().keys;
      if (keys.size() >= 256) return false;
      keys.push_back(reg_key_s{f[1], {}});
    } else if (f[0] == "regvalue" && f.size() == 4 && !c.resources.empty() && !c.resources.back().keys.empty() &&
               name_ok(f[1])) {
      auto& values = c.resources.back().keys.back().values;
      reg_value_s v{f[1], 0, {}};
      if (values.size() >= 64 || !number_field(f[2], &v.type) || !bytes_of_hex(f[3], &v.bytes)) return false;
      values.push_back(std::move(v));
    } else if (f[0] == "member" && f.size() == 3 && name_ok(f[1]) && c.members.size() < max_resources) {
      member_s m{f[1]};
      if (!number_field(f[2], &m.state) || find_named(c.members, m.name)) return false;
      c.members.push_back(std::move(m));
    } else if (f[0] == "network" && f.size() == 6 && name_ok(f[1]) && c.networks.size() < max_resources) {
      network_s n{f[1], 0, f[3], f[4], f[5]};
      if (!number_field(f[2], &n.role) || find_named(c.networks, n.name)) return false;
      c.networks.push_back(std::move(n));
    } else if (f[0] == "interface" && f.size() == 6 && name_ok(f[1]) && name_ok(f[2]) && name_ok(f[3]) &&
               c.interfaces.size() < max_resources) {
      interface_s i{f[1], f[2], f[3], f[4]};
      if (!number_field(f[5], &i.state) || find_named(c.interfaces, i.name)) return false;
      c.interfaces.push_back(std::move(i));
    } else if (f[0] == "group" && f.size() == 4 && name_ok(f[1]) && c.groups.size() < max_resources) {
      group_s g{f[1], f[2]};
      if (!number_field(f[3], &g.pending) || find_named(c.groups, g.name)) return false;
      c.groups.push_back(std::move(g));
    } else {
      // An unknown line refuses the text instead of being skipped: the file is written back whole
      // from cluster_s, so a skipped line would be lost at the next write.
      return false;
    }
  }
  if (out) *out = std::move(c);
  return true;
}

// Writes the records in the order parse_cluster_state needs: a resource before its details, a key
// before its values, the change counter before the events. A new kind of record needs a line here
// and a branch there, or it is lost on writing or refused on reading.
std::string format_cluster_state(const cluster_s& c) {
  std::string s;
  // An unnamed cluster gets no line, because the parser refuses an empty name and with it the
  // whole file.
  if (!c.name.empty()) s += "cluster\t" + c.name + "\n";
  s += "node\t" + std::to_string(c.node_state) + "\n";
  if (c.changes) s += "change\t" + std::to_string(c.changes) + "\n";
  for (const auto& r : c.resources) {
    s += "resource\t" + r.name + "\t" + r.type + "\t" + r.group + "\t" + std::to_string(r.state) + "\t" +
         std::to_string(r.pending) + "\n";
    for (const auto& p : r.properties) s += "property\t" + p.first + "\t" + p.second + "\n";
    for (const auto& d : r.depends) s += "depends\t" + d + "\n";
    for (const auto& p : r.partitions) s += "partition\t" + p + "\n";
    for (const auto& d : r.dwords) s += "dword\t" + d.first + "\t" + std::to_string(d.second) + "\n";
    for (const auto& b : r.binaries) s += "binary\t" + b.first + "\t" + hex_of(b.second) + "\n";
    if (!r.common.empty()) s += "common\t" + hex_of(r.common) + "\n";
    for (const auto& k : r.registry_checkpoints) s += "checkpoint\tregistry\t" + k + "\n";
    for (const auto& k : r.crypto_checkpoints) s += "checkpoint\tcrypto\t" + k + "\n";
    for (const auto& k : r.keys) {
      s += "regkey\t" + k.path + "\n";
      for (const auto& v : k.values)
        s += "regvalue\t" + v.name + "\t" + std::to_string(v.type) + "\t" + hex_of(v.bytes) + "\n";
    }
  }
  for (const auto& m : c.members) s += "member\t" + m.name + "\t" + std::to_string(m.state) + "\n";
  for (const auto& n : c.networks)
    s += "network\t" + n.name + "\t" + std::to_string(n.role) + "\t" + n.address + "\t" + n.mask + "\t" +
         n.description + "\n";
  for (const auto& i : c.interfaces)
    s += "interface\t" + i.name + "\t" + i.node + "\t" + i.network + "\t" + i.address + "\t" +
         std::to_string(i.state) + "\n";
  for (const auto& g : c.groups) s += "group\t" + g.name + "\t" + g.owner + "\t" + std::to_string(g.pending) + "\n";
  for (const auto& e : c.events)
    s += "event\t" + std::to_string(e.seq) + "\t" + std::to_string(e.filter) + "\t" + e.name + "\n";
  return s;
}

bool read_cluster_state(cluster_s* out) {
  std::string text;
  if (!read_text(state_path(), &text)) return fail_with_error(RPC_S_SERVER_UNAVAILABLE);
  if (!parse_cluster_state(text, out)) return fail_with_error(ERROR_INVALID_DATA);
  return true;
}

// Nothing is checked on the way out: a state beyond the parser's limits, or a tab inside a name,
// is written and then refused by the next read. The caller's state has to keep those rules
// already.
bool write_cluster_state(const cluster_s& c) { return replace_file(state_path(), format_cluster_state(c)); }

// The list is a count, then for each pair the name, the value and an end mark. One pair of "A" and
// "1" takes 4 + 12 + 12 + 4 = 32 bytes.
std::string property_list(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
  std::string out;
  put_word(out, static_cast<uint32_t>(values.size()));
  for (const auto& v : values) {
    put_sz(out, CLUSPROP_SYNTAX_NAME, v.first);
    put_sz(out, CLUSPROP_SYNTAX_LIST_VALUE_SZ, v.second);
    put_word(out, CLUSPROP_SYNTAX_ENDMARK);
  }
  return out;
}

// Accepts what property_list writes, up to 64 entries; a number or byte block among them refuses
// the list. Bytes after the last entry are not looked at. out is set on success alone and may be
// null.
bool parse_property_list(std::string_view bytes, std::vector<std::pair<std::u16string, std::u16string>>* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  auto word = [&](uint32_t* v) {
    // The bytes left are checked before at moves, so at stays within the size and this subtraction
    // cannot wrap.
    if (bytes.size() - at < 4) return false;
    *v = le_n::get32(p + at);
    at += 4;
    return true;
  };
  auto sz = [&](uint32_t syntax, std::u16string* text) {
    uint32_t s = 0, len = 0;
    // A length of at least 2 keeps len - 2 below from wrapping. The upper bound is max_field units
    // and the terminator.
    if (!word(&s) || s != syntax || !word(&len) || len < 2 || len % 2 || len > 2 * max_field + 2) return false;
    const size_t padded = len + (4 - len % 4) % 4;
    if (bytes.size() - at < padded) return false;
    *text = utf16le_units(p + at, len - 2);
    // The last unit must be the terminator and no NUL may come before it, so the text is the same
    // whether taken by length or up to the first NUL.
    if (le_n::get16(p + at + len - 2) != 0 || text->find(u'\0') != std::u16string::npos) return false;
    at += padded;
    return true;
  };
  uint32_t count = 0;
  if (!word(&count) || count > 64) return false;
  std::vector<std::pair<std::u16string, std::u16string>> values;
  for (uint32_t i = 0; i < count; ++i) {
    std::pair<std::u16string, std::u16string> v;
    uint32_t end = 1;
    if (!sz(CLUSPROP_SYNTAX_NAME, &v.first) || !sz(CLUSPROP_SYNTAX_LIST_VALUE_SZ, &v.second) || !word(&end) ||
        end != CLUSPROP_SYNTAX_ENDMARK)
      return false;
    values.push_back(std::move(v));
  }
  if (out) *out = std::move(values);
  return true;
}

// Same layout as property_list, with the kind of value chosen by flags: dword wins if both are
// set, and text is used when neither is.
std::string typed_property_list(const std::vector<prop_s>& values) {
  std::string out;
  put_word(out, static_cast<uint32_t>(values.size()));
  for (const auto& v : values) {
    put_sz(out, CLUSPROP_SYNTAX_NAME, v.name);
    if (v.dword) {
      put_word(out, CLUSPROP_SYNTAX_LIST_VALUE_DWORD);
      put_word(out, 4);
      put_word(out, v.value);
    } else if (v.binary) {
      put_word(out, CLUSPROP_SYNTAX_LIST_VALUE_BINARY);
      put_word(out, static_cast<uint32_t>(v.bytes.size()));
      out += v.bytes;
      // The length written above leaves the padding out: a block of 5 bytes is stored with length
      // 5 and 3 zero bytes after it.
      out.append((4 - v.bytes.size() % 4) % 4, '\0');
    } else {
      put_sz(out, CLUSPROP_SYNTAX_LIST_VALUE_SZ, v.text);
    }
    put_word(out, CLUSPROP_SYNTAX_ENDMARK);
  }
  return out;
}

// Reads what typed_property_list writes, up to 256 entries. Unlike parse_property_list it picks
// the kind of a value from its syntax word, so syntax and length are read here and the text helper
// is handed the length.
bool parse_properties(std::string_view bytes, std::vector<prop_s>* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  auto word = [&](uint32_t* v) {
    if (bytes.size() - at < 4) return false;
    *v = le_n::get32(p + at);
    at += 4;
    return true;
  };
  // A string value of len bytes (its terminator counted), padded to 4.
  auto text = [&](uint32_t len, std::u16string* t) {
    if (len < 2 || len % 2 || len > 2 * max_field + 2) return false;
    const size_t padded = len + (4 - len % 4) % 4;
    if (bytes.size() - at < padded) return false;
    *t = utf16le_units(p + at, len - 2);
    if (le_n::get16(p + at + len - 2) != 0 || t->find(u'\0') != std::u16string::npos) return false;
    at += padded;
    return true;
  };
  uint32_t count = 0;
  if (!word(&count) || count > 256) return false;
  std::vector<prop_s> values;
  for (uint32_t i = 0; i < count; ++i) {
    prop_s v;
    uint32_t syntax = 0, len = 0, end = 1;
    if (!word(&syntax) || syntax != CLUSPROP_SYNTAX_NAME || !word(&len) || !text(len, &v.name)) return false;
    if (!word(&syntax) || !word(&len)) return false;
    if (syntax == CLUSPROP_SYNTAX_LIST_VALUE_DWORD) {
      if (len != 4 || !word(&v.value)) return false;
      v.dword = true;
    } else if (syntax == CLUSPROP_SYNTAX_LIST_VALUE_BINARY) {
      // Widening len first keeps the sum from wrapping: in 32 bits 0xFFFFFFFD + 3 would be 0.
      const size_t padded = size_t(len) + (4 - len % 4) % 4;
      if (len > max_binary || bytes.size() - at < padded) return false;
      v.bytes.assign(bytes.data() + at, len);
      v.binary = true;
      at += padded;
    } else if (syntax != CLUSPROP_SYNTAX_LIST_VALUE_SZ || !text(len, &v.text)) {
      return false;
    }
    if (!word(&end) || end != CLUSPROP_SYNTAX_ENDMARK) return false;
    values.push_back(std::move(v));
  }
  if (out) *out = std::move(values);
  return true;
}

namespace {
// kind: 0 a string, 1 a number, 2 a byte block.
uint32_t find_property(const void* list, uint32_t size, const char16_t* name, int kind, prop_s* found) {
  // The whole list is parsed before the search, so a damaged entry gives ERROR_INVALID_DATA even
  // when the wanted one stands before it.
  std::vector<prop_s> values;
  if (!list || !name || !parse_properties(std::string_view(static_cast<const char*>(list), size), &values))
    return ERROR_INVALID_DATA;
  const std::string wanted = utf16_to_utf8(name);
  for (auto& v : values)
    if (same_name(utf16_to_utf8(v.name), wanted)) {
      // The first entry of the name decides. If it is of another kind the answer is
      // ERROR_INVALID_DATA, not ERROR_FILE_NOT_FOUND, and later entries of that name are not
      // tried.
      if ((v.dword ? 1 : v.binary ? 2 : 0) != kind) return ERROR_INVALID_DATA;
      *found = std::move(v);
      return ERROR_SUCCESS;
    }
  return ERROR_FILE_NOT_FOUND;
}
}  // namespace

uint32_t ResUtilFindSzProperty(const void* list, uint32_t size, const char16_t* name, std::u16string* value) {
  prop_s v;
  const uint32_t e = find_property(list, size, name, 0, &v);
  // value is left alone on failure, and a null value makes the call a test that the string
  // property is there.
  if (!e && value) *value = v.text;
  return e;
}

uint32_t ResUtilFindBinaryProperty(const void* list, uint32_t size, const char16_t* name, std::string* value) {
  prop_s v;
  // A block of no bytes is still a found property: the call succeeds and value becomes empty.
  const uint32_t e = find_property(list, size, name, 2, &v);
  if (!e && value) *value = std::move(v.bytes);
  return e;
}

uint32_t ResUtilFindDwordProperty(const void* list, uint32_t size, const char16_t* name, uint32_t* value) {
  prop_s v;
  // Text is not converted: a string "5" under this name gives ERROR_INVALID_DATA.
  const uint32_t e = find_property(list, size, name, 1, &v);
  if (!e && value) *value = v.value;
  return e;
}

}  // namespace plat::clus
