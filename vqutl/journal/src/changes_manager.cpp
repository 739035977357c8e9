/*
 * Keeps, per root directory, a tree of the items changed so far, and beside the trees one ordered
 * list of directory creations, removals and renames. A public change call takes the lock,
 * normalizes the path, then applies the change at once or, given a transaction number, holds it
 * until commit replays it through the same code. The underscore methods take no lock and expect
 * the caller to hold it. Children stay sorted by name without regard to case, which lookups,
 * insertions and the tree walk depend on. A walk starts with first_dirty_item and goes on with
 * next_dirty_item.
 */
#include "journal/changes_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "platform/path_parts.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

using held_t = transaction_c::write_event_c;

// An empty name sorts before the others and equals another empty one, so utf8_stricmp gets only
// non-empty strings. Names that differ in case alone are one item: "Readme" and "README" compare
// equal.
int name_cmp(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() ? (b.empty() ? 0 : -1) : 1;
  return utl_n::utf8_stricmp(a.c_str(), b.c_str());
}

// Position of name in a sorted array, and whether it is there.
template <class T>
size_t bisect(const std::vector<std::unique_ptr<T>>& v, const std::string& name, bool* found) {
  // The range is half-open. When the name is missing, lo ends where it must be inserted to keep
  // the order: for d in a, c, e, mid 1 moves lo to 2, mid 2 moves hi to 2, and 2 is returned.
  size_t lo = 0, hi = v.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = name_cmp(v[mid]->name, name);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

std::string last_component(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A path without a slash lies directly in the root. That parent is the empty string, which
// _find_dir answers with the root itself.
std::string parent_path(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

const char* kind_text(uint32_t kind) {
  switch (kind) {
    case rrc_event_c::remove: return " Removed";
    case rrc_event_c::rename: return " Renamed";
    case rrc_event_c::create_dir: return " Created";
  }
  return " Empty";
}

}  // namespace

// dirty_file_c::action_code relies on the order of the texts: it adds 1 to 3, 5 or 11 to reach the
// same action with the ACL. A code outside 0 to 13 gives an empty string, and that bound must
// follow the table's length.
const char* action_text(int code) {
  static const char* const texts[] = {"copy wholly",
                                      "update propert",
                                      "update ACL",
                                      "set truncated size",
                                      "set truncated size and ACL",
                                      "copy blocks",
                                      "copy blocks and acl",
                                      "copy tail above truncated size",
                                      "copy tail above truncated size and acl",
                                      "copy blocks and tail above truncated size",
                                      "copy blocks and tail above truncated size and acl",
                                      "copy blocks and set truncated size",
                                      "copy blocks and set truncated size and acl",
                                      "do nothing"};
  return code >= 0 && code <= 13 ? texts[code] : "";
}

// Climbs to the root and joins the names in reverse. A root has no parent and is not a file, so
// the loop stops before it and its "." stays out of the path: file f in directory d gives "d/f",
// the root itself gives "".
std::string dirty_item_c::path() const {
  std::vector<const dirty_item_c*> chain;
  for (const dirty_item_c* i = this; i && (i->parent || i->is_file()); i = i->parent) chain.push_back(i);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += (*it)->name;
  }
  return out;
}

// The ACL wins when both flags are set, so the code tells of one change only.
int dirty_item_c::action_code() const {
  if (flags & chg_flag::acl) return 2;
  if (flags & chg_flag::prop) return 1;
  return 13;
}

std::string dirty_item_c::_print_heading(int depth, const char* kind) const {
  return std::string(2 * depth, ' ') + kind + name + " \"" + action_text(action_code()) + "\"";
}

// Files come before subdirectories, the same order in which next_dirty_item visits them.
void dirty_dir_c::print(std::string& out, int depth) const {
  out += _print_heading(depth, "Dir. ") + "\n";
  for (const auto& f : files) f->print(out, depth + 1);
  for (const auto& d : subdirs) d->print(out, depth + 1);
}

// A created file stays at 0 whatever else is set, since copying it wholly covers its blocks and
// size. Otherwise touched blocks and a truncated size choose the code and the ACL adds 1: blocks,
// size and ACL together give 11 + 1 = 12. A file with neither falls back to the ACL and property
// codes.
int dirty_file_c::action_code() const {
  int code = -1;
  if (flags & chg_flag::created) code = 0;
  else if (truncated_size >= 0) code = block_map ? 11 : 3;
  else if (block_map) code = 5;
  if (code > 0) return code + ((flags & chg_flag::acl) ? 1 : 0);
  if (code == 0) return 0;
  return dirty_item_c::action_code();
}

void dirty_file_c::print(std::string& out, int depth) const {
  out += _print_heading(depth, "File ");
  if (block_map) {
    const uint64_t n = block_map->count();
    out += n == 1 ? std::string(" 1 touched block; ") : " " + std::to_string(n) + " touched blocks; ";
  }
  if (truncated_size >= 0) out += " trucated_length = " + std::to_string(truncated_size);
  out += "\n";
}

// Touched blocks count whole, however few bytes were written in them; a tail above the truncated
// size adds just 1. With 4096-byte blocks, 3 of them touched, a truncated size of 100 and
// written_end 9000, the result is 12288 + 1 = 12289.
uint64_t dirty_file_c::estimate(uint64_t block_size) const {
  uint64_t e = block_map ? block_size * block_map->count() : 0;
  if (truncated_size >= 0 && truncated_size < written_end) e += 1;
  return e;
}

// A block size of 0 becomes 1, because _write and _truncate_file divide by it.
changes_manager_c::changes_manager_c(uint64_t block_size) : _block_size(block_size ? block_size : 1) {}

// Takes over the block size and the number of roots, each as an empty tree, and none of the
// changes.
changes_manager_c::changes_manager_c(const changes_manager_c& other) : _block_size(other._block_size) {
  const uint64_t n = other.roots_num();
  for (uint64_t i = 0; i < n; ++i) add_root_dir();
}

// The result points into _path_buffer, which the next call overwrites, so the caller holds the
// lock and copies it first, as _check does. Null means refused. A path of slashes alone is refused
// too, so a root cannot be named, and each item reached by a checked path has a parent.
const char* changes_manager_c::_normal(const char* path) {
  if (!path) return nullptr;
  // A longer path would come back cut: another item's name.
  if (strnlen(path, sizeof _path_buffer) >= sizeof _path_buffer) return nullptr;
  path_n::standard_dir_path(path, _path_buffer, sizeof _path_buffer, true);
  char* p = _path_buffer;
  while (*p == '/') ++p;
  size_t len = strlen(p);
  while (len && p[len - 1] == '/') p[--len] = 0;
  if (!len) return nullptr;
  // Items are joined to the snapshot root when they are sent: none may leave it.
  for (const std::string& c : plat::path_parts(p))
    if (c.empty() || c == "." || c == "..") return nullptr;
  return p;
}

// The methods behind this check index _roots and _statistics without a test of their own. On
// failure out keeps its old value.
bool changes_manager_c::_check(uint64_t root, const char* path, std::string& out) {
  if (root >= _roots.size()) return false;
  const char* n = _normal(path);
  if (!n) return false;
  out = n;
  return true;
}

// Only stores the change. Offsets and sizes are first tested when commit replays it, so true here
// does not mean that it will be accepted.
bool changes_manager_c::_record(int64_t transaction, held_t e) {
  ZKTR_ENTRY("changes_manager_c::_record");
  auto it = _transactions.find(transaction);
  if (it == _transactions.end()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find transaction #%" PRId64 "\n", transaction);
    return false;
  }
  it->second->records.push_back(std::move(e));
  return true;
}

// Walks down one component at a time. With create set it adds what is missing and never returns
// null; without it the first missing component ends the search. Directories made on the way get no
// created flag: they are there only to hold the item below them.
dirty_dir_c* changes_manager_c::_find_dir(uint64_t root, const std::string& path, bool create, bool* created) {
  if (created) *created = false;
  dirty_dir_c* d = _roots[root].get();
  if (path.empty()) return d;
  for (const std::string& c : plat::path_parts(path)) {
    bool found = false;
    const size_t at = bisect(d->subdirs, c, &found);
    if (found) {
      d = d->subdirs[at].get();
      // Only the last component decides the flag, so a directory that was there already clears it.
      if (created) *created = false;
      continue;
    }
    if (!create) return nullptr;
    auto made = std::make_unique<dirty_dir_c>(c, d);
    dirty_dir_c* next = made.get();
    d->subdirs.insert(d->subdirs.begin() + static_cast<ptrdiff_t>(at), std::move(made));
    d = next;
    if (created) *created = true;
  }
  return d;
}

// With create set, missing parent directories are made as well, but *created tells of the file
// alone.
dirty_file_c* changes_manager_c::_find_file(uint64_t root, const std::string& path, bool create, bool* created) {
  if (created) *created = false;
  dirty_dir_c* d = _find_dir(root, parent_path(path), create);
  if (!d) return nullptr;
  const std::string name = last_component(path);
  bool found = false;
  const size_t at = bisect(d->files, name, &found);
  if (found) return d->files[at].get();
  if (!create) return nullptr;
  auto made = std::make_unique<dirty_file_c>(name, d);
  dirty_file_c* f = made.get();
  d->files.insert(d->files.begin() + static_cast<ptrdiff_t>(at), std::move(made));
  if (created) *created = true;
  return f;
}

// Marks d, then climbs until it meets an ancestor that is marked already. This is enough because
// whoever sets the flag on a directory also marks upwards, so everything above a marked one is
// marked. Null, the parent of a root, is accepted.
void changes_manager_c::_mark_up(dirty_dir_c* d) {
  if (!d) return;
  d->flags |= chg_flag::subdir;
  for (dirty_dir_c* a = d->parent; a && !(a->flags & chg_flag::subdir); a = a->parent) a->flags |= chg_flag::subdir;
}

// The file's parent is at least a root, so it is never null; the grandparent may be, and _mark_up
// allows that.
void changes_manager_c::_mark_content(dirty_file_c* f) {
  f->flags |= chg_flag::content;
  f->parent->flags |= chg_flag::subdir | chg_flag::content;
  _mark_up(f->parent->parent);
}

bool changes_manager_c::_write(uint64_t root, const std::string& path, int64_t offset, uint64_t length) {
  ZKTR_ENTRY("changes_manager_c::_write");
  // Keeps offset + length within INT64_MAX. The sign is tested first, so the subtraction itself
  // cannot overflow.
  if (offset < 0 || length > uint64_t(INT64_MAX - offset)) return false;
  dirty_file_c* f = _find_file(root, path, true);
  _mark_content(f);
  // An empty write marks the file but touches no block. Going on at offset 0 would make end - 1
  // negative and the last block number huge.
  if (length == 0) return true;
  const int64_t end = offset + int64_t(length);
  if (!f->block_map) f->block_map = std::make_unique<sparse_bitmap_c>();
  // Both block numbers are inclusive. With 4096-byte blocks, 200 bytes written at 4000 end at 4200
  // and touch blocks 0 to 4199 / 4096 = 1.
  if (!f->block_map->set_range(uint64_t(offset) / _block_size, uint64_t(end - 1) / _block_size)) {
    ZKTR_PRINT(TR_ERROR, "No room for the blocks of \"%s\" up to %" PRId64 "\n", path.c_str(), end);
    // A null block_map stands for no touched blocks, and action_code tests just the pointer, so a
    // map that stayed empty must go.
    if (f->block_map->is_empty()) f->block_map.reset();
    return false;
  }
  statistic_c& s = _statistics[root];
  if (f->truncated_size >= 0 && end > f->truncated_size)
    s.pending_estimate += uint64_t(end - std::max(f->truncated_size, f->written_end));
  f->written_end = std::max(f->written_end, end);
  s.bytes_written += length;
  return true;
}

// Makes size the file's latest truncated size and forgets the writes above it. The size must not
// be negative: _truncate tests it, and _create_item passes 0.
void changes_manager_c::_truncate_file(dirty_file_c* f, int64_t size) {
  f->truncated_size = size;
  // A repeat of the last size changes nothing; keeping it would grow a
  // created file's sizes at every merge of saved trees.
  if (f->truncate_sizes.empty() || f->truncate_sizes.back() != size) f->truncate_sizes.push_back(size);
  f->written_end = std::min(f->written_end, size);
  if (f->block_map) {
    // Rounds up, so the block that holds the cut stays marked for its remaining bytes. Size 5000
    // with 4096-byte blocks gives 9095 / 4096 = 2: block 1 is kept, and blocks from 2 on are
    // cleared.
    f->block_map->clear_from((uint64_t(size) + _block_size - 1) / _block_size);
    if (f->block_map->is_empty()) f->block_map.reset();
  }
}

bool changes_manager_c::_truncate(uint64_t root, const std::string& path, int64_t size) {
  if (size < 0) return false;
  dirty_file_c* f = _find_file(root, path, true);
  _mark_content(f);
  // The estimate is taken on both sides of the cut, and the pending amount falls by the
  // difference: from 12289 to 4096 takes off 8193. The min below stops the unsigned value at 0
  // instead of letting it wrap.
  const uint64_t before = f->estimate(_block_size);
  _truncate_file(f, size);
  const uint64_t after = f->estimate(_block_size);
  statistic_c& s = _statistics[root];
  if (before > after) s.pending_estimate -= std::min(s.pending_estimate, before - after);
  return true;
}

// Applied at once, as it takes no transaction number. An end of 0 adds no range but still marks
// the file's content as changed.
bool changes_manager_c::_set_zero_data(uint64_t root, const std::string& path, int64_t offset, int64_t end) {
  if (offset < 0 || end < 0) return false;
  dirty_file_c* f = _find_file(root, path, true);
  _mark_content(f);
  if (end != 0) f->zero_ranges.emplace_back(offset, end);
  return true;
}

// Makes the entry when it is missing, since an ACL or property change may be the first one seen
// for the item.
bool changes_manager_c::_touch(bool is_dir, uint64_t root, const std::string& path, uint32_t flag) {
  dirty_item_c* item = is_dir ? static_cast<dirty_item_c*>(_find_dir(root, path, true))
                              : static_cast<dirty_item_c*>(_find_file(root, path, true));
  item->flags |= flag;
  _mark_up(item->parent);
  return true;
}

bool changes_manager_c::_create_item(bool is_dir, uint64_t root, const std::string& path) {
  ZKTR_ENTRY("changes_manager_c::_create_item");
  bool created = false;
  dirty_item_c* item = is_dir ? static_cast<dirty_item_c*>(_find_dir(root, path, true, &created))
                              : static_cast<dirty_item_c*>(_find_file(root, path, true, &created));
  // Existing means having an entry in the change tree; the disk is not looked at. A file is then
  // cut to 0, while a directory is refused.
  if (!created) {
    ZKTR_PRINT(TR_DEBUG, "Came request to create %s \"%s\" while it exists already, invoke truncate(0) instead\n",
               is_dir ? "Directory" : "File", path.c_str());
    if (is_dir) return false;
    _truncate_file(static_cast<dirty_file_c*>(item), 0);
    return true;
  }
  item->flags |= chg_flag::created;
  item->parent->flags |= chg_flag::subdir | chg_flag::content;
  _mark_up(item->parent->parent);
  if (!is_dir) {
    // A new file starts with truncated size 0, so whatever is written later lies above it.
    _truncate_file(static_cast<dirty_file_c*>(item), 0);
  } else {
    // The order of directory creations among renames and removals matters, so they go to the list.
    // A created file needs no event, as its flag has it copied wholly.
    auto e = std::make_unique<rrc_event_c>();
    e->is_dir = 1;
    e->kind = rrc_event_c::create_dir;
    e->root_index = root;
    e->path = path;
    _ordered_events.push_back(std::move(e));
  }
  return true;
}

// Drops the entry with everything below it, pending changes included. The event is queued even
// when there is no entry, because the tree knows only changed items and an unchanged one can be
// removed too.
bool changes_manager_c::_remove_item(bool is_dir, uint64_t root, const std::string& path) {
  dirty_dir_c* parent = _find_dir(root, parent_path(path), false);
  if (parent) {
    bool found = false;
    const std::string name = last_component(path);
    if (is_dir) {
      const size_t at = bisect(parent->subdirs, name, &found);
      if (found) parent->subdirs.erase(parent->subdirs.begin() + static_cast<ptrdiff_t>(at));
    } else {
      const size_t at = bisect(parent->files, name, &found);
      if (found) parent->files.erase(parent->files.begin() + static_cast<ptrdiff_t>(at));
    }
    if (found) {
      parent->flags |= is_dir ? chg_flag::subdir : chg_flag::content;
      _mark_up(parent->parent);
    }
  }
  auto e = std::make_unique<rrc_event_c>();
  e->is_dir = is_dir ? 1 : 0;
  e->kind = rrc_event_c::remove;
  e->root_index = root;
  e->path = path;
  _ordered_events.push_back(std::move(e));
  return true;
}

// Moves the source's entry, with its pending changes, to the new place and queues the rename. A
// target in the way is removed first, so its remove event stands before the rename. A source
// without an entry has nothing to move and gets just the event.
bool changes_manager_c::_rename_item(bool is_dir, uint64_t root, const std::string& path, uint64_t second_root,
                                     const std::string& second_path) {
  ZKTR_ENTRY("changes_manager_c::_rename_item");
  const std::string target_name = last_component(second_path);
  {
    dirty_dir_c* tp = _find_dir(second_root, parent_path(second_path), false);
    bool held = false;
    if (tp) {
      if (is_dir) bisect(tp->subdirs, target_name, &held);
      else bisect(tp->files, target_name, &held);
    }
    // Dropping the rename would leave the replica with the old name: the target
    // goes first, as the rename replaced it.
    // A change of case only names the source itself.
    if (held && !(root == second_root && name_cmp(path, second_path) == 0)) {
      ZKTR_PRINT(TR_NOTE, "Came request to rename %s from \"%s\" to \"%s\", but last one already exists\n",
                 is_dir ? "Directory" : "File", path.c_str(), second_path.c_str());
      _remove_item(is_dir, second_root, second_path);
    }
  }
  // The source is looked up only now, because removing the target may have erased from the same
  // array and shifted the indexes.
  dirty_dir_c* sp = _find_dir(root, parent_path(path), false);
  bool found = false;
  size_t at = 0;
  const std::string name = last_component(path);
  if (sp) at = is_dir ? bisect(sp->subdirs, name, &found) : bisect(sp->files, name, &found);
  if (found) {
    // The entry leaves its array before the target directory is looked up: _find_dir may insert
    // into that same array, which would make the index stale. When only the case changes, the old
    // entry would also meet the bisect for the new name.
    std::unique_ptr<dirty_item_c> moving;
    if (is_dir) {
      moving = std::move(sp->subdirs[at]);
      sp->subdirs.erase(sp->subdirs.begin() + static_cast<ptrdiff_t>(at));
    } else {
      moving = std::move(sp->files[at]);
      sp->files.erase(sp->files.begin() + static_cast<ptrdiff_t>(at));
    }
    dirty_dir_c* tp = _find_dir(second_root, parent_path(second_path), true);
    if (moving->name != target_name) moving->name = target_name;
    moving->parent = tp;
    const bool created_file = !is_dir && (moving->flags & chg_flag::created);
    bool dummy = false;
    if (is_dir) {
      const size_t to = bisect(tp->subdirs, target_name, &dummy);
      // The cast holds because is_dir chose the array the entry was taken from. Ownership passes
      // to the new parent's array.
      tp->subdirs.insert(tp->subdirs.begin() + static_cast<ptrdiff_t>(to),
                         std::unique_ptr<dirty_dir_c>(static_cast<dirty_dir_c*>(moving.release())));
    } else {
      const size_t to = bisect(tp->files, target_name, &dummy);
      tp->files.insert(tp->files.begin() + static_cast<ptrdiff_t>(to),
                       std::unique_ptr<dirty_file_c>(static_cast<dirty_file_c*>(moving.release())));
    }
    tp->flags |= is_dir ? chg_flag::subdir : (chg_flag::subdir | chg_flag::content);
    _mark_up(tp->parent);
    // A file created since tracking began is copied wholly from its new path, so there is no old
    // name to change. A created directory does need the event, since its creation was queued under
    // the old path.
    if (created_file) return true;
  }
  auto e = std::make_unique<rrc_event_c>();
  e->is_dir = is_dir ? 1 : 0;
  e->kind = rrc_event_c::rename;
  e->root_index = root;
  e->second_root_index = second_root;
  e->path = path;
  e->second_path = second_path;
  _ordered_events.push_back(std::move(e));
  return true;
}

// Fills in e.path with the normalized path, so callers leave it empty. Transaction 0 means none:
// the change is applied at once.
bool changes_manager_c::_change(int64_t transaction, const char* path, held_t e) {
  single_writer_lock_c guard(_lock);
  if (!_check(e.root_index, path, e.path)) return false;
  if (transaction) return _record(transaction, std::move(e));
  return _apply(e);
}

bool changes_manager_c::create_item(bool is_dir, uint64_t root, const char* path, int64_t transaction) {
  // A second root of ~0ull and an offset of -1 fill the fields this kind of change does not use.
  return _change(transaction, path, {held_t::create, is_dir ? 1u : 0u, root, ~0ull, {}, {}, -1, 0});
}

bool changes_manager_c::remove_item(bool is_dir, uint64_t root, const char* path, int64_t transaction) {
  return _change(transaction, path, {held_t::remove, is_dir ? 1u : 0u, root, ~0ull, {}, {}, -1, 0});
}

bool changes_manager_c::rename_file(bool is_dir, uint64_t root, const char* path, uint64_t second_root,
                                    const char* second_path, int64_t transaction) {
  single_writer_lock_c guard(_lock);
  // Both paths pass through the one _path_buffer, so each is copied out before the next is
  // normalized.
  std::string p, q;
  if (!_check(root, path, p) || !_check(second_root, second_path, q)) return false;
  if (transaction)
    return _record(transaction, {held_t::rename, is_dir ? 1u : 0u, root, second_root, p, q, -1, 0});
  return _rename_item(is_dir, root, p, second_root, q);
}

bool changes_manager_c::touch_acl(bool is_dir, uint64_t root, const char* path, int64_t transaction) {
  return _change(transaction, path, {held_t::security, is_dir ? 1u : 0u, root, ~0ull, {}, {}, -1, 0});
}

bool changes_manager_c::touch_properties(bool is_dir, uint64_t root, const char* path, int64_t transaction) {
  return _change(transaction, path, {held_t::attributes, is_dir ? 1u : 0u, root, ~0ull, {}, {}, -1, 0});
}

bool changes_manager_c::write_to_file(uint64_t root, const char* path, int64_t offset, uint64_t length,
                                      int64_t transaction) {
  ZKTR_ENTRY("changes_manager_c::write_to_file");
  single_writer_lock_c guard(_lock);
  std::string p;
  if (!_check(root, path, p)) return false;
  const bool done = transaction ? _record(transaction, {held_t::write, 0, root, ~0ull, p, {}, offset, length})
                                : _write(root, p, offset, length);
  if (!done) return false;
  // Counts accepted writes, held ones included. A commit replays them through _write, below this
  // level, and so does not count them twice.
  ++_count;
  ZKTR_PRINT(TR_NOTE, "change manager [write to file] root dir %d, path <%s>, offset %" PRId64 ", length %" PRIu64 "\n",
             static_cast<int>(root), p.c_str(), offset, length);
  return true;
}

bool changes_manager_c::truncate_file(uint64_t root, const char* path, int64_t size, int64_t transaction) {
  // The size travels in the offset field, where _apply reads it for a truncate.
  return _change(transaction, path, {held_t::truncate, 0, root, ~0ull, {}, {}, size, 0});
}

bool changes_manager_c::set_zero_data(uint64_t root, const char* path, int64_t offset, int64_t end) {
  single_writer_lock_c guard(_lock);
  std::string p;
  if (!_check(root, path, p)) return false;
  return _set_zero_data(root, p, offset, end);
}

bool changes_manager_c::transaction_open(int64_t number) {
  ZKTR_ENTRY("changes_manager_c::transaction_open");
  single_writer_lock_c guard(_lock);
  if (_transactions.count(number)) {
    ZKTR_PRINT(TR_ERROR, "Unable to insert transaction #%" PRId64 ", taken number\n", number);
    return false;
  }
  _transactions.emplace(number, std::make_unique<transaction_c>(number));
  return true;
}

// Held changes have not reached the tree yet, so dropping their records is all a rollback takes.
bool changes_manager_c::transaction_rollback(int64_t number) {
  ZKTR_ENTRY("changes_manager_c::transaction_rollback");
  single_writer_lock_c guard(_lock);
  if (!_transactions.erase(number)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find transaction #%" PRId64 "\n", number);
    return false;
  }
  return true;
}

// Serves direct changes and replayed ones alike, so both follow the same rules. Root indexes and
// paths must have been checked before.
bool changes_manager_c::_apply(const held_t& e) {
  const bool dir = e.is_dir != 0;
  switch (e.kind) {
    case held_t::create: return _create_item(dir, e.root_index, e.path);
    case held_t::remove: return _remove_item(dir, e.root_index, e.path);
    case held_t::rename: return _rename_item(dir, e.root_index, e.path, e.second_root_index, e.second_path);
    case held_t::security: return _touch(dir, e.root_index, e.path, chg_flag::acl);
    case held_t::attributes: return _touch(dir, e.root_index, e.path, chg_flag::prop);
    case held_t::write: return _write(e.root_index, e.path, e.offset, e.length);
    case held_t::truncate: return _truncate(e.root_index, e.path, e.offset);
    default: return false;
  }
}

// The result is dropped on purpose of the loop in transaction_commit: one refused change does not
// stop those after it.
void changes_manager_c::_replay(const held_t& e, int64_t number) {
  ZKTR_ENTRY("changes_manager_c::_replay");
  if (e.kind > held_t::truncate) {
    ZKTR_PRINT(TR_ERROR, "Wrong event found in transaction #%" PRId64 "\n", number);
    return;
  }
  _apply(e);
}

// The whole replay runs under one hold of the lock, so other locked calls see none of the
// transaction or all of it. Records go in the order they came: a write to a new name must follow
// the rename that made it.
bool changes_manager_c::transaction_commit(int64_t number) {
  ZKTR_ENTRY("changes_manager_c::transaction_commit");
  single_writer_lock_c guard(_lock);
  auto it = _transactions.find(number);
  if (it == _transactions.end()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find transaction #%" PRId64 "\n", number);
    return false;
  }
  // Taken out of the map first, which frees the number; t keeps the records alive during the
  // replay.
  std::unique_ptr<transaction_c> t = std::move(it->second);
  _transactions.erase(it);
  for (const held_t& e : t->records) {
    // A root removed while the transaction was open takes its changes with it.
    if (e.root_index >= _roots.size() || (e.kind == held_t::rename && e.second_root_index >= _roots.size()))
      continue;
    _replay(e, number);
  }
  return true;
}

// _roots and _statistics share their indexes, so they grow and shrink together.
void changes_manager_c::add_root_dir() {
  single_writer_lock_c guard(_lock);
  _roots.push_back(std::make_unique<dirty_dir_c>(".", nullptr));
  _statistics.push_back({});
}

// Later roots move down by one, so callers must renumber theirs; the cursors are cleared because
// they go by root index as well.
void changes_manager_c::remove_root_dir(uint64_t index) {
  single_writer_lock_c guard(_lock);
  if (index >= _roots.size()) return;
  _roots.erase(_roots.begin() + static_cast<ptrdiff_t>(index));
  _statistics.erase(_statistics.begin() + static_cast<ptrdiff_t>(index));
  _cursors.clear();
}

// The roots stay, as new empty trees, so root indexes remain valid. Item pointers handed out
// before do not.
void changes_manager_c::clear() {
  single_writer_lock_c guard(_lock);
  for (auto& r : _roots) r = std::make_unique<dirty_dir_c>(".", nullptr);
  _ordered_events.clear();
  _transactions.clear();
  _cursors.clear();
  _count = 0;
}

// Starts a walk at the root's own entry and resets the cursors of all roots. The tree keeps
// ownership of the items, so a pointer lasts only until its item is removed or the tree cleared.
dirty_item_c* changes_manager_c::first_dirty_item(uint64_t root) {
  single_writer_lock_c guard(_lock);
  if (root >= _roots.size()) return nullptr;
  _cursors.assign(_roots.size(), ~0ull);
  return _roots[root].get();
}

// Gives a directory, then its files, then its subdirectories in depth. A root with files a and b
// and a subdirectory d holding c yields root, a, b, d, c, then null. The position is found from
// item itself, so no stack is kept between calls.
dirty_item_c* changes_manager_c::next_dirty_item(uint64_t root, dirty_item_c* item) {
  ZKTR_ENTRY("changes_manager_c::next_dirty_item");
  single_writer_lock_c guard(_lock);
  if (root >= _roots.size() || !item) return nullptr;
  if (_cursors.size() != _roots.size()) _cursors.assign(_roots.size(), ~0ull);
  uint64_t& cursor = _cursors[root];
  dirty_dir_c* dir = nullptr;  // the directory whose subdirectories come next
  if (!item->is_file()) {
    dir = static_cast<dirty_dir_c*>(item);
    if (!dir->files.empty()) {
      cursor = 0;
      return dir->files[0].get();
    }
  } else {
    dirty_dir_c* papa = item->parent;
    size_t at = 0;
    bool found = false;
    // The cursor is only a shortcut to the file given last. Changes between calls may have shifted
    // the array, so it counts only if it still points at this very item; otherwise the name is
    // searched for and the pointer compared again.
    if (papa && cursor < papa->files.size() && papa->files[cursor].get() == item) {
      at = cursor;
      found = true;
    } else if (papa) {
      at = bisect(papa->files, item->name, &found);
      found = found && papa->files[at].get() == item;
    }
    if (!found) {
      ZKTR_PRINT(TR_ERROR, "Invalid item %s with Papa = %s", item->path().c_str(),
                 papa ? papa->path().c_str() : "NULL");
      return nullptr;
    }
    if (at + 1 < papa->files.size()) {
      cursor = at + 1;
      return papa->files[at + 1].get();
    }
    dir = papa;
  }
  if (!dir->subdirs.empty()) return dir->subdirs[0].get();
  // Climb to the next subdirectory of an ancestor; the root ends the walk.
  for (dirty_dir_c* d = dir; d->parent && d != _roots[root].get(); d = d->parent) {
    dirty_dir_c* p = d->parent;
    bool found = false;
    // Names are unique within a directory, so the search finds d's own place, and the next sibling
    // follows it.
    const size_t at = bisect(p->subdirs, d->name, &found);
    if (found && at + 1 < p->subdirs.size()) return p->subdirs[at + 1].get();
  }
  return nullptr;
}

// Returns a copy, which later changes do not alter; an unknown root gives a default one.
statistic_c changes_manager_c::get_statistics(uint64_t root) {
  single_writer_lock_c guard(_lock);
  return root < _statistics.size() ? _statistics[root] : statistic_c{};
}

uint64_t changes_manager_c::roots_num() const {
  single_writer_lock_c guard(_lock);
  return _roots.size();
}

uint64_t changes_manager_c::count() {
  single_writer_lock_c guard(_lock);
  return _count;
}

dirty_dir_c* changes_manager_c::root(uint64_t index) {
  single_writer_lock_c guard(_lock);
  return index < _roots.size() ? _roots[index].get() : nullptr;
}

std::string changes_manager_c::dump() {
  single_writer_lock_c guard(_lock);
  std::string out;
  for (const auto& r : _roots) r->print(out, 0);
  return out;
}

// Lists the events in queue order, one per line. Removing file a/b from root 0 prints as: Fl.
// Removed 0 "a/b"; a rename adds the second root and path after an arrow.
std::string changes_manager_c::dump_events() {
  single_writer_lock_c guard(_lock);
  if (_ordered_events.empty()) return "List RRC events is Empty\n";
  std::string out = "List RRC events " + std::to_string(_ordered_events.size()) + "\n";
  for (const auto& e : _ordered_events) {
    out += e->is_dir ? "Dr. " : "Fl. ";
    out += kind_text(e->kind);
    out += " " + std::to_string(e->root_index) + " \"" + e->path + "\"";
    if (e->kind == rrc_event_c::rename)
      out += " => " + std::to_string(e->second_root_index) + " \"" + e->second_path + "\"";
    out += "\n";
  }
  return out;
}
