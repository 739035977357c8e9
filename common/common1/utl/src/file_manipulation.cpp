/*
 * Removes, creates, copies, renames, links and dumps files and directory trees on a POSIX host,
 * while callers keep passing engine-style paths. manip_host_of turns such a path into a host path
 * shortly before a system call, and errno is then translated into the plat last-error value, which
 * is the reason behind a false result. The larger operations are built from the smaller ones: a
 * rename falls back to copy and remove, and a directory rename copies the tree, moves its named
 * streams and only then deletes the source. Sparse files take their own route through copy, backup
 * and restore, driven by the range list that query_ranges builds.
 */
#include "utl/file_manipulation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/beneath_mount.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/path.h"
#include "utl/short_name.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Shared by the FILE_c copy loop and copy_alternate_stream; the latter also takes a read shorter
// than this as the end of the data.
constexpr size_t copy_block = 64 * 1024;
// Eight characters with no terminating zero, so sizeof gives exactly the bytes that backup_file
// writes and restore_file compares.
constexpr char backup_magic[8] = {'Z', 'K', 'B', 'A', 'C', 'K', 'U', 'P'};
// Layout of a record: offset at byte 0 and length at byte 8, both 64-bit little-endian, then the
// hole flag at byte 16; the last seven bytes are written as zero. backup_file and restore_file
// must agree on it.
constexpr size_t range_record_size = 24;

// Reads nothing from errno itself: callers pass the value, and must do so before another call such
// as close can overwrite it.
void set_error_from_errno(int err) { plat::set_last_error(plat::win_error_from_errno(err)); }

// True means the caller must stop, with the last error already set; a null transaction lets the
// operation go on.
bool manip_refuse_transaction(void* transaction) {
  if (!transaction) return false;
  plat::set_last_error(plat::ERROR_CALL_NOT_IMPLEMENTED);
  return true;
}

// Beneath a capture mount where the host reaches one (the engine's spool).
bool manip_host_of(const char* path, std::string* host) {
  // Null and empty names stop here, so neither reaches the mapping and an empty one is never taken
  // for some default directory.
  if (!path || !*path) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!plat::map_engine_path(path, host)) return false;
  *host = plat::beneath_mount(std::move(*host));
  return true;
}

// The names in a directory (the engine's form), without "." and "..". False when it cannot be
// listed; *broken when the listing stopped on an error.
bool list_dir(const char* dir, std::vector<std::string>* names, bool* broken) {
  *broken = false;
  std::string host;
  if (!manip_host_of(dir, &host)) return false;
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    set_error_from_errno(errno);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno) {
        set_error_from_errno(errno);
        *broken = true;
      }
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Back in the engine's form, so that a joined path can go through manip_host_of again.
    names->emplace_back(plat::engine_name(e->d_name));
  }
  ::closedir(d);
  // Still true after a listing that broke off: the names gathered so far are kept, and the caller
  // has to look at *broken as well.
  return true;
}

// The entry a directory path names: without its trailing '/', but a drive
// root keeps it.
std::string entry_of(const std::string& dir) {
  // "/a/b/" becomes "/a/b", while "C:/" keeps its slash because of the ':' before it and "/"
  // because of its size.
  if (dir.size() > 1 && dir.back() == '/' && dir[dir.size() - 2] != ':' && dir[dir.size() - 2] != '/')
    return dir.substr(0, dir.size() - 1);
  return dir;
}

// Adds a slash only where one is lacking: "/a" and "/a/" with "f" both give "/a/f", and an empty
// directory gives just "f".
std::string join(const char* dir, const std::string& name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// One range of a file as the sparse walk reports it.
struct file_range_s {
  int64_t offset;
  int64_t length;
  // True for a stretch with no stored data, which reads as zeros; false for one whose bytes must
  // be copied.
  bool hole;
};

// The data and hole ranges of the named file from `from` to its end.
bool query_ranges(const char* name, int64_t from, std::vector<file_range_s>* ranges) {
  std::string host;
  if (!manip_host_of(name, &host)) return false;
  // A descriptor of its own leaves the position of the caller's FILE_c alone. It does not see what
  // that FILE_c still buffers, which is why callers flush before asking for ranges.
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error_from_errno(errno);
    return false;
  }
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  const int64_t end = st.st_size;
  int64_t at = from < 0 ? 0 : from;
  // Each pass records the hole before the next data, if there is one, and then that data. A
  // 16384-byte file with data at 0-4096 and 12288-16384 gives {0, 4096, data}, {4096, 8192, hole},
  // {12288, 4096, data}.
  while (ok && at < end) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = end;  // only a hole is left
    if (data < 0) {
      ok = false;
      break;
    }
    if (data > at) ranges->push_back({at, int64_t(data) - at, true});
    if (data >= end) break;
    // The end of the file counts as a hole for SEEK_HOLE, so the last data range closes at the
    // file size even when no real hole follows it.
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      ok = false;
      break;
    }
    ranges->push_back({int64_t(data), int64_t(hole) - int64_t(data), false});
    at = hole;
  }
  // errno still belongs to the failed fstat or lseek here; after the close it might not.
  if (!ok) set_error_from_errno(errno);
  ::close(fd);
  return ok;
}

// Deallocates a range of an open file; its bytes read as zero afterwards.
bool set_zero_data(FILE_c* file, int64_t offset, int64_t length) {
  // fallocate rejects a length of zero, so an empty range is answered here as already done. This
  // lets an empty sparse file be copied.
  if (length <= 0) return true;
  // Buffered writes must reach the file first, or they could land after the punch and fill the
  // range again.
  file->flush();
  const zk_handle_t fd = file->get_file_handle();
  if (fd == zk_invalid_handle) return false;
  // Punching never changes the file size, so a caller that needs the file to reach the end of the
  // range has to extend it with truncate first.
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return true;
  set_error_from_errno(errno);
  return false;
}

bool is_sparse_file(basic_file_c* file) {
  // If the properties cannot be loaded the file counts as not sparse, which sends the callers to
  // their plain byte copy.
  file_prop_access_c access;
  file_prop_data_s props;
  return access.load_file_properties_from_disk(file, &props) && props.mode.is_sparse() && !props.mode.is_dir();
}

bool mark_sparse(const char* path) {
  // The flag is added to the attributes already there, because setting it alone would drop the
  // others.
  const uint32_t now = zk_get_file_attributes(path, nullptr);
  return now != zk_invalid_file_attributes && zk_set_file_attributes(path, now | zk_attr_sparse_file, nullptr);
}

// Exactly length bytes from the source's position to the destination's; a
// source that ends early is a failure, so no record is left short.
bool copy_range(FILE_c* source, FILE_c* destination, int64_t length) {
  // copy_file returns true when the source runs out early, so the distance the destination moved
  // is what shows a short copy. The length must be above zero, since copy_file reads a limit of 0
  // as no limit.
  const int64_t start = destination->tell();
  if (!file_manipulation_n::copy_file(source, destination, uint64_t(length), nullptr)) return false;
  if (start >= 0 && destination->tell() - start != length) {
    plat::set_last_error(plat::ERROR_HANDLE_EOF);
    return false;
  }
  return true;
}

}  // namespace

namespace file_manipulation_n {

// Works depth first: the entries of a directory go before the directory itself, and the first
// failure stops the walk with the earlier entries already gone. A path that does not exist counts
// as removed. An entry kept by the veto also reports true, but it stays on disk, so the rmdir of
// its parent fails unless the veto keeps the parent too.
bool remove_path(const char* path, void* transaction, remove_veto_t veto) {
  ZKTR_ENTRY("file_manipulation_n::remove_path");
  if (!path) return false;
  ZKTR_PRINT(TR_VAR, "Remove path %s\n", path);
  if (!if_exists(path, nullptr, transaction)) return true;
  file_prop_access_c access;
  file_prop_data_s props;
  if (!access.load_file_properties_from_disk(path, &props, transaction)) return true;
  // Only a read-only entry (or a stream, whose file's attribute counts) needs
  // its attribute changed before it can go.
  char remove_file_path[path_n::max_path];
  if (props.mode.is_readonly() || path_n::stream_path_to_file(path, remove_file_path))
    access.add_write_attrib(path, transaction);
  if (manip_refuse_transaction(transaction)) return false;
  std::string host;
  if (!manip_host_of(path, &host)) return false;
  // Such a link can also report itself as a directory. Without this test the walk below would list
  // through it and delete the content of its target.
  const bool link = props.reparse_kind == file_prop_data_s::reparse_symlink ||
                    props.reparse_kind == file_prop_data_s::reparse_volume_mount_point ||
                    props.reparse_kind == file_prop_data_s::reparse_junction;
  // The entry itself, unless vetoed; its named streams go with it.
  auto remove_entry = [&](int (*remove)(const char*)) {
    if (veto && veto(path)) return true;
    // The streams are dropped only once the entry is gone, so a failed removal leaves the file
    // with its streams intact.
    if (remove(host.c_str()) != 0) {
      set_error_from_errno(errno);
      return false;
    }
    plat::remove_named_streams(host);
    return true;
  };
  // A link goes by itself; its target is never touched.
  if (!props.mode.is_dir() || link) return remove_entry(::unlink);
  std::vector<std::string> names;
  bool broken = false;
  // A directory that cannot be listed still goes on to rmdir, which succeeds if it is empty and
  // otherwise sets the error.
  if (list_dir(path, &names, &broken)) {
    for (const auto& name : names)
      if (!remove_path(join(path, name).c_str(), transaction, veto)) return false;
    // Entries may have gone unseen, so the directory is left in place and the error from the
    // listing is kept.
    if (broken) return false;
  }
  return remove_entry(::rmdir);
}

// Tries a plain unlink first, which spares the property lookups of remove_path for ordinary files;
// the cases unlink cannot settle are handed over to it.
bool remove_file(const char* path) {
  ZKTR_ENTRY("file_manipulation_n::remove_file");
  if (!path) return false;
  char file_path[path_n::max_path];
  // A path to a named stream has no host file that a direct unlink could name, so it takes the
  // long way.
  if (path_n::stream_path_to_file(path, file_path)) return remove_path(path);
  std::string host;
  if (!manip_host_of(path, &host)) return false;
  if (::unlink(host.c_str()) == 0) {
    plat::remove_named_streams(host);
    return true;
  }
  // Missing counts as removed, as remove_path's look finds it.
  if (errno == ENOENT || errno == ENOTDIR) return true;
  // Linux reports EISDIR for unlink on a directory and POSIX names EPERM. A directory passed here
  // is therefore removed with all its content.
  if (errno == EISDIR || errno == EPERM) return remove_path(path);
  set_error_from_errno(errno);
  return false;
}

// An entry that cannot be removed is traced and passed over, so true means that the listing
// completed, not that the directory is empty. A caller that needs it gone must remove the
// directory itself afterwards, as rename_directory does.
bool remove_dir_content(const char* directory, bool verbose) {
  ZKTR_ENTRY("file_manipulation_n::remove_dir_content");
  if (!directory) return false;
  std::vector<std::string> names;
  bool broken = false;
  if (!list_dir(directory, &names, &broken)) {
    ZKTR_PRINT(TR_ERROR, "Unable to enumerate files in %s\n", directory);
    return false;
  }
  int met = 0;
  for (const auto& name : names) {
    char path[path_n::max_path];
    snprintf(path, sizeof path, "%s/%s", directory, name.c_str());
    // Only the first three names are traced, which keeps the log short for large directories.
    if (verbose && met < 3) ZKTR_PRINT(TR_DEBUG, "recursively clean up directory, file to remove %s\n", path);
    ++met;
    if (!remove_path(path, nullptr, nullptr)) ZKTR_PRINT(TR_ERROR, "Unable to remove %s\n", path);
  }
  if (verbose) ZKTR_PRINT(TR_DEBUG, "%d of childs were removed in directory %s \n", met, directory);
  if (broken) {
    ZKTR_PRINT(TR_ERROR, "Error while enumerating files in directory %s\n", directory);
    return false;
  }
  return true;
}

// Creates each missing level from the top down. With is_file_name the last component is taken as a
// file and only its parents are made; with replace, a non-directory in the way is removed first.
// Levels made before a failure stay.
bool create_directory(const char* path, bool is_file_name, bool full_access, void* transaction, bool replace) {
  ZKTR_ENTRY("file_manipulation_n::create_directory");
  if (!path) return false;
  ZKTR_PRINT(TR_VAR, "Create directory %s, is_file_name %s, full_access %s\n", path, is_file_name ? "true" : "false",
             full_access ? "true" : "false");
  char dir[path_n::max_path];
  path_n::standard_dir_path(path, dir, sizeof dir, true);
  std::string target = dir;
  if (is_file_name) {
    // "/a/b/c.txt" becomes "/a/b/". The final slash stays because the loop below makes one
    // directory per slash it meets. A bare file name has no parent to make and succeeds at once.
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return true;
    target.resize(slash + 1);
  } else if (target.empty() || target.back() != '/') {
    target += '/';
  }
  if (manip_refuse_transaction(transaction)) return false;
  const std::string whole = entry_of(target);
  // Settles the common case without walking the levels: an existing directory is success, and
  // anything else at that name is failure unless replace is set.
  if (if_exists(whole.c_str(), nullptr, nullptr)) {
    file_prop_access_c access;
    file_prop_data_s props;
    if (access.load_file_properties_from_disk(whole.c_str(), &props, nullptr) &&
        (!replace || props.mode.is_dir()))
      return props.mode.is_dir();
    if (replace && !remove_path(whole.c_str(), nullptr, nullptr))
      ZKTR_PRINT(TR_DEBUG, "Cannot remove the path %s when creating the directory %s\n", target.c_str(), path);
  }
  // Skips the leading slash, so that the root is not treated as a level to make. For "/a/b/" the
  // slashes at 2 and 4 then give "/a" and "/a/b".
  size_t from = 1;
  if (target.rfind("\\\\", 0) == 0) {
    const size_t first = target.find('/');
    if (first == std::string::npos) return false;
    from = first + 1;
  } else if (target.rfind("//", 0) == 0) {
    // A root of two names ("//?/Volume{...}/", "//?/C:/", "//server/share/")
    // is no directory to make: the first one made is below it.
    const size_t first = target.find('/', 2);
    // In "//server/share/x/" the slashes searched for are at 8 and 14, so the walk starts at 15
    // and the first directory made is "//server/share/x".
    const size_t second = first == std::string::npos ? first : target.find('/', first + 1);
    if (second == std::string::npos) return false;
    from = second + 1;
  }
  for (size_t i = from; i < target.size(); ++i) {
    if (target[i] != '/') continue;
    const std::string prefix = entry_of(target.substr(0, i + 1));
    // A named object on purpose: it lives to the end of this pass and so spans the mkdir below.
    reserve_short_path_name_s reserve(prefix.c_str(), 0, transaction);
    if (if_exists(prefix.c_str(), nullptr, nullptr)) {
      file_prop_access_c access;
      file_prop_data_s props;
      // Without replace, a non-directory at an upper level is passed over here, and the mkdir of
      // the level below it then fails.
      if (!replace || !access.load_file_properties_from_disk(prefix.c_str(), &props, nullptr) ||
          props.mode.is_dir())
        continue;
      if (!remove_path(prefix.c_str(), nullptr, nullptr))
        ZKTR_PRINT(TR_DEBUG, "Cannot remove the path %s when creating the directory %s\n", prefix.c_str(), path);
    }
    std::string host;
    if (!manip_host_of(prefix.c_str(), &host)) return false;
    if (::mkdir(host.c_str(), 0777) != 0) {
      // Another process can create the directory between the check above and this call, which
      // serves just as well.
      if (errno == EEXIST) continue;
      set_error_from_errno(errno);
      return false;
    }
    // Writable for everyone who may write here: the created directory is not
    // read-only. The host's permission mask still applies.
    if (full_access) {
      const uint32_t attributes = zk_get_file_attributes(prefix.c_str(), nullptr);
      if (attributes != zk_invalid_file_attributes && (attributes & zk_attr_readonly))
        zk_set_file_attributes(prefix.c_str(), attributes & ~zk_attr_readonly, nullptr);
    }
  }
  return true;
}

bool copy_file(const char* source, const char* destination) {
  ZKTR_ENTRY("file_manipulation_n::copy_file");
  if (!source || !*source || !destination || !*destination) return false;
  FILE_c file;
  if (!file.open(source, "r")) return false;
  return copy_file(&file, destination);
}

// The copy is written to a temporary name and renamed over the destination only when complete and
// closed, so a reader never sees a half-written file there. The whole source is copied, whatever
// its current position. The temporary lies beside the destination, which normally keeps the rename
// within one file system and away from rename_file's own copy fallback.
bool copy_file(FILE_c* source, const char* destination) {
  ZKTR_ENTRY("file_manipulation_n::copy_file");
  if (!source || !destination || !*destination) return false;
  if (if_exists(destination, nullptr, nullptr)) {
    file_prop_access_c access;
    access.add_write_attrib(destination, nullptr);
  }
  if (!create_directory(destination, true, true, nullptr, false)) return false;
  char temporary[path_n::max_path];
  snprintf(temporary, sizeof temporary, "%s.zktmpcp", destination);
  const bool source_sparse = is_sparse_file(source);
  FILE_c out;
  if (!out.open(temporary, "w", nullptr, source_sparse ? uint32_t(open_write_through) : 0u)) return false;
  bool copied = false;
  bool sparse_done = false;
  // The host's file systems keep holes wherever nothing is written.
  if (source_sparse && mark_sparse(temporary)) {
    // query_ranges opens the source again by name and would miss anything still in this buffer.
    source->flush();
    const int64_t size = source->size();
    std::vector<file_range_s> ranges;
    // The full length is set first, because only data ranges are written afterwards. For a
    // 16384-byte source with data in its first 4096 bytes, one 4096-byte copy is made and the
    // remaining 12288 bytes stay a hole.
    if (size >= 0 && out.truncate(uint64_t(size)) && set_zero_data(&out, 0, size) &&
        query_ranges(source->name(), 0, &ranges)) {
      copied = true;
      for (const auto& r : ranges) {
        if (r.hole) continue;
        if (!source->seek(r.offset) || !out.seek(r.offset) || !copy_file(source, &out, uint64_t(r.length), nullptr)) {
          copied = false;
          break;
        }
      }
      sparse_done = copied;
    }
  }
  // Both the normal route for a plain file and the second try after a sparse copy that did not
  // finish; the truncate throws away whatever that attempt left.
  if (!sparse_done) copied = source->seek(0) && out.seek(0) && out.truncate(0) && copy_file(source, &out, 0, nullptr);
  // Buffered data may only be written out at the close, so its result counts as part of the copy
  // and must be known before the rename.
  const bool closed = out.close();
  if (!copied || !closed) {
    remove_path(temporary, nullptr, nullptr);
    return false;
  }
  if (!rename_file(temporary, destination, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "COPY_FILE : cannot rename temporary file %s to %s, error %d\n", temporary, destination,
               int(plat::last_error()));
    remove_path(temporary, nullptr, nullptr);
    return false;
  }
  return true;
}

// Copies from the current position of the source to that of the destination and leaves both just
// after the last byte, which copy_range and move_file_content rely on. A limit of 0 means up to
// the end, and a source that ends before the limit is still a success. A limit of 100000 takes
// reads of 65536 and 34464 bytes.
bool copy_file(FILE_c* source, FILE_c* destination, uint64_t limit, void* transaction) {
  ZKTR_ENTRY("file_manipulation_n::copy_file");
  if (!source || !destination) return false;
  if (manip_refuse_transaction(transaction)) return false;
  std::unique_ptr<char[]> buffer(new char[copy_block]);
  uint64_t done = 0;
  for (;;) {
    if (limit && done >= limit) return true;
    size_t want = copy_block;
    if (limit && limit - done < want) want = size_t(limit - done);
    const int64_t got = source->read(buffer.get(), want);
    if (got < 0) return false;
    if (got == 0) return true;
    if (destination->write(buffer.get(), size_t(got)) < got) return false;
    done += uint64_t(got);
  }
}

// A plain file is stored as its bare bytes from the current position. A sparse one is stored as
// the magic followed by a record per range, with the bytes of a data range straight after its
// record. Data at 0-4096 and a hole up to 12288 take 8 + 24 + 4096 + 24 = 4152 bytes.
bool backup_file(FILE_c* source, FILE_c* backup, void* transaction) {
  ZKTR_ENTRY("file_manipulation_n::backup_file");
  if (!source || !backup) return false;
  if (!is_sparse_file(source)) return copy_file(source, backup, 0, transaction);
  // Only ranges from here on are saved, but their offsets count from the start of the file, not
  // from this position.
  const int64_t position = source->tell();
  std::vector<file_range_s> ranges;
  source->flush();
  if (!query_ranges(source->name(), position, &ranges)) {
    ZKTR_PRINT(TR_ERROR, "backup_file,query_nearby_sparseness: %s to %s, (%" PRId64 ")\n", source->name(),
               backup->name(), position);
    return false;
  }
  if (backup->write(backup_magic, sizeof backup_magic) < int64_t(sizeof backup_magic)) return false;
  for (const auto& r : ranges) {
    unsigned char record[range_record_size] = {};
    le_n::put64(record, uint64_t(r.offset));
    le_n::put64(record + 8, uint64_t(r.length));
    record[16] = r.hole ? 1 : 0;
    if (backup->write(record, sizeof record) < int64_t(sizeof record)) return false;
    // Each data range is copied by itself, whatever the transaction.
    if (!r.hole && (!source->seek(r.offset) || !copy_range(source, backup, r.length))) return false;
  }
  return true;
}

// The format is chosen by the target's sparse attribute, not by looking at the backup. The target
// must therefore be marked sparse before a sparse backup is restored, or the magic and records
// would be written into it as content.
bool restore_file(FILE_c* backup, FILE_c* target, void* transaction) {
  ZKTR_ENTRY("file_manipulation_n::restore_file");
  if (!backup || !target) return false;
  if (!is_sparse_file(target)) return copy_file(backup, target, 0, transaction);
  unsigned char magic[8] = {};
  const int64_t got = backup->read(magic, sizeof magic);
  if (got < int64_t(sizeof magic) || memcmp(magic, backup_magic, sizeof magic) != 0) {
    ZKTR_PRINT(TR_ERROR, "restore_file, bad format: %s, %s, 0x%" PRIx64 "\n", backup->name(), target->name(),
               le_n::get64(magic));
    return false;
  }
  for (;;) {
    unsigned char record[range_record_size];
    // The format has no end marker: running out of records is how a restore normally finishes.
    if (backup->read(record, sizeof record) < int64_t(sizeof record)) return true;
    const int64_t offset = int64_t(le_n::get64(record));
    const int64_t length = int64_t(le_n::get64(record + 8));
    // The stored values are unsigned, so one of 2^63 or more turns negative in the cast and is
    // refused here.
    if (offset < 0 || length < 0) return false;
    if (record[16]) {
      // Punching does not extend a file, so a hole at the end needs the size set first. A
      // 4096-byte target with a hole of 8192 at 4096 grows to 12288.
      if (target->size() < offset + length && !target->truncate(uint64_t(offset + length))) return false;
      if (!set_zero_data(target, offset, length)) return false;
    } else {
      // copy_range consumes exactly length bytes, which leaves the backup at the start of the next
      // record.
      if (!target->seek(offset) || !copy_range(backup, target, length)) return false;
    }
  }
}

// Uses the system rename, which replaces an existing file in one step, and falls back to copy and
// remove only when the two names lie on different file systems. That fallback handles files alone;
// a directory is refused there and has to go through rename_directory.
bool rename_file(const char* old_path, const char* new_path, void* transaction) {
  ZKTR_ENTRY("file_manipulation_n::rename_file");
  if (!old_path || !new_path) return false;
  ZKTR_PRINT(TR_VAR, "Rename %s -> %s\n", old_path, new_path);
  // The result is not needed: if the parent directory could not be made, the rename below fails
  // and reports it.
  create_directory(new_path, true, true, transaction, false);
  if (manip_refuse_transaction(transaction)) return false;
  std::string old_host, new_host;
  if (!manip_host_of(old_path, &old_host) || !manip_host_of(new_path, &new_host)) return false;
  if (old_host == new_host) return true;
  reserve_short_path_name_s reserve(new_path, 0, transaction);
  if (::rename(old_host.c_str(), new_host.c_str()) == 0) {
    // Named streams follow the file; those of a replaced file go.
    plat::move_named_streams(old_host, new_host);
    return true;
  }
  // Kept in a variable because the call that follows may change errno before it is compared with
  // EXDEV.
  const int err = errno;
  set_error_from_errno(err);
  if (err != EXDEV) return false;
  // Across file systems the move becomes a copy; a sparse file stays sparse.
  file_prop_access_c access;
  file_prop_data_s props;
  bool copied = false;
  {
    // The inner scope closes the source before its path is removed. The properties are read from
    // the open source before the copy, so they can be put on the new file afterwards.
    FILE_c source;
    if (!source.open(old_path, "r") || !access.load_file_properties_from_disk(&source, &props) ||
        props.mode.is_dir())
      return false;
    copied = copy_file(&source, new_path);
  }
  if (!copied) {
    remove_path(new_path, nullptr, nullptr);
    return false;
  }
  file_prop_access_c target;
  target.set_file_properties_to_disk(new_path, props, true);
  // Must come before the removal, because remove_path drops the named streams still attached to
  // the old path.
  plat::move_named_streams(old_host, new_host);
  return remove_path(old_path, nullptr, nullptr);
}

// Copies the entries one by one and calls itself for directories. It stops at the first failure
// and leaves what has been copied so far in place. The properties applied are those of the entries
// below source; the top directory's own are not carried over.
bool _copy_directory(const char* source, const char* destination, bool copy_properties) {
  ZKTR_ENTRY("file_manipulation_n::_copy_directory");
  if (!source || !destination) return false;
  if (utl_n::utf8_stricmp(source, destination) == 0) return true;
  if (!create_directory(destination, false, false, nullptr, false)) return false;
  std::vector<std::string> names;
  bool broken = false;
  if (!list_dir(source, &names, &broken)) return false;
  for (const auto& name : names) {
    const std::string from = join(source, name);
    const std::string to = join(destination, name);
    file_prop_access_c access;
    file_prop_data_s props;
    if (!access.load_file_properties_from_disk(from.c_str(), &props, nullptr)) return false;
    const bool ok = props.mode.is_dir() ? _copy_directory(from.c_str(), to.c_str(), copy_properties)
                                        : copy_file(from.c_str(), to.c_str());
    if (!ok) return false;
    // Properties follow the content, since a read-only attribute set earlier could block writing
    // into the copy. Failing to set them is traced but does not fail the copy.
    if (copy_properties) {
      file_prop_access_c target;
      if (!target.set_file_properties_to_disk(to.c_str(), props, true))
        ZKTR_PRINT(TR_ERROR, "Unable to set properties to %s\n", to.c_str());
    }
  }
  // Everything that was listed has been copied, but a listing that broke off may have missed
  // entries, so the copy cannot count as complete.
  return !broken;
}

// The named streams of every entry below source (and of source itself) move to
// the same entry below destination, before the source tree is removed.
static void move_tree_streams(const char* source, const char* destination) {
  std::string from_host, to_host;
  if (manip_host_of(source, &from_host) && manip_host_of(destination, &to_host))
    plat::move_named_streams(from_host, to_host);
  std::vector<std::string> names;
  bool broken = false;
  if (!list_dir(source, &names, &broken)) return;
  for (const auto& name : names) {
    const std::string from = join(source, name);
    const std::string to = join(destination, name);
    std::string host;
    struct stat st{};
    // lstat does not follow links, so a symbolic link to a directory is handled as a single entry
    // and the walk never leaves the tree.
    if (manip_host_of(from.c_str(), &host) && ::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      move_tree_streams(from.c_str(), to.c_str());
    else if (manip_host_of(from.c_str(), &from_host) && manip_host_of(to.c_str(), &to_host))
      plat::move_named_streams(from_host, to_host);
  }
}

// Copies and then deletes instead of using the system rename. A failed copy returns before
// anything is deleted, so the old tree is still whole, though a partial new one may remain.
bool rename_directory(const char* old_path, const char* new_path) {
  ZKTR_ENTRY("file_manipulation_n::rename_directory");
  const bool copied = _copy_directory(old_path, new_path, true);
  // A renamed tree keeps its named streams.
  if (copied && utl_n::utf8_stricmp(old_path, new_path) != 0) move_tree_streams(old_path, new_path);
  if (!copied) {
    ZKTR_PRINT(TR_DEBUG, "Unable to copy dir for undo %s to %s.\n", old_path, new_path);
    ZKTR_PRINT(TR_DEBUG, "Unable to remove dir content for undo %s.\n", old_path);
    ZKTR_PRINT(TR_DEBUG, "Unable to remove dir %s.\n", old_path);
    return false;
  }
  // Comes after the stream move because deleting an entry also deletes its streams.
  if (!remove_dir_content(old_path, false)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to remove dir content for undo %s.\n", old_path);
    ZKTR_PRINT(TR_DEBUG, "Unable to remove dir %s.\n", old_path);
    return false;
  }
  if (!remove_path(old_path, nullptr, nullptr)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to remove dir %s.\n", old_path);
    return false;
  }
  return true;
}

// Writes into an existing destination instead of replacing it, and fails if there is none. With
// whole set, a source that names a stream has its entire file removed afterwards, not just that
// stream.
bool move_file_content(const char* source, const char* destination, bool whole) {
  ZKTR_ENTRY("file_manipulation_n::move_file_content");
  if (!source || !destination) return false;
  if (!if_exists(destination, nullptr, nullptr)) return false;
  bool copied = false;
  {
    FILE_c from, to;
    if (!from.open(source, "r") || !to.open(destination, "r+")) return false;
    copied = copy_file(&from, &to, 0, nullptr);
    // The destination ends where the source's content does.
    if (copied) {
      // A 10-byte source copied over a 25-byte destination leaves the position at 10, and the
      // truncate cuts off the 15 old bytes behind it.
      const int64_t end = to.tell();
      copied = end >= 0 && to.truncate(uint64_t(end));
    }
    // The close stands first in the condition so that it runs even when the copy has failed.
    copied = to.close() && copied;
    from.close();
  }
  // A failed copy keeps the source: it may be the only whole copy left.
  if (!copied) return false;
  std::string doomed = source;
  if (whole && path_n::is_stream_in_path(source, source, true)) {
    // "C:/d/f.txt:s" is cut to "C:/d/f.txt". The test for a position above 1 keeps the colon of a
    // drive letter from being taken for a stream separator.
    const size_t colon = doomed.rfind(':');
    if (colon != std::string::npos && colon > 1) doomed.resize(colon);
  }
  // The content has already arrived, so a source that cannot be removed does not change the
  // result.
  remove_path(doomed.c_str(), nullptr, nullptr);
  return true;
}

bool create_hard_link(const char* existing, const char* new_path, void* transaction) {
  ZKTR_ENTRY("file_manipulation_n::create_hard_link");
  if (!existing || !new_path) return false;
  ZKTR_PRINT(TR_VAR, "Create create_hard_link link %s -> %s\n", new_path, existing);
  // link refuses a name that is already taken, so whatever holds it goes first.
  remove_path(new_path, transaction, nullptr);
  std::string old_host, new_host;
  if (!manip_host_of(existing, &old_host) || !manip_host_of(new_path, &new_host)) return false;
  if (::link(old_host.c_str(), new_host.c_str()) == 0) return true;
  const int err = errno;
  set_error_from_errno(err);
  if (err == EEXIST) {
    ZKTR_PRINT(TR_DEBUG, "CreateHardLinkW!the existing file is %s -> the new file is %s duplicated.", existing,
               new_path);
    return true;
  }
  utl_stream_c text;
  ZKTR_PRINT(TR_DEBUG,
             "CreateHardLinkW failed! use nt_create_hard_link to create hard link. the existing file is %s, the new "
             "file is %s, error is %s",
             existing, new_path, text.add_system_error_text(false, -1));
  // The second attempt sets an error of its own; the one from the first attempt is put back so
  // that the caller learns why the link itself failed.
  const uint32_t first_error = plat::last_error();
  if (nt_create_hard_link(existing, new_path)) return true;
  plat::set_last_error(first_error);
  return false;
}

// Opens the existing file and then the directory of the new name, so the trace shows which of them
// is the obstacle before the native call is looked up. Each path through it returns false, which
// sends create_hard_link on to restore its first error.
bool nt_create_hard_link(const char* existing, const char* new_path) {
  ZKTR_ENTRY("file_manipulation_n::nt_create_hard_link");
  if (!existing || !new_path) return false;
  char old_std[path_n::max_path];
  char new_std[path_n::max_path];
  path_n::standard_dir_path(existing, old_std, sizeof old_std, true);
  path_n::standard_dir_path(new_path, new_std, sizeof new_std, true);
  FILE_c file;
  if (!file.open(old_std, "r+", nullptr, open_existing)) {
    ZKTR_PRINT(TR_ERROR, "Can't open the file %s\n", old_std);
    return false;
  }
  utl_stream_c dir_name;
  path_n::dir_from_path(new_std, dir_name);
  FILE_c dir;
  if (!dir_name.is_not_empty() || !dir.open(dir_name.c_str(), "r")) {
    ZKTR_PRINT(TR_ERROR, "Can't open the dir_name %s\n", dir_name.c_str());
    return false;
  }
  // Only a system with the native call can link this way; the host has none.
  if (!path_n::is_dll_func_available(u"ntdll.dll", "NtSetInformationFile")) {
    ZKTR_PRINT(TR_ERROR, "Can't get the  NtSetInformationFile function.\n");
    plat::set_last_error(plat::ERROR_PROC_NOT_FOUND);
    return false;
  }
  ZKTR_PRINT(TR_ERROR, "Can't create hard link ,the old file is %s,new file is %s\n", old_std, new_std);
  return false;
}

bool dump_file_to_debug_trace(const char* path, const char* title, FILE_c* output) {
  ZKTR_ENTRY("file_manipulation_n::dump_file_to_debug_trace");
  if (!path || !if_exists(path, nullptr, nullptr)) return false;
  const bool debug = ZKTR_IS_SET(TR_DEBUG);
  const bool to_output = output && output->is_open();
  // With neither trace nor output wanted there is nothing to do, and that counts as success
  // without the file being read.
  if (!debug && !to_output) return true;
  uint64_t size = 0;
  if (!if_exists(path, &size, nullptr)) return false;
  // The whole file is held in memory for the dump, so anything above 128 KiB is refused.
  if (size > 131072) {
    ZKTR_PRINT(TR_ERROR, "File %s to be dumped to trace too big (%d bytes)\n", path, int(size));
    return false;
  }
  std::string content(size_t(size), '\0');
  int64_t got = 0;
  {
    FILE_c file;
    if (!file.open(path, "r")) return false;
    got = size ? file.read(content.data(), size_t(size)) : 0;
  }
  if (got < 0) got = 0;
  content.resize(size_t(got));
  const char* lead = title ? title : "";
  // With the title "Setup" the heading reads "Setup file a.log:", and without one "File a.log:".
  const char* f = title ? " f" : "F";
  if (debug) {
    ZKTR_PRINT(TR_DEBUG, "%s%sile %s:%s*************************************", lead, f, path, "\r\n");
    // Printed as a C string, so the trace stops at the first zero byte; the output file below
    // receives every byte read.
    ZKTR_PRINT(TR_DEBUG, "%s", content.c_str());
    ZKTR_PRINT(TR_DEBUG, "%s*************************************", "\r\n");
  }
  if (to_output) {
    output->fprintf("%s%sile %s:%s*************************************%s", lead, f, path, "\r\n", "\r\n");
    output->write(content.data(), content.size());
    output->fprintf("%s*************************************%s", "\r\n", "\r\n");
  }
  // A short read is still dumped as far as it went, but is reported as a failure.
  return uint64_t(got) == size;
}

}  // namespace file_manipulation_n

namespace {

// The host file holding a stream given as a wide engine path: the file itself,
// or the store's file of its named stream (made when create is set).
bool stream_host_path(const char16_t* wide, bool create, std::string* engine, std::string* data) {
  // *engine is filled as soon as the name is converted, so a caller can name the stream in its
  // trace even when a later step fails. It stays as it was if the conversion itself fails.
  char narrow[path_n::max_path];
  if (!wide || !multi_lang_str_n::unicode_to_utf8_buffer(wide, narrow, sizeof narrow)) {
    plat::set_last_error(plat::ERROR_INVALID_NAME);
    return false;
  }
  *engine = narrow;
  std::string file = narrow, stream;
  const size_t colon = file.rfind(':');
  // A colon marks a stream only past the drive letter and in the last component: "C:/a/f.txt:s"
  // splits into "C:/a/f.txt" and "s", while "C:/a" and "C:/a:b/f" stay whole.
  if (colon != std::string::npos && colon > 1 && file.find('/', colon) == std::string::npos) {
    stream = file.substr(colon + 1);
    file.resize(colon);
  }
  std::string host;
  if (!manip_host_of(file.c_str(), &host)) return false;
  // Also reached by a name that ends in a colon, which then means the file itself.
  if (stream.empty()) {
    *data = host;
    return true;
  }
  return plat::named_stream_path(host, stream, create, data);
}

void trace_stream_failure(const char* format, const std::string& stream) {
  ZKTR_ENTRY("copy_alternate_stream");
  // Taken before anything is traced, since tracing could change it. Callers must therefore set the
  // last error before they call this, and their format must hold exactly one %s for the name.
  const unsigned error = unsigned(plat::last_error());
  ZKTR_PRINT(TR_ERROR, format, stream.c_str());
  ZKTR_PRINT(TR_ERROR, "Last error code is %u. ", error);
}

}  // namespace

// Copies one stream, or a whole file when the name has no stream part, through plain host
// descriptors. The source is opened before the destination is touched, so a missing source neither
// creates nor empties anything. A copy that fails later leaves the partly written destination
// behind.
bool copy_alternate_stream(const char16_t* source, const char16_t* destination) {
  ZKTR_ENTRY("copy_alternate_stream");
  std::string source_name, destination_name, from, to;
  if (!stream_host_path(source, false, &source_name, &from)) {
    trace_stream_failure("Failed to open named stream %s.", source_name);
    return false;
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    set_error_from_errno(errno);
    trace_stream_failure("Failed to open named stream %s.", source_name);
    return false;
  }
  struct stat st{};
  // Taken before the first read, because reading may update the access time that is to be carried
  // over.
  if (::fstat(in, &st) != 0) {
    set_error_from_errno(errno);
    ::close(in);
    trace_stream_failure("Failed to get information of named stream %s. ", source_name);
    return false;
  }
  int out = -1;
  if (stream_host_path(destination, true, &destination_name, &to)) {
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) set_error_from_errno(errno);
  }
  if (out < 0) {
    ::close(in);
    trace_stream_failure("Failed to open named stream %s. ", destination_name);
    return false;
  }
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buffer(new char[copy_block]);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in, buffer.get(), copy_block);
    if (got < 0) {
      set_error_from_errno(errno);
      trace_stream_failure("Failed to read named stream %s. ", source_name);
      ok = false;
      break;
    }
    if (got == 0) break;
    // A write that takes fewer bytes than given is not tried again but reported as a full disk.
    const ssize_t put = ::write(out, buffer.get(), size_t(got));
    if (put < 0) {
      set_error_from_errno(errno);
      trace_stream_failure("Failed to write named stream %s. ", destination_name);
      ok = false;
      break;
    }
    if (put < got) {
      plat::set_last_error(plat::ERROR_DISK_FULL);
      trace_stream_failure("Failed to write named stream %s. disk may be full. ", destination_name);
      ok = false;
      break;
    }
    // A block that is not full is taken as the last one, which saves a final empty read: 70000
    // bytes take reads of 65536 and 4464.
    if (size_t(got) < copy_block) break;
  }
  ::close(in);
  if (ok) {
    // Set after the last write, which would otherwise move the modification time again. If the
    // times cannot be set the copy counts as failed, although the bytes are all there.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) {
      set_error_from_errno(errno);
      trace_stream_failure("File to set file time of name stream %s. ", destination_name);
      ok = false;
    }
  }
  ::close(out);
  return ok;
}
