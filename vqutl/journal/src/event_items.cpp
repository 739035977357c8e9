/*
 * Turns file system events into items that can be kept in items files, read back, replayed on a
 * change tree or added to a journal content map. chmgr_saver_c walks the tree and hands items to
 * event_item_writer_c, which appends them to one file until finish(). events_queue_c lists such
 * files with their event counts and, through its owner, holds a reference on each.
 * event_item_reader_c goes through the queue's files in order and returns objects owned by the
 * factory. An item has two byte forms: serialize() and deserialize() for the items file,
 * add_to_map() for the journal.
 */
#include "journal/event_items.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "journal/changes_manager.h"
#include "journal/journal_content_map.h"
#include "platform/wall_clock.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/fs_serial_data.h"
#include "utl/serial_data.h"

namespace {

// Keeps the low 16 bits only, so a size of 65536 would give 0. For path, add_to_map() tests the
// size before a header is built.
uint16_t len16(const std::string& s) { return static_cast<uint16_t>(s.size()); }

// Length first and no terminating zero: "a/b" takes 2 + 3 = 5 bytes, which is how the
// header_size() sums count it.
void put_path(base_serial_data_c& r, const std::string& s) {
  r.append_ushort(len16(s));
  r.append(s.data(), s.size());
}

// A text of the items file, bounded; false leaves the stream marked bad.
bool get_text(base_serial_data_c* d, std::string* out) {
  const char* text = d->extract_string();
  if (!text) return false;
  const size_t n = strlen(text);
  // The limit itself is still accepted. The text is assigned only after this test, so a refused
  // one leaves *out as it was.
  if (n > event_item_max_path) return false;
  out->assign(text, n);
  return true;
}

int64_t tx(uint64_t id) { return static_cast<int64_t>(id); }

}  // namespace

// ---- items

bool event_item_c::serialize(base_serial_data_c* d) const {
  // The type goes first because the reader needs it to choose a prototype; it consumes this byte
  // itself, so deserialize() starts at event_id.
  d->append_uchar(type());
  d->append_uint64(event_id);
  d->append_int64(time);
  d->append_uint64(transaction_id);
  d->append_ushort(root_index);
  d->append_string(path.c_str());
  // Nothing in the stream marks a field, so each _save_fields() must write the same widths in the
  // same order as its _load_fields() reads.
  _save_fields(d);
  return !d->is_bad();
}

// Refills the object in place. After false it can hold a mix of old and new fields, which is why
// the reader does not return it.
bool event_item_c::deserialize(base_serial_data_c* d) {
  event_id = d->extract_uint64();
  time = d->extract_int64();
  transaction_id = d->extract_uint64();
  root_index = d->extract_ushort();
  // Tested before the text is read, so a file that ends within the fixed fields fails here and
  // yields no path.
  if (d->is_bad() || !get_text(d, &path)) return false;
  _load_fields(d);
  return !d->is_bad();
}

// Builds the journal header in memory and passes it on with the place and length of the data.
// header_size() is written before the rest exists, so each override must equal the bytes really
// appended. The common part is 1 + 2 + 4 + 8 + 2 = 17 bytes plus a 2-byte path length, 19 in all,
// then the path.
bool event_item_c::add_to_map(journal_consolidate_content_map_c* map) {
  if (path.size() > event_item_max_path) return false;
  base_serial_data_c r;
  r.append_uchar(type());
  r.append_ushort(header_size());
  r.append_uint(data_length());
  r.append_uint64(event_id);
  r.append_ushort(root_index);
  put_path(r, path);
  // Types without a second path write nothing here, not even an empty length; their header_size()
  // leaves these bytes out.
  if (const char* second = second_path()) {
    r.append_ushort(second_root_index());
    put_path(r, second);
  }
  write_type_fields(r);
  return map->add_consolidate_entry(r.get_data(), r.get_size(), static_cast<int64_t>(data_offset()), data_length(),
                                    type(), path.c_str());
}

bool create_event_item_c::apply(changes_manager_c& t) {
  return t.create_item(is_dir(), root_index, path.c_str(), tx(transaction_id));
}
// The 19 common bytes, then mode 4, time 8 and transaction id 8. Path "a/b" gives 42. A field
// added to write_type_fields() must be added here too.
uint16_t create_event_item_c::header_size() const { return 39 + len16(path); }
void create_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uint(mode);
  r.append_int64(time);
  r.append_uint64(transaction_id);
}
// Only mode is saved here: the time and transaction id are already in the part that
// event_item_c::serialize() writes.
void create_event_item_c::_save_fields(base_serial_data_c* d) const { d->append_uint(mode); }
void create_event_item_c::_load_fields(base_serial_data_c* d) { mode = d->extract_uint(); }

bool write_event_item_c::apply(changes_manager_c& t) {
  return t.write_to_file(root_index, path.c_str(), static_cast<int64_t>(offset), length, tx(transaction_id));
}
// 19 common bytes, offset 8, time 8, transaction id 8 and length 4.
uint16_t write_event_item_c::header_size() const { return 47 + len16(path); }
void write_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uint64(offset);
  r.append_int64(time);
  r.append_uint64(transaction_id);
  r.append_uint(length);
}
void write_event_item_c::_save_fields(base_serial_data_c* d) const {
  d->append_uint64(offset);
  d->append_uint(length);
}
void write_event_item_c::_load_fields(base_serial_data_c* d) {
  offset = d->extract_uint64();
  length = d->extract_uint();
}

bool truncate_event_item_c::apply(changes_manager_c& t) {
  return t.truncate_file(root_index, path.c_str(), static_cast<int64_t>(size), tx(transaction_id));
}
// 19 common bytes, size 8 and transaction id 8.
uint16_t truncate_event_item_c::header_size() const { return 35 + len16(path); }
void truncate_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uint64(size);
  r.append_uint64(transaction_id);
}
void truncate_event_item_c::_save_fields(base_serial_data_c* d) const { d->append_uint64(size); }
void truncate_event_item_c::_load_fields(base_serial_data_c* d) { size = d->extract_uint64(); }

// 19 common bytes, time 8 and transaction id 8; both values are members shared by all items, so a
// close needs no saved fields of its own.
uint16_t close_event_item_c::header_size() const { return 35 + len16(path); }
void close_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_int64(time);
  r.append_uint64(transaction_id);
}

bool remove_event_item_c::apply(changes_manager_c& t) {
  return t.remove_item(is_dir(), root_index, path.c_str(), tx(transaction_id));
}
// 19 common bytes, the directory flag 1 and transaction id 8.
uint16_t remove_event_item_c::header_size() const { return 28 + len16(path); }
void remove_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uchar(dir);
  r.append_uint64(transaction_id);
}
void remove_event_item_c::_save_fields(base_serial_data_c* d) const { d->append_uchar(dir); }
void remove_event_item_c::_load_fields(base_serial_data_c* d) { dir = d->extract_uchar(); }

bool rename_event_item_c::apply(changes_manager_c& t) {
  return t.rename_file(is_dir(), root_index, path.c_str(), second_root, second.c_str(), tx(transaction_id));
}
// 19 common bytes, 2 + 2 for the second root and the second path's length, flag 1 and transaction
// id 8. Paths "a" and "bc" give 35.
uint16_t rename_event_item_c::header_size() const { return 32 + len16(path) + len16(second); }
void rename_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uchar(dir);
  r.append_uint64(transaction_id);
}
void rename_event_item_c::_save_fields(base_serial_data_c* d) const {
  d->append_ushort(second_root);
  d->append_string(second.c_str());
  d->append_uchar(dir);
}
void rename_event_item_c::_load_fields(base_serial_data_c* d) {
  second_root = d->extract_ushort();
  if (!get_text(d, &second)) {
    // The object is reused for each rename, so without this the target of an earlier one would
    // remain in it.
    second.clear();
    return;
  }
  dir = d->extract_uchar();
}

bool change_attributes_event_item_c::apply(changes_manager_c& t) {
  // The new mode is not passed on: the tree is told which item changed, not what it changed to.
  return t.touch_properties(is_dir(), root_index, path.c_str(), tx(transaction_id));
}
uint16_t change_attributes_event_item_c::header_size() const { return 39 + len16(path); }
void change_attributes_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uint(mode);
  r.append_int64(time);
  r.append_uint64(transaction_id);
}
void change_attributes_event_item_c::_save_fields(base_serial_data_c* d) const { d->append_uint(mode); }
void change_attributes_event_item_c::_load_fields(base_serial_data_c* d) { mode = d->extract_uint(); }

bool change_security_event_item_c::apply(changes_manager_c& t) {
  return t.touch_acl(is_dir(), root_index, path.c_str(), tx(transaction_id));
}
// 19 common bytes, security_info 4, two one-byte flags and transaction id 8.
uint16_t change_security_event_item_c::header_size() const { return 33 + len16(path); }
void change_security_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uint(security_info);
  r.append_uchar(dir);
  r.append_uchar(security_flag);
  r.append_uint64(transaction_id);
}
void change_security_event_item_c::_save_fields(base_serial_data_c* d) const {
  d->append_uint(security_info);
  d->append_uchar(dir);
  d->append_uchar(security_flag);
}
void change_security_event_item_c::_load_fields(base_serial_data_c* d) {
  security_info = d->extract_uint();
  dir = d->extract_uchar();
  security_flag = d->extract_uchar();
}

// Builds its own header because a usr event has no root index and no data: the data length and
// offset are 0, and the path is written by write_type_fields().
bool usr_event_item_c::add_to_map(journal_consolidate_content_map_c* map) {
  if (path.size() > event_item_max_path) return false;
  base_serial_data_c r;
  r.append_uchar(type());
  r.append_ushort(header_size());
  r.append_uint(0);
  r.append_uint64(event_id);
  write_type_fields(r);
  return map->add_consolidate_entry(r.get_data(), r.get_size(), 0, 0, type(), path.c_str());
}
// 1 + 2 + 4 + 8 = 15 bytes from add_to_map(), then the path length 2, user_id 4, user_type 4 and
// time 8.
uint16_t usr_event_item_c::header_size() const { return 33 + len16(path); }
void usr_event_item_c::write_type_fields(base_serial_data_c& r) const {
  put_path(r, path);
  r.append_uint(user_id);
  r.append_uint(user_type);
  r.append_int64(time);
}
void usr_event_item_c::_save_fields(base_serial_data_c* d) const {
  d->append_uint(user_id);
  d->append_uint(user_type);
}
void usr_event_item_c::_load_fields(base_serial_data_c* d) {
  user_id = d->extract_uint();
  user_type = d->extract_uint();
}

// The end of a transaction concerns no path, so the id is all that is passed.
bool transaction_commit_event_item_c::apply(changes_manager_c& t) { return t.transaction_commit(tx(transaction_id)); }
bool transaction_rollback_event_item_c::apply(changes_manager_c& t) {
  return t.transaction_rollback(tx(transaction_id));
}

bool set_zero_data_event_item_c::apply(changes_manager_c& t) {
  // The range is given as two positions, not as a start and a length.
  return t.set_zero_data(root_index, path.c_str(), static_cast<int64_t>(offset), static_cast<int64_t>(end));
}
// 19 common bytes and four 8-byte fields: offset, end, time and transaction id.
uint16_t set_zero_data_event_item_c::header_size() const { return 51 + len16(path); }
void set_zero_data_event_item_c::write_type_fields(base_serial_data_c& r) const {
  r.append_uint64(offset);
  r.append_uint64(end);
  r.append_int64(time);
  r.append_uint64(transaction_id);
}
void set_zero_data_event_item_c::_save_fields(base_serial_data_c* d) const {
  d->append_uint64(offset);
  d->append_uint64(end);
}
void set_zero_data_event_item_c::_load_fields(base_serial_data_c* d) {
  offset = d->extract_uint64();
  end = d->extract_uint64();
}

event_item_factory_c::event_item_factory_c()
    : _items{std::make_unique<create_event_item_c>(),
             std::make_unique<write_event_item_c>(),
             std::make_unique<truncate_event_item_c>(),
             std::make_unique<close_event_item_c>(),
             std::make_unique<remove_event_item_c>(),
             std::make_unique<rename_event_item_c>(),
             std::make_unique<change_attributes_event_item_c>(),
             std::make_unique<change_security_event_item_c>(),
             std::make_unique<usr_event_item_c>(),
             std::make_unique<transaction_commit_event_item_c>(),
             std::make_unique<transaction_rollback_event_item_c>(),
             std::make_unique<set_zero_data_event_item_c>()} {}

// The object stays the factory's, and there is one per type: reading the next event of that type
// overwrites it, so a caller that needs the fields longer must copy them. As it is reused,
// _load_fields() has to set every field of its type.
event_item_c* event_item_factory_c::prototype(uint8_t type) {
  for (auto& i : _items)
    if (i->type() == type) return i.get();
  return nullptr;
}

// ---- the queue

events_queue_c::events_queue_c(const events_queue_c& other) : _owner(other._owner) {
  // _owner is already set by the initialiser, as add_files() takes the references through it.
  _removed_events_num = other._removed_events_num;
  add_files(other);
}

events_queue_c& events_queue_c::operator=(const events_queue_c& other) {
  if (this == &other) return *this;
  // References of the other's files first: a file both hold must not reach 0.
  events_queue_c copy(other);
  // Runs while _owner is still the old one, since these references were taken through it.
  clear();
  // An owner already set is kept; only a queue without one adopts the other's.
  if (!_owner) _owner = other._owner;
  _removed_events_num = other._removed_events_num;
  // The copy drops its own references on return. For a file held by both queues the count goes 2,
  // 3 with the copy, 2 after clear(), 3 here and 2 at the end.
  add_files(copy);
  return *this;
}

events_queue_c::~events_queue_c() { events_queue_c::clear(); }

void events_queue_c::clear() {
  _removed_events_num = 0;
  for (const ev_file_info_s& f : _files)
    if (_owner) _owner->release_file(f.name);
  _files.clear();
}

// Events still to be consumed: files of 3 and 5 events with 4 removed give 4. More removed than
// present breaks the queue's invariant and throws, as the unsigned difference would wrap to a huge
// number.
uint64_t events_queue_c::num() const {
  uint64_t total = 0;
  for (const ev_file_info_s& f : _files) total += f.events_num;
  if (_removed_events_num > total) throw std::logic_error("_removed_events_num greater than ev_num");
  return total - _removed_events_num;
}

// An empty file is not listed and takes no reference, so clear() releases exactly the names that
// were added.
void events_queue_c::add_file(const std::string& name, int64_t number) {
  if (number <= 0) return;
  if (_owner) _owner->add_file_ref(name);
  _files.push_back({name, static_cast<uint64_t>(number)});
}

void events_queue_c::add_file(const ev_file_info_s* record) {
  if (!record || record->events_num == 0) return;
  if (_owner) _owner->add_file_ref(record->name);
  _files.push_back(*record);
}

void events_queue_c::add_files(const events_queue_c& other) {
  for (const ev_file_info_s& f : other._files) add_file(&f);
}

// Drops files from the front whose events are all consumed and returns how many are consumed in
// the file now first. With files of 3 and 5 events and 4 removed, the first is released and 1 is
// returned; with 8 removed both go and 0 is returned.
uint64_t events_queue_c::drop_consumed() {
  while (!_files.empty() && _removed_events_num >= _files.front().events_num) {
    _removed_events_num -= _files.front().events_num;
    if (_owner) _owner->release_file(_files.front().name);
    _files.pop_front();
  }
  // Any surplus is forgotten with the last file; otherwise num() would throw on the empty queue.
  if (_files.empty()) _removed_events_num = 0;
  return _removed_events_num;
}

// Compares the files in order and the consumed count; the owner plays no part.
bool events_queue_c::operator==(const events_queue_c& other) const {
  if (_removed_events_num != other._removed_events_num || _files.size() != other._files.size()) return false;
  for (size_t i = 0; i < _files.size(); ++i)
    if (_files[i].events_num != other._files[i].events_num || _files[i].name != other._files[i].name) return false;
  return true;
}

// ---- the writer

event_item_writer_c::event_item_writer_c(event_item_file_manipulator_c* manipulator) : _manipulator(manipulator) {}

event_item_writer_c::~event_item_writer_c() { finish(); }

// Asks for a file on the first item only and keeps appending to it until finish(), after which the
// next item starts another file. Any failure also sets _failed.
bool event_item_writer_c::write(const event_item_c& item) {
  ZKTR_ENTRY("event_item_writer_c::write");
  if (_file_name.empty()) {
    std::string name;
    if (!_manipulator || !_manipulator->get_file(&name) || name.empty()) {
      ZKTR_PRINT(TR_ERROR, "No event items file to write into\n");
      _failed = true;
      return false;
    }
    // Set before the file is opened, so finish() gives the name back even when opening fails.
    _file_name = name;
    _written = 0;
    _stream = std::make_unique<file_serial_data_c>();
    if (!_stream->set_file_obj(_file_name.c_str(), "w+")) {
      ZKTR_PRINT(TR_ERROR, "Unable to open event items file %s\n", _file_name.c_str());
      _failed = true;
      return false;
    }
  }
  // Once the stream is bad no further item is appended: the reader would skip whatever follows a
  // damaged one.
  if (_stream->is_bad() || !item.serialize(_stream.get())) {
    _failed = true;
    return false;
  }
  // Counts complete items only.
  ++_written;
  return true;
}

// Can be called again without effect, since both the stream and the name are cleared; the
// destructor relies on that after an explicit call.
void event_item_writer_c::finish() {
  ZKTR_ENTRY("event_item_writer_c::finish");
  if (_stream) {
    if (FILE_c* f = _stream->file()) {
      // Buffered data may fail to reach the file only now, and with no return value _failed is the
      // one trace of it.
      if (!f->flush()) _failed = true;
    }
    // The stream goes before the name is released, so no open file remains here when the
    // manipulator gets the name back.
    _stream.reset();
  }
  if (!_file_name.empty()) {
    if (_manipulator) _manipulator->release_file(_file_name);
    _file_name.clear();
  }
}

// ---- the reader

event_item_reader_c::event_item_reader_c(events_queue_c* queue, event_item_file_manipulator_c* manipulator,
                                         event_item_factory_c* item_factory)
    : _queue(queue), _manipulator(manipulator), _factory(item_factory) {}

event_item_reader_c::~event_item_reader_c() = default;

// False means only that the queue has no file at this index. A file that cannot be opened still
// gives true, and next() then steps over its unusable stream.
bool event_item_reader_c::_open(size_t index) {
  ZKTR_ENTRY("event_item_reader_c::_open");
  _stream.reset();
  _file_index = index;
  if (index >= _queue->files().size()) return false;
  _stream = std::make_unique<file_serial_data_c>();
  if (!_stream->set_file_obj(_queue->files()[index].name.c_str(), "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open event items file %s\n", _queue->files()[index].name.c_str());
  }
  return true;
}

// Starts again from the first file. Items differ in length, so consumed ones cannot be jumped over
// by offset and are read one by one; null means nothing is left after them.
event_item_c* event_item_reader_c::first() {
  if (!_open(0)) return nullptr;
  for (uint64_t i = 0, n = _queue->removed_events_num(); i < n; ++i)
    if (!next()) return nullptr;
  return next();
}

event_item_c* event_item_reader_c::next() {
  ZKTR_ENTRY("event_item_reader_c::next");
  for (;;) {
    if (!_stream) return nullptr;
    FILE_c* f = _stream->file();
    // The end is found by position, before a read is tried, so a file that ends cleanly is not
    // taken for a damaged one. Unopened and bad streams leave the same way.
    if (_stream->is_bad() || !f || f->tell() >= f->size()) {
      if (!_open(_file_index + 1)) return nullptr;
      continue;
    }
    const uint8_t code = _stream->extract_uchar();
    event_item_c* item = _factory->prototype(code);
    // A code from a failed read means nothing, so this comes before the test of item; the next
    // pass sees the bad stream and moves to the next file.
    if (_stream->is_bad()) continue;
    if (!item) {
      ZKTR_PRINT(TR_ERROR, "No event item of type %u in %s: the queue's reading ends\n", unsigned(code), f->name());
      // The length of an unknown item is unknown too, so it cannot be stepped over. Without a
      // stream, later calls to next() return null as well.
      _stream.reset();
      return nullptr;
    }
    if (item->deserialize(_stream.get())) return item;
    // A half-read item is never applied: the rest of that file goes with it.
    ZKTR_PRINT(TR_ERROR, "Damaged event item of type %u in %s: the rest of the file is skipped\n", unsigned(code),
               f->name());
    ++_damaged;
    if (!_open(_file_index + 1)) return nullptr;
  }
}

// ---- the saver

chmgr_saver_c::chmgr_saver_c(event_item_writer_c* writer, changes_manager_c* tree, uint32_t block_size,
                             uint32_t write_block_size)
    : _writer(writer),
      _tree(tree),
      _block_size(block_size ? block_size : 1),
      _write_block_size(write_block_size ? write_block_size : 1) {}

bool chmgr_saver_c::save_ordered_events() {
  // Taken once, so all events of this call carry the same time.
  const int64_t now = plat::wall_time_s();
  // The tree's order is kept, because a later rename or remove may name a path that an earlier
  // event made.
  for (const auto& e : _tree->ordered_events()) {
    const uint16_t root = static_cast<uint16_t>(e->root_index);
    // Stays true for an event of another kind, which is passed over without an item.
    bool ok = true;
    if (e->kind == rrc_event_c::create_dir) {
      create_event_item_c i;
      i.time = now;
      i.root_index = root;
      i.path = e->path;
      i.mode = 0xB7801;
      ok = _writer->write(i);
    } else if (e->kind == rrc_event_c::remove) {
      remove_event_item_c i;
      i.time = now;
      i.root_index = root;
      i.path = e->path;
      i.dir = e->is_dir ? 1 : 0;
      ok = _writer->write(i);
    } else if (e->kind == rrc_event_c::rename) {
      rename_event_item_c i;
      i.time = now;
      i.root_index = root;
      i.path = e->path;
      i.second_root = static_cast<uint16_t>(e->second_root_index);
      i.second = e->second_path;
      i.dir = e->is_dir ? 1 : 0;
      ok = _writer->write(i);
    }
    if (!ok) return false;
  }
  return true;
}

// Writes what the dirty items themselves record, root by root. For a file the order is create,
// truncations, zeroed ranges, writes, close, then attributes and security. The reader returns
// items in this same order, so it is also the order of replay.
bool chmgr_saver_c::save_rest() {
  const uint64_t roots = _tree->roots_num();
  for (uint64_t r = 0; r < roots; ++r) {
    for (dirty_item_c* item = _tree->first_dirty_item(r); item; item = _tree->next_dirty_item(r, item)) {
      // An item without a parent has no event written for it.
      if (!item->parent) continue;
      const std::string path = item->path();
      auto fill = [&](event_item_c& i) {
        i.root_index = static_cast<uint16_t>(r);
        i.path = path;
      };
      if (item->is_file()) {
        auto* f = static_cast<dirty_file_c*>(item);
        bool content = false;
        // Looked at for files only; directory creations are written by save_ordered_events().
        if (f->flags & chg_flag::created) {
          create_event_item_c i;
          fill(i);
          if (!_writer->write(i)) return false;
        }
        // One item per recorded size, in order, and ahead of the writes, so that on replay no cut
        // follows the blocks written below.
        for (int64_t size : f->truncate_sizes) {
          truncate_event_item_c i;
          fill(i);
          i.size = static_cast<uint64_t>(size);
          if (!_writer->write(i)) return false;
          content = true;
        }
        for (const auto& z : f->zero_ranges) {
          set_zero_data_event_item_c i;
          fill(i);
          i.offset = static_cast<uint64_t>(z.first);
          i.end = static_cast<uint64_t>(z.second);
          if (!_writer->write(i)) return false;
          content = true;
        }
        // Joins neighbouring dirty blocks into runs and cuts each run into writes of at most
        // _write_block_size. With 4096-byte blocks, a limit of 8192 and blocks 2, 3, 4 and 7, the
        // writes are 8192 bytes at 8192, 4096 at 16384 and 4096 at 28672.
        if (f->block_map) {
          sparse_bitmap_c& map = *f->block_map;
          uint64_t b = map.first();
          while (b != sparse_bitmap_c::no_bit) {
            uint64_t last = b, n = map.next();
            while (n != sparse_bitmap_c::no_bit && n == last + 1) {
              last = n;
              n = map.next();
            }
            uint64_t at = _block_size * b;
            const uint64_t end = _block_size * (last + 1);
            // Ends because the constructor turns a zero _write_block_size into 1; a length of 0
            // would never move at forward.
            while (at < end) {
              write_event_item_c i;
              fill(i);
              i.offset = at;
              // The last piece of a run is shorter when the run is no multiple of the limit. The
              // limit came in as 32 bits, so the cast loses nothing.
              i.length = static_cast<uint32_t>(std::min<uint64_t>(_write_block_size, end - at));
              if (!_writer->write(i)) return false;
              at += i.length;
              content = true;
            }
            // n is the block that ended the run and has already been taken from the map; calling
            // next() again here would lose it.
            b = n;
          }
        }
        // A close is written only after a truncation, a zeroed range or a write; a file that was
        // merely created gets none.
        if (content) {
          close_event_item_c i;
          fill(i);
          if (!_writer->write(i)) return false;
        }
      }
      // From here on files and directories are treated alike.
      if (item->flags & chg_flag::prop) {
        change_attributes_event_item_c i;
        fill(i);
        if (!_writer->write(i)) return false;
      }
      if (item->flags & chg_flag::acl) {
        change_security_event_item_c i;
        fill(i);
        i.security_info = 15;
        i.dir = item->is_file() ? 0 : 1;
        i.security_flag = 1;
        if (!_writer->write(i)) return false;
      }
    }
  }
  return true;
}
