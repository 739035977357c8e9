/*
 * Keeps a directory of small XML records, one per shadow copy, in step with the copies that a
 * volume_snapshot_c implementation creates, mounts and deletes. snapshot_info_s turns a record
 * into XML and back, while volume_snapshot_man_c asks the implementation first and touches the
 * matching record after that succeeded. Listings and retention start from a new scan of the
 * directory, not from a cache, so the files are the lasting state. A single process-wide lock
 * keeps operations from seeing each other's half-done work.
 */
#include "storage_utilities/volume_snapshot_man.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <type_traits>

#include "platform/host_root.h"
#include "mtk/sync.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "utl/xml_document.h"

namespace {

// Records are a few hundred bytes; anything much larger is not one.
constexpr size_t max_record_bytes = 64 * 1024;
// A save takes milliseconds: a temporary this old beside a record was left by
// a save that was killed, never one still being written (by any process).
constexpr int64_t stale_temporary_s = 60;

// "<snapshot id>.xml.XXXXXX", the temporary a save writes before its rename.
bool is_record_temporary(const std::string& name) {
  // The 49 characters are 38 for the braced id, 5 for ".xml." and 6 for the random tail. The size
  // is tested first because compare and substr throw when they start past the end of a shorter
  // name.
  return name.size() == 49 && name.compare(38, 5, ".xml.") == 0 && is_braced_guid(name.substr(0, 38).c_str());
}

// Set ids are hexadecimal text that may arrive in either case, so they are compared without regard
// to it.
bool same_set(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// A record's file is named by the lower-case id that creation writes; VSS
// takes an id in either case, so the file is found by either too.
std::string record_file(const char* id) {
  // The id must not be null. record_path, mount_snapshot and unmount_snapshot pass it through
  // is_braced_guid before they come here.
  std::string name(id);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name + ".xml";
}

// The host directory of an engine path ("D:\data/snap_db", "/root/snap_db").
std::string host_dir_of(const std::string& engine_dir) {
  std::string host;
  // An empty result means the path has no place on the host. save, load and _scan test for it
  // before they append "/" and a name, because an empty directory would turn that into a path at
  // the host's own root.
  return plat::map_engine_path(engine_dir, &host, false) ? host : std::string();
}

const char* text_of(const xml_item_c* item, const char* name) {
  // Null tells an absent attribute from one that is present with an empty text.
  labeled_value_c* v = item->find_attribute(name);
  return v ? v->get_text() : nullptr;
}

// A number or flag attribute; false, out untouched, when it is absent or its
// text does not read as one.
template <class T>
bool read_value(const xml_item_c* item, const char* name, T* out) {
  // A type outside these three would fall into the as_bool branch below, so it is stopped at
  // compile time.
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool>);
  labeled_value_c* a = item->find_attribute(name);
  if (!a) return false;
  value_c v(a->get_text());
  T n;
  if constexpr (std::is_same_v<T, uint32_t>)
    n = v.as_uint();
  else if constexpr (std::is_same_v<T, int64_t>)
    n = v.as_int64();
  else
    n = v.as_bool();
  if (v.is_error()) return false;
  *out = n;
  return true;
}

bool read_text(const xml_item_c* item, const char* name, std::string* out) {
  const char* t = text_of(item, name);
  if (!t) return false;
  *out = t;
  return true;
}

}  // namespace

// Accepts just the 38-character form, with digits of either case: braces at 0 and 37, and dashes
// after groups of 8, 4, 4 and 4 digits. The first digit is at 1, so the dashes fall at 1+8=9, then
// 14, 19 and 24. Text that passes holds no slash or dot, which is what lets save and record_path
// build a file name from it. Null gives false.
bool is_braced_guid(const char* text) {
  if (!text || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  for (int i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// ---- snapshot_info_s ----

bool snapshot_info_s::to_xml(xml_item_c* item) const {
  if (!item) return false;
  // A failed attribute ends its run; the type and the set id go in regardless.
  [&] {
    if (!item->set_attribute("ScId", static_cast<unsigned long long>(scenario_id))) return;
    if (!item->set_attribute("ScNm", scenario_name.c_str())) return;
    if (!item->set_attribute("Reason", reason.c_str())) return;
    if (!item->set_attribute("Tm", static_cast<long long>(time))) return;
    if (!item->set_attribute("SnId", snapshot_id.c_str())) return;
    if (!item->set_attribute("SrcDrv", source_drive.c_str())) return;
    if (!item->set_attribute("StorageDrv", storage_drive.c_str())) return;
    if (!item->set_attribute("Exposed", exposed)) return;
    if (!item->set_attribute("MountP", mount_point.c_str())) return;
    item->set_attribute("Lock", lock);
  }();
  item->set_attribute("SnType", static_cast<unsigned long long>(type));
  // The result speaks for the set id alone; it does not tell whether the run above reached its
  // end.
  return item->set_attribute("SnSetId", snapshot_set_id.c_str()) != nullptr;
}

// Looks attributes up by name, so their order in the file does not matter. Fields behind the first
// unreadable one keep what clear gave them: a record without "Tm" still gets its scenario id and
// name, but no reason and no snapshot id. The result is true as soon as the set id is present, so
// a caller that needs another field has to look at that field itself.
bool snapshot_info_s::from_xml(const xml_item_c* item) {
  clear();
  if (!item) return false;
  // A missing item ends the chain; the type and the set id are read anyway.
  (void)(read_value(item, "ScId", &scenario_id) && read_text(item, "ScNm", &scenario_name) &&
         read_value(item, "Tm", &time) && read_text(item, "Reason", &reason) &&
         read_text(item, "SnId", &snapshot_id) && read_text(item, "SrcDrv", &source_drive) &&
         read_text(item, "StorageDrv", &storage_drive) && read_value(item, "Exposed", &exposed) &&
         read_text(item, "MountP", &mount_point) && read_value(item, "Lock", &lock));
  read_value(item, "SnType", &type);
  return read_text(item, "SnSetId", &snapshot_set_id);
}

bool snapshot_info_s::from_text(const char* text) {
  clear();
  if (!text) return false;
  xml_tree_c tree;
  if (!tree.load_from_str(text, xml_declared(text), true)) return false;
  return from_xml(xml_tree_find(tree.root(), "SnInf", true));
}

// Writes the record as "<snapshot_id>.xml" below dir. The id becomes part of a path, so anything
// but GUID text is refused. It is used in the case it has, and must be lower case already for
// record_file to lead back to the same file.
bool snapshot_info_s::save(const char* dir) const {
  ZKTR_ENTRY("snapshot_info_s::save");
  if (!dir || !is_braced_guid(snapshot_id.c_str())) return false;
  // The tree takes the item as its root, so it is not deleted here.
  auto* item = new xml_item_c("SnInf");
  xml_tree_c tree(item);
  to_xml(item);
  utl_stream_c text;
  tree.save_to_stream(text, true);
  const std::string host = host_dir_of(dir);
  if (host.empty()) return false;
  // A record is replaced whole, so a crash never leaves half of one behind.
  if (!plat::write_file_atomic(host + "/" + snapshot_id + ".xml", text.c_str(), 0600)) {
    ZKTR_PRINT(TR_ERROR, "Unable to write the snapshot record %s in %s\n", snapshot_id.c_str(), dir);
    return false;
  }
  return true;
}

// Reads one record by its bare file name. A slash, "." or ".." is refused so that the path stays
// inside dir. An empty file, one above 64 KiB, something other than a regular file, or text
// without a usable record gives false.
bool snapshot_info_s::load(const char* dir, const char* file) {
  clear();
  if (!dir || !file || !*file || std::strchr(file, '/') || !std::strcmp(file, ".") || !std::strcmp(file, ".."))
    return false;
  const std::string host = host_dir_of(dir);
  if (host.empty()) return false;
  plat::fs_c& fs = plat::fs();
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from holding up the
  // open until a writer appears. Type and size are then taken from the descriptor, so they belong
  // to the very file that is read.
  const int fd = fs.open((host + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= max_record_bytes) {
    text.resize(size_t(st.st_size));
    size_t got = 0;
    // pread may deliver less than was asked for, hence the loop. If the file ends early or a read
    // fails, the text is cut to the bytes that came.
    while (got < text.size()) {
      const ssize_t n = fs.pread(fd, text.data() + got, text.size() - got, off_t(got));
      if (n <= 0) break;
      got += size_t(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return !text.empty() && from_text(text.c_str());
}

// ---- volume_snapshot_man_c ----

mtk_crit_section_c& volume_snapshot_man_c::lock() {
  // Created on first use and shared by every manager of the process, since several may work in the
  // same directory. create_snapshot holds it while calling _save_record and delete_snapshot_set,
  // which take it again, so the section has to let its owner enter repeatedly.
  static mtk_crit_section_c cs(false);
  return cs;
}

volume_snapshot_man_c::volume_snapshot_man_c(volume_snapshot_c* implementation) : _implementation(implementation) {
  _resolve_dir();
}

volume_snapshot_man_c::volume_snapshot_man_c(volume_snapshot_c* implementation, uint32_t scenario_id,
                                             const char* scenario_name)
    : _implementation(implementation), _scenario_id(scenario_id), _scenario_name(scenario_name ? scenario_name : "") {
  _resolve_dir();
}

// The manager owns the implementation given to its constructors, so the caller must neither delete
// it nor hand it to a second manager.
volume_snapshot_man_c::~volume_snapshot_man_c() {
  writers.remove_all();
  delete _implementation;
}

void volume_snapshot_man_c::_resolve_dir() {
  // The program's directory is the host root; asked afresh, not as cached at
  // start-up, so that every host root of a process has its own database.
  const std::string root = plat::host_root();
  // A root of "/" becomes empty so that the result is "/snap_db" and not "//snap_db". A configured
  // path replaces the root, and a separator is added only where it lacks one: "D:\data\" gives
  // "D:\data\snap_db", and "D:\data" gives "D:\data/snap_db".
  std::string base = root == "/" ? std::string() : root;
  if (cfg_value_c* v = cfg_find_value("SnapshotDBPath", nullptr)) base = v->first_string();
  base += !base.empty() && (base.back() == '/' || base.back() == '\\') ? "snap_db" : "/snap_db";
  _db_dir = base;
  // A failure shows later: the operations then fail on the missing directory.
  file_manipulation_n::create_directory(_db_dir.c_str(), false, true);
}

void volume_snapshot_man_c::set_scenario(uint32_t id, const char* name) {
  _scenario_id = id;
  _scenario_name = name ? name : "";
}

bool volume_snapshot_man_c::record_path(std::string* buffer, const char* id) const {
  if (!buffer || !is_braced_guid(id)) return false;
  *buffer = _db_dir.empty() ? record_file(id) : _db_dir + "/" + record_file(id);
  return true;
}

// Stores the retention limit, where 0 means no limit, and checks that the implementation is
// available. The storage association is set only when both volumes and a storage place are given.
// Its size goes over in whole megabytes, rounded down: 1,500,000,000 bytes >> 20 is 1430.
bool volume_snapshot_man_c::prepare(string_list_c* volumes, const char* storage, uint64_t max_storage_bytes,
                                    uint32_t max_kept) {
  mtk_lock_c hold(&lock());
  _max_kept = max_kept;
  if (!_implementation || !_implementation->is_available()) return false;
  if (volumes && storage && *storage)
    return set_storage_association(volumes, storage, static_cast<uint32_t>(max_storage_bytes >> 20));
  return true;
}

bool volume_snapshot_man_c::set_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mb) {
  mtk_lock_c hold(&lock());
  return _implementation && _implementation->set_storage_association(volumes, storage, size_mb);
}

bool volume_snapshot_man_c::select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>* list, bool listed_only,
                                           bool dir_snapshot) {
  mtk_lock_c hold(&lock());
  return _implementation && _implementation->select_writers(list, listed_only, dir_snapshot);
}

bool volume_snapshot_man_c::list_all_snapshots(std::vector<shadow_copy_summary_s>* list) {
  mtk_lock_c hold(&lock());
  return _implementation && _implementation->list_all_snapshots(list);
}

bool volume_snapshot_man_c::get_snapshot_set_id(const char* id, std::string* set_id) {
  mtk_lock_c hold(&lock());
  vss_snapshot_props_s props;
  if (!_implementation || !set_id || !_implementation->get_snapshot_properties(id, &props)) return false;
  *set_id = props.snapshot_set_id;
  return true;
}

// The buffer must hold at least 4096 bytes, because that size is passed on and not the caller's
// own.
bool volume_snapshot_man_c::get_snapshot_device(const char* id, char* buffer) {
  mtk_lock_c hold(&lock());
  return _implementation && _implementation->get_snapshot_device(id, buffer, 4096);
}

// Expects _implementation to be set, which create_snapshot has checked. Time, exposure and paths
// are read back from the finished copy, so no record is written when its properties cannot be had.
// An exposed name is preferred to the mount path as the mount point.
bool volume_snapshot_man_c::_save_record(const char* set_id, const char* snapshot_id, const char* reason,
                                         uint32_t type) {
  mtk_lock_c hold(&lock());
  snapshot_info_s rec;
  rec.scenario_id = _scenario_id;
  rec.scenario_name = _scenario_name;
  rec.reason = reason ? reason : "";
  rec.type = type;
  rec.snapshot_set_id = set_id ? set_id : "";
  rec.snapshot_id = snapshot_id ? snapshot_id : "";
  vss_snapshot_props_s props;
  if (!_implementation->get_snapshot_properties(snapshot_id, &props)) return false;
  rec.time = props.creation_time;
  rec.exposed = props.exposed;
  rec.source_drive = props.volume_path;
  rec.mount_point = !props.exposed_name.empty() ? props.exposed_name : props.mount_path;
  return rec.save(_db_dir.c_str());
}

// Makes the set, records each new copy, then trims the scenario to _max_kept sets. The records are
// built from the ids that the implementation puts into snapshots, which is why a null list is
// refused. A record that cannot be written ends the call with false before anything old is
// deleted.
bool volume_snapshot_man_c::create_snapshot(string_list_c* volumes, const char* reason, uint32_t type,
                                            ptr_string_list_c* snapshots) {
  ZKTR_ENTRY("volume_snapshot_man_c::create_snapshot");
  mtk_lock_c hold(&lock());
  if (!_implementation || !snapshots) return false;
  _implementation->set_backup_type(_backup_type);
  char set_id[1024] = {};
  if (!_implementation->create_snapshot_set(volumes, set_id, snapshots, &writers)) return false;
  for (const void* p = snapshots->first(); p; p = snapshots->next())
    if (!_save_record(set_id, static_cast<const char*>(p), reason, type)) return false;
  if (_max_kept == 0) return true;
  snapshot_info_list_c sets;
  if (!list_scenario_snapshot_sets(&sets, _scenario_id)) return true;
  // The scan behind this list also finds the set just recorded: with a limit of 2 and four sets
  // listed, two are deleted. The entry leaves the list whether or not its deletion worked,
  // otherwise one stubborn set would keep the loop running.
  while (sets.num() > _max_kept) {
    snapshot_info_s* oldest = sets.first();
    delete_snapshot_set(oldest->snapshot_set_id.c_str());
    sets.remove_current(oldest);
    delete oldest;
  }
  return true;
}

// Loads the readable records of the directory; callers hold the lock. False means the directory
// itself could not be mapped or listed, while a single file that does not load is just left out.
bool volume_snapshot_man_c::_scan(std::vector<snapshot_info_s>* out) {
  const std::string host = host_dir_of(_db_dir);
  std::vector<std::string> names;
  if (host.empty() || !plat::fs().list_dir(host.c_str(), &names)) return false;
  for (const std::string& n : names) {
    // Records are "<snapshot id>.xml": a temporary a crash left beside one
    // ("<id>.xml.XXXXXX") is no second record, and goes once it is stale, so
    // that kills do not fill the directory. load skips what is not a regular
    // file (sub-directories, links).
    if (is_record_temporary(n)) {
      const std::string path = host + "/" + n;
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          plat::wall_time_s() - int64_t(st.st_mtim.tv_sec) > stale_temporary_s)
        ::unlink(path.c_str());
      continue;
    }
    snapshot_info_s rec;
    // 42 characters are the 38 of the id and 4 for ".xml". The name is judged before load opens
    // anything.
    if (n.size() == 42 && n.compare(38, 4, ".xml") == 0 && is_braced_guid(n.substr(0, 38).c_str()) &&
        rec.load(_db_dir.c_str(), n.c_str()))
      out->push_back(std::move(rec));
  }
  return true;
}

// Adds one record per set, the first that the scan meets, and leaves out further members as well
// as sets the list already holds. The entries are allocated here and have to be freed by whoever
// takes them out, as create_snapshot does.
bool volume_snapshot_man_c::list_scenario_snapshot_sets(snapshot_info_list_c* list, uint32_t scenario_id) {
  mtk_lock_c hold(&lock());
  std::vector<snapshot_info_s> recs;
  if (!list || !_scan(&recs)) return false;
  for (snapshot_info_s& r : recs) {
    if (r.scenario_id != scenario_id) continue;
    bool seen = false;
    for (snapshot_info_s* e = list->first(); e && !seen; e = list->next(e))
      seen = same_set(e->snapshot_set_id, r.snapshot_set_id);
    if (!seen) list->insert(new snapshot_info_s(std::move(r)));
  }
  return true;
}

bool volume_snapshot_man_c::list_scenario_snapshots(snapshot_info_list_c* list, uint32_t scenario_id) {
  mtk_lock_c hold(&lock());
  std::vector<snapshot_info_s> recs;
  if (!list || !_scan(&recs)) return false;
  for (snapshot_info_s& r : recs)
    if (r.scenario_id == scenario_id) list->insert(new snapshot_info_s(std::move(r)));
  return true;
}

bool volume_snapshot_man_c::list_snapshot_ids(string_list_c* out) {
  mtk_lock_c hold(&lock());
  std::vector<snapshot_info_s> recs;
  if (!out || !_scan(&recs)) return false;
  for (const snapshot_info_s& r : recs) out->add_string(r.snapshot_id.c_str());
  return true;
}

// True means the directory was read, even if no record matched or a copy refused to go. The
// records are collected before the first deletion, so removing files does not disturb the
// directory listing.
bool volume_snapshot_man_c::delete_snapshot_set(const char* set_id) {
  mtk_lock_c hold(&lock());
  std::vector<snapshot_info_s> recs;
  if (!_scan(&recs)) return false;
  for (const snapshot_info_s& r : recs)
    if (set_id && same_set(r.snapshot_set_id, set_id)) delete_snapshot(r.snapshot_id.c_str());
  return true;
}

// The copy goes first and its record last. If the implementation refuses, the record stays, so the
// copy remains listed and its deletion can be tried again.
bool volume_snapshot_man_c::delete_snapshot(const char* id) {
  ZKTR_ENTRY("volume_snapshot_man_c::delete_snapshot");
  mtk_lock_c hold(&lock());
  std::string path;
  // The id names a file: anything but a GUID text touches nothing.
  if (!_implementation || !record_path(&path, id)) return false;
  if (!_implementation->delete_snapshot(id)) return false;
  return file_manipulation_n::remove_path(path.c_str());
}

// The record is rewritten only after the mount succeeded, so a refused mount leaves it as it was.
// A missing record gives false, because there is nothing to note the mount point in.
bool volume_snapshot_man_c::mount_snapshot(const char* id, const char* directory) {
  mtk_lock_c hold(&lock());
  if (!_implementation || !is_braced_guid(id)) return false;
  if (!_implementation->mount_snapshot(id, directory)) return false;
  snapshot_info_s rec;
  if (!rec.load(_db_dir.c_str(), record_file(id).c_str())) return false;
  rec.mount_point = directory ? directory : "";
  return rec.save(_db_dir.c_str());
}

bool volume_snapshot_man_c::unmount_snapshot(const char* id) {
  mtk_lock_c hold(&lock());
  if (!_implementation || !is_braced_guid(id)) return false;
  if (!_implementation->unmount_snapshot(id)) return false;
  snapshot_info_s rec;
  if (!rec.load(_db_dir.c_str(), record_file(id).c_str())) return false;
  rec.mount_point.clear();
  return rec.save(_db_dir.c_str());
}

// The type is a bit mask, and just the records with the automatic bit go; others of the scenario
// stay. A directory that cannot be read counts as nothing to clear and gives true.
bool volume_snapshot_man_c::clear_snapshots(uint32_t scenario_id) {
  mtk_lock_c hold(&lock());
  snapshot_info_list_c recs;
  if (!list_scenario_snapshots(&recs, scenario_id)) return true;
  for (snapshot_info_s* r = recs.first(); r; r = recs.next(r))
    if (r->type & snapshot_type::automatic) delete_snapshot(r->snapshot_id.c_str());
  return true;
}

bool volume_snapshot_man_c::list_snapshots(xml_tree_c* reply) {
  mtk_lock_c hold(&lock());
  if (!reply) return false;
  std::vector<snapshot_info_s> recs;
  if (!_scan(&recs)) return false;
  auto* list = new xml_item_c("SnLst");
  for (const snapshot_info_s& r : recs) {
    vss_snapshot_props_s props;
    // A copy VSS no longer has is neither listed nor deleted here.
    if (!_implementation || !_implementation->get_snapshot_properties(r.snapshot_id.c_str(), &props)) continue;
    if (!(r.type & snapshot_type::listed)) continue;
    auto* inf = new xml_item_c("SnInf");
    r.to_xml(inf);
    xml_tree_attach(inf, list);
  }
  // With nothing to show, the reply stays as it was and the call still succeeds.
  if (!list->first_child()) {
    delete list;
    return true;
  }
  // The list was not taken over when add_child fails, so it is deleted here.
  if (!reply->add_child(list, reply->root(), true)) {
    delete list;
    return false;
  }
  return true;
}
