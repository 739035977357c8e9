/*
 * Fills content maps with the byte ranges that a file or volume occupies. For a volume the ranges
 * come from its bitmap; a second map then gathers the blocks of the skipped files, and these are
 * cut out of the first map at the end. Skipped folders are walked down to single files, and links
 * are passed over. Failure to open the file or volume being mapped is notified through the host,
 * while trouble with a skipped file is at most traced.
 */
#include "sync/alloc_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "sync/bd_content_map.h"
#include "sync/file_allocation.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/sparse_file.h"

namespace {

std::string ranges_error_text(uint32_t code) { return plat::win_error_text(code); }

// Without the key the bound is 65536 bytes: a skipped file of 65535 bytes keeps its blocks in the
// volume map, one of 65536 bytes has them looked up.
uint64_t min_file_size_to_exclude() {
  cfg_value_c* v = cfg_find_value("MinFileSizeToExclude", nullptr);
  return v ? v->as_uint64() : 65536;
}

}  // namespace

bool alloc_ranges_c::_set_sparse_allocated_blocks(const char* path, bd_content_map_c* map) {
  ZKTR_ENTRY("alloc_ranges_c::_set_sparse_allocated_blocks");
  FILE_c f;
  if (f.open(path, "r")) {
    sparse_file_c sparse(&f);
    sparse_file_c::range_s r;
    if (sparse.start_walk_to_size(false, 0, -1)) {
      while (sparse.get_next_block(&r)) map->add_entries(r.offset, uint64_t(r.length), 65536, r.hole);
    }
    map->new_length = f.size();
    f.close();
    return true;
  }
  const uint32_t err = plat::last_error();
  // A missing file or folder raises neither a notification nor a trace; other open errors raise
  // both.
  if (err != plat::ERROR_FILE_NOT_FOUND && err != plat::ERROR_PATH_NOT_FOUND) {
    _host->notifications().notify("ER00033", {path});
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, error=%s, #open files=%d\n", path, ranges_error_text(err).c_str(),
               basic_file_c::num_open_files());
  }
  return true;
}

bool alloc_ranges_c::_set_volume_allocated_blocks(const char* volume_path, bd_sequential_content_map_c* map,
                                                  uint64_t root, const char* volume_name) {
  ZKTR_ENTRY("alloc_ranges_c::_set_volume_allocated_blocks");
  ZKTR_PRINT(TR_DEBUG, "begin to retrieve volume bitmap for %s\n", volume_path);
  FILE_c f;
  if (!f.open(volume_path, "r")) {
    const uint32_t err = plat::last_error();
    _host->notifications().notify("ER00033", {volume_path});
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, error=%s, #open files=%d\n", volume_path, ranges_error_text(err).c_str(),
               basic_file_c::num_open_files());
    return false;
  }
  // The same sector size aligns the bitmap ranges and the excluded ones; 512 is used when the file
  // reports zero.
  const uint64_t sector = f.sector_size() ? f.sector_size() : 512;
  volume_file_c bitmap(&f);
  bool ended = false;
  int64_t offset = 0, length = 0;
  while (bitmap.next_dirty_entry(&offset, &length)) {
    // An entry with offset -1 or length 0 marks the end of the bitmap. If the loop stops because
    // next_dirty_entry returned false, no end mark was seen and the bitmap counts as incomplete.
    if (offset == -1 || length == 0) {
      ended = true;
      break;
    }
    map->add_entries(offset, uint64_t(length), sector, false);
  }
  if (!ended) {
    ZKTR_PRINT(TR_ERROR, "failed to retrieve volume bitmap for %s\n", volume_path);
    return false;
  }
  map->new_length = f.size();
  f.close();
  ZKTR_PRINT(TR_DEBUG, "begin to collect excluded areas in %s\n", volume_path);
  bd_content_map_c excluded(map->scenario_id, map->host_index, "", false, true);
  for (const std::string& file : _host->get_skipped_files(root, volume_name ? volume_name : ""))
    _get_alloc_blk(file.c_str(), &excluded, sector);
  ZKTR_PRINT(TR_DEBUG, "begin to apply excluded areas in %s, remove %lld from %lld\n", volume_path,
             static_cast<long long>(excluded.data_size()), static_cast<long long>(map->data_size()));
  // The offsets of both maps must count from the start of the same volume, or the subtraction
  // would hit foreign blocks.
  for (content_map_entry_c* e = excluded.get_first_entry(); e; e = excluded.get_next_entry())
    map->remove_range(e->offset, e->length);
  ZKTR_PRINT(TR_DEBUG, "finish setting excluded areas in %s, final size %lld.\n", volume_path,
             static_cast<long long>(map->data_size()));
  return true;
}

bool alloc_ranges_c::_get_alloc_blk(const char* path, bd_content_map_c* map, uint64_t piece) {
  ZKTR_ENTRY("alloc_ranges_c::_get_alloc_blk");
  std::string host;
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW makes the query describe a link itself; without it the link test below
  // could not succeed.
  if (!plat::map_engine_path(path, &host, false) ||
      plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ZKTR_PRINT(TR_NOTE, "Unable to open %s, query allocated blocks.\n", path);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    ZKTR_PRINT(TR_DEBUG, "Skip reparse point %s.\n", path);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    _add_file_alloc_ranges(host, false, false, uint64_t(st.st_size), map, piece);
    return true;
  }
  // The walk never enters a link.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(host, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const bool link = std::filesystem::is_symlink(status);
    const bool dir = std::filesystem::is_directory(status);
    // Folders and links get size 0, since file_size would fail on a folder and follow a link.
    const uint64_t size = dir || link ? 0 : uint64_t(it->file_size(ec));
    if (!_add_file_alloc_ranges(it->path().string(), dir, link, size, map, piece) && dir) it.disable_recursion_pending();
  }
  return true;
}

// False means a link or a file that could not be opened. Small files and listed exceptions return
// true without adding ranges, so their blocks are not removed from the volume map.
bool alloc_ranges_c::_add_file_alloc_ranges(const std::string& host_path, bool is_dir, bool is_link, uint64_t size,
                                            bd_content_map_c* map, uint64_t piece) {
  if (is_link) return false;
  if (is_dir) return true;
  if (size < min_file_size_to_exclude()) return true;
  if (_host->is_in_skip_exception_list(host_path)) return true;
  FILE_c f;
  if (!f.open(host_path.c_str(), "r")) return false;
  file_allocation_c alloc(&f);
  int64_t offset = 0, length = 0;
  while (alloc.next_dirty_entry(&offset, &length)) map->add_entries(offset, uint64_t(length), piece, false);
  f.close();
  return true;
}
