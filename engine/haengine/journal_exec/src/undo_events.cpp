// The undo records of journal events. Just before an event is applied, the
// records that restore what it is about to change are appended to the open
// undo journal; a rewind applies them from the journal's end, so one event's
// records take effect in the reverse order of their writing. Old contents that
// are large or about to vanish are moved or copied into the undo data
// directory and named by full path (root 0xFFFF).
//
// Every name is resolved as the event's own operation resolves it (beneath
// its root, no links), so an undo never reads or moves anything outside the
// replica's roots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "executor_internal.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal_exec/event_executor.h"
#include "journal_exec/file_operator.h"
#include "platform/file_security.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/file_mode.h"
#include "utl/serial_data.h"
#include "utl/utl_n.h"

namespace {

constexpr uint32_t chunk = 65536;

class undo_recorder_c {
 public:
  undo_recorder_c(event_executor_c* ex, journal_event_c* e, const char* undo_dir, FILE_c* out, bool keep_files,
                  bool forced)
      : _ex(ex), _e(e), _undo_dir(undo_dir ? undo_dir : ""), _out(out), _keep(keep_files), _forced(forced) {}

  bool run();

 private:
  struct target_s {
    std::string full;
    replica_place_c place;
  };

  // The record's common fields from the event being undone.
  void _common(journal_event_c& r, uint8_t type, uint16_t root, const char* name);
  bool _put(journal_event_c& r, const unsigned char* data = nullptr, uint32_t length = 0);
  bool _target(const char* name, uint16_t root, target_s* out);
  bool _props(const target_s& t, file_prop_data_s* p);
  bool _make_undo_dir();
  // A new saved-file path in the undo data directory and its host place.
  bool _saved_path(const char* kind, std::string* engine, replica_place_c* place);

  bool _create();
  bool _open();
  bool _close();
  bool _write();
  bool _truncate();
  bool _remove(const char* name, uint16_t root, uint8_t* is_dir_byte);
  bool _rename();
  bool _hard_link();
  bool _attributes();
  bool _security();
  bool _user();
  bool _application();
  bool _set_zero();
  bool _link();
  // What stands at the event's name is saved, to come back after the undo of
  // what replaces it; the entry the event makes there goes again.
  bool _save_replaced();
  bool _unmake(bool is_dir);
  // Old bytes of [offset, offset + length) of an open descriptor as Write
  // records; a short read ends with an Undo Truncate Write record.
  bool _save_range(int fd, const target_s& t, uint64_t offset, uint64_t length, uint64_t time, bool* ended);
  bool _zero_record(uint64_t start, uint64_t end, uint64_t time);
  bool _truncate_write_record(uint64_t length);

  event_executor_c* _ex;
  journal_event_c* _e;
  std::string _undo_dir;
  FILE_c* _out;
  bool _keep;
  bool _forced;
};

void undo_recorder_c::_common(journal_event_c& r, uint8_t type, uint16_t root, const char* name) {
  r.type = type;
  r.event_id = _e->event_id;
  // Undo records belong to no transaction: a rewind applies each at once.
  r.transaction_id = 0;
  r.time = _e->time;
  r.root_index = root;
  r.set_name(name ? name : "");
  r.name_format = _e->name_format;
  r.written_on_windows = _e->written_on_windows;
  r.journal_timestamp = _e->journal_timestamp;
}

bool undo_recorder_c::_put(journal_event_c& r, const unsigned char* data, uint32_t length) {
  r.data = data;
  r.data_length = length;
  journal_event_c::event_serialized_header_c h;
  if (!r.build_record_header(h) || !r._write_undo_event(_out, h.data(), h.size(), data, length)) {
    message_c m("ER00063");
    m << journal_event_type_name(r.type);
    _e->set_error(m);
    return false;
  }
  return true;
}

bool undo_recorder_c::_target(const char* name, uint16_t root, target_s* out) {
  return name && _ex->place_of(name, root, &out->full, &out->place);
}

bool undo_recorder_c::_props(const target_s& t, file_prop_data_s* p) {
  return reg_file_operator_c::load_props(t.place, p);
}

bool undo_recorder_c::_make_undo_dir() {
  std::string host;
  if (_undo_dir.empty() || !plat::map_engine_path(_undo_dir, &host, false) || !plat::make_dirs(host)) {
    message_c m("ER00054");
    m << _undo_dir.c_str();
    _e->set_error(m);
    return false;
  }
  return true;
}

bool undo_recorder_c::_saved_path(const char* kind, std::string* engine, replica_place_c* place) {
  std::string host;
  if (!plat::map_engine_path(_undo_dir, &host, false)) return false;
  // The numbers start again with the process, and an undo journal kept from
  // before a restart still names its saved copies: a number whose name is
  // taken is passed by, never written over.
  constexpr int tries = 100000;
  std::string leaf;
  bool found = false;
  for (int i = 0; i < tries && !found; ++i) {
    leaf = std::string(kind) + std::to_string(utl_n::sequential_number()) + ".tmp";
    struct stat st {};
    found = plat::fs().fstatat(AT_FDCWD, (host + "/" + leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  }
  if (!found) return false;
  *engine = _undo_dir + "/" + leaf;
  *place = replica_place_c(host, leaf);
  return true;
}

bool undo_recorder_c::_zero_record(uint64_t start, uint64_t end, uint64_t time) {
  set_zero_data_event_c r;
  _common(r, jtype::set_zero_data, _e->root_index, _e->get_name());
  r.zero_offset = start;
  r.zero_end = end;
  r.time = time;
  return _put(r);
}

bool undo_recorder_c::_truncate_write_record(uint64_t length) {
  undo_truncate_write_event_c r;
  _common(r, jtype::undo_truncate_write, _e->root_index, _e->get_name());
  r.new_length = length;
  return _put(r);
}

bool undo_recorder_c::_save_range(int fd, const target_s& t, uint64_t offset, uint64_t length, uint64_t time,
                                  bool* ended) {
  *ended = false;
  unsigned char stack[chunk];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* buffer = stack;
  // A write's old contents go into one record, whatever its size.
  const uint64_t step = _e->type == jtype::write ? length : chunk;
  if (step > chunk) {
    heap.reset(new (std::nothrow) unsigned char[step]);
    buffer = heap.get();
    if (!buffer) {
      message_c m("ER00053");
      m << t.full.c_str();
      _e->set_error(m);
      return false;
    }
  }
  for (uint64_t at = offset; at < offset + length;) {
    const uint64_t want = std::min<uint64_t>(step, offset + length - at);
    uint64_t got = 0;
    while (got < want) {
      const ssize_t n = plat::fs().pread(fd, buffer + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        message_c m("ER00053");
        m << t.full.c_str();
        _e->set_error(m);
        return false;
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    if (got > 0) {
      write_event_c r;
      _common(r, jtype::write, _e->root_index, _e->get_name());
      r.write_offset = at;
      r.time = time;
      r.written_size = static_cast<uint32_t>(got);
      if (!_put(r, buffer, static_cast<uint32_t>(got))) return false;
    }
    if (got < want) {
      // The file ends inside the range: cut back to where it ended.
      struct stat st {};
      const uint64_t end =
          got > 0 ? at + got : (plat::fs().fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : at);
      *ended = true;
      return _truncate_write_record(end);
    }
    at += got;
  }
  return true;
}

// ---- per event type

bool undo_recorder_c::_create() {
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  file_prop_data_s p;
  if (reg_file_operator_c::exists(t.place) && _props(t, &p)) {
    if (p.mode.mode() & file_mode_c::s_dir) {
      message_c m("IR00052");
      m << t.full.c_str();
      _e->set_error(m);
    } else if (!_save_replaced()) {
      // The file the create empties comes back first.
      return false;
    }
  }
  return _unmake((static_cast<create_event_c*>(_e)->mode & file_mode_c::s_dir) != 0);
}

// A symbolic link goes again; what stood at its name comes back first.
bool undo_recorder_c::_link() {
  if (!static_cast<set_reparse_point_c*>(_e)->is_link()) return true;
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  if (reg_file_operator_c::exists(t.place) && !_save_replaced()) return false;
  return _unmake(false);
}

bool undo_recorder_c::_save_replaced() {
  uint8_t ignored = 0;
  return undo_recorder_c(_ex, _e, _undo_dir.c_str(), _out, _keep, true)
      ._remove(_e->get_name(), _e->root_index, &ignored);
}

bool undo_recorder_c::_unmake(bool is_dir) {
  remove_event_c r;
  _common(r, jtype::remove, _e->root_index, _e->get_name());
  r.directory = is_dir ? 1 : 0;
  return _put(r);
}

bool undo_recorder_c::_open() {
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  file_prop_data_s p;
  if (!reg_file_operator_c::exists(t.place) || !_props(t, &p)) return true;
  close_event_c r;
  _common(r, jtype::close, _e->root_index, _e->get_name());
  r.time = static_cast<uint64_t>(p.mtime);
  return _put(r);
}

bool undo_recorder_c::_close() {
  open_event_c r;
  _common(r, jtype::open, _e->root_index, _e->get_name());
  return _put(r);
}

bool undo_recorder_c::_write() {
  auto* w = static_cast<write_event_c*>(_e);
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  if (w->data_length == 0) return true;
  file_prop_data_s p;
  const bool exists = reg_file_operator_c::exists(t.place) && _props(t, &p);
  if (exists && (p.mode.mode() & (file_mode_c::s_dir | file_mode_c::s_volume))) return true;
  const uint64_t offset = w->write_offset;
  const uint64_t length = w->data_length;
  const int fd = exists ? reg_file_operator_c::open_for_read(t.place) : -1;
  // The written range that reads as zeros is put back as holes; only when
  // holes cover all of it (never past the end) is no data saved.
  bool save = true;
  std::vector<sparse_file_c::range_s> zeros;
  if (fd >= 0) {
    struct stat st {};
    const uint64_t size = plat::fs().fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t covered = offset;
    bool all_zero = offset + length <= size;
    for (int64_t at = static_cast<int64_t>(offset); all_zero && at < static_cast<int64_t>(offset + length);) {
      const off_t data = plat::fs().lseek(fd, at, SEEK_DATA);
      if (data >= 0 && data <= at) {
        all_zero = false;
        break;
      }
      const int64_t next = data < 0 ? static_cast<int64_t>(size) : static_cast<int64_t>(data);
      const int64_t end = std::min<int64_t>(next, static_cast<int64_t>(offset + length));
      zeros.push_back({at, end - at, true});
      covered = static_cast<uint64_t>(end);
      at = end;
    }
    save = !all_zero || covered < offset + length || zeros.empty();
  }
  bool ok = true;
  if (!save) {
    for (const auto& z : zeros)
      if (!(ok = _zero_record(static_cast<uint64_t>(z.offset), static_cast<uint64_t>(z.offset + z.length), w->time)))
        break;
  } else if (fd < 0) {
    // Nothing there yet: the rewind cuts the file back to nothing.
    ok = _truncate_write_record(0);
  } else {
    bool ended = false;
    ok = _save_range(fd, t, offset, length, w->time, &ended);
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

bool undo_recorder_c::_truncate() {
  auto* tr = static_cast<truncate_event_c*>(_e);
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  if (_undo_dir.empty() || !reg_file_operator_c::exists(t.place)) return false;
  file_prop_data_s p;
  if (!_props(t, &p)) return false;
  if (tr->new_length == p.size) return true;
  if (p.size < tr->new_length) {
    truncate_event_c r;
    _common(r, jtype::truncate, _e->root_index, _e->get_name());
    r.new_length = p.size;
    return _put(r);
  }
  if (!_make_undo_dir()) return false;
  std::string saved;
  replica_place_c saved_place;
  int out = -1;
  if (_saved_path("trunc_", &saved, &saved_place)) out = saved_place.open(O_WRONLY | O_CREAT | O_EXCL, 0600, true);
  if (out < 0) {
    message_c m("ER00055");
    m << t.full.c_str();
    _e->set_error(m);
    return false;
  }
  const int in = reg_file_operator_c::open_for_read(t.place);
  if (in < 0) {
    ::close(out);
    message_c m("ER00056");
    m << t.full.c_str();
    _e->set_error(m);
    return false;
  }
  // The tail from the new length to the end, copied as it reads.
  bool ok = true;
  // Read into before use: left unset, a short tail clears no whole chunk.
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  for (off_t at = static_cast<off_t>(tr->new_length);;) {
    const ssize_t n = plat::fs().pread(in, buffer.get(), chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!plat::write_all(plat::fs(), out, buffer.get(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    at += n;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    message_c m("ER00058");
    m << t.full.c_str();
    _e->set_error(m);
    return false;
  }
  undo_truncate_event_c r;
  _common(r, jtype::undo_truncate, _e->root_index, _e->get_name());
  r.set_second_name(saved.c_str(), journal_event_c::full_path_root);
  r.tail_offset = tr->new_length;
  return _put(r);
}

bool undo_recorder_c::_remove(const char* name, uint16_t root, uint8_t* is_dir_byte) {
  if (_undo_dir.empty()) return false;
  if (_keep && !_forced) return true;
  target_s t;
  if (!_target(name, root, &t)) return false;
  // Missing: nothing to keep; refused on the way (a link): nothing is touched.
  if (!reg_file_operator_c::exists(t.place)) return !replica_place_c::last_refused();
  file_prop_data_s p;
  if (!_props(t, &p)) return false;
  const uint32_t mode = p.mode.mode();
  const bool is_dir = (mode & file_mode_c::s_dir) != 0;
  utl_stream_c other;
  if (!is_dir && p.link_count > 1 && _ex->find_hlink_target_on_list(t.full.c_str(), &other) && other.c_str() &&
      *other.c_str()) {
    // Another link keeps the data: the undo only links the name again.
    uint64_t other_root = journal_event_c::full_path_root;
    std::string root_path;
    std::string other_name = other.c_str();
    if (_ex->find_root_path(other.c_str(), &other_root, &root_path)) other_name = other_name.substr(root_path.size());
    hardlink_event_c r;
    if (_e->written_on_windows) {
      _common(r, jtype::hard_link, static_cast<uint16_t>(other_root), other_name.c_str());
      r.set_second_name(name, root);
    } else {
      _common(r, jtype::hard_link, root, name);
      r.set_second_name(other_name.c_str(), static_cast<uint16_t>(other_root));
    }
    return _put(r);
  }
  if (is_dir) {
    create_event_c c;
    _common(c, jtype::create, root, name);
    c.mode = mode;
    c.time = static_cast<uint64_t>(p.mtime);
    if (!_put(c)) return false;
  }
  if (!_make_undo_dir()) return false;
  std::string saved;
  replica_place_c saved_place;
  bool moved = _saved_path("del_", &saved, &saved_place);
  const replica_place_c file = file_operator_c::owner_of(t.place);
  // A named stream has no entry to move: its data is copied into a stream of
  // the same name of the saved file.
  const std::string stream = !is_dir && file.rel() != t.place.rel() ? t.place.rel().substr(file.rel().size()) : "";
  bool ok = moved;
  if (moved) {
    // The record that brings the entry back reaches the undo journal before
    // the entry moves: a process killed in between leaves a record whose
    // saved copy is missing (the rewind passes it by), never a moved entry
    // that no record names.
    rename_event_c r;
    _common(r, jtype::rename, journal_event_c::full_path_root, (saved + stream).c_str());
    r.set_second_name(name, root);
    r.directory = is_dir ? 1 : 0;
    ok = _put(r) && _out->flush();
    if (!ok) return false;
    if (!stream.empty()) {
      reg_file_operator_c copier(t.full.c_str(), t.place, root, false, nullptr);
      moved = copier.rename((saved + stream).c_str(), replica_place_c(saved_place.root(), saved_place.rel() + stream),
                            false);
    } else {
      moved = t.place.rename_to(saved_place, false) == 0;
    }
    saved += stream;
  }
  if (!moved) {
    message_c m("ER00059");
    m << t.full.c_str() << saved.c_str();
    _e->set_error(m);
    return false;
  }
  // The remove that follows deletes an empty placeholder (a stream has none).
  if (file_operator_c::owner_of(t.place).rel() == t.place.rel()) {
    const int placeholder = t.place.open(O_WRONLY | O_CREAT, 0666, false);
    if (placeholder >= 0) ::close(placeholder);
  }
  *is_dir_byte = 0;
  return ok;
}

bool undo_recorder_c::_rename() {
  auto* rn = static_cast<rename_event_c*>(_e);
  target_s to, from;
  if (!_target(rn->get_second_name(), rn->get_second_root_index(), &to) ||
      !_target(_e->get_name(), _e->root_index, &from))
    return false;
  if (to.full != from.full && reg_file_operator_c::exists(to.place)) {
    // The target the rename replaces comes back after the rename is undone.
    uint8_t ignored = 0;
    if (!undo_recorder_c(_ex, _e, _undo_dir.c_str(), _out, _keep, true)
             ._remove(rn->get_second_name(), rn->get_second_root_index(), &ignored))
      return false;
  }
  bool is_dir = false;
  if (reg_file_operator_c::exists(from.place)) {
    file_prop_data_s p;
    if (!_props(from, &p)) return false;
    is_dir = (p.mode.mode() & file_mode_c::s_dir) != 0;
  }
  rename_event_c r;
  _common(r, jtype::rename, rn->get_second_root_index(), rn->get_second_name());
  r.set_second_name(_e->get_name(), _e->root_index);
  r.directory = is_dir ? 1 : 0;
  return _put(r);
}

bool undo_recorder_c::_hard_link() {
  auto* h = static_cast<hardlink_event_c*>(_e);
  const bool second_is_new = _e->written_on_windows;
  const char* name = second_is_new ? h->get_second_name() : _e->get_name();
  const uint16_t root = second_is_new ? h->get_second_root_index() : _e->root_index;
  target_s t;
  if (!_target(name, root, &t)) return false;
  if (reg_file_operator_c::exists(t.place)) {
    // The link replaces what stands at its name: that comes back first.
    uint8_t ignored = 0;
    if (!undo_recorder_c(_ex, _e, _undo_dir.c_str(), _out, _keep, true)._remove(name, root, &ignored)) return false;
  }
  remove_event_c r;
  _common(r, jtype::remove, root, name);
  return _put(r);
}

bool undo_recorder_c::_attributes() {
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  file_prop_data_s p;
  if (!reg_file_operator_c::exists(t.place) || !_props(t, &p)) return true;
  change_attributes_event_c r(_e->get_name(), _e->root_index, p.mode.mode());
  _common(r, jtype::change_attributes, _e->root_index, _e->get_name());
  r.mode = p.mode.mode();
  r.time = static_cast<uint64_t>(p.mtime);
  return _put(r);
}

bool undo_recorder_c::_security() {
  auto* s = static_cast<change_security_event_c*>(_e);
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  if (!reg_file_operator_c::exists(t.place)) return true;
  const int fd = reg_file_operator_c::open_for_read(file_operator_c::owner_of(t.place));
  if (fd < 0) return true;
  std::vector<uint8_t> raw(4096);
  uint32_t needed = 0;
  bool read =
      plat::get_fd_security(fd, s->security_information, raw.data(), static_cast<uint32_t>(raw.size()), &needed);
  if (!read && needed > raw.size() && needed < (1u << 20)) {
    raw.resize(needed);
    read = plat::get_fd_security(fd, s->security_information, raw.data(), needed, &needed);
  }
  ::close(fd);
  security_descriptor_c sd;
  if (!read || !sd.set_values(raw.data(), s->security_information)) return true;
  base_serial_data_c bytes;
  sd.serialize(bytes, false);
  change_security_event_c r;
  _common(r, jtype::change_security, _e->root_index, _e->get_name());
  r.security_information = s->security_information;
  r.directory = s->directory;
  r.security_flag = s->security_flag;
  return _put(r, bytes.get_data(), static_cast<uint32_t>(bytes.get_size()));
}

bool undo_recorder_c::_user() {
  auto* u = static_cast<usr_event_c*>(_e);
  if (u->user_type != 0 && u->user_type != 4) return true;
  usr_event_c r;
  _common(r, jtype::user, 0, _e->get_name());
  r.user_id = u->user_id;
  r.user_type = u->user_type;
  return _put(r);
}

bool undo_recorder_c::_application() {
  auto* a = static_cast<app_event_c*>(_e);
  app_event_c r;
  _common(r, jtype::application, 0, _e->get_name());
  std::memcpy(r.category, a->category, sizeof r.category);
  r.category_length = a->category_length;
  r.app_event_type = a->app_event_type;
  r.app_id = a->app_id;
  return _put(r);
}

bool undo_recorder_c::_set_zero() {
  auto* z = static_cast<set_zero_data_event_c*>(_e);
  target_s t;
  if (!_target(_e->get_name(), _e->root_index, &t)) return false;
  const int fd = reg_file_operator_c::open_for_read(t.place);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = plat::fs().fstat(fd, &st) == 0;
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t end = std::min<uint64_t>(z->zero_end, size);
  for (uint64_t at = z->zero_offset; ok && at < end;) {
    const off_t data = plat::fs().lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) > at) {
      const uint64_t next = std::min<uint64_t>(data < 0 ? size : static_cast<uint64_t>(data), end);
      ok = _zero_record(at, next, z->time);
      at = next;
      continue;
    }
    off_t hole = plat::fs().lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    const uint64_t next = std::min<uint64_t>(hole < 0 ? size : static_cast<uint64_t>(hole), end);
    bool ended = false;
    ok = _save_range(fd, t, at, next - at, z->time, &ended);
    if (ended) break;
    at = next;
  }
  ::close(fd);
  return ok;
}

bool undo_recorder_c::run() {
  switch (_e->type) {
    case jtype::create:
      return _create();
    case jtype::open:
      return _open();
    case jtype::close:
      return _close();
    case jtype::write:
      return _write();
    case jtype::truncate:
    case jtype::undo_truncate_write:
      return _truncate();
    case jtype::remove:
      return _remove(_e->get_name(), _e->root_index, &static_cast<remove_event_c*>(_e)->directory);
    case jtype::rename:
      return _rename();
    case jtype::change_attributes:
      return _attributes();
    case jtype::change_security:
      return _security();
    case jtype::user:
      return _user();
    case jtype::application:
      return _application();
    case jtype::set_zero_data:
      return _set_zero();
    case jtype::hard_link:
      return _hard_link();
    case jtype::set_reparse_point:
      return _link();
    default:
      // Other reparse points, undo truncates, transaction records, state
      // changes and whole-file events leave nothing to undo.
      return true;
  }
}

}  // namespace

bool event_executor_c::record_undo(journal_event_c* e, const char* undo_dir, FILE_c* undo_journal, bool keep_files,
                                   bool forced) {
  ZKTR_ENTRY("event_executor_c::record_undo");
  if (!e || !undo_journal) return false;
  // Records follow the file's records already written; they reach the file
  // before the event is applied.
  const bool ok = undo_recorder_c(this, e, undo_dir, undo_journal, keep_files, forced).run();
  if (!undo_journal->flush()) return false;
  return ok;
}
