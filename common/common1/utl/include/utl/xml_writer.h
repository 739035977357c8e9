// Writes an XML file as a stream, element by element, without building a tree:
// a stack of the open elements with the kind of each, one tab of indentation
// per open element that takes content, escaped values and CR LF line ends.
//
//   xml_writer_c w;
//   w.open_xml(path, nullptr, nullptr, "report");
//   w.open_node("item", 3);
//   w.add_attribute("name", "a", true);
//   w.add_node_uint("size", 5);
//   w.close_node(nullptr);
//   w.close_xml();
#pragma once
#include <cstdint>
#include <string>

#include "utl/string_list.h"
#include "utl/xml_chars.h"

class ascii_write_c;
class utl_stream_c;

class xml_writer_c {
 public:
  // Kinds of the open elements.
  enum {
    kind_empty = 1,     // start tag open, closed with "/>"
    kind_content = 2,   // start tag finished, content follows
    kind_attributes = 3 // start tag open, attributes then content
  };
  // The default namespace written on a root that names a schema.
  static constexpr const char* default_namespace = "urn:haengine:xml:report";

  xml_writer_c();
  virtual ~xml_writer_c();
  xml_writer_c(const xml_writer_c&) = delete;
  xml_writer_c& operator=(const xml_writer_c&) = delete;

  // False for an absent path or an absent or empty root name (no file is made).
  bool open_xml(const char* path, const char* style_sheet, const char* schema, const char* root);
  // Takes the file of a writer the caller opened (the writer is left without
  // one) and writes the document into it; close_xml closes it.
  bool _open_xml(ascii_write_c& writer, const char* style_sheet, const char* schema, const char* root);
  // Ends the document and closes its file. False when a write, flush or the
  // close of the document's file failed (traced with the file's error): what
  // is on disk is not the whole document. True when none was open.
  bool close_xml();
  // The file's error of the document's first failed write (0: none); kept
  // after close_xml until the next document opens.
  uint32_t error() const;

  void open_node(const char* tag, int kind);
  void end_open_tag();
  // Absent tag: closes the top element. Otherwise closes every element opened
  // after the named one, which stays open.
  void close_node(const char* tag);
  void add_node_text(const char* tag, const char* text);
  void add_node_uint(const char* tag, uint32_t value);
  void add_node_int64(const char* tag, int64_t value);
  void add_node_uint64(const char* tag, uint64_t value);
  void add_attribute(const char* name, const char* value, bool end_tag);
  void add_attribute_id(uint32_t id);
  void add_attribute_int64(const char* name, int64_t value, bool end_tag);
  void add_attribute_uint64(const char* name, uint64_t value, bool end_tag);
  void add_comment(const char* text);

  int _cur_node_type();
  bool _check_add_attr(const char* name);
  bool is_open() const;
  // Bytes written to the file so far; -1 without a file.
  int64_t position() const;
  const std::string& indentation() const { return _indentation; }

 protected:
  void _close_node();
  void _write(const utl_stream_c& line);
  void _flush();
  // "<tag>value</tag>" on a line of its own; nothing without a file or a tag.
  template <class V>
  void _add_node(const char* tag, const V& value);

 private:
  void _push(const char* tag, int kind);
  void _pop();
  void _unindent();

  static constexpr size_t pending_limit = 64 * 1024;
  ascii_write_c* _output;  // holds the document's file while one is open
  std::string _pending;    // written lines not yet in the file
  std::string _indentation;
  ptr_string_list_c _open;  // top of the stack first; data is the kind
  xml_special_characters_c _translator;
};
