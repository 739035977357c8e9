#include "utl/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "mtk/sync.h"
#include "platform/eventlog.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "owned_array.h"

namespace {

const char* const kServices = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The system's message text for an error number.
std::string error_text(uint32_t e) { return plat::win_error_text(e); }

// ---- the process-wide writer ----
mtk_crit_section_c g_open_lock;
plat::hevlog_t g_handle = nullptr;
bool g_opened = false;
bool g_registered = false;
bool g_failure_reported = false;

// The message library beside the program: one template per event
// identifier (the text is the one insertion string) and one category name
// per message section. Written when missing, so a fresh host can render
// the engine's events.
bool ensure_message_file(const std::string& path) {
  if (::access(path.c_str(), R_OK) == 0) return true;
  std::string text = "# Texts of the engine's event identifiers and categories.\n";
  char line[64];
  for (uint32_t id : {0xC0050002u, 0xC0050001u, 0x40050000u}) {
    std::snprintf(line, sizeof line, "0x%08X %%1\n", id);
    text += line;
  }
  for (size_t i = 0; i < message_defs_c::section_count(); ++i)
    text += std::to_string(i + 1) + " " + message_defs_c::section_name(i) + "\n";
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  ok = (std::fclose(f) == 0) && ok;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

// Whether a value was set (e the setter's error): the error is set and traced
// when there is one.
bool value_set(const char* name, uint32_t e) {
  ZKTR_ENTRY("eventlog_source_c::_set_value");
  if (e) {
    plat::set_last_error(e);
    ZKTR_PRINT(TR_ERROR, "Failed to set reg key value \"%s\", error: %s", name, error_text(e).c_str());
  }
  return e == 0;
}

}  // namespace

// ---- eventlog_source_c ----------------------------------------------------------

eventlog_source_c::eventlog_source_c() : registry_key_c("", 11) {}

eventlog_source_c::~eventlog_source_c() {
  delete[] _source_name;
  delete[] _category_file;
  delete[] _event_file;
}

const char* eventlog_source_c::source_type_name(int log_type) {
  ZKTR_ENTRY("eventlog_source_c::source_type_name");
  if (log_type == 0) return "System";
  if (log_type == 1) return "Application";
  ZKTR_PRINT(TR_DEBUG, "Unsupported source type\n");
  return nullptr;
}

bool eventlog_source_c::_generate_event_source_reg_path(const char* source_name, int log_type, utl_stream_c& path) {
  const char* log = source_type_name(log_type);
  if (!source_name || !*source_name || !log) return false;
  path << kServices << '\\' << log << '\\' << source_name;
  return true;
}

bool eventlog_source_c::create_event_source(const char* source_name) {
  ZKTR_ENTRY("eventlog_source_c::create_event_source");
  utl_stream_c path;
  if (!_generate_event_source_reg_path(source_name, 1, path)) return false;
  _clear();
  uint32_t e = create(path.c_str(), 3);
  if (e) {
    plat::set_last_error(e);
    ZKTR_PRINT(TR_ERROR, "Failed to create reg key %s, error: %s", path_text(), error_text(e).c_str());
    return false;
  }
  return true;
}

bool eventlog_source_c::_set_text_value(const char* name, const char* text) {
  return value_set(name, set_value(name, text));
}

bool eventlog_source_c::_set_number_value(const char* name, uint32_t value) {
  return value_set(name, set_value(name, value));
}

bool eventlog_source_c::set_event_message_file(const char* path) { return _set_text_value("EventMessageFile", path); }
bool eventlog_source_c::set_category_message_file(const char* path) {
  return _set_text_value("CategoryMessageFile", path);
}
bool eventlog_source_c::set_parameter_message_file(const char* path) {
  return _set_text_value("ParameterMessageFile", path);
}
bool eventlog_source_c::set_event_types_supported(uint32_t types) { return _set_number_value("TypesSupported", types); }
bool eventlog_source_c::set_category_count(uint32_t count) { return _set_number_value("CategoryCount", count); }

bool eventlog_source_c::get_info_from_registry(const char* source_name, int log_type) {
  ZKTR_ENTRY("eventlog_source_c::get_info_from_registry");
  delete[] _source_name;
  _source_name = _make_unicode(source_name);
  _source_name_utf8.truncate(0);
  if (source_name) _source_name_utf8 << source_name;
  utl_stream_c path;
  if (!_generate_event_source_reg_path(source_name, log_type, path)) return false;
  _clear();
  _init(path.c_str(), 3);
  delete[] _category_file;
  delete[] _event_file;
  _category_file = _event_file = nullptr;
  if (get_value(u"CategoryMessageFile", &_category_file, true) != 0 || !_category_file)
    ZKTR_PRINT(TR_DEBUG, "Failed to get key \"CategoryMessageFile\" value");
  if (get_value(u"EventMessageFile", &_event_file, true) != 0 || !_event_file)
    ZKTR_PRINT(TR_DEBUG, "Failed to get key \"EventMessageFile\" value");
  return true;
}

eventlog_source_c::hmodule_t eventlog_source_c::_load(const char16_t* file, hmodule_t* lib, bool category) {
  ZKTR_ENTRY("eventlog_source_c::_load");
  if (!file) return nullptr;
  if (*lib) return *lib;
  owned_t<char> path(_make_utf8(file));
  uint32_t e = plat::msglib_load(file, lib);
  if (e == 0) {
    ZKTR_PRINT(TR_DEBUG, category ? "Loaded category library %s" : "Loaded event library %s", path.p ? path.p : "");
    return *lib;
  }
  *lib = nullptr;
  plat::set_last_error(e);
  if (category)
    ZKTR_PRINT(TR_ERROR, "Failed to load category library %s,\n error: %s\n", path.p ? path.p : "",
               (error_text(e) + " " + std::to_string(e)).c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Failed to load event library %s,\nError: %s\n", path.p ? path.p : "",
               (error_text(e) + " " + std::to_string(e)).c_str());
  return nullptr;
}

eventlog_source_c::hmodule_t eventlog_source_c::load_category_dll() { return _load(_category_file, &_category_lib, true); }
eventlog_source_c::hmodule_t eventlog_source_c::load_event_dll() { return _load(_event_file, &_event_lib, false); }

void eventlog_source_c::free_libraries() {
  plat::msglib_free(_category_lib);
  plat::msglib_free(_event_lib);
  _category_lib = _event_lib = nullptr;
}

// ---- sys_logger_c -------------------------------------------------------------------

const char* const sys_logger_c::source_name = "QVKeldraneTDXEngine";
const char* const sys_logger_c::message_file_name = "haengine_events.txt";

sys_logger_c::~sys_logger_c() {
  mtk_lock_c lock(&g_open_lock);
  if (g_handle) plat::evlog_close(g_handle);
  g_handle = nullptr;
  g_registered = false;
  g_opened = false;
}

uint32_t sys_logger_c::_get_event_id(int kind) {
  if (kind == 1) return 0xC0050002u;
  if (kind == 2) return 0xC0050001u;
  return 0x40050000u;
}

uint16_t sys_logger_c::_get_event_type(int kind) {
  if (kind == 1) return plat::EVENTLOG_ERROR_TYPE;
  if (kind == 2) return plat::EVENTLOG_WARNING_TYPE;
  return plat::EVENTLOG_INFORMATION_TYPE;
}

uint16_t sys_logger_c::_get_event_category(const char* message_id) {
  char letter = 'G';
  if (message_id) {
    if (!*message_id) return 0;  // no second character
    letter = char(std::toupper(static_cast<unsigned char>(message_id[1])));
  }
  for (size_t i = 0; i < message_defs_c::section_count(); ++i)
    if (message_defs_c::section_letter(i) == letter) return uint16_t(i + 1);
  return 0;
}

bool sys_logger_c::_get_message_file(utl_stream_c& path) {
  path.truncate(0);
  path << plat::host_path(message_file_name).c_str();
  return path.is_not_empty();
}

bool sys_logger_c::report(int kind, const char* text, const char* message_id) {
  ZKTR_ENTRY("sys_logger_c::report");
  mtk_lock_c lock(&g_open_lock);  // also keeps a closing writer away from the handle
  if (!g_opened && !_open()) return false;
  return _report(kind, _get_event_category(message_id), _get_event_id(kind), text);
}

bool sys_logger_c::_open() { return _open_logger(source_name); }

bool sys_logger_c::_open_logger(const char* name) {
  ZKTR_ENTRY("sys_logger_c::_open_logger");
  mtk_lock_c lock(&g_open_lock);
  if (!_create_event_source() || !name) return false;
  if (g_handle) return true;
  owned_t<char16_t> n16(registry_key_c::_make_unicode(name));
  uint32_t e = plat::evlog_register_source(n16.p, &g_handle);
  if (e == 0) {
    g_opened = true;
    return true;
  }
  g_handle = nullptr;
  if (!g_failure_reported) {
    ZKTR_PRINT(TR_ERROR, "Could not register Event Source(%s) %u", name, unsigned(e));
    g_failure_reported = true;
  }
  return false;
}

bool sys_logger_c::_create_event_source() {
  ZKTR_ENTRY("sys_logger_c::_create_event_source");
  if (g_registered) return true;
  eventlog_source_c source;
  utl_stream_c file;
  if (!source.create_event_source(source_name) || !_get_message_file(file)) return false;
  ensure_message_file(file.c_str());
  if (!source.set_event_message_file(file.c_str()) || !source.set_event_types_supported(7) ||
      !source.set_category_message_file(file.c_str()) ||
      !source.set_category_count(uint32_t(message_defs_c::section_count())))
    return false;
  g_registered = true;
  return true;
}

bool sys_logger_c::_report(int kind, uint16_t category, uint32_t event_id, const char* text) {
  ZKTR_ENTRY("sys_logger_c::_report");
  if (!g_handle) return false;
  owned_t<char16_t> t16(registry_key_c::_make_unicode(text));
  const char16_t* strings[1] = {t16.p};
  uint32_t e = plat::evlog_report(g_handle, _get_event_type(kind), category, event_id, 1, strings, nullptr, 0);
  if (e) {
    plat::set_last_error(e);
    ZKTR_PRINT(TR_ERROR, "Could not report event with id %d; error: %s", int(event_id),
               (error_text(e) + " " + std::to_string(e)).c_str());
    return false;
  }
  return true;
}
