// The fake endpoint's state: the inventory read from and saved to
// inventory.xml, the rules of faults.cfg, the request log.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "vsphere_sim/vsphere_sim.h"

namespace vsphere_sim {

namespace {

// Bounds on what a test's file may make the fake hold.
constexpr size_t max_file = 4 * 1024 * 1024;
constexpr size_t max_objects = 100000;
// The test is made before the push, so 64 objects may be open at once and one nested below them is
// refused.
constexpr int max_depth = 64;

// What the expat callbacks share during one parse. At most one kind of property is being read: a
// non-empty prop means text is gathered, a non-empty xml_prop means the elements inside are only
// counted until the property's own end tag.
struct parse_s {
  endpoint_c* ep;
  std::vector<std::string> stack;  // ids of the open objects
  std::string prop, text;          // the open <prop>
  // An open data-object <prop type=...>: its name and type, where its content
  // starts in the file and the elements open inside it.
  std::string xml_prop, xml_type;
  // Byte offset into *file just past the start tag. It holds only because load hands the parser
  // that same string in a single call.
  long xml_from = 0;
  int xml_depth = 0;
  XML_Parser parser = nullptr;
  const std::string* file = nullptr;
  // Setting this does not stop expat. on_start ignores the elements that follow, and load looks at
  // the flag once the parse is over.
  bool failed = false;
  std::string why;
};

// Expat passes attributes as name, value, name, value and a closing null, hence the step of two.
// Null when the name is absent, which differs from an empty value.
const char* attr(const XML_Char** a, const char* name) {
  for (; a && *a; a += 2)
    if (std::string(a[0]) == name) return a[1];
  return nullptr;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void on_start(void* data, const XML_Char* el, const XML_Char** a) {
  auto* p = static_cast<parse_s*>(data);
  const std::string name = el;
  if (p->failed) return;
  // Markup inside a data object may use names such as "object" or "prop" itself. Counting without
  // looking at the name keeps it out of the inventory.
  if (!p->xml_prop.empty()) {
    ++p->xml_depth;
    return;
  }
  if (name == "object") {
    const char* type = attr(a, "type");
    const char* id = attr(a, "id");
    if (!type || !id || !*id || p->ep->objects.count(id) || p->ep->objects.size() >= max_objects ||
        static_cast<int>(p->stack.size()) >= max_depth) {
      p->failed = true;
      p->why = "an object without type or id, twice, or too many or too deep";
      return;
    }
    object_s o;
    o.type = type;
    o.id = id;
    if (const char* n = attr(a, "name")) o.name = n;
    if (const char* r = attr(a, "role")) o.role = r;
    if (!p->stack.empty()) {
      o.parent = p->stack.back();
      // The parent is already in the map, as it is stored before its id goes on the stack.
      // Children keep the order of the file.
      p->ep->objects[o.parent].children.push_back(o.id);
    } else if (p->ep->root_folder.empty()) {
      // The first object outside any other becomes the root folder; later ones at that level do
      // not replace it.
      p->ep->root_folder = o.id;
    }
    p->ep->objects[o.id] = o;
    p->stack.push_back(o.id);
  } else if (name == "prop" && !p->stack.empty()) {
    const char* n = attr(a, "name");
    if (!n) return;
    // A property takes one of three forms, tried in this order: refs is a list of ids split at
    // blanks, type marks a data object kept as markup, and neither means plain text up to the end
    // tag.
    if (const char* refs = attr(a, "refs")) {
      p->ep->objects[p->stack.back()].refs[n] = words(refs);
    } else if (const char* type = attr(a, "type")) {
      p->xml_prop = n;
      p->xml_type = type;
      // In a start handler the index is that of the tag's "<" and the count is the tag's length. A
      // tag of 30 bytes at offset 100 gives 130, the first byte of the content.
      p->xml_from = XML_GetCurrentByteIndex(p->parser) + XML_GetCurrentByteCount(p->parser);
      p->xml_depth = 0;
    } else {
      p->prop = n;
      p->text.clear();
    }
  } else if (name == "about") {
    // The attributes are laid over the product's defaults, so the file names only what differs.
    // omit then takes names out again: omit="build vendor" leaves an about without those two.
    for (const XML_Char** i = a; i && *i; i += 2) p->ep->about[i[0]] = i[1];
    if (const char* omit = attr(a, "omit"))
      for (const std::string& w : words(omit)) p->ep->about.erase(w);
    // The loop above copied the omit attribute along with the others.
    p->ep->about.erase("omit");
  } else if (name == "user") {
    const char* n = attr(a, "name");
    const char* digest = attr(a, "sha256");
    if (n && digest) p->ep->users[n] = digest;
  }
}

void on_end(void* data, const XML_Char* el) {
  auto* p = static_cast<parse_s*>(data);
  const std::string name = el;
  if (!p->xml_prop.empty()) {
    // For content <a><b/></a> the depth goes 1, 2, 1, 0 and each inner end tag returns here. The
    // property's own end tag finds 0 and falls through; the reset below undoes the step to -1.
    if (p->xml_depth-- > 0) return;
    // The content between the start and end tags, as the file has it; an
    // empty element "<prop .../>" has none.
    const long to = XML_GetCurrentByteIndex(p->parser);
    std::string body;
    if (to > p->xml_from && static_cast<size_t>(to) <= p->file->size())
      body = p->file->substr(static_cast<size_t>(p->xml_from), static_cast<size_t>(to - p->xml_from));
    // The body stays as the file spells it, entities included, which is why save writes it back
    // without escaping.
    p->ep->objects[p->stack.back()].xml[p->xml_prop] = {p->xml_type, body};
    p->xml_prop.clear();
    p->xml_depth = 0;
    return;
  }
  if (name == "object" && !p->stack.empty()) {
    p->stack.pop_back();
  } else if (name == "prop" && !p->prop.empty() && !p->stack.empty()) {
    p->ep->objects[p->stack.back()].strings[p->prop] = p->text;
    p->prop.clear();
  }
}

// Expat may hand over one text in several pieces, so they are appended. The limit is tested before
// each piece: the text can pass 65536 by part of one piece, and what follows is dropped.
void on_text(void* data, const XML_Char* s, int n) {
  auto* p = static_cast<parse_s*>(data);
  if (!p->prop.empty() && p->text.size() < 65536) p->text.append(s, static_cast<size_t>(n));
}

bool read_small(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[65536];
  out->clear();
  // The last block is usually short, which makes read fail although bytes came in, so gcount is
  // asked too. A file of 70000 bytes comes as 65536 and then 4464.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out->append(buf, static_cast<size_t>(in.gcount()));
    // Exactly 4 MiB still passes. On this failure *out holds what was read so far.
    if (out->size() > max_file) return false;
  }
  return true;
}

// Serves element text and attribute values alike. Apostrophes stay, as save puts its attributes in
// double quotes.
std::string escape(const std::string& s) {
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

}  // namespace

// Sets the product's about values first, then lets inventory.xml override them. Nothing already in
// the inventory is cleared, so it belongs on a fresh endpoint: an id already held counts as a
// duplicate. On false *why tells the reason, and the inventory may be partly filled.
bool endpoint_c::load(const std::string& r, const std::string& prod, std::string* why) {
  root = r;
  product = prod;
  if (product == "esxi") {
    about = {{"name", "VMware ESXi"}, {"fullName", "VMware ESXi 5.5.0 build-1331820"}, {"vendor", "VMware, Inc."},
             {"version", "5.5.0"}, {"build", "1331820"}, {"localeVersion", "INTL"}, {"localeBuild", "000"},
             {"osType", "vmnix-x86"}, {"productLineId", "embeddedEsx"}, {"apiType", "HostAgent"},
             {"apiVersion", "5.5"}};
  } else if (product == "vcenter") {
    about = {{"name", "VMware vCenter Server"}, {"fullName", "VMware vCenter Server 5.5.0 build-1312298"},
             {"vendor", "VMware, Inc."}, {"version", "5.5.0"}, {"build", "1312298"}, {"localeVersion", "INTL"},
             {"localeBuild", "000"}, {"osType", "linux-x64"}, {"productLineId", "vpx"}, {"apiType", "VirtualCenter"},
             {"apiVersion", "5.5"}};
  } else {
    *why = "--product is esxi or vcenter";
    return false;
  }
  std::string text;
  if (!read_small(root + "/vsphere/inventory.xml", &text)) {
    *why = "no readable inventory.xml (at most 4 MiB)";
    return false;
  }
  parse_s p;
  p.ep = this;
  XML_Parser x = XML_ParserCreate(nullptr);
  p.parser = x;
  p.file = &text;
  XML_SetUserData(x, &p);
  XML_SetElementHandler(x, on_start, on_end);
  XML_SetCharacterDataHandler(x, on_text);
  // The whole file goes in as the final piece. Its size is at most 4 MiB, so it fits an int.
  const bool ok = XML_Parse(x, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!ok) *why = XML_ErrorString(XML_GetErrorCode(x));
  XML_ParserFree(x);
  if (!ok) return false;
  // The XML was well formed, but on_start refused an object.
  if (p.failed) {
    *why = p.why;
    return false;
  }
  if (root_folder.empty()) {
    *why = "the inventory has no root folder";
    return false;
  }
  return true;
}

// Opens the file anew for each line and appends line and newline in one write. When the log cannot
// be opened the line is dropped and the request goes on.
void endpoint_c::log(const std::string& line) {
  const std::string path = root + "/vsphere/requests.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) < 0) {
  }
  ::close(fd);
}

// Reads faults.cfg anew on each call, so an edited rule counts from the next request. The first
// line that fits op and kind and is not used up wins. "Login fault InvalidLogin 2" serves twice,
// its count going to 1 and then 0; after that the search passes on to later lines. rule->left is
// the count before this use.
bool endpoint_c::take_rule(const std::string& op, const std::string& kind, fault_rule_s* rule) {
  std::string text;
  if (!read_small(root + "/vsphere/faults.cfg", &text)) return false;
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    if (!found && w.size() >= 2 && w[0] == op) {
      fault_rule_s r;
      r.op = w[0];
      if (w[1] == "fault" && kind == "fault" && w.size() >= 3) {
        r.kind = "fault";
        r.arg = w[2];
        if (w.size() >= 4) r.left = std::atoi(w[3].c_str());
      } else if (w[1] == "verbatim" && kind == "verbatim" && w.size() >= 3) {
        r.kind = "verbatim";
        r.arg = w[2];
        if (w.size() >= 4) r.left = std::atoi(w[3].c_str());
      } else if (w[1] == "guest" && kind == "guest" && w.size() >= 4) {
        r.kind = "guest";
        r.arg = w[2];
        r.left = std::atoi(w[3].c_str());
      } else if (w[1] == "task" && kind == "task" && w.size() >= 3) {
        // The outcome is part of the kind, as in "task error", so the caller learns it from the
        // rule.
        r.kind = "task " + w[2];
        size_t end = w.size(), from = 3;
        const bool error = w[2] == "error" || w[2] == "error-done" || w[2] == "error-after";
        if (w[2] == "error-after") {
          // Without a number of device changes the rule is void, and clearing the kind makes the
          // search go on. Six digits at most keep atoi in range.
          if (w.size() < 4 || w[3].find_first_not_of("0123456789") != std::string::npos) r.kind.clear();
          else r.after = std::atoi(w[3].substr(0, 6).c_str());
          from = 4;
        }
        // A closing number is the count only if another word stands before it. "task error Busy 3"
        // gives the argument "Busy" and count 3, while "task error 3" keeps "3" as the argument.
        if (error && end > from + 1 && w[end - 1].find_first_not_of("0123456789") == std::string::npos) {
          r.left = std::atoi(w[end - 1].c_str());
          --end;
        }
        for (size_t i = from; i < end; ++i) r.arg += (i > from ? " " : "") + w[i];
      }
      if (!r.kind.empty() && r.left != 0) {
        found = true;
        *rule = r;
        if (r.left > 0) {
          // Counted down in the file, so that a restart goes on where it stood.
          std::string rest;
          for (size_t i = 0; i < w.size() - 1; ++i) rest += w[i] + " ";
          line = rest + std::to_string(r.left - 1);
        }
      }
    }
    lines.push_back(line);
  }
  // Only a counted rule changes the file. All other lines are written back as they were read.
  if (found && rule->left > 0) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    plat::write_file_atomic(root + "/vsphere/faults.cfg", out, 0600);
  }
  return found;
}

// The name must be a plain file name in the vsphere folder. A NUL is refused because the path
// would end there once passed on as a C string.
bool endpoint_c::read_recorded(const std::string& name, std::string* out) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos)
    return false;
  return read_small(root + "/vsphere/" + name, out);
}

bool endpoint_c::save() {
  std::string out = "<inventory>\n";
  out += " <about";
  for (const auto& [k, v] : about) out += " " + k + "=\"" + escape(v) + "\"";
  out += "/>\n";
  for (const auto& [n, d] : users) out += " <user name=\"" + escape(n) + "\" sha256=\"" + escape(d) + "\"/>\n";
  // Depth-first from the root folder, children in their order.
  struct frame_s {
    std::string id;
    size_t next;
  };
  // The stack replaces recursion, and its size is also the indentation of the object tags.
  std::vector<frame_s> stack{{root_folder, 0}};
  auto open = [&](const object_s& o) {
    out += std::string(stack.size(), ' ') + "<object type=\"" + escape(o.type) + "\" id=\"" + escape(o.id) +
           "\" name=\"" + escape(o.name) + "\"" + (o.role.empty() ? "" : " role=\"" + escape(o.role) + "\"") + ">\n";
    for (const auto& [k, v] : o.strings) out += "  <prop name=\"" + escape(k) + "\">" + escape(v) + "</prop>\n";
    for (const auto& [k, v] : o.xml)
      out += "  <prop name=\"" + escape(k) + "\" type=\"" + escape(v.type) + "\">" + v.body + "</prop>\n";
    for (const auto& [k, v] : o.refs) {
      std::string joined;
      for (const std::string& r : v) joined += (joined.empty() ? "" : " ") + r;
      out += "  <prop name=\"" + escape(k) + "\" refs=\"" + escape(joined) + "\"/>\n";
    }
  };
  open(objects[root_folder]);
  while (!stack.empty()) {
    frame_s& f = stack.back();
    const object_s& o = objects[f.id];
    if (f.next < o.children.size()) {
      // The child is copied and next advanced before push_back, which may move the frames and
      // leave f dangling.
      const std::string child = o.children[f.next++];
      stack.push_back({child, 0});
      open(objects[child]);
    } else {
      // The object is still on the stack here, so its end tag lines up with its start tag.
      out += std::string(stack.size(), ' ') + "</object>\n";
      stack.pop_back();
    }
  }
  out += "</inventory>\n";
  return plat::write_file_atomic(root + "/vsphere/inventory.xml", out, 0600);
}

}  // namespace vsphere_sim
