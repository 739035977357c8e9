// The operations journal events call, and the services of the undo records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "executor_internal.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal_exec/cd_file_operator.h"
#include "journal_exec/event_executor.h"
#include "journal_exec/file_operator.h"
#include "notifier/notif_mode.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/reparse.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/file_mode.h"
#include "utl/hlink.h"
#include "utl/utl_n.h"

using namespace executor_internal_n;

namespace {


// A substituted name takes no length from the record. SIZE_MAX goes in its place, the same value
// undo_truncate passes for a second name it has only as a plain string.
size_t name_length_of(journal_event_c* e) { return e->substituted_name ? SIZE_MAX : e->name_length; }

// A remove leaves an empty file at a directory's name until it runs; a
// directory brought back from the undo directory takes its place.
void drop_placeholder(const replica_place_c& place) {
  std::string leaf;
  // open_parent hands out a directory descriptor and the last part of the name. The descriptor
  // belongs to this function, which closes it once it is done with the leaf.
  const int parent = place.open_parent(false, &leaf);
  if (parent < 0) return;
  struct stat st {};
  // The entry itself is judged, not what a link points to. A link, a directory or a file of even
  // one byte is no placeholder and stays where it is.
  if (plat::fs().fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    plat::fs().unlinkat(parent, leaf.c_str(), 0);
  ::close(parent);
}

// Both names are one file already.
bool same_entry(const replica_place_c& a, const replica_place_c& b) {
  struct stat sa {}, sb {};
  // Looks up one name relative to its parent directory without following a link at the leaf, and
  // closes the parent on success and failure alike.
  auto stat_of = [](const replica_place_c& place, struct stat* st) {
    std::string leaf;
    const int parent = place.open_parent(false, &leaf);
    const bool ok = parent >= 0 && plat::fs().fstatat(parent, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    if (parent >= 0) ::close(parent);
    return ok;
  };
  // Inode numbers are unique only within one device, so both fields must agree. If either name
  // cannot be looked up the two count as different entries.
  return stat_of(a, &sa) && stat_of(b, &sb) && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

}  // namespace

// Tells a place that was refused from one that is merely missing. The answer comes from a static
// of replica_place_c, so callers ask right after the lookup that failed. When it is true, both
// _last_error and the platform's last error are overwritten with ERROR_PATH_NOT_FOUND; a caller
// that needs the earlier code has to save it first.
bool event_executor_c::_refused() {
  if (!replica_place_c::last_refused()) return false;
  _last_error = plat::ERROR_PATH_NOT_FOUND;
  plat::set_last_error(_last_error);
  return true;
}

// Without a configuration the flag counts as not set, so removes are carried out.
bool event_executor_c::_keep_files_during_replication() {
  return _conf && _conf->host_flag(host_row::keep_files_during_replication, _host_index);
}

// Changes _last_error only when the drive or volume of the path cannot be mapped or looked up.
// Otherwise the error the caller recorded stays.
void event_executor_c::_check_drive_after_failed_open(const std::string& full) {
  // A drive or volume that went away stops the journal instead of a retry.
  std::string drive;
  // The length 48 is that of a volume name without its closing separator: 4 characters of prefix,
  // 6 for "Volume" and 38 for a GUID in braces. Shorter paths are treated as beginning with a
  // drive letter.
  if (full.size() >= 48 && is_sep(full[0]) && is_sep(full[1]) && (full[2] == '?' || full[2] == '.') &&
      is_sep(full[3]) && strncasecmp(full.c_str() + 4, "Volume", 6) == 0) {
    // The search starts at 4 to pass the separators of the prefix. The separator that is found is
    // kept, so the drive is the volume's root and not a name without an end.
    const size_t end = full.find_first_of("/\\", 4);
    drive = full.substr(0, end == std::string::npos ? full.size() : end + 1);
  } else {
    // "C:\dir\file" gives "C:\"; a path shorter than three characters is taken whole.
    drive = full.substr(0, 3);
  }
  std::string host;
  struct stat st {};
  if (!plat::map_engine_path(drive, &host, false) || plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, 0) != 0)
    _last_error = plat::ERROR_INVALID_DRIVE;
}

// ---- open, create, close

// An event's name beneath its root, with the last error cleared.
bool event_executor_c::_resolve_event(journal_event_c* e, const char* what, resolved_s* where) {
  // The error is cleared only after the name resolved, so a failure keeps what _resolve left
  // there.
  if (!_resolve(e->get_name(), name_length_of(e), e->root_index, where, what)) return false;
  _last_error = 0;
  return true;
}

// Unlike _resolve_event this leaves _last_error alone on success. An operation with two names
// relies on its _resolve_event call for the clearing.
bool event_executor_c::_resolve_second(const second_name_s& second, const char* what, resolved_s* where) {
  return _resolve(second.get(), second.substituted ? SIZE_MAX : second.length, second.root, where, what);
}

// Only a missing file needs work here. An entry that exists ends the event with success before the
// tables are locked, and a refused place fails it before _open_file is reached.
bool event_executor_c::open(open_event_c* e) {
  ZKTR_ENTRY("event_executor_c::open");
  resolved_s where;
  if (!_resolve_event(e, "Open", &where)) return false;
  if (where.place.exists()) return true;
  if (_refused()) return false;
  mtk_plain_lock_c hold(_tables_lock);
  bool created = false;
  file_operator_c* op = _open_file(where, e->root_index, nullptr, &created, true);
  if (!op) {
    _last_error = plat::last_error();
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Create non existing file %s on event Open\n", where.full.c_str());
  // The operator stays open only if _on_file_close is set and there are temporary directories. In
  // every other case the file was wanted only for its existence, so it is closed and its operator
  // deleted at once.
  if (!(_on_file_close && !_temporary_dirs.empty())) delete _close_file(op, e->root_index, true);
  return true;
}

// Finds the operator to act on for a name that is not open: the one waiting for replacement, or a
// direct one built inside the caller's optional. The result is not owned by the caller, and it may
// point into direct, so direct has to live as long as the pointer is used.
file_operator_c* event_executor_c::_pending_or_direct(const resolved_s& where, uint64_t root_index,
                                                      std::optional<reg_file_operator_c>& direct) {
  if (file_operator_c* pending = _find_pending(where.full, root_index)) return pending;
  return &direct.emplace(where.full.c_str(), where.place, root_index, _system_acl, nullptr);
}

// Copies the operator's error on failure only and passes the result through, so it can wrap a call
// in one expression.
bool event_executor_c::_kept_error(const file_operator_c& op, bool ok) {
  if (!ok) _last_error = op.last_error();
  return ok;
}

// op may be null, which means the name is not open; the pending or direct operator is then used.
// The local optional keeps a direct one alive until its error has been read. Without facts in the
// record, user and group are passed as -1.
bool event_executor_c::_set_attributes(file_operator_c* op, const resolved_s& where, uint64_t root_index,
                                       uint64_t time, uint32_t mode, const unix_facts_s& facts) {
  std::optional<reg_file_operator_c> direct;
  if (!op) op = _pending_or_direct(where, root_index, direct);
  return _kept_error(*op, op->set_attributes(time, mode, _replicate_compression, user_of(facts), group_of(facts)));
}

// The change itself has already run when this is entered, since its result is the argument ok.
// This only books the outcome: success stamps the operator's last use and tells the observers,
// failure takes the operator's error and traces it. The operator must still exist in both cases.
bool event_executor_c::_data_changed(file_operator_c* op, bool ok, journal_event_c* e, const char* what,
                                     const std::string& full) {
  ZKTR_ENTRY("event_executor_c::_data_changed");
  if (ok) {
    op->set_last_use(static_cast<int64_t>(now_s()));
    update_observers(e, now_s());
    return true;
  }
  _last_error = op->last_error();
  ZKTR_PRINT(TR_ERROR, "Unable to %s file %s for reason %s.\n", what, full.c_str(),
             plat::win_error_text(_last_error).c_str());
  return false;
}

bool event_executor_c::create(create_event_c* e) {
  ZKTR_ENTRY("event_executor_c::create");
  resolved_s where;
  if (!_resolve_event(e, "Create", &where)) return false;
  // Present facts make a time of 0 a real one, 1970-01-01, and add their nanoseconds in steps of
  // 100: 1500 ns add 15 to the file time. Without facts 0 stays 0, meaning no time.
  const uint64_t time = file_time_of(e->time, &e->facts);
  const uint32_t mode = mode_of(e->mode, e->facts);
  bool ok;
  // A directory has no data to collect, so it is made at once by a direct operator on the stack,
  // and neither the open tables nor the pending list are asked.
  if (e->mode & file_mode_c::s_dir) {
    reg_file_operator_c op(where.full.c_str(), where.place, e->root_index, _system_acl, nullptr);
    ok = op.create(time, mode, _replicate_compression, user_of(e->facts), group_of(e->facts));
    if (!ok) _last_error = op.last_error();
  } else {
    mtk_plain_lock_c hold(_tables_lock);
    // An operator that already stands for the name is used again, an open one before a pending
    // one, and a new one is made only if there is neither. From here on this function owns op.
    file_operator_c* op = _close_file(where.full, e->root_index);
    if (!op) op = _take_pending(where.full, e->root_index);
    if (!op) op = _create_file_operator_instance(where, e->root_index, nullptr).release();
    // The file starts again: what a copy collected before is void.
    if (auto* cd = dynamic_cast<cd_file_operator_c*>(op)) cd->clear(true);
    ok = op->create(time, mode, _replicate_compression, user_of(e->facts), group_of(e->facts));
    // Ownership ends in one of two ways: _replace takes the operator after success, or it is
    // deleted here. Its error has to be read before the delete.
    if (ok) {
      _replace(op, true);
    } else {
      _last_error = op->last_error();
      delete op;
    }
  }
  if (ok) update_observers(e, now_s());
  return ok;
}

bool event_executor_c::close(close_event_c* e) {
  ZKTR_ENTRY("event_executor_c::close");
  resolved_s where;
  if (!_resolve_event(e, "Close", &where)) return false;
  target_locks_c hold(this);
  // The operator leaves the open files first, and may be null if the file was not open. The
  // attributes are then set through it, or through a pending or direct operator.
  file_operator_c* closed = _close_file(where.full, e->root_index);
  // The mode passed on is the one the entry has on disk now, not one from the event, so the close
  // changes the time and leaves the mode as it was found.
  const uint32_t mode = disk_mode(where.place);
  const bool ok = _set_attributes(closed, where, e->root_index, file_time_of(e->time, &e->facts), mode, e->facts);
  // The closed operator is handed on even if its attributes could not be set; the failure is still
  // reported through ok.
  if (closed) _replace_listed(closed, false);
  if (ok) {
    // Observers are told of a close as a change of attributes with the mode read from disk. The
    // time is copied as the record has it, not as the converted file time.
    change_attributes_event_c ev(e->get_name(), e->root_index, mode);
    ev.time = e->time;
    ev.journal_timestamp = e->journal_timestamp;
    update_observers(&ev, now_s());
  }
  return ok;
}

// ---- data

bool event_executor_c::write(write_event_c* e) {
  ZKTR_ENTRY("event_executor_c::write");
  // An empty write succeeds before the name is even resolved, so it neither opens nor creates a
  // file.
  if (!e->data || e->data_length == 0) return true;
  resolved_s where;
  // get_cached_prop may have resolved this name just before. The event's address alone would not
  // prove it, since a later event can live at the same address, so root and name are compared too.
  const bool memo = _memo_event == e && _memo_root == e->root_index && _memo_name == e->get_name();
  // Cleared before it is used: a memo serves one write at most, and a write of another event
  // discards it.
  _memo_event = nullptr;
  if (memo) {
    where = std::move(_memo);
  } else if (!_resolve(e->get_name(), name_length_of(e), e->root_index, &where, "Write", false)) {
    // The name did not resolve, so the full path is put together separately, just to find out
    // whether its drive is gone. A name under full_path_root is left out of this check.
    if (_last_error == plat::ERROR_PATH_NOT_FOUND && e->root_index != full_path_root) {
      char full[max_path];
      if (_combine_full_name(e->get_name(), e->root_index, full)) _check_drive_after_failed_open(full);
    }
    return false;
  }
  // This path does not go through _resolve_event, so the error is cleared here, for a remembered
  // name as well as a newly resolved one.
  _last_error = 0;
  // Opened and written outside the tables' lock (see _open_for_write).
  file_operator_c* op = _open_for_write(where, e->root_index);
  if (!op) {
    _last_error = plat::last_error();
    if (_last_error == plat::ERROR_PATH_NOT_FOUND) _check_drive_after_failed_open(where.full);
    return false;
  }
  // The write runs first, as an argument, and _data_changed then books its result. No facts are
  // passed for the time, so a record time of 0 means no time here.
  if (_data_changed(op, op->write(e->write_offset, e->data, e->data_length, file_time_of(e->time)), e, "write to",
                    where.full))
    return true;
  // The retry opens the file again; a copy keeps what it collected.
  if (!dynamic_cast<cd_file_operator_c*>(op)) _end_write(op, e->root_index);
  return false;
}

bool event_executor_c::set_zero_data(set_zero_data_event_c* e) {
  ZKTR_ENTRY("event_executor_c::set_zero_data");
  resolved_s where;
  if (!_resolve_event(e, "SetZeroData", &where)) return false;
  // Unlike a write, both the open and the change run under the tables' lock, which is held until
  // the result has been booked.
  mtk_plain_lock_c hold(_tables_lock);
  file_operator_c* op = _open_file(where, e->root_index, nullptr, nullptr, true);
  if (!op) {
    _last_error = plat::last_error();
    return false;
  }
  return _data_changed(op, op->set_zero_data(e->zero_offset, e->zero_end, file_time_of(e->time)), e,
                       "set zero data to", where.full);
}

bool event_executor_c::truncate(truncate_event_c* e) {
  ZKTR_ENTRY("event_executor_c::truncate");
  resolved_s where;
  if (!_resolve_event(e, "Truncate", &where)) return false;
  // The locks are held from the lookup to the handing on, so the operator found by name stays the
  // one that is changed.
  target_locks_c hold(this);
  file_operator_c* op = _find_open_file(where.full, e->root_index);
  if (!op) op = _find_pending(where.full, e->root_index);
  // An entry without an operator gets one, which is handed on after the change.
  std::unique_ptr<file_operator_c> fresh;
  // fresh owns the new operator while op merely points to it. An operator that was found in the
  // tables or the pending list keeps its owner, and fresh stays empty.
  if (!op) op = (fresh = _create_file_operator_instance(where, e->root_index, nullptr)).get();
  const bool ok = _kept_error(*op, op->truncate(e->new_length, file_time_of(e->time)));
  // A new operator is handed on whether or not the truncation worked. Release gives up ownership,
  // so op must not be used after this line.
  if (fresh) _replace_listed(fresh.release(), false);
  if (ok) update_observers(e, now_s());
  return ok;
}

bool event_executor_c::undo_truncate(undo_truncate_event_c* e) {
  ZKTR_ENTRY("event_executor_c::undo_truncate");
  resolved_s where;
  if (!_resolve(e->get_name(), name_length_of(e), e->root_index, &where, "UndoTruncate")) return false;
  // The saved tail is the engine's own file in the undo directory, named by
  // full path. Without it, or without the target, nothing was restored: the
  // rewind must not report success.
  const char* second = e->get_second_name();
  resolved_s saved;
  if (!second || !_resolve(second, SIZE_MAX, e->get_second_root_index(), &saved, "UndoTruncate")) return false;
  // The saved tail is checked before the target is opened, so a missing tail leaves the target
  // untouched.
  if (!saved.place.exists()) {
    _last_error = plat::ERROR_FILE_NOT_FOUND;
    plat::set_last_error(_last_error);
    ZKTR_PRINT(TR_ERROR, "Saved tail %s is missing\n", saved.full.c_str());
    return false;
  }
  _last_error = 0;
  mtk_plain_lock_c hold(_tables_lock);
  bool created = false;
  file_operator_c* op = _open_file(where, e->root_index, nullptr, &created, true);
  if (!op) {
    // A failure must not carry code 0, which would read as no error, so ERROR_FILE_NOT_FOUND
    // stands in when the platform left none.
    _last_error = plat::last_error() ? plat::last_error() : plat::ERROR_FILE_NOT_FOUND;
    ZKTR_PRINT(TR_ERROR, "Unable to open %s", where.full.c_str());
    return false;
  }
  // The cast chooses the way back: a plain operator restores straight from the saved file, and one
  // of another type receives the tail as writes.
  reg_file_operator_c* direct = dynamic_cast<reg_file_operator_c*>(op);
  const bool ok = direct ? direct->restore_from(e->tail_offset, saved.full.c_str())
                         : _write_back_tail(op, e->tail_offset, saved.place);
  // The operator's own error comes first. If it has none, the failure was in reading the saved
  // tail, and _write_back_tail has already put that code into _last_error.
  if (!ok) _last_error = op->last_error() ? op->last_error() : _last_error;
  // Closed only if this call opened it; an operator that was open before stays open for the events
  // that follow.
  if (created) delete _close_file(op, e->root_index, true);
  return ok;
}

// An operator that writes through a copy (copy-and-replace) takes the saved
// tail as writes: the copy is put in place with the rest at its close.
bool event_executor_c::_write_back_tail(file_operator_c* op, uint64_t offset, const replica_place_c& saved) {
  const int in = saved.open(O_RDONLY, 0, false);
  if (in < 0) {
    _last_error = plat::last_error() ? plat::last_error() : plat::ERROR_FILE_NOT_FOUND;
    return false;
  }
  std::vector<char> buffer(65536);
  bool ok = true;
  // at is the position in the saved file, and the target position is offset + at. With an offset
  // of 1000 and full blocks, the second block is read at 65536 and written at 66536.
  for (uint64_t at = 0;;) {
    const ssize_t n = plat::fs().pread(in, buffer.data(), buffer.size(), static_cast<off_t>(at));
    // An interrupted read moved nothing, so it is repeated at the same position.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      _last_error = plat::win_error_from_errno(errno);
      ok = false;
    }
    // Zero bytes mean the end of the saved file. An empty one ends here in the first round and
    // counts as restored.
    if (n <= 0) break;
    // The time passed is 0, so the writes state none. A failed write leaves its error in op, where
    // undo_truncate looks for it.
    if (!(ok = op->write(offset + at, buffer.data(), static_cast<uint32_t>(n), 0))) break;
    at += static_cast<uint64_t>(n);
  }
  ::close(in);
  return ok;
}

// ---- attributes and security

bool event_executor_c::change_attributes(change_attributes_event_c* e) {
  ZKTR_ENTRY("event_executor_c::change_attributes");
  resolved_s where;
  if (!_resolve_event(e, "ChangeAttributes", &where)) return false;
  target_locks_c hold(this);
  // _find_open_file may return null; _set_attributes then turns to the pending or direct operator,
  // so an entry that is not open is changed as well.
  const bool ok = _set_attributes(_find_open_file(where.full, e->root_index), where, e->root_index,
                                  file_time_of(e->time, &e->facts), mode_of(e->mode, e->facts), e->facts);
  if (ok) update_observers(e, now_s());
  return ok;
}

bool event_executor_c::set_security(change_security_event_c* e) {
  ZKTR_ENTRY("event_executor_c::set_security");
  // No part of the security descriptor is named, so there is nothing to apply and the event counts
  // as done.
  if (e->security_information == 0) return true;
  const char* name = e->get_name();
  // The names "", "/" and "\" mean the root itself, whose security is left alone for this
  // application. "/a" has a second character and goes on. The test uses the name as recorded,
  // before it is resolved.
  if (_conf && _conf->application() == VKF_APP_HYPER_V &&
      (!name[0] || ((name[0] == '/' || name[0] == '\\') && !name[1]))) {
    ZKTR_PRINT(TR_DEBUG, "Change Security is skipped under %s for hyperV scenario %u.\n", name, _scenario_id);
    return true;
  }
  if (!e->data || e->data_length == 0) return true;
  resolved_s where;
  if (!_resolve_event(e, "ChangeSecurity", &where)) return false;
  target_locks_c hold(this);
  // Declared ahead of op because op may point into it until the end of the function.
  std::optional<reg_file_operator_c> direct;
  file_operator_c* op = _find_open_file(where.full, e->root_index);
  if (!op) op = _pending_or_direct(where, e->root_index, direct);
  const bool ok =
      op->set_security(e->security_information, e->data, e->data_length, e->directory != 0, e->security_flag);
  // Taken on success too, unlike in _kept_error, so _last_error mirrors whatever the operator
  // holds after the call.
  _last_error = op->last_error();
  if (ok) update_observers(e, now_s());
  return ok;
}

// ---- names

bool event_executor_c::rename(rename_event_c* e) {
  ZKTR_ENTRY("event_executor_c::rename");
  resolved_s to, from;
  // The new name is resolved first and the old one last, because only _resolve_event clears the
  // error.
  if (!_resolve_second(e->second, "Rename", &to) || !_resolve_event(e, "Rename", &from)) return false;
  const bool is_dir = e->is_dir();
  // Undoing a remove: the saved entry comes back from the undo directory.
  replica_place_c saved;
  // Asked before the existence check because both outcomes need it: a found entry may have to
  // displace a placeholder, and a missing one may mean that the move was never made.
  const bool restores_saved = undo_place(from.full, &saved);
  mtk_plain_lock_c hold(_tables_lock);
  rd_open_files_hash_c* table = _find_open_files_table(e->root_index);
  if (reg_file_operator_c::exists(from.place)) {
    if (restores_saved && is_dir) drop_placeholder(to.place);
    if (table) {
      // The operators are gathered first, so the map is not walked while _close_file works on the
      // same table. For a directory "/r/a" the path "/r/a/f" is taken and "/r/ab" is not, since a
      // separator must follow.
      std::vector<file_operator_c*> gone;
      for (auto& [path, op] : table->files)
        if (is_dir ? lies_beneath(path, from.full) : path == from.full) gone.push_back(op);
      // A file's collected changes reach it before it moves.
      for (file_operator_c* op : gone) _replace(_close_file(op, e->root_index, true), false);
    }
    reg_file_operator_c op(from.full.c_str(), from.place, e->root_index, _system_acl, nullptr);
    // One number ties the first notice of the move to the confirm or cancel that follows it.
    const uint64_t handle = utl_n::sequential_number();
    if (_notification_mode)
      _notification(jtype::rename, notif_mode_n::action_new, handle, is_dir, from.full, to.full);
    const bool ok = op.rename(to.full.c_str(), to.place, is_dir);
    if (_notification_mode)
      _notification(jtype::rename, ok ? notif_mode_n::action_confirm : notif_mode_n::action_cancel, handle,
                    is_dir, from.full, to.full);
    if (ok) {
      update_observers(e, now_s());
      // A move onto its own name replaced nothing: what waits there is the moved entry's.
      if (to.full != from.full || e->second.root != e->root_index) _drop_replaced(to.full, e->second.root, is_dir);
      mtk_plain_lock_c list(_replacement_list->lock());
      // Changes waiting for replacement carry their old paths. They have to follow the move, or
      // they would later be put in place under a name that is gone.
      for (auto& [pending, added] : *_replacement_list) {
        if (pending->root_index() != e->root_index) continue;
        if (is_dir && lies_beneath(pending->path(), from.full)) {
          // The 1 skips the separator. With "/r/a" moved, a pending "/r/a/x/f" leaves "x/f", and
          // with a new relative name "b" this becomes "b/x/f".
          std::string rest = pending->path().substr(from.full.size() + 1);
          resolved_s moved;
          // An empty relative name means the target is the root itself; joining would put a
          // separator in front of the rest.
          const std::string rel = to.place.rel().empty() ? rest : to.place.rel() + "/" + rest;
          if (_resolve(rel.c_str(), SIZE_MAX, e->second.root, &moved, "Rename"))
            pending->change_name(moved.full.c_str(), moved.place);
        } else if (!is_dir && pending->path() == from.full) {
          pending->change_name(to.full.c_str(), to.place);
        }
      }
      if (!is_dir) _hlinks->rename_hlink_on_list(from.full.c_str(), to.full.c_str());
    } else {
      _last_error = op.last_error();
    }
    return ok;
  }
  // Saved at once, since _refused and the lookups below may replace the platform's error, and it
  // is reported if no operator knows the name either.
  const uint32_t missing = plat::last_error();
  if (_refused()) return false;
  // Its record reached the undo journal before the move, which a killed
  // process never made: the entry is still where it was.
  if (restores_saved) return true;
  mtk_plain_lock_c list(_replacement_list->lock());
  // Nothing is on disk under the old name, but the file may still exist as an open operator or as
  // a pending one.
  if (file_operator_c* op = table ? table->find(from.full) : nullptr) {
    // A table belongs to one root, so an operator can be moved within it only if the new name has
    // the same root.
    if (dynamic_cast<cd_file_operator_c*>(op) && e->second.root == e->root_index) {
      // A file that exists only as a copy moves with its copy.
      table->take(op);
      // The operator is out of the table while its name changes, because the table finds it by
      // path. Whatever is open at the new name has to go before it is put back.
      op->rename(to.full.c_str(), to.place, is_dir);
      if (file_operator_c* there = table->find(to.full)) delete _close_file(there, e->root_index, true);
      table->insert(op);
    } else {
      delete _close_file(op, e->root_index, true);
    }
  } else if (file_operator_c* pending = _find_pending(from.full, e->root_index)) {
    pending->change_name(to.full.c_str(), to.place);
  } else {
    _last_error = missing ? missing : plat::ERROR_FILE_NOT_FOUND;
    return false;
  }
  // The change of name is complete by now, so the notice and its confirmation go out together, and
  // no cancel can follow.
  if (_notification_mode) {
    const uint64_t handle = utl_n::sequential_number();
    _notification(jtype::rename, notif_mode_n::action_new, handle, is_dir, from.full, to.full);
    _notification(jtype::rename, notif_mode_n::action_confirm, handle, is_dir, from.full, to.full);
  }
  return true;
}

bool event_executor_c::remove(remove_event_c* e) {
  ZKTR_ENTRY("event_executor_c::remove");
  // Files that are to be kept make the remove a success without effect: nothing is closed, and
  // neither notices nor observers are told.
  if (_keep_files_during_replication()) return true;
  resolved_s where;
  if (!_resolve_event(e, "Remove", &where)) return false;
  const bool is_dir = e->is_dir();
  mtk_plain_lock_c hold(_tables_lock);
  // From here op belongs to this function, whichever of the three sources it came from, and each
  // way out below deletes it.
  file_operator_c* op = _close_file(where.full, e->root_index);
  if (!op) op = _take_pending(where.full, e->root_index);
  if (!op) op = new reg_file_operator_c(where.full.c_str(), where.place, e->root_index, _system_acl, nullptr);
  if (!op->is_directory()) {
    // Streams of the removed file ("file:stream") go with it.
    if (rd_open_files_hash_c* table = _find_open_files_table(e->root_index)) {
      // For "/r/f" this gathers "/r/f:s" but not "/r/fg", as a colon must follow, nor "/r/f:", as
      // at least one character must come after it.
      std::vector<file_operator_c*> streams;
      for (auto& [path, other] : table->files)
        if (other->is_open() && path.size() > where.full.size() + 1 &&
            path.compare(0, where.full.size(), where.full) == 0 && path[where.full.size()] == ':')
          streams.push_back(other);
      for (file_operator_c* s : streams) {
        ZKTR_PRINT(TR_DEBUG, "It is a stream file belonged to be removed file, let's close the stream file %s\n",
                   s->path().c_str());
        delete _close_file(s, e->root_index, true);
      }
    }
  }
  const uint64_t handle = utl_n::sequential_number();
  if (_notification_mode)
    _notification(jtype::remove, notif_mode_n::action_new, handle, is_dir, where.full, std::string());
  // An entry that is already gone, and was not refused, leaves this true: the remove has reached
  // its goal and may be repeated.
  bool ok = true;
  if (where.place.exists()) {
    ok = op->remove(is_dir);
  } else if (_refused()) {
    // A link on the way fails the event at once, untold.
    if (_notification_mode)
      _notification(jtype::remove, notif_mode_n::action_cancel, handle, is_dir, where.full, std::string());
    delete op;
    return false;
  }
  if (_notification_mode)
    _notification(jtype::remove, ok ? notif_mode_n::action_confirm : notif_mode_n::action_cancel, handle,
                  is_dir, where.full, std::string());
  if (!ok) _last_error = op->last_error();
  if (ok && is_dir) {
    // Open or pending files of a removed directory must not come back by their replacement.
    std::vector<file_operator_c*> dropped;
    if (rd_open_files_hash_c* table = _find_open_files_table(e->root_index)) {
      for (auto& [path, other] : table->files)
        if (lies_beneath(path, where.full)) dropped.push_back(other);
      // Taken without a close: a close would set a time on a name that is gone.
      for (file_operator_c* p : dropped) {
        table->take(p);
        // Taking an operator out of the table does not go through _close_file, so the count of
        // open files is lowered here, for those that were open.
        if (p->is_open()) _count_down(1);
      }
    }
    {
      // The list is locked only while entries are gathered and taken out. The removals below run
      // after this lock is released.
      mtk_plain_lock_c list(_replacement_list->lock());
      for (auto& [pending, added] : *_replacement_list)
        if (pending->root_index() == e->root_index && lies_beneath(pending->path(), where.full))
          dropped.push_back(pending);
      for (file_operator_c* p : dropped) _replacement_list->remove_cur(p);
    }
    for (file_operator_c* p : dropped) {
      // Each file or directory that is really removed here is told to the observers as a remove
      // event of its own, under its full path and root.
      if (p->remove(p->is_directory())) {
        remove_event_c ev(p->path().c_str(), static_cast<uint16_t>(p->root_index()));
        update_observers(&ev, now_s());
      }
      delete p;
    }
  }
  delete op;
  if (ok) _hlinks->remove_hlinks_on_list(where.full.c_str(), nullptr);
  // Observers hear of the remove even if it failed, unlike in create or truncate, where only
  // success is told.
  update_observers(e, now_s());
  return ok;
}

bool event_executor_c::create_hard_link(hardlink_event_c* e) {
  ZKTR_ENTRY("event_executor_c::create_hard_link");
  resolved_s own, other;
  if (!_resolve_event(e, "HardLink", &own) || !_resolve_second(e->second, "HardLink", &other)) return false;
  // A journal of Windows names the existing file first.
  const resolved_s& link = e->written_on_windows ? other : own;
  // This must be asked before the link is made, because afterwards both names are one file in any
  // case. If they were one already, what waits at the name belongs to that same file and must not
  // be dropped.
  const bool relinked = same_entry(own.place, other.place);
  mtk_plain_lock_c hold(_tables_lock);
  std::unique_ptr<file_operator_c> op = _create_file_operator_instance(own, e->root_index, nullptr);
  const bool ok = op->create_hard_link(other.full.c_str(), other.place, e->written_on_windows);
  if (ok) {
    if (!relinked) _drop_replaced(link.full, link.root_index, false);
    _hlinks->add_hlink_to_list(own.full.c_str(), other.full.c_str());
    // After success _replace takes the operator over. After a failure the unique_ptr still owns it
    // and deletes it on return.
    _replace(op.release(), false);
  } else {
    _last_error = op->last_error();
  }
  update_observers(e, now_s());
  return ok;
}

// ---- reparse points: their failures never fail the event, but a symbolic
// link that cannot be made does (the name would stay an empty file or missing)

bool event_executor_c::set_reparse_point(set_reparse_point_c* e) {
  ZKTR_ENTRY("event_executor_c::set_reparse_point");
  resolved_s where;
  if (!_resolve(e->get_name(), name_length_of(e), e->root_index, &where, "SetReparsePoint")) return false;
  if (e->is_link()) {
    // The target is kept as the link's text and never followed.
    std::string leaf;
    const int dir = where.place.open_parent(true, &leaf);
    const std::string target(e->target.c_str() ? e->target.c_str() : "");
    // An empty target cannot make a link, so it is turned down before the file system is asked.
    bool ok = dir >= 0 && !target.empty();
    // The link is tried directly first. Only if the name is taken is the old entry removed and the
    // link tried once more; a directory with content cannot be removed, so the event fails and the
    // directory stays.
    if (ok && plat::fs().symlinkat(target.c_str(), dir, leaf.c_str()) != 0) {
      struct stat st {};
      // A file, an empty directory or another link gives way to the link.
      ok = errno == EEXIST && plat::fs().fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (plat::fs().unlinkat(dir, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) &&
           plat::fs().symlinkat(target.c_str(), dir, leaf.c_str()) == 0;
    }
    // Saved before the close, which may change errno.
    const int err = errno;
    if (dir >= 0) ::close(dir);
    if (!ok) {
      // Three causes, three sources: a parent that did not open left the platform's error, an
      // empty target is an invalid parameter, and the rest comes from the saved errno.
      _last_error = dir < 0        ? plat::last_error()
                    : target.empty() ? plat::ERROR_INVALID_PARAMETER
                                     : plat::win_error_from_errno(err);
      plat::set_last_error(_last_error);
      ZKTR_PRINT(TR_ERROR, "Unable to make the symbolic link %s, error %u\n", where.full.c_str(), _last_error);
      return false;
    }
    {
      // What was open or waiting at the name was the file the link replaced.
      mtk_plain_lock_c hold(_tables_lock);
      _drop_replaced(where.full, e->root_index, false);
    }
    // A symbolic link is finished here. Another kind of link goes on, so that its reparse record
    // is stored on top of the link just made.
    if (e->tag == set_reparse_point_c::tag_symlink) {
      // A link of a Linux master is the whole record: its owner and time follow.
      if (e->facts.present &&
          !file_operator_c::_set_attributes_to_existing_file(where.place, file_time_of(e->time, &e->facts),
                                                              file_mode_c::s_link, false, user_of(e->facts),
                                                              group_of(e->facts))) {
        _last_error = plat::last_error();
        return false;
      }
      return true;
    }
  }
  plat::reparse_info_s info;
  info.tag = e->tag;
  if (e->is_link()) {
    // A junction is recorded by kind and tag alone, since its target is already the text of the
    // link. Other points carry their GUID and data.
    info.kind = plat::reparse_kind_junction;
  } else {
    std::memcpy(info.guid, &e->guid, sizeof info.guid);
    info.data = e->reparse_data;
  }
  // A missing entry or a failed store is traced and nothing more; the event still succeeds.
  if (!(where.place.exists() && plat::set_reparse_info(where.place.host_path(), info)))
    ZKTR_PRINT(TR_ERROR, "Unable to set reparse point 0x%x on %s, error %u\n", e->tag, where.full.c_str(),
               plat::last_error());
  return true;
}

bool event_executor_c::del_reparse_point(del_reparse_point_c* e) {
  ZKTR_ENTRY("event_executor_c::del_reparse_point");
  resolved_s where;
  if (!_resolve(e->get_name(), name_length_of(e), e->root_index, &where, "DeleteReparsePoint")) return false;
  std::string leaf;
  const int dir = where.place.open_parent(false, &leaf);
  bool ok = dir >= 0;
  struct stat st {};
  if (ok && plat::fs().fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    // What stays of a link without its reparse data is an empty file.
    ok = plat::fs().unlinkat(dir, leaf.c_str(), 0) == 0;
    // The exclusive flag makes the open fail if something else has taken the name since the
    // unlink, so the file left behind is one made here.
    const int fd =
        ok ? plat::fs().openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
    if (fd >= 0) ::close(fd);
    ok = ok && fd >= 0;
  }
  if (dir >= 0) ::close(dir);
  // The call stands on the left of the and, so the stored record is removed even if replacing the
  // link failed.
  ok = plat::remove_reparse_info(where.place.host_path()) && ok;
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "Unable to delete reparse point 0x%x on %s, error %u\n", e->tag, where.full.c_str(),
               plat::last_error());
  return true;
}

bool event_executor_c::commit() {
  ZKTR_ENTRY("event_executor_c::commit");
  return true;
}

bool event_executor_c::rollback() {
  ZKTR_ENTRY("event_executor_c::rollback");
  return true;
}

// ---- services

bool event_executor_c::cached_mode(journal_event_c* e, uint32_t* mode) {
  auto* w = dynamic_cast<write_event_c*>(e);
  // A write without data opens nothing.
  if (!w || !w->data || w->data_length == 0) return false;
  // This opens the file and leaves the resolved name behind for the write of the same event, which
  // then need not resolve it again.
  file_prop_data_s* p = get_cached_prop(w);
  if (!p) return false;
  *mode = p->mode.mode();
  return true;
}

file_prop_data_s* event_executor_c::get_cached_prop(write_event_c* e) {
  ZKTR_ENTRY("event_executor_c::get_cached_prop");
  resolved_s where;
  // The old memo goes first, so a name that fails to resolve leaves none behind.
  _memo_event = nullptr;
  if (!_resolve(e->get_name(), name_length_of(e), e->root_index, &where, "Write", false)) return nullptr;
  _memo_event = e;
  _memo_name = e->get_name();
  _memo_root = e->root_index;
  // Copied and not moved, as where is still needed for the open and for the notice.
  _memo = where;
  mtk_plain_lock_c hold(_tables_lock);
  file_operator_c* op = _open_file(where, e->root_index, nullptr, nullptr, true);
  if (!op) {
    _notify("ER00033", {where.full});
    return nullptr;
  }
  return op->get_cached_prop();
}

// Has two results for failure: 0 if the path cannot be placed or opened, which is also notified,
// and 0xFFFFFFFF if the file is open through an operator that does not read directly.
uint32_t event_executor_c::read(const char* full_path, uint64_t offset, void* buffer, uint32_t length) {
  ZKTR_ENTRY("event_executor_c::read");
  resolved_s where;
  if (!_place_of_full_path(full_path, &where.place)) {
    _notify("ER00033", {full_path ? full_path : ""});
    return 0;
  }
  where.full = full_path;
  where.root_index = full_path_root;
  where.placed = true;
  mtk_plain_lock_c hold(_tables_lock);
  bool created = false;
  file_operator_c* op = _open_file(where, full_path_root, nullptr, &created, true);
  if (!op) {
    _notify("ER00033", {where.full});
    return 0;
  }
  auto* direct = dynamic_cast<reg_file_operator_c*>(op);
  const uint32_t n = direct ? direct->read(offset, buffer, length) : 0xFFFFFFFFu;
  // The file is closed again only if this call opened it; one that events are using stays open.
  if (created) delete _close_file(op, full_path_root, true);
  return n;
}

bool event_executor_c::query_nearby_sparseness(const char* full_path, sparse_file_c::range_list_c& list, int64_t offset,
                                               int64_t length) {
  ZKTR_ENTRY("event_executor_c::query_nearby_sparseness");
  resolved_s where;
  if (!_place_of_full_path(full_path, &where.place)) {
    _notify("ER00033", {full_path ? full_path : ""});
    return false;
  }
  where.full = full_path;
  where.root_index = full_path_root;
  where.placed = true;
  mtk_plain_lock_c hold(_tables_lock);
  bool created = false;
  file_operator_c* op = _open_file(where, full_path_root, nullptr, &created, true);
  if (!op) {
    _notify("ER00033", {where.full});
    return false;
  }
  auto* direct = dynamic_cast<reg_file_operator_c*>(op);
  // An operator that is not a plain one cannot answer, which gives false without a notice.
  const bool ok = direct && direct->query_nearby_sparseness(list, offset, length);
  if (created) delete _close_file(op, full_path_root, true);
  return ok;
}

bool event_executor_c::set_openfile_mtime(const char* full_path, uint64_t mtime, uint64_t root_index) {
  ZKTR_ENTRY("event_executor_c::set_openfile_mtime");
  // A time of 0 counts as no time, so it is turned down like an empty path.
  if (!full_path || !*full_path || mtime == 0) return false;
  mtk_plain_lock_c hold(_tables_lock);
  if (file_operator_c* op = _find_open_file(full_path, root_index)) {
    op->set_saved_mtime(mtime);
    ZKTR_PRINT(TR_DEBUG, "event_executor_c::set_openfile_mtime, open file for %s exists\n", full_path);
  } else {
    ZKTR_PRINT(TR_DEBUG, "event_executor_c::set_openfile_mtime, unable find the file, so %s is skipped\n", full_path);
  }
  // True says that the arguments were usable, not that a time was stored: a file that is not open
  // is skipped.
  return true;
}

void event_executor_c::process_new_hlink_info(const char* info_file, uint64_t root_index) {
  if (!info_file) return;
  _hlinks->process_new_hlink_info(info_file, _root_path(root_index).c_str());
}

// Takes ownership of item. One that is dropped is deleted here, any other goes to the list of hard
// links, so the caller must not delete it in either case.
void event_executor_c::add_hlink_file_item(hlink_file_c* item) {
  ZKTR_ENTRY("event_executor_c::add_hlink_file_item");
  if (!item) return;
  const std::string path = item->path().c_str() ? item->path().c_str() : "";
  uint64_t index = 0;
  std::string root, rel;
  // The order matters: root is filled by find_root_path, and only then can its length be cut off.
  // With the root "/r" the path "/r/d/f" leaves "/d/f" to normalise. An empty rest is the root
  // itself, which is no file to link.
  const bool inside = !path.empty() && find_root_path(path.c_str(), &index, &root) &&
                      replica_place_c::normalise_name(std::string_view(path).substr(root.size()), &rel) &&
                      !rel.empty();
  if (!inside) {
    ZKTR_PRINT(TR_ERROR, "Hard link item %s is not beneath a root directory, dropped\n", path.c_str());
    delete item;
    return;
  }
  _hlinks->add_hlink_to_list(item);
}

bool event_executor_c::find_hlink_target_on_list(const char* path, utl_stream_c* target) {
  return _hlinks->find_hlink_target_on_list(path, target);
}
