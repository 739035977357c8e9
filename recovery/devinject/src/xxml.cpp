#include "devinject/xxml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "devinject/sys_utils.h"
#include "platform/utf.h"

namespace devinject {
namespace {

bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool name_char(char16_t c, bool dot) {
  return ascii_letter(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u':' || (dot && c == u'.');
}
bool xml_blank(std::u16string_view t) {
  for (char16_t c : t)
    if (c != u' ' && c != u'\r' && c != u'\n' && c != u'\t') return false;
  return true;
}

}  // namespace

bool CXXmlNode::valid_element_name(std::u16string_view name) {
  if (name.empty()) return true;
  if (!ascii_letter(name[0])) return false;
  for (char16_t c : name)
    if (!name_char(c, false)) return false;
  return true;
}

bool CXXmlNode::valid_attribute_name(std::u16string_view name) {
  if (name.empty() || !ascii_letter(name[0])) return false;
  for (char16_t c : name)
    if (!name_char(c, true)) return false;
  return true;
}

CXXmlNode::~CXXmlNode() {
  // Children one after the other, each freeing its own subtree.
  CXXmlNode* c = FirstChild;
  while (c) {
    CXXmlNode* next = c->NextSibling;
    delete c;
    c = next;
  }
  FirstChild = nullptr;
  Attributes.clear();
  Name.clear();
  Text.clear();
}

CXXmlNode* CXXmlNode::CreateNode(const std::u16string& name) {
  if (!valid_element_name(name)) return nullptr;
  auto* n = new CXXmlNode;
  n->Name = name;
  return n;
}

CXXmlNode* CXXmlNode::GetNode(int relation) {
  switch (relation) {
    case XXNODE_LAST_CHILD: {
      CXXmlNode* c = FirstChild;
      while (c && c->NextSibling) c = c->NextSibling;
      return c;
    }
    case XXNODE_NEXT_SIBLING: return NextSibling;
    case XXNODE_PREV_SIBLING: return PrevSibling;
    case XXNODE_ROOT: {
      CXXmlNode* n = this;
      while (n->Parent) n = n->Parent;
      return n;
    }
    case XXNODE_PARENT: return Parent;
    default: return FirstChild;
  }
}

void CXXmlNode::AppendChild(CXXmlNode* child) {
  if (!child) return;
  child->Parent = this;
  child->NextSibling = nullptr;
  if (!FirstChild) {
    FirstChild = child;
    child->PrevSibling = nullptr;
    return;
  }
  CXXmlNode* last = GetNode(XXNODE_LAST_CHILD);
  last->NextSibling = child;
  child->PrevSibling = last;
}

void CXXmlNode::InsertFirstChild(CXXmlNode* child) {
  if (!child) return;
  child->Parent = this;
  child->PrevSibling = nullptr;
  child->NextSibling = FirstChild;
  if (FirstChild) FirstChild->PrevSibling = child;
  FirstChild = child;
}

std::u16string CXXmlNode::GetAttribute(const std::u16string& name, const std::u16string& def) const {
  if (name.empty()) return def;
  for (const auto& [k, v] : Attributes)
    if (iequals(k, name)) return v;
  return def;
}

int64_t CXXmlNode::GetAttributeInt64(const std::u16string& name) const {
  const std::u16string v = GetAttribute(name, u"");
  if (v.empty()) return 0;
  // strtoll's rules: leading blanks, a sign, digits up to another character, clamped.
  size_t i = 0;
  while (i < v.size() && (v[i] == u' ' || (v[i] >= u'\t' && v[i] <= u'\r'))) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == u'+' || v[i] == u'-')) neg = v[i++] == u'-';
  uint64_t mag = 0;
  bool over = false;
  for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
    const uint64_t d = v[i] - u'0';
    if (mag > (static_cast<uint64_t>(INT64_MAX) + 1 - d) / 10) over = true;
    else mag = mag * 10 + d;
  }
  if (neg) return over || mag > static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : static_cast<int64_t>(0 - mag);
  return over || mag > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(mag);
}

GUID CXXmlNode::GetAttributeGuid(const std::u16string& name) const {
  GUID g;
  if (!parse_guid36(GetAttribute(name, u""), &g)) return GUID{};
  return g;
}

int CXXmlNode::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (!valid_attribute_name(name)) return 0;
  for (auto& [k, v] : Attributes) {
    if (iequals(k, name)) {
      v = value;
      return 1;
    }
  }
  Attributes.emplace(name, value);
  return 1;
}

int CXXmlNode::SetAttributeInt64(const std::u16string& name, int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  SetAttribute(name, plat::utf8_to_utf16(buf));
  return 1;
}

int CXXmlNode::SetAttributeGuid(const std::u16string& name, const GUID& value) {
  return SetAttribute(name, guid36(value));
}

void EscapeXmlText(std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'\'': out += u"&apos;"; break;
      case u'"': out += u"&quot;"; break;
      default: out += c;
    }
  }
  text = std::move(out);
}

std::u16string CXXmlNode::ToString(int indent) const {
  const int n = indent < 0 ? 0 : indent;
  std::u16string s(static_cast<size_t>(n), u'\t');
  s += u'<';
  s += Name;
  if (!Text.empty() && xml_blank(Text)) s += u" xml:space=\"preserve\"";
  for (const auto& [k, v] : Attributes) {
    std::u16string e = v;
    EscapeXmlText(e);
    s += u' ';
    s += k;
    s += u"=\"";
    s += e;
    s += u'"';
  }
  if (FirstChild) {
    s += u'>';
    for (const CXXmlNode* c = FirstChild; c; c = c->NextSibling) {
      s += u"\r\n";
      s += c->ToString(n + 1);
    }
    s += u"\r\n";
    s.append(static_cast<size_t>(n), u'\t');
    s += u"</" + Name + u">";
  } else if (!Text.empty()) {
    std::u16string e = Text;
    EscapeXmlText(e);
    s += u'>' + e + u"</" + Name + u">";
  } else {
    s += u"/>";
  }
  return s;
}

DWORD CXXmlNode::SaveFile(const std::u16string& path) const {
  if (path.empty()) return ERR_INVALID_PARAMETER;
  std::string host;
  if (!host_path_of(path, &host)) return ERR_INVALID_PARAMETER;
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ERR_INVALID_PARAMETER;
  // A text-mode UTF-8 stream: every line feed is stored as CR LF.
  const std::string utf8 = plat::utf16_to_utf8(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + ToString());
  std::string bytes;
  bytes.reserve(utf8.size() + utf8.size() / 32);
  for (char c : utf8) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return 0;
}

}  // namespace devinject
