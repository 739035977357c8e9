// The root directories of a scenario's hosts, kept in step across hosts:
// position N of every host describes the same protected data and carries
// the same ID.
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/path.h"

namespace {

using ull = unsigned long long;

// Null stands for a missing list, a position past the end or an entry of another class, so callers
// test one result. The range is checked on the 64-bit position before it is narrowed to size_t:
// with 3 entries, 0 to 2 can succeed and 3 gives null.
vkf_root_dir_c* dir_at(array_ct<root_dir_c>* dirs, uint64_t position) {
  if (!dirs || position >= dirs->count()) return nullptr;
  return dynamic_cast<vkf_root_dir_c*>(dirs->at(static_cast<size_t>(position)));
}

}  // namespace

// Finds the first "RootDir" object of the host and then walks its siblings, so the order of the
// siblings becomes the position of each directory. A null host item gives an empty list, not null.
// The caller owns the list.
array_ct<root_dir_c>* scenario_conf_c::_new_root_dir_array(vkf_item_c* host_item) const {
  auto* dirs = new array_ct<root_dir_c>();
  vkf_item_c* first = host_item ? _find_object("RootDir", FIND_OBJECTS, host_item, false) : nullptr;
  for (xml_item_c* i = first; i; i = i->next_sibling_item()) {
    // Siblings of other kinds may stand between the directories; they are passed over and take no
    // position.
    vkf_item_c* v = vkf_item_c::from(i);
    if (v && v->is_object() && scenario_rows_n::has_label(i, "RootDir")) dirs->add(new vkf_root_dir_c(v));
  }
  return dirs;
}

// Takes no lock itself. Callers hold _lock and have had _check_mixed_tree succeed, because _hosts
// is used without a test.
vkf_root_dir_c* scenario_conf_c::_get_root_dir(uint64_t position, uint64_t host) const {
  return dir_at(_hosts->host_root_dirs(host), position);
}

// Linear search in which the first entry with the ID wins. Needs the same lock and tree check as
// _get_root_dir.
vkf_root_dir_c* scenario_conf_c::_find_root_dir_by_id(uint32_t id, uint64_t host) const {
  array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(host);
  for (size_t k = 0; dirs && k < dirs->count(); ++k)
    if (dirs->at(k) && dirs->at(k)->id() == id) return dynamic_cast<vkf_root_dir_c*>(dirs->at(k));
  return nullptr;
}

// 0 covers an unusable tree and a missing list as well as an empty one.
uint64_t scenario_conf_c::master_root_dir_count() {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return 0;
  array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(master_index);
  return dirs ? dirs->count() : 0;
}

uint64_t scenario_conf_c::root_dir_count(uint64_t host) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return 0;
  array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(host);
  return dirs ? dirs->count() : 0;
}

// Gives the first fault in order of position and leaves later ones unread. Empty text also comes
// back when the tree check fails or the host has no list.
std::string scenario_conf_c::root_dir_run_fault(uint64_t host) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return {};
  array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(host);
  for (size_t k = 0; dirs && k < dirs->count(); ++k) {
    const vkf_root_dir_c* dir = dir_at(dirs, k);
    std::string label = dir ? vkf_root_dir_c::run_fault(dir->item()) : std::string();
    if (!label.empty()) return label;
  }
  return {};
}

// The result points at the entry in the host's list, which removing the directory deletes. Code
// that needs the data for longer takes copy_root_dir instead.
root_dir_c* scenario_conf_c::get_root_dir(uint64_t position, uint64_t host) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _get_root_dir(position, host) : nullptr;
}

root_dir_c* scenario_conf_c::get_root_dir_by_id(uint32_t id, uint64_t host) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _find_root_dir_by_id(id, host) : nullptr;
}

namespace {

// A copy of the directory found into target; false for none.
bool copied(const root_dir_c* dir, root_dir_c& target) {
  if (!dir) return false;
  target.assign(*dir);
  return true;
}

}  // namespace

// The copy is made while the reader lock is still held, so no writer can change the directory
// halfway through. On false the target is untouched.
bool scenario_conf_c::copy_root_dir(uint64_t position, uint64_t host, root_dir_c& target) {
  multi_reader_lock_c guard(_lock);
  return copied(_check_mixed_tree(nullptr) ? _get_root_dir(position, host) : nullptr, target);
}

bool scenario_conf_c::copy_root_dir_by_id(uint32_t id, uint64_t host, root_dir_c& target) {
  multi_reader_lock_c guard(_lock);
  return copied(_check_mixed_tree(nullptr) ? _find_root_dir_by_id(id, host) : nullptr, target);
}

// An unknown directory and one without a path both give "", so the result is not null but does not
// tell the two apart.
const char* scenario_conf_c::get_root_dir_path(uint64_t position, uint64_t host) {
  multi_reader_lock_c guard(_lock);
  root_dir_c* dir = _check_mixed_tree(nullptr) ? _get_root_dir(position, host) : nullptr;
  return dir && dir->path() ? dir->path() : "";
}

const char* scenario_conf_c::get_root_dir_alt_path(uint64_t position, uint64_t host) {
  multi_reader_lock_c guard(_lock);
  root_dir_c* dir = _check_mixed_tree(nullptr) ? _get_root_dir(position, host) : nullptr;
  return dir ? dir->alt_path().c_str() : "";
}

// False means only that there was no buffer; an unknown directory is formatted with an empty path
// and still gives true. No size is passed, so the caller must provide room for the path, the
// separator and ".zktmp".
bool scenario_conf_c::get_root_dir_tmp_path(uint64_t position, uint64_t host, char* buffer) {
  if (!buffer) return false;
  multi_reader_lock_c guard(_lock);
  root_dir_c* dir = _check_mixed_tree(nullptr) ? _get_root_dir(position, host) : nullptr;
  path_n::combine_full_path(buffer, "%s/%s", dir && dir->path() ? dir->path() : "", ".zktmp");
  return true;
}

// Returns the ID of the new directory, or 0 when the tree is unusable or nothing was added.
uint32_t scenario_conf_c::add_root_dir(const char* path) {
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return 0;
  vkf_root_dir_c* dir = _add_root_dir(path, false, 0);
  return dir ? dir->id() : 0;
}

bool scenario_conf_c::_remove_host_root_dir(uint64_t host, uint64_t position) {
  array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(host);
  vkf_root_dir_c* dir = dir_at(dirs, position);
  if (!dir) return false;
  // The tree item is reached through the directory object, so it has to go before that object is
  // deleted. Removing the entry then moves all later positions of this host down by one.
  if (vkf_item_c* item = dir->item()) _tree->remove(item);
  delete dirs->remove_at(static_cast<size_t>(position));
  return true;
}

// The master's list alone decides whether the position exists. A replica with a shorter list has
// nothing to remove there, and that does not count as failure.
bool scenario_conf_c::_remove_root_dir(uint64_t position) {
  array_ct<root_dir_c>* master = _hosts->host_root_dirs(master_index);
  if (!_hosts->host_item(master_index) || !master || position >= master->count()) return false;
  // Every host drops the same position, which keeps the lists aligned. Index 0 ends the walk.
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) _remove_host_root_dir(h, position);
  return true;
}

bool scenario_conf_c::remove_root_dir(uint64_t position) {
  single_writer_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) && _remove_root_dir(position);
}

bool scenario_conf_c::remove_root_dir_by_id(uint32_t id) {
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  // The ID is resolved to a position under the same writer lock as the removal, so the position
  // cannot shift in between. A negative position means the ID is unknown.
  const int64_t position = _hosts->master_root_dir_position(id);
  return position >= 0 && _remove_root_dir(static_cast<uint64_t>(position));
}

// Overwrites an existing directory and does not create one. A change on the master also reaches
// the same position of the replicas, while a change on a replica stays there.
bool scenario_conf_c::set_root_dir(uint64_t position, uint64_t host, const root_dir_c& source) {
  ZKTR_ENTRY("scenario_conf_c::set_root_dir");
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  vkf_root_dir_c* target = _get_root_dir(position, host);
  if (!target) {
    ZKTR_PRINT(TR_ERROR, host ? "Internal, Unable to find source RootDir #%llu, for host #%llu\n"
                              : "Unable to find source RootDir #%llu, for host #%llu\n",
               static_cast<ull>(position), static_cast<ull>(host));
    return false;
  }
  const uint32_t own = target->id();
  // An ID of 0 means not yet assigned, so only two different non-zero IDs conflict.
  if (own && source.id() && own != source.id()) {
    ZKTR_PRINT(TR_ERROR, "Internal, Unable to set RootDir data for inconsistent ID %u != %u\n", own, source.id());
    return false;
  }
  // The source's ID comes first, then the target's own, then a new one: source 0 and own 7 keep 7,
  // and 0 with 0 generates one. It is chosen before assign_all and set after it, so the copied
  // data cannot decide the final ID.
  const uint32_t id = source.id() ? source.id() : own ? own : utl_n::generate_unique_id32();
  if (&source != target) target->assign_all(source);
  target->set_id(id);
  if (host == master_index) {
    const char* master_path = target->path() ? target->path() : "";
    for (uint64_t h = _hosts->next_host_index(master_index); h; h = _hosts->next_host_index(h)) {
      vkf_root_dir_c* dir = _get_root_dir(position, h);
      if (!dir) continue;
      if (dir->id() != id) dir->set_id(id);
      // The master's path only fills a gap; a replica that has its own path keeps it.
      if (*master_path && (!dir->path() || !*dir->path())) dir->set_path(master_path);
    }
  }
  return true;
}

bool scenario_conf_c::set_auto_created_dirs(array_ct<root_dir_c>& dirs) {
  ZKTR_ENTRY("scenario_conf_c::set_auto_created_dirs");
  single_writer_lock_c guard(_lock);
  array_ct<root_dir_c>* master = _hosts->host_root_dirs(master_index);
  if (!_check_mixed_tree(nullptr) || !_hosts->host_item(master_index) || !master) return false;
  // New root directories need the definition's "RootDir" item: refuse before
  // the old ones are gone rather than leave the scenario without them.
  if (dirs.count() && !generic_configurator()) {
    ZKTR_PRINT(TR_ERROR, "Unable to set automatically created RootDirs, no RootDir definition\n");
    return false;
  }
  // Runs from the last position to the first because a removal shifts later entries down. Going
  // forward with 1 and 2 both automatic, removing 1 would move 2 into its place and the loop would
  // step over it.
  for (size_t k = master->count(); k-- > 0;)
    if (master->at(k) && master->at(k)->is_auto_created()) _remove_root_dir(k);
  bool ok = true;
  for (size_t k = 0; k < dirs.count(); ++k) {
    root_dir_c* r = dirs.at(k);
    if (!r) continue;
    // A generated ID is also written into the caller's entry, so the caller's list and the
    // scenario agree on it.
    if (!r->id()) r->set_id(utl_n::generate_unique_id32());
    vkf_root_dir_c* added = _add_root_dir(r->path() ? r->path() : "", true, r->id());
    if (added) {
      added->assign_all(*r);
      // The copy must not clear the flag the replicas' entries carry.
      added->set_auto_created(true);
    } else
      ok = false;
  }
  return ok;
}
