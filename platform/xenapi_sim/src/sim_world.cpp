// The simulated host's files: world.xml read and saved, users.cfg, faults.cfg
// and the request log.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "xenapi_sim/xenapi_sim.h"

namespace xenapi_sim {

namespace {

// Bounds on what a test's files may make the host hold.
constexpr size_t max_file = 4 * 1024 * 1024;
// Tested as each object opens, against what the map already holds: the 100000th is still taken,
// the next one fails the load.
constexpr size_t max_objects = 100000;

// What the expat callbacks share through the user data pointer. One object, one field and one item
// or entry can be open at a time, and the single text buffer serves whichever is innermost.
struct parse_s {
  // Points at the host's own map, so an object is in place as soon as its end tag is seen, before
  // the rest of the document is known to be good.
  std::map<std::string, object_s>* objects;
  object_s current;
  bool in_object = false;
  std::string field, key, text;
  value_s value;
  bool in_field = false, in_part = false;
  // Once set, the start and end handlers do nothing more. Expat itself reads on, so load() has to
  // look at this flag as well as at the parser's status.
  bool failed = false;
  std::string why;
};

// Expat hands over names and values alternating in one array ended by a null, hence the step of
// two. The result points into that array and lives only for the callback, so callers copy it.
const char* attr(const XML_Char** a, const char* name) {
  for (; a && *a; a += 2)
    if (std::string(a[0]) == name) return a[1];
  return nullptr;
}

void on_start(void* data, const XML_Char* el, const XML_Char** a) {
  auto* p = static_cast<parse_s*>(data);
  const std::string name = el;
  if (p->failed) return;
  if (name == "object") {
    const char* cls = attr(a, "class");
    const char* ref = attr(a, "ref");
    const char* uuid = attr(a, "uuid");
    // The ref is the map's key, so it may be neither empty nor repeated. Earlier objects are found
    // by count() because on_end has stored them already.
    if (p->in_object || !cls || !ref || !*ref || p->objects->count(ref) || p->objects->size() >= max_objects) {
      p->failed = true;
      p->why = "an object nested, without class or ref, twice, or too many";
      return;
    }
    p->current = object_s{cls, ref, uuid ? uuid : "", {}};
    p->in_object = true;
  } else if (name == "field" && p->in_object) {
    const char* n = attr(a, "name");
    const char* type = attr(a, "type");
    if (!n) return;
    p->field = n;
    p->value = value_s{};
    const std::string t = type ? type : "";
    // A missing or unknown type reads as text, which is why _save() writes no type for text
    // fields.
    p->value.kind = t == "bool" ? value_s::boolean : t == "list" ? value_s::list : t == "map" ? value_s::map : value_s::text;
    p->in_field = true;
    p->text.clear();
  } else if ((name == "item" || name == "entry") && p->in_field) {
    const char* k = attr(a, "key");
    p->key = k ? k : "";
    p->in_part = true;
    // Drops the white space gathered between the field's tag and this one, so an indented list
    // still yields the bare item.
    p->text.clear();
  }
}

void on_end(void* data, const XML_Char* el) {
  auto* p = static_cast<parse_s*>(data);
  const std::string name = el;
  if (p->failed) return;
  if (name == "object" && p->in_object) {
    (*p->objects)[p->current.ref] = p->current;
    p->in_object = false;
  } else if (name == "field" && p->in_field) {
    // A list or map has its content in items or entries already; what text is left over is only
    // what stood around them.
    if (p->value.kind == value_s::text || p->value.kind == value_s::boolean) p->value.s = p->text;
    p->current.fields[p->field] = p->value;
    p->in_field = false;
  } else if (name == "item" && p->in_part) {
    p->value.items.push_back(p->text);
    p->in_part = false;
  } else if (name == "entry" && p->in_part) {
    p->value.entries.emplace_back(p->key, p->text);
    p->in_part = false;
  }
}

void on_text(void* data, const XML_Char* s, int n) {
  auto* p = static_cast<parse_s*>(data);
  // Expat may deliver one element's text in several pieces, so they are appended. The length is
  // tested before the append, so the last piece can carry the text past 65536.
  if ((p->in_field || p->in_part) && p->text.size() < 65536) p->text.append(s, static_cast<size_t>(n));
}

bool read_small(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[65536];
  out->clear();
  // The last block is usually short, which makes read() fail while gcount() is still positive. A
  // file of 70000 bytes comes as 65536, then 4464, then ends the loop with 0.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out->append(buf, static_cast<size_t>(in.gcount()));
    if (out->size() > max_file) return false;
  }
  return true;
}

std::string attr_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// The root is kept first because every later path is built from it. A missing or oversized
// users.cfg is no failure: the host then simply gains no users.
bool host_c::load(const std::string& r, std::string* why) {
  root = r;
  std::string text;
  if (!read_small(root + "/xenapi/world.xml", &text)) {
    *why = "no readable world.xml (at most 4 MiB)";
    return false;
  }
  parse_s p;
  p.objects = &_objects;
  XML_Parser x = XML_ParserCreate(nullptr);
  XML_SetUserData(x, &p);
  XML_SetElementHandler(x, on_start, on_end);
  XML_SetCharacterDataHandler(x, on_text);
  const bool ok = XML_Parse(x, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  // The error code lives in the parser, so it is read before the parser is freed.
  if (!ok) *why = XML_ErrorString(XML_GetErrorCode(x));
  XML_ParserFree(x);
  if (!ok) return false;
  if (p.failed) {
    *why = p.why;
    return false;
  }
  std::string users;
  if (read_small(root + "/xenapi/users.cfg", &users)) {
    std::istringstream in(users);
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> w = words(line);
      // Lines of any other word count are passed over, and a name given twice keeps its last
      // value.
      if (w.size() == 2) _users[w[0]] = w[1];
    }
  }
  return true;
}

// Writes the form that on_start and on_end read back. Field text follows the tag directly, since
// on_text would take any added white space as part of the value.
bool host_c::_save() {
  std::string out = "<world>\n";
  for (const auto& [ref, o] : _objects) {
    out += " <object class=\"" + attr_escape(o.cls) + "\" ref=\"" + attr_escape(o.ref) + "\" uuid=\"" + attr_escape(o.uuid) + "\">\n";
    for (const auto& [name, v] : o.fields) {
      out += "  <field name=\"" + attr_escape(name) + "\"";
      switch (v.kind) {
        case value_s::text:
          out += ">" + attr_escape(v.s);
          break;
        case value_s::boolean:
          out += " type=\"bool\">" + attr_escape(v.s);
          break;
        case value_s::list:
          out += " type=\"list\">";
          for (const std::string& i : v.items) out += "<item>" + attr_escape(i) + "</item>";
          break;
        case value_s::map:
          out += " type=\"map\">";
          for (const auto& [k, e] : v.entries) out += "<entry key=\"" + attr_escape(k) + "\">" + attr_escape(e) + "</entry>";
          break;
      }
      out += "</field>\n";
    }
    out += " </object>\n";
  }
  out += "</world>\n";
  return plat::write_file_atomic(root + "/xenapi/world.xml", out, 0600);
}

void host_c::_log(const std::string& line) {
  const std::string path = root + "/xenapi/requests.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Line and newline go out in one write on an append descriptor, so another writer's line cannot
  // land between them.
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) < 0) {
  }
  ::close(fd);
}

// Takes the first rule for the method whose count is not 0. A positive count is used up by one, a
// negative one never runs out, and a spent rule lets a later line for the same method apply.
bool host_c::_take_fault(const std::string& method, std::vector<std::string>* rule) {
  std::string text;
  if (!read_small(root + "/xenapi/faults.cfg", &text)) return false;
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool found = false, counted = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    // The count's place: after the kind, after the pause's length.
    const size_t at = w.size() >= 2 && w[1] == "pause" ? 3 : 2;
    if (!found && w.size() > at && w[0] == method) {
      const int left = std::atoi(w[at].c_str());
      if (left != 0) {
        found = true;
        *rule = w;
        // The caller's copy was made before this, so with a count of 2 it sees 2 while the file
        // then holds 1.
        if (left > 0) {
          w[at] = std::to_string(left - 1);
          line.clear();
          for (const std::string& x : w) line += (line.empty() ? "" : " ") + x;
          counted = true;
        }
      }
    }
    // Lines after the match are still collected, or the rewrite below would lose them.
    lines.push_back(line);
  }
  if (counted) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    plat::write_file_atomic(root + "/xenapi/faults.cfg", out, 0600);
  }
  return found;
}

}  // namespace xenapi_sim
