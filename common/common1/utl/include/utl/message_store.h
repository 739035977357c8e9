// The message store: user-facing message texts looked up by identifier in
// the message file "mess.txt" beside the program, and the editing of that
// file. An identifier is two capital letters and five digits ("EG00347"):
// the first letter is the message type, the second its section.
//
// The file: "$set 1", then sections
//   $ Replicator:Error:start
//   "ER00001" "Unable to open %1"
//   $ Replicator:Error:end
// A line holding ":start" opens a section (the text before its first ':',
// less its first two characters, must be a section name); a line holding
// ":end" closes it; "#" starts a comment line. Only message lines inside a
// known section count: the first word is the identifier, the second the text.
//
// The store is process-wide: loaded once at start, then only read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/string_list.h"

class utl_stream_c;
class zk_stream_c;

// Filled at program start. Data: the type letter, the section letter (the
// list order is the event-log category order) and the scenario mode number,
// each as the data pointer's integer value.
extern ptr_string_list_c message_type_names;
extern ptr_string_list_c message_section_names;
extern ptr_string_list_c scenario_mode_names;

// The type and section letters and their names.
class message_defs_c {
 public:
  message_defs_c() = default;
  virtual ~message_defs_c();
  // Type letters C E I S W with their names, in table order.
  static size_t type_count();
  static char type_letter(size_t index);
  static const char* type_name(size_t index);
  // Section letters with their names; the position (from 0) is significant.
  static size_t section_count();
  static char section_letter(size_t index);
  static const char* section_name(size_t index);
  // Scenario modes 1..6.
  static const char* scenario_mode_name(int mode);
};

class message_store_c {
 public:
  message_store_c();
  virtual ~message_store_c();
  message_store_c(const message_store_c&) = delete;
  message_store_c& operator=(const message_store_c&) = delete;

  // The pre-installation environment's message file for a language.
  static const char* message_file_name(int language_id);
  // Stores path; reads it when nothing is loaded yet. True when loaded.
  static bool load(const char* path);
  // Forgets the texts and the path: messages are raw until the next load. Only
  // while nothing reads them (the tests' main, between suites).
  static void unload();
  static bool _load();
  static bool is_loaded();
  static const char* file_path();
  // The text for an identifier (compared exactly), else the text of
  // "EG00347"; true then. Otherwise "Message not found" and false.
  static bool _find_message(const char* id, utl_stream_c& text);
  static bool message(const char* id, utl_stream_c& text);
};

// The type's name for its letter, "type not found" otherwise.
const char* message_severity_name(char type_letter);
bool is_message_section(const char* name);

class message_store_edit_c : public message_store_c, public message_defs_c {
 public:
  message_store_edit_c() = default;
  // Empties the table; the store still counts as loaded.
  ~message_store_edit_c() override;

  // Each change loads the stored path first when nothing is loaded, then
  // writes the file; a failed write undoes the change.
  bool add_message(const char* id, const char* text);
  bool alter_message(const char* id, const char* text);
  bool remove_message(const char* id);
  // Appends every message (identifier as name, a new[] copy of its text as
  // data, the caller's to delete[]) and sorts the list by name.
  void get_messages(ptr_string_list_c& list);
  // Each section or type name with its letter as data, in table order.
  void get_sections(ptr_string_list_c& list);
  void get_types(ptr_string_list_c& list);
  // Empties the table and forgets that it was loaded.
  void clear();
  // Number of messages in the table.
  uint64_t count() const;

  bool _add_message(const char* id, const char* text);
  bool _remove_message(const char* id);
  static const char* _section_name(const char* id);
  static const char* _message_type(const char* id);
  // The start or end line of the section holding id.
  static void _create_section_paragraph(const char* id, bool start, zk_stream_c& out);
  // Writes the file: a temporary file first, which then replaces the old one.
  bool _save();
};
