/*
 * Keeps the message texts in one table for the whole process, reads them from a text file and
 * writes edited tables back. load() notes the path and parses the file section by section;
 * message() then looks texts up, with a fixed identifier as fallback. The edit class changes the
 * table in memory, saves the whole file through a temporary one and undoes the change when saving
 * fails. All objects work on the same static store, so unload(), clear() or the end of an edit
 * object empties it for everyone.
 */
#include "utl/message_store.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tlog/zktr.h"
#include "utl/ascii_write.h"
#include "utl/file_manipulation.h"
#include "utl/line_reader.h"
#include "utl/stream.h"
#include "utl/string_reader.h"

namespace {
// Pairs a letter of an identifier with its name. The first character gives the type and the second
// the section, so "EG00347" is an Error of the section General.
struct name_s {
  char letter;
  const char* name;
};

const name_s type_names[] = {
    {'C', "Critical"}, {'E', "Error"}, {'I', "Info"}, {'S', "SignificantInfo"}, {'W', "Warning"},
};

// The event-log writer numbers its categories by this order.
const name_s section_names[] = {
    {'C', "Cdp"},
    {'D', "Drivers"},
    {'M', "Manager"},
    {'R', "Replicator"},
    {'S', "System"},
    {'X', "ZkNet"},
    {'V', "ScenarioValidation"},
    {'F', "ServiceFailreason"},
    {'Q', "VssRequestor"},
    {'P', "ScenarioGroup"},
    {'G', "General"},
    {'I', "NATUtilityUI"},
};

const char* const scenario_modes[] = {"Assessment Mode", "Replication",      "Synchronization",
                                      "Verification",    "Assured Recovery", "CDP"};

// When an identifier is unknown its text is taken from this one, and the lookup still counts as
// successful.
const char* const fallback_id = "EG00347";

// Identifier to its texts; a lookup yields the one added first.
typedef std::map<std::string, std::vector<std::string>> table_t;

// The count is of texts, not identifiers: two texts under one identifier count as two. The path is
// kept because saving writes back to it.
struct store_s {
  table_t table;
  uint64_t count = 0;
  utl_stream_c path;
  bool loaded = false;
};

store_s& store() {
  // Made on first use and not deleted, so static objects of other files can use it while the
  // program starts or ends.
  static store_s* s = new store_s;
  return *s;
}

const char* name_for(const name_s* names, size_t n, char letter) {
  for (size_t i = 0; i < n; ++i)
    if (names[i].letter == letter) return names[i].name;
  return nullptr;
}

// A repeated identifier in the file is kept behind the first one, so saving does not lose its
// text.
void add_entry(const std::string& id, const std::string& text) {
  store().table[id].push_back(text);
  ++store().count;
}

// The pointer leads into the table and is valid only until that entry is changed or removed.
const std::string* first_text(const char* id) {
  auto it = store().table.find(id);
  return it == store().table.end() || it->second.empty() ? nullptr : &it->second.front();
}

// An edit needs the full table, since saving writes the whole file: with nothing loaded, the file
// would be left with the edited message alone.
bool ensure_loaded() { return store().loaded || message_store_c::_load(); }

// The letter or number itself is stored as the pointer value, so there is nothing to free and the
// pointer must not be followed.
const void* as_data(intptr_t value) { return reinterpret_cast<const void*>(value); }

void append_names(ptr_string_list_c& list, const name_s* names, size_t n) {
  for (size_t i = 0; i < n; ++i) list.append(names[i].name, as_data(names[i].letter));
}

struct name_lists_filler_s {
  name_lists_filler_s() {
    append_names(message_type_names, type_names, message_defs_c::type_count());
    append_names(message_section_names, section_names, message_defs_c::section_count());
    for (int mode = 1; mode <= 6; ++mode)
      scenario_mode_names.append(scenario_modes[mode - 1], as_data(mode));
  }
};
}  // namespace

ptr_string_list_c message_type_names;
ptr_string_list_c message_section_names;
ptr_string_list_c scenario_mode_names;
// Static objects of one file are constructed in the order of their definitions, so this must stay
// below the three lists that it fills.
static name_lists_filler_s fill_name_lists;

// ---- message_defs_c ----

message_defs_c::~message_defs_c() = default;

size_t message_defs_c::type_count() { return sizeof type_names / sizeof type_names[0]; }
// An index past the end gives 0, and null for the names, so a caller can loop until then.
char message_defs_c::type_letter(size_t i) { return i < type_count() ? type_names[i].letter : 0; }
const char* message_defs_c::type_name(size_t i) {
  return i < type_count() ? type_names[i].name : nullptr;
}

size_t message_defs_c::section_count() { return sizeof section_names / sizeof section_names[0]; }
char message_defs_c::section_letter(size_t i) {
  return i < section_count() ? section_names[i].letter : 0;
}
const char* message_defs_c::section_name(size_t i) {
  return i < section_count() ? section_names[i].name : nullptr;
}

// Modes count from 1: mode 2 gives "Replication", and anything outside 1 to 6 gives null.
const char* message_defs_c::scenario_mode_name(int mode) {
  return mode >= 1 && mode <= 6 ? scenario_modes[mode - 1] : nullptr;
}

const char* message_severity_name(char type_letter) {
  const char* name = name_for(type_names, message_defs_c::type_count(), type_letter);
  return name ? name : "type not found";
}

// The name must match exactly, including case.
bool is_message_section(const char* name) {
  if (!name) return false;
  for (const name_s& s : section_names)
    if (strcmp(s.name, name) == 0) return true;
  return false;
}

// ---- message_store_c ----

message_store_c::message_store_c() { ZKTR_ENTRY("message_store_c::message_store_c"); }

message_store_c::~message_store_c() { ZKTR_ENTRY("message_store_c::~message_store_c"); }

// Returns a literal that the caller must not free. An identifier that is not listed gets the
// English file.
const char* message_store_c::message_file_name(int language_id) {
  ZKTR_ENTRY("message_store_c::message_file_name");
  ZKTR_PRINT(TR_DEBUG, "Look up message file for language id:%d", language_id);
  switch (language_id) {
    case 1028:
      return "/messages/messages.zh-TW.txt";
    case 1031:
      return "/messages/messages.de.txt";
    case 1036:
      return "/messages/messages.fr.txt";
    case 1040:
      return "/messages/messages.it.txt";
    case 1041:
      return "/messages/messages.ja.txt";
    case 1046:
    case 2070:
      return "/messages/messages.pt-BR.txt";
    case 2052:
      return "/messages/messages.zh-CN.txt";
    case 3082:
      return "/messages/messages.es.txt";
    default:
      return "/messages/messages_eng.txt";
  }
}

bool message_store_c::load(const char* path) {
  ZKTR_ENTRY("message_store_c::load");
  store().path.truncate(0);
  store().path << (path ? path : "");
  // A loaded store is not read again, even for another path; only the path changes, and later
  // saves go there. To read a different file, call unload() first.
  if (!store().loaded) _load();
  return store().loaded;
}

// Forgets the path as well, so load() has to name a file before messages can be read again.
void message_store_c::unload() {
  store().table.clear();
  store().count = 0;
  store().path.truncate(0);
  store().loaded = false;
}

bool message_store_c::is_loaded() { return store().loaded; }

const char* message_store_c::file_path() { return store().path.c_str(); }

bool message_store_c::_load() {
  ZKTR_ENTRY("message_store_c::_load");
  ascii_reader_c reader('#');
  if (!reader.open(store().path.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to open file %s\n", store().path.c_str());
    return false;
  }
  bool in_section = false;
  while (reader.next_line(true)) {
    const char* line = reader.current_line();
    if (strstr(line, ":start")) {
      // A header such as "$ General:Error:start" is cut at the first colon to "$ General";
      // skipping two characters leaves the section name. The size test keeps the skip inside the
      // string.
      std::string header(line, static_cast<size_t>(strchr(line, ':') - line));
      // An unknown section name turns reading off, so its lines are ignored up to the next known
      // start.
      in_section = header.size() >= 2 && is_message_section(header.c_str() + 2);
      continue;
    }
    if (strstr(line, ":end")) {
      in_section = false;
      continue;
    }
    // Lines outside a section, such as the "$set 1" that _save() writes, are dropped here.
    if (!in_section) continue;
    string_reader_c words(line);
    utl_stream_c id, text;
    // A line without an identifier is passed over. The result for the second word is not tested,
    // so an identifier standing alone gets an empty text.
    if (!words.get_word(id, false)) continue;
    // Only "&quot;" stands for a quote in a text: backslashes stay.
    words.get_word(text, true);
    add_entry(id.c_str(), text.c_str());
  }
  // Only a failed open counts as a failure; a file without messages still leaves the store loaded.
  store().loaded = true;
  return true;
}

// The output always receives something: the wanted text, else the fallback text, else "Message not
// found" with a false result. It is emptied first because the text is appended.
bool message_store_c::_find_message(const char* id, utl_stream_c& text) {
  ZKTR_ENTRY("message_store_c::_find_message");
  text.truncate(0);
  if (store().count == 0)
    ZKTR_PRINT(TR_ERROR, "Message hash count is zero, message file is not loaded\n");
  const std::string* found = first_text(id ? id : "");
  if (!found) found = first_text(fallback_id);
  if (found) {
    text << found->c_str();
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Message not found for id %s\n", id ? id : "");
  text << "Message not found";
  return false;
}

bool message_store_c::message(const char* id, utl_stream_c& text) {
  ZKTR_ENTRY("message_store_c::message");
  if (_find_message(id, text)) return true;
  ZKTR_PRINT(TR_ERROR, "Not found message with id %s\n", id ? id : "");
  return false;
}

// ---- message_store_edit_c ----

message_store_edit_c::~message_store_edit_c() {
  store().table.clear();
  store().count = 0;
}

uint64_t message_store_edit_c::count() const { return store().count; }

// The path is kept, so the next edit can read the file again by itself.
void message_store_edit_c::clear() {
  store().table.clear();
  store().count = 0;
  store().loaded = false;
}

void message_store_edit_c::get_messages(ptr_string_list_c& list) {
  ZKTR_ENTRY("message_store_edit_c::get_messages");
  if (store().count == 0) {
    ZKTR_PRINT(TR_DEBUG, "No messages in hash, message file empty or not loaded");
    return;
  }
  for (const auto& [id, texts] : store().table) {
    for (const std::string& text : texts) {
      // Each text is copied into its own array, so the list does not depend on the table. No
      // pointer to it is kept here, so releasing it with delete[] falls to the receiver.
      char* copy = new char[text.size() + 1];
      memcpy(copy, text.c_str(), text.size() + 1);
      list.append(id.c_str(), copy);
    }
  }
  list.sort_by_names(ptr_string_list_c::ascending);
}

void message_store_edit_c::get_sections(ptr_string_list_c& list) {
  // The names are added behind whatever the list already holds.
  append_names(list, section_names, section_count());
}

void message_store_edit_c::get_types(ptr_string_list_c& list) {
  append_names(list, type_names, type_count());
}

bool message_store_edit_c::_add_message(const char* id, const char* text) {
  ZKTR_ENTRY("message_store_edit_c::_add_message");
  if (!id) return false;
  // Loading accepts repeated identifiers, but adding one by hand does not. That also lets
  // add_message() undo its change by removing the first text.
  if (first_text(id)) {
    ZKTR_PRINT(TR_ERROR, "Message with id %s already exists\n", id);
    return false;
  }
  add_entry(id, text ? text : "");
  return true;
}

// Removes only the first text of an identifier, so a second one takes its place in lookups. An
// unknown identifier is no error.
bool message_store_edit_c::_remove_message(const char* id) {
  auto it = store().table.find(id ? id : "");
  if (it != store().table.end()) {
    it->second.erase(it->second.begin());
    --store().count;
    // An entry without texts must not stay, because alter_message() takes the first text of an
    // entry without testing for one.
    if (it->second.empty()) store().table.erase(it);
  }
  return true;
}

bool message_store_edit_c::add_message(const char* id, const char* text) {
  ZKTR_ENTRY("message_store_edit_c::add_message");
  if (!ensure_loaded() || !_add_message(id, text)) return false;
  if (_save()) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to save new message\n");
  // The file does not have the new message, so the table must not keep it either.
  _remove_message(id);
  return false;
}

bool message_store_edit_c::alter_message(const char* id, const char* text) {
  ZKTR_ENTRY("message_store_edit_c::alter_message");
  if (!ensure_loaded()) return false;
  auto it = store().table.find(id ? id : "");
  if (it == store().table.end()) {
    ZKTR_PRINT(TR_ERROR, "Message with id %s not found\n", id ? id : "");
    return false;
  }
  // Only the first text is altered, the one that lookups return; its old value is kept in case
  // saving fails.
  std::string former = it->second.front();
  it->second.front() = text ? text : "";
  if (_save()) return true;
  store().table[id].front() = former;
  return false;
}

bool message_store_edit_c::remove_message(const char* id) {
  ZKTR_ENTRY("message_store_edit_c::remove_message");
  if (!ensure_loaded()) return false;
  const std::string* was = first_text(id ? id : "");
  bool existed = was != nullptr;
  // The text is copied now because the removal destroys the string that the pointer leads to.
  std::string former = existed ? *was : std::string();
  _remove_message(id);
  if (_save()) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to remove message\n");
  if (existed) {
    std::vector<std::string>& texts = store().table[id];
    // It goes back to the front, so lookups find the same text as before the call.
    texts.insert(texts.begin(), former);
    ++store().count;
  }
  return false;
}

const char* message_store_edit_c::_section_name(const char* id) {
  // The first character is tested before the second is read, which keeps an empty identifier from
  // being read past its end. With one character the terminator is looked up and matches no
  // section.
  const char* name = id && id[0] ? name_for(section_names, section_count(), id[1]) : nullptr;
  return name ? name : "";
}

const char* message_store_edit_c::_message_type(const char* id) {
  const char* name = id ? name_for(type_names, type_count(), id[0]) : nullptr;
  return name ? name : "";
}

// For "EG" and start this writes "$ General:Error:start", the form that _load() takes apart.
void message_store_edit_c::_create_section_paragraph(const char* id, bool start, zk_stream_c& out) {
  out << "$ " << _section_name(id) << ":" << _message_type(id) << ":" << (start ? "start" : "end");
}

bool message_store_edit_c::_save() {
  ZKTR_ENTRY("message_store_edit_c::_save");
  std::string path = store().path.c_str();
  // The temporary file is in the same directory as the message file, so the rename does not have
  // to cross file systems.
  std::string temp = path + "_saved";
  ascii_write_c writer;
  if (!writer.open(temp.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to open temp file %s for write\n", temp.c_str());
    return false;
  }
  // Every line goes to the file as written; the byte count tells whether all
  // of it arrived before the temporary file replaces the message file.
  int64_t written = 0;
  auto line = [&](const utl_stream_c& text) {
    writer << text << '\n';
    // One byte is added for the line feed, so an empty line counts as 1.
    written += static_cast<int64_t>(text.length()) + 1;
  };
  line(utl_stream_c("$set 1", 6));
  line(utl_stream_c());
  // Groups by the identifier's first two characters, in name order.
  std::map<std::string, std::vector<std::pair<std::string, const std::string*>>> groups;
  // "EG00347" goes into group "EG", and each group becomes one section of the file. The groups
  // point to texts in the table, which must not change until they are written.
  for (const auto& [id, texts] : store().table)
    for (const std::string& text : texts) groups[id.substr(0, 2)].emplace_back(id, &text);
  for (const auto& [key, messages] : groups) {
    utl_stream_c text;
    _create_section_paragraph(key.c_str(), true, text);
    line(text);
    for (const auto& [id, message] : messages) {
      // A quote inside the text would end it early when the file is read
      // back; the reader turns "&quot;" into a quote again.
      std::string quoted;
      for (char c : *message) quoted += c == '"' ? std::string("&quot;") : std::string(1, c);
      text.truncate(0);
      text << "\"" << id.c_str() << "\" \"" << quoted.c_str() << "\"";
      line(text);
    }
    text.truncate(0);
    _create_section_paragraph(key.c_str(), false, text);
    line(text);
    // Reading back, the CR LF pair ends an empty line, which is skipped; here it separates the
    // sections and counts as two bytes.
    writer << "\r" << '\n';
    written += 2;
  }
  // The file is closed before its size is taken, so that no buffered bytes are left out of the
  // comparison.
  writer.close();
  uint64_t size = 0;
  // A size that differs, as after a full disk, means a broken copy: it is removed and the message
  // file stays as it was.
  if (!file_manipulation_n::if_exists(temp.c_str(), &size) || size != static_cast<uint64_t>(written)) {
    ZKTR_PRINT(TR_ERROR, "Failed to write temp file %s\n", temp.c_str());
    file_manipulation_n::remove_path(temp.c_str());
    return false;
  }
  // The rename replaces the old file in one step; removing it first would
  // lose it when the rename then fails.
  if (!file_manipulation_n::rename_file(temp.c_str(), path.c_str())) {
    utl_stream_c error;
    error.add_system_error_text(false, 0);
    ZKTR_PRINT(TR_ERROR, "Failed to rename temp file %s to %s, error is: %s\n", temp.c_str(),
               path.c_str(), error.c_str());
    // The message file still has its old content here, so only the temporary one is cleared away,
    // and the caller undoes its change in the table.
    file_manipulation_n::remove_path(temp.c_str());
    return false;
  }
  return true;
}
