#include "utl/xml_writer.h"

#include <cstring>

#include "tlog/zktr.h"
#include "utl/ascii_write.h"
#include "utl/file.h"
#include "utl/stream.h"

namespace {

const void* kind_data(int kind) { return reinterpret_cast<const void*>(static_cast<intptr_t>(kind)); }

int data_kind(const void* data) { return static_cast<int>(reinterpret_cast<intptr_t>(data)); }

}  // namespace

xml_writer_c::xml_writer_c() : _output(new ascii_write_c()) {}

xml_writer_c::~xml_writer_c() {
  close_xml();
  delete _output;
}

bool xml_writer_c::is_open() const { return _output->is_open(); }

int64_t xml_writer_c::position() const {
  return is_open() ? _output->file()->tell() + int64_t(_pending.size()) : -1;
}

void xml_writer_c::_flush() {
  if (_pending.empty()) return;
  if (is_open()) *_output << _pending.c_str();
  _pending.clear();
}

void xml_writer_c::_write(const utl_stream_c& line) {
  // Lines go out in blocks: a file call per line was most of a report's cost.
  if (!is_open()) return;
  _pending += line.c_str();
  if (_pending.size() >= pending_limit) _flush();
}

void xml_writer_c::_push(const char* tag, int kind) { _open.insert(tag, kind_data(kind)); }

void xml_writer_c::_pop() {
  if (!_open.num()) return;
  _open.first();
  _open.remove_current();
}

void xml_writer_c::_unindent() {
  if (!_indentation.empty()) _indentation.pop_back();
}

int xml_writer_c::_cur_node_type() {
  if (!_open.num()) return 0;
  return data_kind(_open.first());
}

bool xml_writer_c::open_xml(const char* path, const char* style_sheet, const char* schema,
                            const char* root) {
  ZKTR_ENTRY("xml_writer_c::open_xml");
  if (!path || !root || !*root) return false;
  ascii_write_c writer;
  if (!writer.open(path)) {
    ZKTR_PRINT(TR_ERROR, "Cannot create temporary file %s\n", path);
    return false;
  }
  return _open_xml(writer, style_sheet, schema, root);
}

bool xml_writer_c::_open_xml(ascii_write_c& writer, const char* style_sheet, const char* schema,
                             const char* root) {
  ZKTR_ENTRY("xml_writer_c::_open_xml");
  if (!writer.is_open() || !root || !*root) return false;
  close_xml();
  _output->attach(writer.detach());

  utl_stream_c line;
  line << "<?xml version=\"1.0\" encoding=\"" << "UTF-8" << "\"?>\r\n";
  if (style_sheet) line << "<?xml-stylesheet type=\"text/xsl\" href=\"" << style_sheet << "\"?>\r\n";
  if (schema) {
    utl_stream_c location;
    for (const char* p = schema; *p; ++p) {
      if (*p == ' ') location << "%20";
      else location << *p;
    }
    const char* escaped = _translator.translate_to_xml(location.c_str());
    line << "<" << root << " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\""
         << default_namespace << "\" xsi:schemaLocation=\"" << default_namespace << " file://"
         << escaped << "\">\r\n";
  } else {
    line << "<" << root << ">\r\n";
  }
  _write(line);
  _push(root, kind_attributes);
  _indentation += '\t';
  return true;
}

void xml_writer_c::_close_node() {
  ZKTR_ENTRY("xml_writer_c::_close_node");
  if (!_open.num()) return;
  int kind = data_kind(_open.first());
  const char* name = _open.get_current_name();
  const char* tag = name ? name : "[none]";
  if (!is_open()) {
    ZKTR_PRINT(TR_ERROR, "Trying to close xml tag <%s> but _fp is NULL\n", tag);
  } else if (kind == 0 || !name) {
    ZKTR_PRINT(TR_ERROR, "Trying to close wrong xml tag <%s> type=%d\n", tag, kind);
  } else if (kind == kind_empty) {
    utl_stream_c line;
    line << "/>\r\n";
    _write(line);
  } else if (kind == kind_content || kind == kind_attributes) {
    _unindent();
    utl_stream_c line;
    line << _indentation.c_str() << "</" << tag << ">\r\n";
    _write(line);
  }
  _pop();
}

uint32_t xml_writer_c::error() const { return _output->error(); }

bool xml_writer_c::close_xml() {
  ZKTR_ENTRY("xml_writer_c::close_xml");
  bool whole = true;
  if (is_open()) {
    while (_open.num()) _close_node();
    _flush();
    whole = _output->close();
  } else if (_open.num()) {
    _open.first();
    const char* name = _open.get_current_name();
    ZKTR_PRINT(TR_ERROR, "On close of an xml file _fp is NULL, but there are still open tags (<%s>)\n",
               name ? name : "[none]");
    _open.clear();
  }
  _pending.clear();
  _indentation.clear();
  return whole;
}

void xml_writer_c::open_node(const char* tag, int kind) {
  if (!is_open() || !tag) return;
  _push(tag, kind);
  utl_stream_c line;
  line << _indentation.c_str() << "<" << tag;
  if (kind == kind_content) line << ">\r\n";
  _write(line);
  if (kind != kind_empty) _indentation += '\t';
}

void xml_writer_c::end_open_tag() {
  if (!is_open()) return;
  utl_stream_c line;
  if (_cur_node_type() == kind_empty) {
    line << "/>\r\n";
    _write(line);
    _pop();
    return;
  }
  line << ">\r\n";
  _write(line);
}

void xml_writer_c::close_node(const char* tag) {
  ZKTR_ENTRY("xml_writer_c::close_node");
  if (!tag) {
    _close_node();
    return;
  }
  size_t above = 0;
  bool found = false;
  _open.first();
  for (uint64_t i = 0; i < _open.num(); ++i) {
    if (i) _open.next();
    const char* name = _open.get_current_name();
    if (name && std::strcmp(name, tag) == 0) {
      found = true;
      break;
    }
    ++above;
  }
  if (!found || above == 0) return;
  while (above--) _close_node();
}

template <class V>
void xml_writer_c::_add_node(const char* tag, const V& value) {
  if (!is_open() || !tag) return;
  utl_stream_c line;
  line << _indentation.c_str() << "<" << tag << ">" << value << "</" << tag << ">\r\n";
  _write(line);
}

void xml_writer_c::add_node_text(const char* tag, const char* text) {
  if (is_open() && tag) _add_node(tag, _translator.translate_to_xml(text));
}

void xml_writer_c::add_node_uint(const char* tag, uint32_t value) {
  _add_node(tag, static_cast<unsigned int>(value));
}

void xml_writer_c::add_node_int64(const char* tag, int64_t value) { _add_node(tag, static_cast<long long>(value)); }

void xml_writer_c::add_node_uint64(const char* tag, uint64_t value) {
  _add_node(tag, static_cast<unsigned long long>(value));
}

bool xml_writer_c::_check_add_attr(const char* name) {
  ZKTR_ENTRY("xml_writer_c::_check_add_attr");
  if (!is_open() || !name) return false;
  int kind = _cur_node_type();
  if (!_open.num()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to add xml attribute %s to element %s", name, "None");
    return false;
  }
  if (kind == kind_empty || kind == kind_attributes) return true;
  _open.first();
  const char* tag = _open.get_current_name();
  ZKTR_PRINT(TR_DEBUG, "Unable to add xml attribute %s to element %s", name, tag ? tag : "[none]");
  return false;
}

void xml_writer_c::add_attribute(const char* name, const char* value, bool end_tag) {
  if (!_check_add_attr(name)) return;
  utl_stream_c line;
  line << " " << name << "=\"" << _translator.translate_to_xml(value, true) << "\"";
  _write(line);
  if (end_tag) end_open_tag();
}

void xml_writer_c::add_attribute_id(uint32_t id) {
  if (!_check_add_attr("id")) return;
  utl_stream_c line;
  line << " " << "id" << "=\"" << static_cast<unsigned int>(id) << "\"";
  _write(line);
}

void xml_writer_c::add_attribute_int64(const char* name, int64_t value, bool end_tag) {
  if (!_check_add_attr(name)) return;
  utl_stream_c line;
  line << " " << name << "=\"" << static_cast<long long>(value) << "\"";
  _write(line);
  if (end_tag) end_open_tag();
}

void xml_writer_c::add_attribute_uint64(const char* name, uint64_t value, bool end_tag) {
  if (!_check_add_attr(name)) return;
  utl_stream_c line;
  line << " " << name << "=\"" << static_cast<unsigned long long>(value) << "\"";
  _write(line);
  if (end_tag) end_open_tag();
}

void xml_writer_c::add_comment(const char* text) {
  if (!is_open() || !text || !*text) return;
  utl_stream_c line;
  line << _indentation.c_str() << "<!-- " << text << " -->\r\n";
  _write(line);
}
