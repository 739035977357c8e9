// Writing the engine's events to the Application event log.
//
// eventlog_source_c: one event source's registration below the EventLog
// service key (HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog
// \<log>\<source>), its message-file values, and the loading of the message
// libraries named there.
//
// sys_logger_c: the process-wide writer. The first report registers the
// engine's source "QVKeldraneTDXEngine" (message files, "TypesSupported" 7,
// "CategoryCount" = the number of message sections), opens it and writes;
// event identifier and type come from the kind (1 error, 2 warning, else
// information) and the category from the message identifier's section
// letter. Destroying any sys_logger_c closes the process's writer.
#pragma once
#include <cstdint>

#include "utl/registry.h"

namespace plat {
struct msglib_s;
}

class eventlog_source_c : public registry_key_c {
 public:
  typedef plat::msglib_s* hmodule_t;

  eventlog_source_c();
  ~eventlog_source_c() override;

  // 0 "System", 1 "Application"; null for any other type.
  static const char* source_type_name(int log_type);
  // False (and nothing appended) without a source name or a log name.
  static bool _generate_event_source_reg_path(const char* source_name, int log_type, utl_stream_c& path);

  bool create_event_source(const char* source_name);
  bool set_event_message_file(const char* path);
  bool set_category_message_file(const char* path);
  bool set_parameter_message_file(const char* path);
  bool set_event_types_supported(uint32_t types);
  bool set_category_count(uint32_t count);

  bool get_info_from_registry(const char* source_name, int log_type);
  // The library, loaded on first use; null when there is no file or it
  // cannot be loaded (the next call tries again).
  hmodule_t load_category_dll();
  hmodule_t load_event_dll();
  void free_libraries();

  const char16_t* source_name() const { return _source_name; }
  // The source name in UTF-8 ("" before get_info_from_registry).
  const char* source_name_utf8() const { return _source_name_utf8.c_str(); }
  uint16_t event_type_filter() const { return _filter; }
  void set_event_type_filter(uint16_t filter) { _filter = filter; }
  const char16_t* category_message_file() const { return _category_file; }
  const char16_t* event_message_file() const { return _event_file; }

 private:
  bool _set_text_value(const char* name, const char* text);
  bool _set_number_value(const char* name, uint32_t value);
  hmodule_t _load(const char16_t* file, hmodule_t* lib, bool category);

  char16_t* _source_name = nullptr;
  uint16_t _filter = 0;
  char16_t* _category_file = nullptr;
  char16_t* _event_file = nullptr;
  hmodule_t _category_lib = nullptr;
  hmodule_t _event_lib = nullptr;
  utl_stream_c _source_name_utf8;
};

class sys_logger_c {
 public:
  // The engine's event source.
  static const char* const source_name;
  // File name of the message library beside the program.
  static const char* const message_file_name;

  sys_logger_c() = default;
  virtual ~sys_logger_c();
  sys_logger_c(const sys_logger_c&) = delete;
  sys_logger_c& operator=(const sys_logger_c&) = delete;

  // kind: 1 error, 2 warning, anything else information; message_id may be null.
  bool report(int kind, const char* text, const char* message_id);

  static uint32_t _get_event_id(int kind);
  static uint16_t _get_event_type(int kind);
  static uint16_t _get_event_category(const char* message_id);
  // The message library's path; false when it cannot be formed.
  static bool _get_message_file(utl_stream_c& path);

 protected:
  static bool _open();
  static bool _open_logger(const char* name);
  static bool _create_event_source();
  static bool _report(int kind, uint16_t category, uint32_t event_id, const char* text);
};
