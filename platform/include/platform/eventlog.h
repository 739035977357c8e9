// The host's event logs: one append-only file per log under the host root
// ("eventlog/<log>.evt"), holding records in the system's record layout
// (eventlog_record_s, then the source name, the computer name and the
// strings as terminated UTF-16 texts, then a copy of the length). Writers
// append under a file lock; clearing replaces the file, after which readers
// of the old one get ERROR_EVENTLOG_FILE_CHANGED. Message libraries are text
// files of "identifier template" lines. Every function returns a Windows
// error number (0 success).
#pragma once
#include <cstdint>

namespace plat {

struct evlog_s;
typedef evlog_s* hevlog_t;
struct msglib_s;
typedef msglib_s* hmsglib_t;

inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

inline constexpr uint32_t EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr uint32_t EVENTLOG_SEEK_READ = 0x0002;
inline constexpr uint32_t EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr uint32_t EVENTLOG_BACKWARDS_READ = 0x0008;

// The fixed 56-byte head of every record.
struct eventlog_record_s {
  uint32_t length;  // whole record, including the closing length copy
  uint32_t reserved;  // "LfLe"
  uint32_t record_number;
  uint32_t time_generated;  // seconds since 1970
  uint32_t time_written;
  uint32_t event_id;
  uint16_t event_type;
  uint16_t num_strings;
  uint16_t event_category;
  uint16_t reserved_flags;
  uint32_t closing_record_number;
  uint32_t string_offset;  // from the record's start
  uint32_t user_sid_length;
  uint32_t user_sid_offset;
  uint32_t data_length;
  uint32_t data_offset;
};
static_assert(sizeof(eventlog_record_s) == 56, "record head layout");

// Opens a log for reading (created empty when missing); the read position
// starts before the oldest record for forward reads and after the newest
// for backward reads.
uint32_t evlog_open(const char16_t* log_name, hevlog_t* out);
// Opens the log that the registry names for the source (the EventLog
// service key's log that holds a subkey of that name; otherwise
// "Application") for writing.
uint32_t evlog_register_source(const char16_t* source_name, hevlog_t* out);
// Closes either kind; a change notification of the handle ends first.
uint32_t evlog_close(hevlog_t log);

// 87 for an insert string over 31,839 characters, raw data over 261,991
// bytes, or inserts and data over 1 MiB together.
uint32_t evlog_report(hevlog_t log, uint16_t type, uint16_t category, uint32_t event_id, uint16_t num_strings,
                      const char16_t* const* strings, const void* data, uint32_t data_size);

// Sequential reads: as many whole records as fit into the buffer. 122 with
// the size of the next record in needed when not even that fits; 38 at the
// end; 1503 when the log was cleared or replaced since it was opened.
uint32_t evlog_read(hevlog_t log, uint32_t flags, uint32_t record_offset, void* buffer, uint32_t size,
                    uint32_t* bytes_read, uint32_t* needed);
uint32_t evlog_record_count(hevlog_t log, uint32_t* count);
uint32_t evlog_clear(hevlog_t log);

// Calls signal(context) after every change of the log: at once for writers
// of this process (from the writing thread), within about half a second for
// other processes (from a thread of its own), so two calls may overlap. No
// lock is held during a call: it may use the event log, close its own handle
// too. One registration per handle; it ends when the handle is closed, and
// once evlog_close returns no call of it is under way (but one that called
// evlog_close).
uint32_t evlog_notify_change(hevlog_t log, void (*signal)(void*), void* context);

// Message libraries: "<id> <template>" per line, id decimal or 0x-hex, '#'
// starts a comment line; in templates %1..%99 are inserts, %n a line break
// (CR LF), %% a percent sign. 126 when the file cannot be read.
uint32_t msglib_load(const char16_t* path, hmsglib_t* out);
void msglib_free(hmsglib_t lib);
// Renders message id into out (chars including the terminator); args may be
// null (inserts stay as written), as may any entry past nargs. 317 for an
// unknown id, 122 when out is too small. written: characters without the
// terminator.
uint32_t msglib_format(hmsglib_t lib, uint32_t id, const char16_t* const* args, uint32_t nargs, char16_t* out,
                       uint32_t out_chars, uint32_t* written);

}  // namespace plat
