/*
 * Parses XML into the nodes of an xml_document_c, taking characters from get_char, which the file
 * reader and the in-memory reader supply. read_tag loads the bytes between two angle brackets into
 * _tag, and read_token cuts names and values out of that buffer in place, with _position marking
 * how far it has got. parse_element works on this buffer and recurses for nested elements until
 * each one is complete. Buffer, position, line count and error carry over from call to call, so
 * reset comes before new input.
 */
#include "utl/xml_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tlog/zktr.h"
#include "utl/xml_document.h"
#include "xml_trace_quote.h"

namespace {

// Starting size of the tag buffer, and the room left above max_tag_length when it grows.
constexpr size_t tag_step = 512;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ends_with(const char* text, size_t n, const char* suffix) {
  size_t k = std::strlen(suffix);
  return n >= k && std::memcmp(text + n - k, suffix, k) == 0;
}

}  // namespace

// ---- xml_base_reader_c ----

xml_base_reader_c::xml_base_reader_c()
    : _tag(static_cast<char*>(std::calloc(tag_step, 1))), _capacity(tag_step) {
  if (!_tag) throw std::bad_alloc();
}

xml_base_reader_c::~xml_base_reader_c() { std::free(_tag); }

int xml_base_reader_c::get_char() { return end_of_input; }

void xml_base_reader_c::unget_char() {}

void xml_base_reader_c::reset() {
  std::memset(_tag, 0, _capacity);
  _tag_used = 0;
  _position = 0;
  _line = _tag_line = 1;
  _error.clear();
}

// Line ends are counted here and unget_char does not take them back, so a newline must not be
// given back.
int xml_base_reader_c::_next_char() {
  const int c = get_char();
  if (c == '\n') ++_line;
  return c;
}

// Always returns false, so callers can return its result directly. Only the first reason is kept:
// when read_tag has already refused a cut-off tag, the later "no declaration" from
// read_declaration does not hide it.
bool xml_base_reader_c::_refuse(const std::string& reason) {
  if (_error.empty()) _error = "line " + std::to_string(_tag_line) + ": " + reason;
  return false;
}

void xml_base_reader_c::_grow_tag() {
  // Whole 512-byte steps, doubling, so that a long tag is not copied over and
  // over again.
  size_t capacity = _capacity * 2;
  // read_tag refuses a tag that would pass max_tag_length, so this cap still leaves room for the
  // terminator.
  if (capacity > max_tag_length + tag_step) capacity = max_tag_length + tag_step;
  char* grown = static_cast<char*>(std::realloc(_tag, capacity));
  if (!grown) throw std::bad_alloc();
  std::memset(grown + _capacity, 0, capacity - _capacity);
  _tag = grown;
  _capacity = capacity;
}

// Skips everything up to the next '<' and loads the tag without its brackets. Input that ends
// before a tag gives false without an error; a tag that is cut off or too long sets one.
bool xml_base_reader_c::read_tag() {
  ZKTR_ENTRY("xml_base_reader_c::read_tag");
  // Only the bytes used by the previous tag can be non-zero.
  std::memset(_tag, 0, _tag_used);
  _tag_used = 0;
  _position = 0;
  int c;
  do {
    c = _next_char();
    if (c == end_of_input) return false;
  } while (c != '<');
  // Errors and nodes report the line where the tag starts, not where it ends.
  _tag_line = _line;
  size_t n = 0;
  for (;;) {
    // The n < 5 test below keeps the dashes that open a comment from also closing it: at "!--" and
    // "!---" a '>' is still text, while "!----" is a complete, empty comment.
    c = _next_char();
    if (c == end_of_input) return _refuse("the input ends inside a tag");
    // A comment runs to "-->": a ">" inside it is its text.
    if (c == '>' && !(n >= 3 && std::strncmp(_tag, "!--", 3) == 0 && (n < 5 || !ends_with(_tag, n, "--")))) break;
    // Line breaks become spaces, so a tag spread over several lines parses like one on a single
    // line.
    if (c == '\r' || c == '\n') c = ' ';
    if (n == max_tag_length) {
      ZKTR_PRINT(TR_ERROR, "XML tag longer than %zu bytes refused\n", max_tag_length);
      return _refuse("a tag is longer than " + std::to_string(max_tag_length) + " bytes");
    }
    // One byte stays free for the terminator written after the loop.
    if (n >= _capacity - 1) _grow_tag();
    _tag[n++] = static_cast<char>(c);
    // Updated with each byte, so that a tag refused halfway is also cleared by the next read_tag.
    _tag_used = n;
  }
  _tag[n] = '\0';
  _position = 0;
  return true;
}

// Returns a pointer into _tag, good until the next read_tag, with the delimiter overwritten by a
// terminator. On failure it returns null and _position stays where it was, so the caller can try
// another delimiter. For the tag item id="7", the delimiter ' ' gives item and position 5, '='
// then gives id and position 8, and a quoted '"' gives 7 and position 11.
char* xml_base_reader_c::read_token(char delimiter, bool skip_white_space, bool quoted) {
  size_t saved = _position;
  size_t p = _position;
  if (skip_white_space)
    while (is_space(_tag[p])) ++p;
  bool white_space_allowed = !skip_white_space || quoted;
  if (_tag[p] == '\0') return nullptr;
  if (quoted) {
    if (_tag[p] != delimiter) return nullptr;
    ++p;
  }
  size_t start = p;
  for (;; ++p) {
    char c = _tag[p];
    // The delimiter is tested before white space, so a space can itself end a token, and '\0' asks
    // for the whole rest of the tag.
    if (c == delimiter) break;
    if (c == '\0') {  // the delimiter never came
      _position = saved;
      return nullptr;
    }
    if (!white_space_allowed && is_space(c)) {
      _position = saved;
      return nullptr;
    }
  }
  if (delimiter != '\0') {
    _tag[p] = '\0';
    _position = p + 1;
  } else {
    _position = p;
  }
  return _tag + start;
}

// Skips white space as a side effect, so _position is at the next token when this returns false.
// The two characters ^M also end the tag, and what follows them is cut off.
bool xml_base_reader_c::at_line_end() {
  while (is_space(_tag[_position])) ++_position;
  char c = _tag[_position];
  if (c == '\0') return true;
  if (c == '\n' || (c == '^' && _tag[_position + 1] == 'M')) {
    _tag[_position] = '\0';
    return true;
  }
  return false;
}

bool xml_base_reader_c::validate_name_for_type(const char* name, int node_type) {
  switch (node_type) {
    case 1:
    case 2:
      return xml_document_c::validate_xml_name(name);
    case 6:
    case 10:
    case 13:
      return true;
    default:
      return false;
  }
}

// Reads name="value" pairs; with store set only the three declaration names
// are taken (any other ends the list), otherwise any name is skipped over.
bool xml_base_reader_c::_read_pseudo_attributes(bool store) {
  for (;;) {
    // After the last pair only "?" is left. It has no '=', so read_token fails and leaves
    // _position there for the comparison below.
    char* name = read_token('=', true, false);
    if (!name) break;
    int which = std::strcmp(name, "version") == 0      ? 1
                : std::strcmp(name, "encoding") == 0   ? 2
                : std::strcmp(name, "standalone") == 0 ? 3
                                                       : 0;
    if (store && which == 0) break;
    char* value = read_token('"', true, true);
    if (store) {
      if (which == 1) _document->set_version(value);
      if (which == 2) _document->set_encoding(value);
      if (which == 3) _document->set_standalone(value);
    }
    if (!value) break;
  }
  while (is_space(_tag[_position])) ++_position;
  if (std::strcmp(_tag + _position, "?") != 0) return false;
  _position += 1;
  return true;
}

bool xml_base_reader_c::read_declaration() {
  ZKTR_ENTRY("xml_base_reader_c::read_declaration");
  if (!_document) return false;
  if (!read_tag()) return _refuse("no declaration");
  const char* space = std::strchr(_tag, ' ');
  // The space must be at index 4, so "?xml-stylesheet" is not taken for a declaration.
  if (!space || space - _tag != 4 || std::strncmp(_tag, "?xml", 4) != 0) return _refuse("no declaration");
  return _read_declaration_rest();
}

bool xml_base_reader_c::_read_declaration_rest() {
  // The first byte after "?xml" and its space.
  _position = 5;
  bool rest_ok = _read_pseudo_attributes(true);
  if (_document->version() != nullptr && rest_ok) return true;
  return _refuse("the declaration cannot be read");
}

bool xml_base_reader_c::read_style_sheet() {
  ZKTR_ENTRY("xml_base_reader_c::read_style_sheet");
  if (!read_tag()) return false;
  const char* space = std::strchr(_tag, ' ');
  const size_t n = std::strlen("?xml-stylesheet");
  // A different tag gives false while _position is still 0, so a parse_element that follows takes
  // the tag already in the buffer.
  if (!space || static_cast<size_t>(space - _tag) != n || std::strncmp(_tag, "?xml-stylesheet", n) != 0)
    return false;
  _position = n + 1;
  return _read_pseudo_attributes(false);
}

bool xml_base_reader_c::parse_element(xml_node_c* parent, bool ignore_text) {
  // Starting from the parent's own depth makes the nesting limit hold across separate calls too.
  return _parse_element(parent, ignore_text, parent ? static_cast<int>(parent->depth()) + 1 : 0);
}

// Handles one step of parent's content: a child element with everything in it, a comment, a CDATA
// section or parent's own end tag. A null parent means that the root element is expected.
bool xml_base_reader_c::_parse_element(xml_node_c* parent, bool ignore_text, int depth) {
  ZKTR_ENTRY("xml_base_reader_c::parse_element");
  if (!_document) return false;
  char* text;
  size_t n;
  for (;;) {
    // A tag that still has unread bytes is used before a new one is read.
    if (at_line_end() && !read_tag()) {
      if (parent) return _refuse(std::string("the input ends before </") + (parent->name() ? parent->name() : "") + ">");
      return _refuse("the input ends before the root element");
    }
    text = _tag + _position;
    n = std::strlen(text);
    if (starts_with(text, "!--")) {
      // Moving to the end of the buffer makes the next at_line_end ask for a new tag.
      _position += n;
      if (!ends_with(text, n, "--")) return _refuse("a comment does not end with \"-->\"");
      // Before the root, a comment only comes first; inside an element it
      // counts as a step of the element's content.
      if (parent) return true;
      continue;
    }
    break;
  }
  // Ten is the length of an empty section: eight opening characters plus "]]".
  if (n >= 10 && starts_with(text, "![CDATA[")) {
    _position += n;
    return ends_with(text, n, "]]") || _refuse("a CDATA section does not end with \"]]>\"");
  }
  if (text[0] == '/') {
    ++_position;
    const char* name = read_token('\0', true, false);
    if (!name || !parent) return _refuse(std::string("an end tag </") + (name ? name : "") + "> without its start tag");
    const char* tag = parent->name() ? parent->name() : "";
    if (std::strcmp(name, tag) != 0) return _refuse(std::string("the end tag </") + name + "> does not close <" + tag + ">");
    // Ends the loop at the bottom of the call that created parent.
    parent->set_complete(1);
    return true;
  }

  if (depth > max_depth) {
    ZKTR_PRINT(TR_ERROR, "XML elements nested deeper than %d levels refused\n", max_depth);
    return _refuse("elements are nested deeper than " + std::to_string(max_depth) + " levels");
  }
  bool empty = n > 0 && text[n - 1] == '/';
  // The slash is cut off before the name is read, or "br/" would be the name.
  if (empty) text[n - 1] = '\0';
  size_t saved = _position;
  // A name without attributes runs to the end of the tag. If white space follows it this read
  // fails, and a space and then a tab are tried as its end.
  const char* name = read_token('\0', true, false);
  if (!name) {
    _position = saved;
    name = read_token(' ', true, false);
  }
  if (!name) {
    _position = saved;
    name = read_token('\t', true, false);
  }
  if (!name || !xml_document_c::validate_xml_name(name))
    return _refuse(std::string("<") + (name ? name : "") + "> is not an element");
  xml_node_c* node = new xml_node_c(name, nullptr, 0);
  node->set_line(_tag_line);
  // The node is added before its attributes are read. From then on the document holds it, so later
  // refusals do not delete it.
  if (!_document->add_node(node, parent)) {
    delete node;
    return _refuse(std::string("<") + name + "> cannot be added");
  }

  while (!at_line_end()) {
    const char* attr_name = read_token('=', true, false);
    if (!attr_name || !xml_document_c::validate_xml_name(attr_name))
      return _refuse(std::string("an attribute of <") + node->name() + "> cannot be read");
    const char* value = read_token('"', true, true);
    if (!value) return _refuse(std::string("the value of ") + attr_name + " in <" + node->name() + "> cannot be read");
    node->add_attribute(attr_name, _translator.translate_from_xml(value));
  }

  // Collects the text between the start tag and the next '<'. With ignore_text set, the next
  // read_tag skips over it instead.
  if (!ignore_text) {
    std::string collected;
    for (;;) {
      int c = _next_char();
      if (c == end_of_input) break;
      if (c == '<') {
        // read_tag looks for the '<' itself, so it has to be given back.
        unget_char();
        break;
      }
      // Tabs and line breaks are dropped even between words, while inner spaces stay: "a", a
      // newline, a space and "b" give "a b".
      if (c == '\t' || c == '\r' || c == '\n') continue;
      collected += static_cast<char>(c);
    }
    size_t first = 0, last = collected.size();
    while (first < last && is_space(collected[first])) ++first;
    while (last > first && is_space(collected[last - 1])) --last;
    if (last > first) {
      collected = collected.substr(first, last - first);
      node->set_text(_translator.translate_from_xml(collected.c_str()));
    }
  }

  if (empty) {
    node->set_complete(1);
    return true;
  }
  // Children may follow the text; the end tag completes the element.
  do {
    if (!_parse_element(node, ignore_text, depth + 1)) return false;
  } while (!node->complete());
  return true;
}

// ---- xml_file_reader_c ----

xml_file_reader_c::~xml_file_reader_c() { _file.close(); }

// A read error and the end of the file both count as the end of input.
bool xml_file_reader_c::_refill() {
  if (!_buffer) return false;
  const int64_t n = _file.read(_buffer.get(), block);
  if (n <= 0) return false;
  _used = size_t(n);
  _at = 0;
  return true;
}

int xml_file_reader_c::get_char() {
  if (_at >= _used && !_refill()) return end_of_input;
  return _buffer[_at++];
}

void xml_file_reader_c::unget_char() {
  // The byte last returned is still in the block, even just after a refill, so one step back
  // works.
  if (_at > 0) --_at;
}

void xml_file_reader_c::reset() {
  xml_base_reader_c::reset();
  _file.close();
  _used = _at = 0;
}

bool xml_file_reader_c::open_xml(const char* path) {
  ZKTR_ENTRY("xml_file_reader_c::open_xml");
  if (!path || !*path) return false;
  reset();
  if (!_file.open(path, "r", nullptr, open_sequential_scan | open_pre_read)) {
    ZKTR_PRINT(TR_ERROR, "Can not open XML file %s (%s)\n", path, std::strerror(errno));
    return false;
  }
  // The block is allocated once and reused for later files.
  if (!_buffer) _buffer.reset(new (std::nothrow) unsigned char[block]);
  return _buffer != nullptr;
}

// ---- xml_stream_reader_c ----

xml_stream_reader_c::~xml_stream_reader_c() { delete[] _input; }

int xml_stream_reader_c::get_char() {
  if (_size == 0 || _read_position >= _size) return end_of_input;
  // The cast returns bytes from 0x80 up as 128 to 255; with a signed char they would come back
  // negative.
  return static_cast<unsigned char>(_input[_read_position++]);
}

void xml_stream_reader_c::unget_char() {
  if (_read_position > 0) --_read_position;
}

// Frees the text as well, so it has to run before set_text, not after it.
void xml_stream_reader_c::reset() {
  xml_base_reader_c::reset();
  delete[] _input;
  _input = nullptr;
  _size = _read_position = 0;
}

// Works on its own copy, so the caller may free text afterwards. Null or empty text is refused and
// leaves the present input in place.
bool xml_stream_reader_c::set_text(const char* text) {
  if (!text || !*text) return false;
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  delete[] _input;
  _input = copy;
  _size = n;
  _read_position = 0;
  return true;
}
