// Build-time tool: turns the built-in schema's XML into a table of its elements
// and attributes (one string blob, offsets into it), so that a start builds the
// tree without reading XML. Knows only the plain XML the schema uses and stops
// with an error at anything else; a test holds its output against the reader's.
//
//   vkf_schema_table_gen <schema.xml> <out.cpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct node_s {
  uint32_t depth = 0, name = 0, attr_first = 0, attr_count = 0;
};

constexpr uint32_t absent = UINT32_MAX;

class table_c {
 public:
  uint32_t intern(const std::string& s) {
    auto [it, added] = _offsets.emplace(s, static_cast<uint32_t>(_blob.size()));
    if (added) _blob.append(s).push_back('\0');
    return it->second;
  }
  const std::string& blob() const { return _blob; }

 private:
  std::map<std::string, uint32_t> _offsets;
  std::string _blob;
};

[[noreturn]] void fail(const std::string& text, size_t at, const char* why) {
  size_t line = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
  std::fprintf(stderr, "vkf_schema_table_gen: line %zu: %s\n", line, why);
  std::exit(1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

class reader_c {
 public:
  reader_c(const std::string& text, table_c& table) : _t(text), _table(table) {}

  void read(std::vector<node_s>& nodes, std::vector<uint32_t>& attrs, uint32_t& version, uint32_t& encoding) {
    _skip_space();
    if (_t.compare(_p, 5, "<?xml") != 0) fail(_t, _p, "no declaration");
    _p += 5;
    std::vector<std::pair<std::string, std::string>> decl;
    _attributes(decl);
    if (_t.compare(_p, 2, "?>") != 0) fail(_t, _p, "declaration not closed");
    _p += 2;
    version = encoding = absent;
    for (auto& [n, v] : decl) {
      if (n == "version") version = _table.intern(v);
      else if (n == "encoding") encoding = _table.intern(v);
      else if (n != "standalone") fail(_t, _p, "unknown declaration attribute");
    }
    _skip_text();
    if (_p >= _t.size() || _t[_p] != '<') fail(_t, _p, "no root element");
    _element(0, nodes, attrs);
    _skip_space();
    if (_p != _t.size()) fail(_t, _p, "text after the root element");
  }

 private:
  void _skip_space() {
    while (_p < _t.size() && is_space(_t[_p])) ++_p;
  }
  // Element texts are not kept (the configurator reads its schema so).
  void _skip_text() {
    while (_p < _t.size() && _t[_p] != '<') {
      if (_t[_p] == '&') fail(_t, _p, "entity references are not handled");
      ++_p;
    }
  }
  std::string _name() {
    const size_t from = _p;
    while (_p < _t.size() && is_name_char(_t[_p])) ++_p;
    if (_p == from) fail(_t, _p, "a name expected");
    return _t.substr(from, _p - from);
  }
  void _attributes(std::vector<std::pair<std::string, std::string>>& out) {
    for (;;) {
      _skip_space();
      if (_p >= _t.size() || !is_name_char(_t[_p])) return;
      std::string n = _name();
      _skip_space();
      if (_p >= _t.size() || _t[_p] != '=') fail(_t, _p, "'=' expected");
      ++_p;
      _skip_space();
      if (_p >= _t.size() || _t[_p] != '"') fail(_t, _p, "only double-quoted values are handled");
      const size_t from = ++_p;
      while (_p < _t.size() && _t[_p] != '"') {
        if (_t[_p] == '&' || _t[_p] == '<' || _t[_p] == '\n' || _t[_p] == '\t' || _t[_p] == '\r')
          fail(_t, _p, "entity, '<' or white space other than blanks in a value");
        ++_p;
      }
      if (_p >= _t.size()) fail(_t, from, "value not closed");
      out.emplace_back(std::move(n), _t.substr(from, _p - from));
      ++_p;
    }
  }
  void _element(uint32_t depth, std::vector<node_s>& nodes, std::vector<uint32_t>& attrs) {
    ++_p;  // '<'
    if (_p < _t.size() && (_t[_p] == '!' || _t[_p] == '?' || _t[_p] == '/')) fail(_t, _p, "an element expected");
    node_s node;
    node.depth = depth;
    const std::string name = _name();
    node.name = _table.intern(name);
    std::vector<std::pair<std::string, std::string>> list;
    _attributes(list);
    for (size_t i = 0; i < list.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (list[i].first == list[j].first) fail(_t, _p, "an attribute given twice");
    node.attr_first = static_cast<uint32_t>(attrs.size() / 2);
    node.attr_count = static_cast<uint32_t>(list.size());
    for (auto& [n, v] : list) {
      attrs.push_back(_table.intern(n));
      attrs.push_back(_table.intern(v));
    }
    nodes.push_back(node);
    _skip_space();
    if (_t.compare(_p, 2, "/>") == 0) {
      _p += 2;
      return;
    }
    if (_p >= _t.size() || _t[_p] != '>') fail(_t, _p, "'>' expected");
    ++_p;
    for (;;) {
      _skip_text();
      if (_p >= _t.size()) fail(_t, _p, "element not closed");
      if (_t.compare(_p, 2, "</") == 0) {
        _p += 2;
        if (_name() != name) fail(_t, _p, "closing tag of another element");
        _skip_space();
        if (_p >= _t.size() || _t[_p] != '>') fail(_t, _p, "'>' expected");
        ++_p;
        return;
      }
      _element(depth + 1, nodes, attrs);
    }
  }

  const std::string& _t;
  table_c& _table;
  size_t _p = 0;
};

void write_blob(std::ostream& out, const std::string& blob) {
  out << "extern const char strings[] =\n    \"";
  size_t column = 0;
  for (char c : blob) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (u < 32 || u > 126) {
      char code[8];
      std::snprintf(code, sizeof code, "\\%03o", u);
      out << code;
    } else {
      out << c;
    }
    if (++column >= 96 || c == '\0') {
      out << "\"\n    \"";
      column = 0;
    }
  }
  out << "\";\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vkf_schema_table_gen <schema.xml> <out.cpp>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "vkf_schema_table_gen: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string schema = text.str();
  table_c table;
  std::vector<node_s> nodes;
  std::vector<uint32_t> attrs;
  uint32_t version = absent, encoding = absent;
  reader_c(schema, table).read(nodes, attrs, version, encoding);

  std::ostringstream out;
  out << "// Generated by vkf_schema_table_gen from data/vkf_schema.xml; do not edit.\n"
         "#include \"vkf_schema_table.h\"\n\nnamespace vkf_schema_table_n {\n\n";
  write_blob(out, table.blob());
  out << "\nextern const node_s nodes[] = {\n";
  for (const node_s& n : nodes)
    out << "    {" << n.depth << ", " << n.name << ", " << n.attr_first << ", " << n.attr_count << "},\n";
  out << "};\nextern const uint32_t node_count = " << nodes.size() << ";\n\nextern const uint32_t attributes[] = {\n";
  for (size_t i = 0; i < attrs.size(); i += 2) out << "    " << attrs[i] << ", " << attrs[i + 1] << ",\n";
  out << "};\n\nextern const uint32_t version = " << version << "u;\nextern const uint32_t encoding = " << encoding
      << "u;\n\n}  // namespace vkf_schema_table_n\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) {
    std::fprintf(stderr, "vkf_schema_table_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
