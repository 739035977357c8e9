// The configuration file: "key = value" lines, "#" comments, "include" lines
// at a file's head, "group" sections and ${name} references; read files are
// registered process-wide and searched by cfg_find_value / cfg_get_bool.
//
//   cfg_file_c cfg;
//   cfg.read_this(nullptr, nullptr, true);   // the program's haengine.cfg
//   if (cfg_value_c* v = cfg_find_value("Port", nullptr)) port = v->as_ushort();
//
// Keys, group names and reference names compare without regard to case; the
// first definition of a key counts. Getters never throw: on a bad text they
// return 0 or false and leave the reason in error().
#pragma once
#include <cstddef>
#include <cstdint>

#include <mutex>
#include <string>
#include <vector>

#include "mtk/ptr_list.h"
#include "utl/stream.h"

class multi_line_reader_c;
class cfg_file_c;

// One key with its strings, in the order added, and a current string.
class cfg_value_c {
 public:
  explicit cfg_value_c(const char* name);
  virtual ~cfg_value_c();
  cfg_value_c(const cfg_value_c&) = delete;
  cfg_value_c& operator=(const cfg_value_c&) = delete;

  // Null when constructed from an empty text.
  const char* name() const { return _name; }
  // Appends a copy (nothing for null) and goes back to the first string.
  void add_string(const char* text);
  const char* current_string();
  // Steps on; at the last string goes back to the first and gives false.
  bool next_string();
  uint64_t value_count() const { return _values.num(); }
  // Every string in order; the current one stays. Readers that walk a value
  // other threads also read take this instead of moving the shared cursor.
  std::vector<std::string> strings();
  // The first string (null when none); the current one stays.
  std::string first_string();
  // The reason of the last failed conversion ("" after a good one).
  const utl_stream_c& error() const { return _error; }
  utl_stream_c& error() { return _error; }

  // "True" or "False" in any case.
  bool as_bool();
  double as_double();
  int as_int();
  unsigned int as_uint();
  long as_long();            // -2147483648 .. 2147483647
  unsigned long as_ulong();  // 0 .. 4294967295
  short as_short();
  unsigned short as_ushort();
  long long as_int64();
  unsigned long long as_uint64();
  // Parses the current string as a 64-bit integer; error() is left alone.
  bool try_int64(long long& out);

 private:
  bool _integer(const char* type, long long low, long long high, long long& out);
  void _undefined_or(const char* text);
  friend class cfg_file_group_c;

  char* _name = nullptr;
  std::mutex _cursor_lock;  // the strings and the current one
  ptr_list_c _values;
  utl_stream_c _error;
};

// A named set of entries (the unnamed top-level one is the file itself).
class cfg_file_group_c {
 public:
  // What read_group stopped at.
  enum read_end_t { read_end_of_file = 0, read_group_line = 1, read_bad_group_line = 2 };

  cfg_file_group_c(cfg_file_c* parent, const char* name);
  virtual ~cfg_file_group_c();
  cfg_file_group_c(const cfg_file_group_c&) = delete;
  cfg_file_group_c& operator=(const cfg_file_group_c&) = delete;

  const char* name() const { return _name; }
  cfg_file_c* parent() const { return _parent; }

  // Deletes all entries and drops the name.
  void clear();
  cfg_value_c* find_value(const char* name);
  // Stores text under name, expanding ${name} references (entries of this
  // group, then of the file's top level, then the environment). A null text
  // only finds or creates the entry. Every form appends.
  cfg_value_c* add_value(const char* name, const char* text);
  cfg_value_c* add_value(const char* name, int value);
  cfg_value_c* add_value(const char* name, unsigned int value);
  cfg_value_c* add_value(const char* name, long value);
  cfg_value_c* add_value(const char* name, double value);
  cfg_value_c* add_value(const char* name, bool value);
  cfg_value_c* add_value(const char* name, short value);
  cfg_value_c* add_value(const char* name, unsigned short value);
  cfg_value_c* add_value(const char* name, long long value);
  cfg_value_c* add_value(const char* name, unsigned long long value);

  // Takes the reader's current line and the lines after it into this group
  // until a "group" line (its name into group_name) or the end of the file.
  read_end_t read_group(multi_line_reader_c& reader, utl_stream_c& group_name, zk_stream_c* errors);

  cfg_value_c* first_value();
  cfg_value_c* next_value();
  // indent -1: the top-level form; 0: a named group.
  void write(zk_stream_c& out, int indent);

 private:
  cfg_value_c* _add_value(const char* name, const char* text, int depth);
  cfg_value_c* _find_or_create(const char* name);

  ptr_list_c _entries;
  char* _name = nullptr;
  cfg_file_c* _parent;
  // What reference expansion has stored so far in the file (kept in its
  // top-level group), so that a few lines cannot multiply without end.
  size_t _expanded_strings = 0;
  size_t _expanded_bytes = 0;
};

// A read configuration; itself the top-level group.
class cfg_file_c : public cfg_file_group_c {
 public:
  cfg_file_c();
  ~cfg_file_c() override;

  // Reads path (or, without '/' or '\', the file found by default_path) into
  // this object; each file once. False when it cannot be found or opened.
  bool read_this(const char* path, zk_stream_c* errors, bool clear);
  // With a name: the program's directory + "/" + name, when it exists.
  // Without: the command line's -c value, else the program's name with
  // ".cfg" in the program's directory, when it exists.
  static bool default_path(const char* name, utl_stream_c& out);

  // Clears the entries, deletes the groups and forgets the files read.
  void clear();
  cfg_file_group_c* first_group();
  cfg_file_group_c* next_group();
  cfg_file_group_c* find_group(const char* name);
  cfg_file_group_c* add_group(const char* name);

  using cfg_file_group_c::find_value;
  // A null group: the top level; otherwise the first group of that name.
  cfg_value_c* find_value(const char* name, const char* group);
  // The first entry of that name in file order: the top level (the file's
  // head), then each group in the order read; null when none.
  cfg_value_c* find_value_in_any_group(const char* name);

  bool write(zk_stream_c& out, const char* title);
  // Writes the file (created or emptied) with strings quoted as needed.
  bool save(const char* path, const char* title);

 private:
  void _trace_values();
  static void _write_title(zk_stream_c& out, const char* title);

  ptr_list_c _groups;
  ptr_list_c _files_read;
};

// The engine's keys may stand in any group: without a group name a key is
// looked for over the registered files in order, each searched in file order
// (find_value_in_any_group), and the first match wins; with one, only in the
// first group of that name. Null when no file has the key.
cfg_value_c* cfg_find_value(const char* name, const char* group);
// The same look-up without a group, as bool or a number; def when no file has the key.
bool cfg_get_bool(const char* name, bool def);
uint32_t cfg_get_uint(const char* name, uint32_t def);
uint64_t cfg_get_uint64(const char* name, uint64_t def);
// Converted under the files' lock, so a file dropped meanwhile is never read.
int cfg_get_int(const char* name, int def);

// The settings units read once from the configuration (a key's value, the host's
// run mode, or what a unit makes of them) belong to the configuration, not to the
// unit: each is read on first use and kept (a file read again or gone changes none
// of them) until cfg_forget_settings(), after which each is read anew on its next
// use. The tests' main calls it between tests: one test's configuration is not the
// next one's. The reading runs outside the setting's latch (it may touch the disk);
// two first uses at once both read, and the value kept is one of theirs.
uint64_t cfg_settings_generation();
void cfg_forget_settings();

//   static cfg_setting_ct<int64_t> limit([] { return int64_t(cfg_get_uint64("Limit", 10)); });
//   if (size > limit.get()) ...
template <class T>
class cfg_setting_ct {
 public:
  explicit cfg_setting_ct(T (*read)()) : _read(read) {}
  cfg_setting_ct(const cfg_setting_ct&) = delete;
  cfg_setting_ct& operator=(const cfg_setting_ct&) = delete;

  T get() {
    const uint64_t now = cfg_settings_generation();
    {
      std::lock_guard<std::mutex> hold(_latch);
      if (_read_at >= now) return _value;
    }
    const T read = _read();
    std::lock_guard<std::mutex> hold(_latch);
    if (_read_at < now) {
      _value = read;
      _read_at = now;
    }
    return _value;
  }

 private:
  T (*const _read)();
  std::mutex _latch;
  uint64_t _read_at = 0;  // generations begin at 1
  T _value{};
};
