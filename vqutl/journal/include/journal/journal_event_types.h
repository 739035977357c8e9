// The journal event types, one row each: the identifier used in code, the
// type code (what a record carries) and the name traces and messages show
// ("Undefined" for the whole-file events, which have none). The names and the
// constants below come from these rows, so a type code is written once.
#pragma once
#include <cstdint>

// X(identifier, code, name)
#define JOURNAL_EVENT_TYPES(X) \
  X(create, 0, "Create") \
  X(open, 1, "Open") \
  X(write, 2, "Write") \
  X(truncate, 3, "Truncate") \
  X(close, 4, "Close") \
  X(remove, 5, "Remove") \
  X(rename, 6, "Rename") \
  X(change_attributes, 7, "Change Attributes") \
  X(change_security, 8, "Change Security") \
  X(user, 9, "User") \
  X(application, 10, "Application") \
  X(change_state, 11, "Change State") \
  X(overflow, 12, "Overflow") \
  X(rotate, 13, "Rotate") \
  X(sync_mode, 14, "Sync Mode") \
  X(error, 15, "Error") \
  X(undo_truncate, 16, "Undo Truncate") \
  X(undo_truncate_write, 17, "Undo Truncate Write") \
  X(close_remove, 18, "Close Remove") \
  X(transaction_commit, 19, "Transaction Commit") \
  X(transaction_rollback, 20, "Transaction Rollback") \
  X(whole_file_create, 21, "Undefined") \
  X(set_zero_data, 22, "Set Zero Data") \
  X(whole_file_update, 23, "Undefined") \
  X(set_reparse_point, 24, "Set Reparse Point") \
  X(del_reparse_point, 25, "Del Reparse Point") \
  X(hard_link, 26, "Create hard link") \
  X(symbolic_link, 27, "Create symbol link") \
  X(cancelled, 39, "Cancelled") \
  X(cancelled_write, 40, "Cancelled Write")

// The type codes: jtype::create, jtype::rename, ...
namespace jtype {
#define JOURNAL_EVENT_TYPE_CONSTANT(id, code, name) inline constexpr uint8_t id = code;
JOURNAL_EVENT_TYPES(JOURNAL_EVENT_TYPE_CONSTANT)
#undef JOURNAL_EVENT_TYPE_CONSTANT
}  // namespace jtype

// The root index of a record whose name is a full path, beneath no root directory.
inline constexpr uint16_t journal_full_path_root = 0xFFFF;
