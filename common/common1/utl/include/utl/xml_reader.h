// The hand-written reader of the system's XML dialect: one optional
// declaration, then one root element with attributes, nested elements and
// element text; comments (before the root too, and holding ">") and CDATA
// sections are skipped. A document it refuses leaves the line and the reason
// in error(). Driven by xml_document_c::load and xml_document_c::load_from_str.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utl/xml_chars.h"
#include "utl/file.h"

class xml_document_c;
class xml_node_c;

class xml_base_reader_c {
 public:
  // End-of-input marker of get_char; an input byte 0xFF therefore ends the input.
  static constexpr int end_of_input = 255;
  // Input beyond these limits is refused like any other malformed input.
  static constexpr size_t max_tag_length = 4 * 1024 * 1024;
  static constexpr int max_depth = 1000;

  xml_base_reader_c();
  virtual int get_char();
  virtual void unget_char();
  virtual void reset();
  virtual ~xml_base_reader_c();
  xml_base_reader_c(const xml_base_reader_c&) = delete;
  xml_base_reader_c& operator=(const xml_base_reader_c&) = delete;

  void set_document(xml_document_c* document) { _document = document; }

  bool read_tag();
  bool read_declaration();
  bool parse_element(xml_node_c* parent, bool ignore_text);
  bool read_style_sheet();
  // Node types 1 and 2 (element, attribute) need a valid XML name; 6, 10 and
  // 13 take any name; other types are refused.
  static bool validate_name_for_type(const char* name, int node_type);

  // Cuts the next token out of the current tag text; absent when there is none.
  char* read_token(char delimiter, bool skip_white_space, bool quoted);
  // Skips white space; true when the current tag text is used up.
  bool at_line_end();

  // The current tag text from the read position.
  const char* tag_text() const { return _tag + _position; }
  // Why the input was refused, with the line of the tag ("line 3: ..."); empty
  // while nothing was refused.
  const std::string& error() const { return _error; }

 protected:
  xml_document_c* _document = nullptr;
  char* _tag;
  size_t _capacity;
  size_t _position = 0;
  size_t _tag_used = 0;
  xml_special_characters_c _translator;

 private:
  // get_char, counting the lines.
  int _next_char();
  // Keeps the first reason only, at the line of the current tag; false.
  bool _refuse(const std::string& reason);
  void _grow_tag();
  bool _parse_element(xml_node_c* parent, bool ignore_text, int depth);
  bool _read_pseudo_attributes(bool store);
  // The pseudo-attributes of a declaration tag whose "?xml" was read.
  bool _read_declaration_rest();

  uint32_t _line = 1;
  uint32_t _tag_line = 1;
  std::string _error;
};

class xml_file_reader_c : public xml_base_reader_c {
 public:
  xml_file_reader_c() = default;
  ~xml_file_reader_c() override;
  int get_char() override;
  void unget_char() override;
  void reset() override;
  bool open_xml(const char* path);

 private:
  // Read in blocks: a call into the file per character made the parse of a
  // job file most of its cost. The parser steps back only over the character
  // it has just read, which is always in the block.
  static constexpr size_t block = 16384;
  bool _refill();

  FILE_c _file;
  std::unique_ptr<unsigned char[]> _buffer;
  size_t _used = 0, _at = 0;
};

class xml_stream_reader_c : public xml_base_reader_c {
 public:
  xml_stream_reader_c() = default;
  ~xml_stream_reader_c() override;
  int get_char() override;
  void unget_char() override;
  void reset() override;
  bool set_text(const char* text);

 private:
  char* _input = nullptr;
  size_t _size = 0;
  size_t _read_position = 0;
};
