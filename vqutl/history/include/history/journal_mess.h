// History message files: the names history records point to. One file per
// history sequence ("<sequence>.pn" in the history directory), no header, one
// entry after another: a u32 big-endian length L, then the text and a NUL
// (L = text length + 1). An entry is named by the offset of its length field.
//
//   message_manager_c names("C:/spool/journal_history/3_2");
//   names.create(0);                        // sequence 0, emptied, appending
//   message_location_s at;
//   names.store_name("dir/a.txt", &at);     // (0, 0)
//   names.open(0);                          // the same file, for reading
//   utl_stream_c text;
//   names.load_name(&text, at);
//
// Texts are at most max_text bytes (the path limit); a longer entry, an entry
// of length 0 or one without its NUL reads back as the empty text.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "journal/history_record.h"
#include "utl/file.h"
#include "utl/stream.h"

// One text of a message file.
class journal_mess_c : public utl_stream_c {
 public:
  static constexpr size_t max_text = 4096;
  using utl_stream_c::utl_stream_c;
  // Appends the entry at the file's position: its offset, or all ones.
  uint64_t write(FILE_c* file);
  // The entry at the file's position.
  bool read(FILE_c* file);
};

class journal_mess_file_c {
 public:
  journal_mess_file_c(uint32_t sequence, const char* directory);
  ~journal_mess_file_c();
  journal_mess_file_c(const journal_mess_file_c&) = delete;
  journal_mess_file_c& operator=(const journal_mess_file_c&) = delete;

  // For writing, truncate empties the file (a sequence being started);
  // otherwise an existing file is kept.
  bool _open(bool read_only, bool truncate = false);
  bool _close();
  // The message form: the offset of the new entry, or all ones.
  uint64_t create_message(const char* text);
  // The path form, through journal_mess_c::write.
  uint64_t create_message(journal_mess_c* message);
  bool load_message(uint64_t offset, journal_mess_c* message);
  bool read_message(uint64_t offset, utl_stream_c* text);
  bool suspend_appending();
  bool resume_appending();
  bool _recover_updating_status();
  bool is_missing();
  bool remove();
  // Entries written so far reach the disk.
  bool sync();

  uint32_t sequence() const { return _sequence; }
  bool opened() const { return _opened; }
  bool read_only() const { return _read_only; }
  std::string path();

 private:
  uint32_t _sequence;
  std::string _directory;
  FILE_c _file;
  bool _opened = false;
  bool _read_only = true;
};

class message_manager_c : public base_message_manager_c {
 public:
  explicit message_manager_c(const char* directory);
  message_manager_c(const message_manager_c&) = delete;
  message_manager_c& operator=(const message_manager_c&) = delete;

  bool store_name(const char* text, message_location_s* location) override;
  bool store_message(journal_mess_c* message, message_location_s* location) override;
  bool load_name(utl_stream_c* text, const message_location_s& location) override;
  bool load_message(journal_mess_c* message, const message_location_s& location) override;
  bool create(uint32_t sequence) override;
  ~message_manager_c() override;
  void clear() override;
  bool open(uint32_t sequence) override;
  bool suspend_appending() override;
  bool resume_appending(int64_t sequence) override;
  bool remove_message_file(int64_t sequence) override;

  // The current message file's entries reach the disk.
  bool sync() override;
  int64_t current_sequence() const { return _current_sequence; }
  journal_mess_file_c* current() const { return _current; }

  journal_mess_file_c* _insert_new_mess_file(uint32_t sequence);
  // The sequence's file, made when there is none yet; never null.
  journal_mess_file_c* _get_mess_file(uint32_t sequence);
  void _delete_mess_file(uint32_t sequence);
  bool _close();

 private:
  template <class T>
  bool _store(T what, message_location_s* location);
  std::vector<std::unique_ptr<journal_mess_file_c>> _files;
  int64_t _current_sequence = -1;
  std::string _directory;
  journal_mess_file_c* _current = nullptr;
};
