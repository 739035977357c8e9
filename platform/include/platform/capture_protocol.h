// The change-capture protocol between the engine and the capture daemon (the
// filter "vaze"): its names, the message classes and codes of its port, the
// kinds of the events the daemon queues and the raw journal's record types.
// Both sides take every number from here; the byte layout of each message is
// the engine's writer (fsmon) and the daemon's reader (vazed/request.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::capture {

inline constexpr const char* filter_name = "vaze";
inline constexpr const char16_t* filter_name16 = u"vaze";
inline constexpr const char16_t* port_name = u"\\VazePort";
// The filter's restart records (HKEY_LOCAL_MACHINE): a persistent group's
// op_create_group message and each of its scenarios' op_add_root_dirs.
inline constexpr const char16_t* parameters_key = u"System\\CurrentControlSet\\services\\vaze\\Parameters";
inline constexpr const char16_t* groups_key = u"System\\CurrentControlSet\\services\\vaze\\Parameters\\groups";
inline constexpr const char16_t* dirs_key = u"System\\CurrentControlSet\\services\\vaze\\Parameters\\dirs";
// Named events set while a queue holds something.
inline constexpr const char* general_event_name = "Global\\VazeGeneralEventInQueue";
inline constexpr const char* notify_event_name = "Global\\VazeNotifyEventInQueue";

// A request begins with its class (u32) and, but for class_general, its code (u32).
enum message_class_e : uint32_t {
  class_general = 0,       // fetch the next general event
  class_notification = 1,  // notification_e
  class_version = 4,       // code 0, the asking engine's build as a sized text; answers the daemon's
  class_operation = 3,     // operation_e
  class_test = 0x7E57,     // test_op_e; served only by a daemon started with them
};

enum operation_e : uint32_t {
  op_set_parameter = 0,
  op_change_state = 1,
  op_create_group = 2,
  op_delete_group = 3,
  op_add_root_dirs = 4,
  op_remove_root_dirs = 5,
  op_remove_volume = 6,
  op_opened_files = 7,
  op_rotate_journal = 8,
  op_get_file_handle = 9,
  op_delete_file_handle = 10,
  op_write_event = 11,
  op_add_sync = 12,
  op_drop_sync = 13,
  op_set_sync_offset = 14,
  op_change_journal_dir = 15,
  op_hold_volume = 16,
};
inline constexpr uint32_t operation_count = 17;

enum notification_e : uint32_t { notify_fetch = 0, notify_approve = 3 };

// The longest build text of a class_version request or answer.
inline constexpr uint32_t version_text_max = 64;

// Test operations: write a record, rotate and announce a group's journal,
// fail the next request with a given HRESULT, report no instances until the
// next load or unload (as a filter detached from its volumes), hold every
// change from then on inside its operation for good (an operation that never
// ends, whatever the daemon's stop does).
enum test_op_e : uint32_t {
  test_inject_record = 1,
  test_rotate_now = 2,
  test_fail_next = 3,
  test_lose_instances = 4,
  test_hold_changes = 5
};

// op_hold_volume: u8 on, sized volume path ("\\??\\C:\\"), u32 limit in ms.
// On answers once the changes in flight of the volume's mount have ended;
// new ones wait at their start until off, the limit or the connection's end.
// On's reply carries a descriptor of the directory the mount covers (read the
// volume there while held: the mount's directories wait on the held changes).
// Off answers ERROR_TIMEOUT when the hold had lifted itself at its limit.
inline constexpr uint32_t hold_limit_max_ms = 600000;

// The state kinds of op_change_state.
enum state_kind_e : uint32_t {
  state_suspend = 0,
  state_freeze = 1,
  state_notification = 2,
  state_stop = 3,
  state_skip_write_data = 4,
  state_deny_mount_point_rename = 5,
};

// op_set_parameter's parameter ids run from 0 to this.
inline constexpr uint32_t max_parameter_id = 6;

// Flags of op_create_group.
inline constexpr uint32_t group_flag_mode2 = 0x1;        // the group's mode 2
inline constexpr uint32_t group_flag_persistent = 0x40;  // kept in the registry, back after a restart
inline constexpr uint32_t group_flag_merge_roots = 0x80;  // an added root already held is not added twice

// A root-dir record: u16 id, u32 scenario, sized pattern, u32 flags, then
// this many filter lists (u32 count; when not 0: u16 type, u8 exclude, the
// sized strings).
inline constexpr uint32_t root_filter_lists = 4;
// The driver flags of a root: one for each of the root options' bits 0 and 1.
inline constexpr uint32_t root_flag_option0 = 0x8;
inline constexpr uint32_t root_flag_option1 = 0x100;
// An entry of op_remove_root_dirs whose kind has this bit carries a whole
// root-dir record, the others the root's id.
inline constexpr uint32_t removal_whole_root = 1;

// The raw journal's record types as the daemon writes them; op_write_event's
// form is one of record_user and record_application, a notification event
// carries record_rename.
enum record_e : uint8_t {
  record_create = 0,
  record_write = 2,
  record_truncate = 3,
  record_close = 4,
  record_remove = 5,
  record_rename = 6,
  record_attributes = 7,
  record_security = 8,
  record_user = 9,
  record_application = 10,
  record_change_state = 11,
  record_zero_data = 22,
  record_set_reparse = 24,  // a symbolic link made, with its target
  record_hardlink = 26,
};
// The journal header's flags of a raw journal.
inline constexpr uint64_t raw_journal_flags = 0x30;
// The state a record_change_state marks.
enum marked_state_e : uint8_t { marked_suspend = 2, marked_skip_write_data = 3 };

// General events: u8 kind, u8 0, u16 group, u32 length, then that many bytes
// of NUL-terminated texts.
enum general_event_e : uint8_t {
  general_journal_done = 0,         // the finished journal's name
  general_journal_dir_changed = 1,  // the finished journal's name, the new directory
  general_message = 2,              // a message id, then its parameters
  general_driver_error = 4,         // a line of text
  general_changes_lost = 5,         // a line of text: changes on the volume that no journal holds
};
inline constexpr size_t general_event_header = 8;

// A notification event: u64 id, u8 record type, u8 notification_state_e,
// u16 0, u16 group, u16 volume, two path fields, u32 scenario. A rename is
// told once before it is made (it waits for approval) and once after, with
// the same id and fields.
enum notification_state_e : uint8_t { notification_waits = 0, notification_done = 1, notification_failed = 2 };
inline constexpr uint32_t notification_size = 8212;
inline constexpr size_t notification_path_field = 4096;
inline constexpr size_t notification_paths_at = 16;

// op_rotate_journal's reply: 22 bytes, the stamp T big-endian at this offset.
inline constexpr uint32_t rotate_reply_size = 22;
inline constexpr size_t rotate_reply_stamp_at = 6;

// The reply buffer of both event fetches.
inline constexpr uint32_t event_buffer_size = 16384;

}  // namespace plat::capture
