#include "utl/config.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "mtk/sync.h"
#include "tlog/zktr.h"
#include "utl/ascii_write.h"
#include "utl/cmd_line.h"
#include "utl/file_prop_access.h"
#include "utl/line_reader.h"
#include "utl/string_reader.h"

namespace {
// Longest key and group name, value, and include path (characters).
const size_t key_size = 255;
const size_t value_size = 1023;
const size_t include_size = 4095;

// A value's references may be expanded this deep; an environment variable
// that refers to itself, directly or through others, would otherwise expand
// for ever. Also the bound on the length of a text under expansion.
const int max_reference_depth = 512;
const size_t max_expanded_length = 1 << 20;
// All that expansion may put into one file (strings, and their bytes):
// references to references can multiply a few short lines into millions of
// strings.
const size_t max_expanded_strings = 1 << 12;
const size_t max_expanded_bytes = 1 << 20;

char* config_copy_text(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = new char[n];
  memcpy(copy, text, n);
  return copy;
}

bool config_same_name(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The entry of list (entries of T) with that name, in any case.
template <class T>
T* find_named(ptr_list_c& list, const char* name) {
  ptr_list_iterator_c it(&list);
  for (const void* p = it.first(); p; p = it.next()) {
    T* e = const_cast<T*>(static_cast<const T*>(p));
    if (config_same_name(e->name(), name)) return e;
  }
  return nullptr;
}

// The process-wide list of files to search; created on first use, never freed.
ptr_list_c* registry() {
  static ptr_list_c* list = new ptr_list_c(true);
  return list;
}

class registry_lock_c {
 public:
  registry_lock_c() { registry()->lock(); }
  ~registry_lock_c() { registry()->unlock(); }
  registry_lock_c(const registry_lock_c&) = delete;
  registry_lock_c& operator=(const registry_lock_c&) = delete;
};

// The line with its first "=" widened to " = ".
std::string pad_line(const char* line) {
  std::string s(line ? line : "");
  size_t eq = s.find('=');
  if (eq != std::string::npos) s.replace(eq, 1, " = ");
  return s;
}
}  // namespace

// ---- cfg_value_c ----

cfg_value_c::cfg_value_c(const char* name) {
  if (name && *name) _name = config_copy_text(name);
}

cfg_value_c::~cfg_value_c() {
  for (const void* p = _values.first(); p; p = _values.next()) delete[] static_cast<const char*>(p);
  _values.clear();
  delete[] _name;
}

void cfg_value_c::add_string(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> l(_cursor_lock);
  _values.append(config_copy_text(text));
  _values.first();
}

const char* cfg_value_c::current_string() {
  std::lock_guard<std::mutex> l(_cursor_lock);
  return static_cast<const char*>(_values.current());
}

bool cfg_value_c::next_string() {
  std::lock_guard<std::mutex> l(_cursor_lock);
  if (_values.next()) return true;
  _values.first();
  return false;
}

std::vector<std::string> cfg_value_c::strings() {
  std::lock_guard<std::mutex> l(_cursor_lock);
  std::vector<std::string> out;
  const void* was = _values.current();
  for (const void* p = _values.first(); p; p = _values.next()) out.emplace_back(static_cast<const char*>(p));
  if (was) _values.find_data(was);
  else _values.first();
  return out;
}

std::string cfg_value_c::first_string() {
  std::lock_guard<std::mutex> l(_cursor_lock);
  const void* was = _values.current();
  const void* p = _values.first();
  std::string out = p ? static_cast<const char*>(p) : "";
  if (was) _values.find_data(was);
  return out;
}

void cfg_value_c::_undefined_or(const char* text) { _error << (text ? text : "Undefined Value"); }

bool cfg_value_c::try_int64(long long& out) {
  const char* s = current_string();
  int64_t v = 0;
  if (!s || !mix_n::parse_formatted_integer_string(s, v)) return false;
  out = v;
  return true;
}

bool cfg_value_c::_integer(const char* type, long long low, long long high, long long& out) {
  ZKTR_ENTRY("cfg_value_c::_integer");
  _error.truncate(0);
  out = 0;
  long long v = 0;
  if (!try_int64(v)) {
    _error << "Unable to convert \"";
    _undefined_or(current_string());
    _error << "\" to " << type;
    return false;
  }
  if (v < low || v > high) {
    _error << "Unable to convert \"" << current_string() << "\" to " << type
           << ", input value is too big";
    return false;
  }
  out = v;
  return true;
}

bool cfg_value_c::as_bool() {
  ZKTR_ENTRY("cfg_value_c::as_bool");
  _error.truncate(0);
  const char* s = current_string();
  if (config_same_name(s, mix_n::True)) return true;
  if (!config_same_name(s, mix_n::False)) {
    _error << "Unable to convert to bool \"";
    _undefined_or(s);
    _error << "\"";
  }
  return false;
}

double cfg_value_c::as_double() {
  ZKTR_ENTRY("cfg_value_c::as_double");
  _error.truncate(0);
  const char* s = current_string();
  double d = 0;
  char after = 0;
  int items = s ? sscanf(s, "%lg%c", &d, &after) : 0;
  if (items == 1) return d;
  _error << "Unable to convert double \"";
  _undefined_or(s);
  _error << "\"";
  return items == 2 ? d : 0;
}

#define CFG_VALUE_GETTER(function, type, type_name, low, high) \
  type cfg_value_c::function() {                               \
    long long v;                                               \
    _integer(type_name, low, high, v);                         \
    return static_cast<type>(v);                               \
  }
CFG_VALUE_GETTER(as_int, int, "int", -2147483648LL, 2147483647LL)
CFG_VALUE_GETTER(as_uint, unsigned int, "unsigned int", 0, 4294967295LL)
CFG_VALUE_GETTER(as_long, long, "long", -2147483648LL, 2147483647LL)
CFG_VALUE_GETTER(as_ulong, unsigned long, "unsigned long", 0, 4294967295LL)
CFG_VALUE_GETTER(as_short, short, "short", -32768, 32767)
CFG_VALUE_GETTER(as_ushort, unsigned short, "unsigned short", 0, 65535)
CFG_VALUE_GETTER(as_int64, long long, "int64", INT64_MIN, INT64_MAX)
#undef CFG_VALUE_GETTER

unsigned long long cfg_value_c::as_uint64() {
  ZKTR_ENTRY("cfg_value_c::as_uint64");
  _error.truncate(0);
  long long v = 0;
  if (!try_int64(v)) {
    _error << "Unable to convert \"";
    _undefined_or(current_string());
    _error << "\" to uint64";
    return 0;
  }
  if (v < 0) {
    _error << "Unable to convert negative \"" << current_string() << "\" to uint64";
    return 0;
  }
  return static_cast<unsigned long long>(v);
}

// ---- cfg_file_group_c ----

cfg_file_group_c::cfg_file_group_c(cfg_file_c* parent, const char* name) : _parent(parent) {
  if (name && *name) _name = config_copy_text(name);
}

cfg_file_group_c::~cfg_file_group_c() { cfg_file_group_c::clear(); }

void cfg_file_group_c::clear() {
  for (const void* p = _entries.first(); p; p = _entries.next())
    delete static_cast<const cfg_value_c*>(p);
  _entries.clear();
  delete[] _name;
  _name = nullptr;
  _expanded_strings = 0;
  _expanded_bytes = 0;
}

cfg_value_c* cfg_file_group_c::find_value(const char* name) {
  if (!name) return nullptr;
  return find_named<cfg_value_c>(_entries, name);
}

cfg_value_c* cfg_file_group_c::_find_or_create(const char* name) {
  cfg_value_c* v = find_value(name);
  if (!v) {
    v = new cfg_value_c(name);
    _entries.append(v);
  }
  return v;
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, const char* text) {
  return _add_value(name, text, 0);
}

cfg_value_c* cfg_file_group_c::_add_value(const char* name, const char* text, int depth) {
  ZKTR_ENTRY("cfg_file_group_c::add_value");
  const char* open = text ? strstr(text, "${") : nullptr;
  const char* close = open ? strchr(open + 2, '}') : nullptr;
  if (!close) {
    cfg_value_c* v = _find_or_create(name);
    v->add_string(text);
    return v;
  }
  std::string ref(open + 2, static_cast<size_t>(close - open - 2));
  std::string prefix(text, static_cast<size_t>(open - text));
  std::string suffix(close + 1);

  if (depth >= max_reference_depth || strlen(text) > max_expanded_length) {
    cfg_value_c* v = _find_or_create(name);
    v->error().truncate(0);
    v->error() << "Reference ${" << ref.c_str() << "} in " << (name ? name : "")
               << " refers to itself";
    ZKTR_PRINT(TR_ERROR, "Reference ${%s} in %s refers to itself, value dropped\n", ref.c_str(),
               name ? name : "");
    return v;
  }

  cfg_value_c* source = find_value(ref.c_str());
  if (!source && _parent && _parent != this)
    source = static_cast<cfg_file_group_c*>(_parent)->find_value(ref.c_str());
  // The file's budget is checked before anything is copied.
  cfg_file_group_c* top = _parent ? static_cast<cfg_file_group_c*>(_parent) : this;
  const uint64_t count = source && source->value_count() ? source->value_count() : 1;
  size_t bytes = 0;
  bool within = count <= max_expanded_strings - top->_expanded_strings;
  std::vector<std::string> strings;
  if (within && source) {
    // Copies first: the entry being added to may be the one referred to.
    if (source->value_count()) {
      ptr_list_iterator_c it(&source->_values);
      for (const void* p = it.first(); p && within; p = it.next()) {
        strings.push_back(static_cast<const char*>(p));
        bytes += strings.back().size();
        within = bytes <= max_expanded_bytes - top->_expanded_bytes;
      }
      source->_values.last();
    }
  } else if (within) {
    const char* env = getenv(ref.c_str());
    strings.push_back(env ? env : "");
    bytes += strings.back().size();
    within = bytes <= max_expanded_bytes - top->_expanded_bytes;
  }
  if (!within) {
    cfg_value_c* v = _find_or_create(name);
    v->error().truncate(0);
    v->error() << "Reference ${" << ref.c_str() << "} in " << (name ? name : "") << " expands beyond "
               << static_cast<unsigned long long>(max_expanded_strings) << " strings or "
               << static_cast<unsigned long long>(max_expanded_bytes) << " bytes in all";
    ZKTR_PRINT(TR_ERROR, "Reference ${%s} in %s expands beyond %llu strings or %llu bytes in all, expansion stopped\n",
               ref.c_str(), name ? name : "", static_cast<unsigned long long>(max_expanded_strings),
               static_cast<unsigned long long>(max_expanded_bytes));
    return v;
  }
  if (strings.empty()) strings.push_back("");
  top->_expanded_strings += strings.size();
  top->_expanded_bytes += bytes;

  cfg_value_c* v = nullptr;
  if (strings.size() == 1) {
    v = _add_value(name, (prefix + strings[0] + suffix).c_str(), depth + 1);
  } else {
    for (size_t i = 0; i < strings.size(); ++i) {
      std::string s = strings[i];
      if (i == 0) s = prefix + s;
      if (i + 1 == strings.size()) s += suffix;
      v = _add_value(name, s.c_str(), depth + 1);
    }
  }
  return v;
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, int value) {
  char text[32];
  snprintf(text, sizeof text, "%d", value);
  return add_value(name, text);
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, unsigned int value) {
  char text[32];
  snprintf(text, sizeof text, "%u", value);
  return add_value(name, text);
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, long value) {
  char text[32];
  snprintf(text, sizeof text, "%ld", value);
  return add_value(name, text);
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, double value) {
  char text[64];
  snprintf(text, sizeof text, "%lg", value);
  return add_value(name, text);
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, bool value) {
  return add_value(name, value ? mix_n::True : mix_n::False);
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, short value) {
  return add_value(name, static_cast<int>(value));
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, unsigned short value) {
  return add_value(name, static_cast<unsigned int>(value));
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, long long value) {
  char text[32];
  snprintf(text, sizeof text, "%lld", value);
  return add_value(name, text);
}

cfg_value_c* cfg_file_group_c::add_value(const char* name, unsigned long long value) {
  char text[32];
  snprintf(text, sizeof text, "%llu", value);
  return add_value(name, text);
}

cfg_file_group_c::read_end_t cfg_file_group_c::read_group(multi_line_reader_c& reader,
                                                          utl_stream_c& group_name,
                                                          zk_stream_c* errors) {
  ZKTR_ENTRY("cfg_file_group_c::read_group");
  group_name.truncate(0);
  do {
    std::string line = pad_line(reader.current_line());
    string_reader_c words(line.c_str());
    char key[key_size];
    if (!words.get_word(key, sizeof key) || !*key) continue;
    if (strcasecmp(key, "group") == 0) {
      char name[key_size];
      if (words.get_word(name, sizeof name) && *name) {
        group_name << name;
        return read_group_line;
      }
      if (errors) {
        *errors << "\nInvalid line \"" << line.c_str() << "\" in CFG file";
        return read_bad_group_line;
      }
      words.rewind();
      words.get_word(key, sizeof key);
    }
    char sign[key_size];
    if (!words.get_word(sign, sizeof sign) || strcmp(sign, "=") != 0) {
      if (errors) *errors << "\nCFGError, sign \"=\" is missing in line \"" << line.c_str() << "\"";
      continue;
    }
    char value[value_size];
    while (words.get_word(value, sizeof value)) add_value(key, value);
  } while (reader.next_line(true));
  return read_end_of_file;
}

cfg_value_c* cfg_file_group_c::first_value() {
  return const_cast<cfg_value_c*>(static_cast<const cfg_value_c*>(_entries.first()));
}

cfg_value_c* cfg_file_group_c::next_value() {
  return const_cast<cfg_value_c*>(static_cast<const cfg_value_c*>(_entries.next()));
}

void cfg_file_group_c::write(zk_stream_c& out, int indent) {
  ZKTR_ENTRY("cfg_file_group_c::write");
  if (indent >= 0) out << "group" << ' ' << (_name ? _name : "") << '\n';
  ptr_list_iterator_c it(&_entries);
  for (const void* p = it.first(); p; p = it.next()) {
    const cfg_value_c* v = static_cast<const cfg_value_c*>(p);
    if (indent >= 0) out << '\t';
    out << (v->name() ? v->name() : "") << ' ' << '=';
    ptr_list_iterator_c strings(&v->_values);
    for (const void* s = strings.first(); s; s = strings.next())
      out << ' ' << static_cast<const char*>(s);
    out << '\n';
  }
  out << '\n';
}

// ---- cfg_file_c ----

namespace {
std::atomic<uint64_t> settings_generation{1};
}  // namespace

uint64_t cfg_settings_generation() { return settings_generation.load(); }
void cfg_forget_settings() { settings_generation.fetch_add(1); }

cfg_file_c::cfg_file_c() : cfg_file_group_c(nullptr, nullptr) {
  registry_lock_c lock;
  registry()->append(this);
}

cfg_file_c::~cfg_file_c() {
  {
    registry_lock_c lock;
    if (registry()->find_data(this)) registry()->remove_current();
  }
  clear();
}

void cfg_file_c::clear() {
  ZKTR_ENTRY("cfg_file_c::clear");
  cfg_file_group_c::clear();
  for (const void* p = _groups.first(); p; p = _groups.next())
    delete static_cast<const cfg_file_group_c*>(p);
  _groups.clear();
  for (const void* p = _files_read.first(); p; p = _files_read.next())
    delete[] static_cast<const char*>(p);
  _files_read.clear();
}

bool cfg_file_c::default_path(const char* name, utl_stream_c& out) {
  ZKTR_ENTRY("cfg_file_c::default_path");
  out.truncate(0);
  const char* dir = mix_n::get_exe_dir();
  if (name && *name) {
    if (!dir) return false;
    out << dir << "/" << name;
    return file_manipulation_n::if_exists(out.c_str());
  }
  const char* from_command_line = cmdl_cfg_path();
  if (from_command_line && *from_command_line) {
    out << from_command_line;
    return true;
  }
  const char* exe = mix_n::get_exe_name();
  if (!dir || !exe) return false;
  std::string file(exe);
  size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.erase(dot);
  out << dir << "/" << file.c_str() << ".cfg";
  return file_manipulation_n::if_exists(out.c_str());
}

bool cfg_file_c::read_this(const char* path, zk_stream_c* errors, bool clear_first) {
  ZKTR_ENTRY("cfg_file_c::read_this");
  utl_stream_c file;
  if (path && (strchr(path, '/') || strchr(path, '\\'))) {
    file << path;
  } else if (!default_path(path, file)) {
    return false;
  }
  if (clear_first) clear();
  ptr_list_iterator_c seen(&_files_read);
  for (const void* p = seen.first(); p; p = seen.next())
    if (config_same_name(static_cast<const char*>(p), file.c_str())) return true;
  _files_read.append(config_copy_text(file.c_str()));

  ascii_reader_c reader('#');
  if (!reader.open(file.c_str())) {
    if (errors) *errors << "Unable to open CFG file " << file;
    return false;
  }
  bool have_line = reader.next_line(true);
  while (have_line) {
    // Include lines count only at the head of a file.
    bool head = true;
    while (head && have_line) {
      std::string line = pad_line(reader.current_line());
      string_reader_c words(line.c_str());
      char word[key_size];
      if (!words.get_word(word, sizeof word) || !*word) {
        have_line = reader.next_line(true);
        continue;
      }
      if (strcasecmp(word, "include") != 0) {
        head = false;
        break;
      }
      char included[include_size];
      if (words.get_word(included, sizeof included) && *included) {
        read_this(included, errors, false);
      } else if (errors) {
        *errors << "\nInvalid line \"" << line.c_str() << "\" in CFG file " << file;
      }
      have_line = reader.next_line(true);
    }
    cfg_file_group_c* current = this;
    while (have_line) {
      utl_stream_c group_name;
      read_end_t end = current->read_group(reader, group_name, errors);
      if (end == read_end_of_file) {
        have_line = false;
      } else {
        have_line = reader.next_line(true);
        if (end == read_bad_group_line) break;
        current = add_group(group_name.c_str());
      }
    }
  }
  _trace_values();
  return true;
}

void cfg_file_c::_trace_values() {
  ZKTR_ENTRY("cfg_file_c::_trace_values");
  if (!ZKTR_IS_SET(TR_DEBUG)) return;
  utl_stream_c text;
  text << "\r\n####################Configuration values:####################\r\n";
  for (cfg_value_c* v = first_value(); v; v = next_value()) {
    const char* s = v->current_string();
    text << (v->name() ? v->name() : "") << "=" << (s ? s : "") << "\r\n";
  }
  ZKTR_PRINT(TR_DEBUG, "%s", text.c_str());
}

cfg_file_group_c* cfg_file_c::first_group() {
  return const_cast<cfg_file_group_c*>(static_cast<const cfg_file_group_c*>(_groups.first()));
}

cfg_file_group_c* cfg_file_c::next_group() {
  return const_cast<cfg_file_group_c*>(static_cast<const cfg_file_group_c*>(_groups.next()));
}

cfg_file_group_c* cfg_file_c::find_group(const char* name) {
  ZKTR_ENTRY("cfg_file_c::find_group");
  return find_named<cfg_file_group_c>(_groups, name);
}

cfg_file_group_c* cfg_file_c::add_group(const char* name) {
  cfg_file_group_c* g = new cfg_file_group_c(this, name);
  _groups.append(g);
  return g;
}

cfg_value_c* cfg_file_c::find_value(const char* name, const char* group) {
  if (!group) return cfg_file_group_c::find_value(name);
  cfg_file_group_c* g = find_group(group);
  return g ? g->find_value(name) : nullptr;
}

cfg_value_c* cfg_file_c::find_value_in_any_group(const char* name) {
  if (cfg_value_c* v = cfg_file_group_c::find_value(name)) return v;
  // A private iterator: the group cursor of first_group/next_group is shared.
  ptr_list_iterator_c it(&_groups);
  for (const void* p = it.first(); p; p = it.next())
    if (cfg_value_c* v = const_cast<cfg_file_group_c*>(static_cast<const cfg_file_group_c*>(p))->find_value(name))
      return v;
  return nullptr;
}

void cfg_file_c::_write_title(zk_stream_c& out, const char* title) {
  std::string hashes(53, '#');
  out << hashes.c_str() << '\n' << "#  " << title << '\n' << hashes.c_str() << '\n';
}

bool cfg_file_c::write(zk_stream_c& out, const char* title) {
  ZKTR_ENTRY("cfg_file_c::write");
  if (title) _write_title(out, title);
  cfg_file_group_c::write(out, -1);
  ptr_list_iterator_c it(&_groups);
  for (const void* p = it.first(); p; p = it.next())
    const_cast<cfg_file_group_c*>(static_cast<const cfg_file_group_c*>(p))->write(out, 0);
  return true;
}

bool cfg_file_c::save(const char* path, const char* title) {
  ZKTR_ENTRY("cfg_file_c::save");
  if (!path) return false;
  ascii_write_c writer;
  if (!writer.open(path)) return false;
  // The title block is a comment: written as it stands, before quoting.
  if (title) _write_title(writer, title);
  writer.set_quoting(true);
  write(writer, nullptr);
  return true;
}

// ---- process-wide lookups ----

cfg_value_c* cfg_find_value(const char* name, const char* group) {
  registry_lock_c lock;
  ptr_list_iterator_c it(registry());
  for (const void* p = it.first(); p; p = it.next()) {
    cfg_file_c* file = const_cast<cfg_file_c*>(static_cast<const cfg_file_c*>(p));
    if (cfg_value_c* v = group ? file->find_value(name, group) : file->find_value_in_any_group(name)) return v;
  }
  return nullptr;
}

bool cfg_get_bool(const char* name, bool def) {
  cfg_value_c* v = cfg_find_value(name, nullptr);
  return v ? v->as_bool() : def;
}

uint32_t cfg_get_uint(const char* name, uint32_t def) {
  cfg_value_c* v = cfg_find_value(name, nullptr);
  return v ? v->as_uint() : def;
}

uint64_t cfg_get_uint64(const char* name, uint64_t def) {
  cfg_value_c* v = cfg_find_value(name, nullptr);
  return v ? v->as_uint64() : def;
}

int cfg_get_int(const char* name, int def) {
  registry_lock_c lock;
  ptr_list_iterator_c it(registry());
  for (const void* p = it.first(); p; p = it.next())
    if (cfg_value_c* v = const_cast<cfg_file_c*>(static_cast<const cfg_file_c*>(p))->find_value_in_any_group(name))
      return v->as_int();
  return def;
}
