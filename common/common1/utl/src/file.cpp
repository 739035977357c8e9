/*
 * Reads and writes plain files and raw volumes through one position kept by FILE_c, with optional
 * read-ahead and asynchronous writes. seek only records the position; read and write move the
 * underlying stream when they need it. Opening a volume also takes its geometry, a lock if it is
 * writable, and a copy of its boot sector. close finishes pending writes and, for a locked volume,
 * has volume_file_c bring the boot sector up to date before the handle and lock go. volume_file_c
 * works on an open FILE_c that it does not own, and also walks the used clusters of the volume as
 * byte ranges.
 */
#include "utl/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/boot_sector.h"
#include "utl/config.h"
#include "utl/multi_lang.h"
#include "utl/path.h"

namespace {

// Engine setting from haengine.cfg; the default when absent.
bool cfg_bool(const char* key, bool default_value) { return cfg_get_bool(key, default_value); }

}  // namespace

FILE_c::FILE_c() {
  _pre_read.set_file(this);
  _post_write.set_file(this);
}

FILE_c::~FILE_c() {
  // The qualified call names this class's own close, which also runs the volume steps if a volume
  // is still open.
  if (_file) FILE_c::close();
  delete[] _boot_sector;
}

void FILE_c::_set_flags(uint32_t flags) {
  // The read and write caches hold their own copy of the flags, so a change has to pass through
  // here to keep the three in step.
  _open_flags = flags;
  _pre_read.set_flags(flags);
  _post_write.set_flags(flags);
}

bool FILE_c::_is_volume() const { return path_n::is_volume_pseudo_path(_name.c_str()); }

bool FILE_c::open(const char* path, const char* mode, void* transaction, uint32_t flags) {
  ZKTR_ENTRY("FILE_c::open");
  _position = 0;
  _reading_on = false;
  _set_flags(flags);
  utl_stream_c device;
  if (path) device << path;
  const bool volume = path && path_n::volume_pseudo_path_to_device_path(device);
  if (volume) {
    // A volume cannot be created or emptied like a file, so a mode such as "w" becomes "r+" on
    // what exists, with three stricter flags added. A caller that asks for "r+" itself does not
    // get those three.
    if (!mode || (strcmp(mode, "r") != 0 && strcmp(mode, "r+") != 0)) {
      ZKTR_PRINT(TR_DEBUG, "change mode from '%s' to 'r+' if it is volume: %s (%s)\n", mode ? mode : "", path,
                 device.c_str());
      flags |= open_no_buffering | open_write_through | open_exclusive;
      mode = "r+";
    }
    flags |= open_async | open_existing;
  }
  if (flags & open_async) {
    // read() tests open_pre_read before open_async, so leaving both set would send asynchronous
    // files down the synchronous read-ahead path.
    flags &= ~uint32_t(open_pre_read);
    _post_write.set_asynchronous(cfg_bool("EnableAIOWrite", true));
  }
  // Second call on purpose: the flags have changed since the first, and the caches must see the
  // final set before anything is read.
  _set_flags(flags);
  if (!basic_file_c::open(path, mode, transaction, flags)) return false;
  if (volume) return _open_volume(mode, device.c_str());
  return _opened_plain();
}

bool FILE_c::open_created(zk_handle_t fd, const char* path, const char* mode, uint32_t flags) {
  ZKTR_ENTRY("FILE_c::open_created");
  _position = 0;
  _reading_on = false;
  // A handle that was opened elsewhere is used without asynchronous transfers, whatever the caller
  // asked for.
  flags &= ~uint32_t(open_async);
  _set_flags(flags);
  if (!basic_file_c::open_created(fd, path, mode, flags)) return false;
  return _opened_plain();
}

bool FILE_c::_opened_plain() {
  // Clears what an earlier volume opened through the same object may have left. The cluster size
  // is not asked for here but on the first call of cluster_size().
  _volume_size = 0;
  _fs_name[0] = 0;
  // The host reports no sector size for a file: blocks of 512.
  _sector_size = 0;
  _cluster_size = 0;
  _cluster_known = false;
  _pre_read.set_block_size(512);
  _post_write.set_block_size(512);
  return true;
}

uint32_t FILE_c::cluster_size() {
  if (_cluster_known) return _cluster_size;
  struct statvfs st{};
  const zk_handle_t handle = basic_file_c::get_file_handle();
  // No answer is remembered without a handle, so a call made too early does not spoil a later one.
  // Once there is a handle the result is kept, even a 0 from a failed look-up.
  if (handle == zk_invalid_handle) return 0;
  _cluster_size = ::fstatvfs(handle, &st) == 0 ? uint32_t(st.f_bsize) : 0;
  _cluster_known = true;
  return _cluster_size;
}

bool FILE_c::_open_volume(const char* mode, const char* device) {
  ZKTR_ENTRY("FILE_c::_open_volume");
  const std::string image = plat::raw_volume_image(device);
  const plat::raw_volume_geometry_s geometry = plat::raw_volume_geometry(image);
  struct stat st{};
  const zk_handle_t handle = basic_file_c::get_file_handle();
  _volume_size = ::fstat(handle, &st) == 0 ? uint64_t(st.st_size) : 0;
  _cluster_size = geometry.cluster_size;
  _cluster_known = true;
  _sector_size = geometry.bytes_per_sector;
  int units = 16;
  // An empty name stands for an unknown file system; volume_file_c refuses boot sector work on
  // such a volume.
  if (!multi_lang_str_n::utf8_to_unicode(geometry.file_system.c_str(), _fs_name, &units)) _fs_name[0] = 0;
  // Writing needs the lock, reading does not. The failure paths from here on close with fix set to
  // false, because the boot sector copy has not been read and checked yet.
  if (strcmp(mode, "r+") == 0 && !volume_file_c::_lock_volume(handle, _name.c_str(), &_volume_locked)) {
    ZKTR_PRINT(TR_ERROR, "Unable to lock volume %s for write\n", _name.c_str());
    _close_volume(true, false);
    return false;
  }
  const uint32_t sector = _sector_size ? _sector_size : 512;
  if (!_boot_sector) _boot_sector = new char[sector];
  // The base class is called directly, past the caches and _position. This copy shows the sector
  // as it was at open and is kept until close, where the corrections compare against it.
  if (basic_file_c::read(_boot_sector, sector) != int64_t(sector)) {
    ZKTR_PRINT(TR_ERROR, "failed to read boot sector %s (%d).\n", _name.c_str(), int(plat::last_error()));
    _close_volume(true, false);
    return false;
  }
  // The read above moved the stream, while _position still says 0; both have to agree again.
  if (!_seek_if_positioned(0)) {
    ZKTR_PRINT(TR_ERROR, "failed to seek back to position 0. %s (%d).\n", _name.c_str(), int(plat::last_error()));
    _close_volume(true, false);
    return false;
  }
  bool consistent = true;
  storage_info_n::consistency_of_bs(reinterpret_cast<const uint8_t*>(_boot_sector), _fs_name, &consistent);
  _consistent = consistent;
  if (_sector_size) {
    _pre_read.set_block_size(_sector_size);
    _post_write.set_block_size(_sector_size);
  }
  return true;
}

bool FILE_c::_close_volume(bool flushed, bool fix) {
  ZKTR_ENTRY("FILE_c::_close_volume");
  // The correction reads and writes through this object, so it must come while the file is open
  // and the lock is held. A failure is traced but does not change the return value.
  if (fix && _volume_locked && !_fix_volume()) ZKTR_PRINT(TR_ERROR, "failed to fix volume %s.\n", _name.c_str());
  _pre_read.release();
  _post_write.cache_base_c::release();
  // A flock lock belongs to the open file description, which a duplicate handle shares. The lock
  // thus outlives the close, with whatever that still writes out, and is released through the
  // duplicate afterwards.
  const zk_handle_t dup = _duplicate_handle(basic_file_c::get_file_handle());
  const bool closed = basic_file_c::close();
  volume_file_c::unlock_volume(dup, _name.c_str(), &_volume_locked);
  _close_handle(dup);
  _volume_locked = false;
  // Uses _boot_sector and _total_sectors, so both are cleared only after it. If the correction
  // step did not run, the count is 0 and this returns at once.
  if (fix) _update_volume_total_sectors();
  _total_sectors = 0;
  delete[] _boot_sector;
  _boot_sector = nullptr;
  return flushed && closed;
}

bool FILE_c::_fix_volume() {
  ZKTR_ENTRY("FILE_c::_fix_volume");
  ZKTR_PRINT(TR_DEBUG, "checking and fixing boot sector of volume %s.\n", _name.c_str());
  volume_file_c volume(this);
  // The sector count is taken before the correction, which may rewrite the very sector it is read
  // from. If it cannot be read, _total_sectors is not relied on to stop the correction.
  volume.get_total_sectors(&_total_sectors);
  if (!volume.correct_boot_sector(_boot_sector)) {
    ZKTR_PRINT(TR_ERROR, "Failed to fix boot sector of volume %s.\n", _name.c_str());
    return false;
  }
  return true;
}

bool FILE_c::_update_volume_total_sectors() {
  ZKTR_ENTRY("FILE_c::_update_volume_total_sectors");
  // A count of 0 means that no current value was obtained for this volume.
  if (!_boot_sector || _total_sectors == 0) return false;
  ZKTR_PRINT(TR_DEBUG, "checking and fixing total sectors of volume %s.\n", _name.c_str());
  uint64_t original = 0;
  // The count comes from the sector as saved at open, not from the one on the volume now.
  if (!storage_info_n::get_volume_total_sectors(reinterpret_cast<const uint8_t*>(_boot_sector), _fs_name, &original)) {
    ZKTR_PRINT(TR_ERROR, "Failed to extend total sectors of volume %s.\n", _name.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Original total sectors[%" PRIu64 "], current total sectors[%" PRIu64 "].", original,
             _total_sectors);
  utl_stream_c device;
  device << _name.c_str();
  path_n::volume_pseudo_path_to_device_path(device);
  if (!storage_info_n::extend_volume(device.c_str(), original)) {
    ZKTR_PRINT(TR_ERROR, "Failed to extend total sectors of volume %s.\n", _name.c_str());
    return false;
  }
  return true;
}

bool FILE_c::mknod(const char*, uint32_t, uint32_t) { return true; }

bool FILE_c::_position_for_read(int64_t position, size_t length) {
  // Reading on from where the last read ended, out of what the stream holds
  // already: a seek would cost a system call per read, per byte for a
  // byte-wise reader. A read that goes to the file seeks as before: others
  // move the handle's offset (data and hole look-ups), and the seek clears
  // the end-of-file mark.
  const zk_file_s* record = file_record();
  FILE* stream = record ? record->stream : nullptr;
  // The seek is skipped only if the whole request is already in the stream buffer. With 3996 bytes
  // left, a read of 50 goes on without one; a read of 5000 would have to reach the file and
  // therefore seeks.
  if (_reading_on && position != -1 && stream && !feof(stream) &&
      stream->_IO_read_end - stream->_IO_read_ptr >= static_cast<ptrdiff_t>(length) &&
      basic_file_c::tell() == position)
    return true;
  return _seek_if_positioned(position);
}

bool FILE_c::_seek_if_positioned(int64_t position) {
  // A stream that cannot tell its position, such as a pipe, is used as it comes. The -1 then stops
  // read and write from counting a position.
  if (basic_file_c::tell() == -1) {
    _position = -1;
    return true;
  }
  return basic_file_c::seek(position);
}

int64_t FILE_c::read(void* buffer, size_t length) {
  ZKTR_ENTRY("FILE_c::read");
  if (!_file) {
    _last_error = err_not_open;
    return -1;
  }
  if (_open_flags & open_async) {
    // Queued writes must land first, or the read could return the bytes from before them.
    if (!_post_write.flush_and_wait()) {
      _last_error = err_pending_writes;
      return -1;
    }
  }
  int64_t n;
  char* dst = static_cast<char*>(buffer);
  // The caches take 32-bit lengths, so a larger request is cut to UINT32_MAX and gives a short
  // read.
  const uint32_t len = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
  if (_open_flags & open_pre_read) {
    n = _pre_read.read_ahead(dst, _position, len);
  } else if (_open_flags & open_async) {
    n = _pre_read.read_ahead_async(dst, _position, len);
  } else {
    if (!_position_for_read(_position, length)) return -1;
    n = basic_file_c::read(buffer, length);
    // Set on this path alone, because the two cache paths do not leave the stream at _position.
    _reading_on = true;
  }
  // Positioning may have just set _position to -1, so it is tested again here. A short read
  // advances by what was really read.
  if (n != -1 && _position != -1) _position += n;
  return n;
}

int64_t FILE_c::write(const void* buffer, size_t length) {
  ZKTR_ENTRY("FILE_c::write");
  if (!_file) {
    _last_error = err_not_open;
    return -1;
  }
  int64_t n;
  // C streams need a positioning call between reading and writing. The seek below serves for this
  // write, and clearing the flag forces one before the next read.
  _reading_on = false;
  if (_open_flags & open_async) {
    const uint32_t len = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
    n = _post_write.write(static_cast<const char*>(buffer), _position, len);
  } else {
    if (basic_file_c::tell() == -1) {
      _position = -1;
    } else if (!basic_file_c::seek(_position)) {
      return -1;
    }
    n = basic_file_c::write(buffer, length);
  }
  if (n != -1 && _position != -1) _position += n;
  return n;
}

int64_t FILE_c::tell() { return _file ? _position : -1; }

bool FILE_c::seek(int64_t position) {
  if (!_file) return false;
  // Nothing is moved yet, so a position that the file cannot take shows up as an error of the next
  // read or write, not here.
  _position = position;
  return true;
}

bool FILE_c::flush() {
  ZKTR_ENTRY("FILE_c::flush");
  _reading_on = false;
  // The queue has to be empty before the stream is flushed, or data still queued would be missed.
  if ((_open_flags & open_async) && _file && !_post_write.flush_and_wait()) return false;
  return basic_file_c::flush();
}

bool FILE_c::is_open() { return basic_file_c::is_open(); }

bool FILE_c::truncate(uint64_t length) {
  ZKTR_ENTRY("FILE_c::truncate");
  _reading_on = false;
  // A closed object still knows its name, so the file is cut by path.
  if (!_file) return truncate(_name.c_str(), length, nullptr);
  // A queued write that landed after the cut could make the file longer again.
  if ((_open_flags & open_async) && !_post_write.flush_and_wait()) return false;
  // A volume has a fixed size; the request is accepted and changes nothing.
  if (_is_volume()) return true;
  return basic_file_c::truncate(length);
}

bool FILE_c::truncate(const char* path, uint64_t length, void* transaction) {
  if (path && path_n::is_volume_pseudo_path(path)) return true;
  return basic_file_c::truncate(path ? path : "", length, transaction);
}

int64_t FILE_c::size() {
  // The size was taken at open and is not asked for again.
  if (_is_volume()) return int64_t(_volume_size);
  return basic_file_c::size();
}

bool FILE_c::is_consistent() {
  if (!_file || !_is_volume()) return true;
  return _consistent;
}

bool FILE_c::mark_consistent(bool consistent) {
  if (!_file) return false;
  if (_is_volume()) {
    // Without the lock the boot sector is not corrected at close, so a new mark could not reach
    // the volume. With it, the mark stays in memory until correct_boot_sector uses it.
    if (!_volume_locked) return false;
    _consistent = consistent;
  }
  return true;
}

bool FILE_c::close() {
  ZKTR_ENTRY("FILE_c::close");
  _reading_on = false;
  // A second close returns false, so callers cannot take false as proof of lost data.
  if (!_file) return false;
  bool flushed = true;
  // A failed pending write does not stop the close; it shows in the result once everything has
  // been released.
  if (_open_flags & open_async) flushed = _post_write.flush_and_wait();
  if (_is_volume()) return _close_volume(flushed, true);
  _pre_read.release();
  _post_write.cache_base_c::release();
  const bool closed = basic_file_c::close();
  return flushed && closed;
}

// --- volume_file_c ------------------------------------------------------------------

volume_file_c::volume_file_c(FILE_c* file) : _file(file), _bitmap(new unsigned char[bitmap_buffer_size]()) {}

volume_file_c::~volume_file_c() { delete[] _bitmap; }

bool volume_file_c::get_disk_geometry(zk_disk_geometry_s* geometry) {
  ZKTR_ENTRY("volume_file_c::get_disk_geometry");
  if (!geometry || !_file || !_file->is_open() || !_file->_is_volume()) {
    ZKTR_PRINT(TR_ERROR, "failed to retrieve disk geometry for %s (%d).\n", _file ? _file->name() : "",
               int(plat::ERROR_INVALID_HANDLE));
    return false;
  }
  const uint32_t bps = _file->_sector_size ? _file->_sector_size : 512;
  geometry->bytes_per_sector = bps;
  geometry->sectors_per_track = 63;
  geometry->tracks_per_cylinder = 255;
  geometry->media_type = 12;  // fixed disk
  // Tracks and heads are fixed figures, and the cylinders are worked out from them. With 512-byte
  // sectors a cylinder has 512 * 63 * 255 = 8225280 bytes, so a volume of 10737418240 bytes gives
  // 1305; the rest is dropped.
  geometry->cylinders = int64_t(_file->_volume_size / (uint64_t(bps) * 63 * 255));
  return true;
}

// On success the file is left behind the boot sector, and the caller must pass the returned
// position to _seek_back. On failure the caller has nothing to restore.
bool volume_file_c::_read_boot_sector(unsigned char* sector, uint32_t bytes, int64_t* position,
                                      zk_disk_geometry_s* geometry) {
  ZKTR_ENTRY("volume_file_c::_read_boot_sector");
  const char* name = _file ? _file->name() : "";
  storage_info_n::disk_geometry_s g;
  if (!_file || !storage_info_n::get_drive_geometry(_file->get_file_handle(), &g)) {
    ZKTR_PRINT(TR_ERROR, "failed to retrieve disk geometry %s (%d).\n", name, int(plat::last_error()));
    return false;
  }
  *geometry = g;
  // An image file reports no sector size of its own; the volume's is the one
  // its boot sector must keep.
  if (_file->_sector_size) geometry->bytes_per_sector = _file->_sector_size;
  if (!_file->is_open() || _file->_fs_name[0] == 0) {
    ZKTR_PRINT(TR_ERROR, "failed to get file system of %s.\n", name);
    return false;
  }
  *position = _file->tell();
  if (!_file->seek(0)) {
    ZKTR_PRINT(TR_ERROR, "failed to seek to boot sector %s (%d).\n", name, int(_file->last_error()));
    return false;
  }
  // Goes through FILE_c::read, so asynchronous writes still queued are finished before the sector
  // is read.
  if (_file->read(sector, bytes) != int64_t(bytes)) {
    ZKTR_PRINT(TR_ERROR, "failed to read boot sector %s (%d).\n", name, int(_file->last_error()));
    _seek_back(*position);
    return false;
  }
  return true;
}

void volume_file_c::_seek_back(int64_t position) {
  ZKTR_ENTRY("volume_file_c::_seek_back");
  if (!_file->seek(position))
    ZKTR_PRINT(TR_ERROR, "failed to seek back %s to (0x%p) (%d).\n", _file->name(),
               reinterpret_cast<void*>(intptr_t(position)), int(_file->last_error()));
}

bool volume_file_c::get_total_sectors(uint64_t* total) {
  ZKTR_ENTRY("volume_file_c::get_total_sectors");
  if (!total) return false;
  const uint32_t bytes = _file && _file->_sector_size ? _file->_sector_size : 512;
  std::vector<unsigned char> sector(bytes);
  int64_t position = 0;
  zk_disk_geometry_s geometry;
  if (!_read_boot_sector(sector.data(), bytes, &position, &geometry)) return false;
  const bool ok = storage_info_n::get_volume_total_sectors(sector.data(), _file->_fs_name, total);
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "failed to get total sectors %s (0x%p) (0x%x).\n", _file->name(),
               reinterpret_cast<void*>(intptr_t(position)), unsigned(_file->last_error()));
  // Restored whether or not the count was found, so the owner's next read goes on where it was.
  _seek_back(position);
  return ok;
}

bool volume_file_c::correct_boot_sector(const char* saved_boot_sector) {
  ZKTR_ENTRY("volume_file_c::correct_boot_sector");
  ZKTR_PRINT(TR_DEBUG, "begin to check boot sector of %s.\n", _file ? _file->name() : "");
  const uint32_t bytes = _file && _file->_sector_size ? _file->_sector_size : 512;
  std::vector<unsigned char> sector(bytes);
  int64_t position = 0;
  zk_disk_geometry_s geometry;
  if (!_read_boot_sector(sector.data(), bytes, &position, &geometry)) return false;
  const char* name = _file->name();
  if (!saved_boot_sector) {
    ZKTR_PRINT(TR_ERROR, "failed to correct boot sector %s (%d).\n", name, -1);
    _seek_back(position);
    return false;
  }
  // The geometry is copied field by field into the library's own structure, since the two types
  // are separate.
  storage_info_n::volume_geometry_s target;
  target.geometry.cylinders = geometry.cylinders;
  target.geometry.media_type = geometry.media_type;
  target.geometry.tracks_per_cylinder = geometry.tracks_per_cylinder;
  target.geometry.sectors_per_track = geometry.sectors_per_track;
  target.geometry.bytes_per_sector = geometry.bytes_per_sector;
  memcpy(target.fs_name, _file->_fs_name, sizeof target.fs_name);
  // A volume left inconsistent keeps the replica mark in place of the signature.
  target.restore_signature = _file->_consistent;
  const int result = storage_info_n::correct_boot_sector(sector.data(), bytes, target,
                                                         reinterpret_cast<const uint8_t*>(saved_boot_sector));
  bool ok = true;
  // Negative is a failure, 0 means that the sector already fits, and a positive result means that
  // the buffer was changed and has to be written back.
  if (result < 0) {
    ZKTR_PRINT(TR_ERROR, "failed to correct boot sector %s (%d).\n", name, result);
    ok = false;
  } else if (result == 0) {
    ZKTR_PRINT(TR_DEBUG, "boot sector is up to date %s.\n", name);
  } else {
    // An older error would otherwise show up in the trace below as the cause of a failed write.
    _file->set_last_error(0);
    // The flush makes the write count: in asynchronous mode write() may return before the data has
    // landed, and a late error would go unseen.
    ok = _file->seek(0) && _file->write(sector.data(), bytes) == int64_t(bytes) && _file->flush();
    if (ok)
      ZKTR_PRINT(TR_DEBUG, "successfully update boot sector %s.\n", name);
    else
      ZKTR_PRINT(TR_ERROR, "failed to write back boot sector %s (0x%p) (0x%x).\n", name,
                 reinterpret_cast<void*>(intptr_t(position)), unsigned(_file->last_error()));
  }
  _seek_back(position);
  return ok;
}

bool volume_file_c::get_file_system_name(char16_t* destination) {
  if (!destination || !_file) return false;
  // The whole array is copied whatever the length of the name, so the destination must have as
  // much room as _fs_name.
  memcpy(destination, _file->_fs_name, sizeof _file->_fs_name);
  return destination[0] != 0;
}

uint64_t volume_file_c::_chunk_start() const {
  uint64_t start;
  // Copied bytewise because the buffer is a plain byte array. Its first 8 bytes hold the chunk's
  // first cluster, the next 8 the clusters left from there, and the bits start at 16.
  memcpy(&start, _bitmap, sizeof start);
  return start;
}

bool volume_file_c::_read_bitmap() {
  ZKTR_ENTRY("volume_file_c::_read_bitmap");
  _chunk_bytes = 0;
  const uint64_t cluster = _file->_cluster_size;
  const uint64_t total = cluster ? _file->_volume_size / cluster : 0;
  // A start past the volume's end: no chunk, and no error.
  if (_next_cluster >= total) return true;
  // Rounded down to a multiple of 8 so that the chunk starts on a byte of the bitmap file, at
  // start / 8.
  const uint64_t start = _next_cluster & ~uint64_t(7);
  const uint64_t clusters = total - start;
  const uint32_t bytes = uint32_t(std::min<uint64_t>(bitmap_buffer_size - 16, (clusters + 7) / 8));
  memcpy(_bitmap, &start, 8);
  memcpy(_bitmap + 8, &clusters, 8);
  unsigned char* bits = _bitmap + 16;
  utl_stream_c device;
  device << _file->name();
  std::string bitmap_file;
  if (path_n::volume_pseudo_path_to_device_path(device)) bitmap_file = plat::raw_volume_image(device.c_str());
  bitmap_file += ".bitmap";
  const int fd = ::open(bitmap_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      ZKTR_PRINT(TR_ERROR, "failed to retrieve volume bitmap for %s, error %d.\n", _file->name(),
                 int(plat::win_error_from_errno(errno)));
      return false;
    }
    memset(bits, 0xFF, bytes);  // no bitmap: every cluster in use
  } else {
    // A bitmap file that ends early gives a short read, and the clusters it does not cover then
    // count as free.
    memset(bits, 0, bytes);
    const ssize_t n = ::pread(fd, bits, bytes, off_t(start / 8));
    // Saved at once, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (n < 0) {
      ZKTR_PRINT(TR_ERROR, "failed to retrieve volume bitmap for %s, error %d.\n", _file->name(),
                 int(plat::win_error_from_errno(err)));
      return false;
    }
  }
  // Bits past the volume's last cluster are not in use.
  const uint64_t bits_held = uint64_t(bytes) * 8;
  if (bits_held > clusters) {
    // With 20 clusters left, 3 bytes hold 24 bits, and bits 20 to 23 are cleared here. Otherwise a
    // run could reach past the end of the volume.
    for (uint64_t b = clusters; b < bits_held; ++b) bits[b / 8] &= uint8_t(~(1u << (b % 8)));
  }
  _chunk_bytes = bytes;
  _next_cluster = start + bits_held;
  return true;
}

// Returns the first bit at or after from that has the wanted state, or the number of bits in the
// chunk if there is none.
uint32_t volume_file_c::_find_bit(uint32_t from, bool set) const {
  const unsigned char* bits = _bitmap + 16;
  const uint32_t count = _chunk_bytes * 8;
  uint32_t i = from;
  while (i < count) {
    if (i % 64 == 0 && i + 64 <= count) {
      uint64_t word;
      memcpy(&word, bits + i / 8, 8);
      // Whole words and bytes without a match are skipped. A word is compared just with all zeros
      // or all ones, so the byte order of the machine does not matter. Near the end, where 64 bits
      // no longer fit, the byte and bit steps take over.
      if (set ? word == 0 : word == ~uint64_t(0)) {
        i += 64;
        continue;
      }
    }
    if (i % 8 == 0) {
      const unsigned char byte = bits[i / 8];
      if (set ? byte == 0 : byte == 0xFF) {
        i += 8;
        continue;
      }
    }
    if (bool(bits[i / 8] & (1u << (i % 8))) == set) return i;
    ++i;
  }
  return count;
}

// Gives the next run of used clusters as a byte offset and length. With clusters of 4096 and bits
// 10 to 12 set, that is offset 40960 and length 12288, and the next search starts at bit 13. True
// with offset -1 and length 0 means that no run is left; false is an error.
bool volume_file_c::next_dirty_entry(int64_t* offset, int64_t* length) {
  ZKTR_ENTRY("volume_file_c::next_dirty_entry");
  if (!_file || !_file->is_open()) {
    ZKTR_PRINT(TR_ERROR, "failed to get vol bitmap, %s was not opened\n", _file ? _file->name() : "");
    return false;
  }
  if (!offset || !length) return false;
  *offset = -1;
  *length = 0;
  const int64_t cluster = _file->_cluster_size;
  for (;;) {
    // Loads a chunk on the first call and again whenever the cursor has used up the present one.
    if (_chunk_bytes == 0 || _bit_cursor >= _chunk_bytes * 8) {
      _bit_cursor = 0;
      if (!_read_bitmap()) return false;
      if (_chunk_bytes == 0) return true;
    }
    const uint32_t bit = _find_bit(_bit_cursor, true);
    if (bit >= _chunk_bytes * 8) {
      _bit_cursor = _chunk_bytes * 8;
      continue;
    }
    _bit_cursor = bit;
    *offset = int64_t(_chunk_start() + bit) * cluster;
    break;
  }
  for (;;) {
    const uint32_t end = _find_bit(_bit_cursor, false);
    // The run touches the end of the chunk and may go on in the next, so its length is added up
    // across chunks. If the next one starts with a free cluster, 0 is added and the run ends
    // there.
    if (end >= _chunk_bytes * 8) {
      *length += int64_t(_chunk_bytes * 8 - _bit_cursor) * cluster;
      _bit_cursor = 0;
      // On this failure offset and length already hold a part of the run, so they mean nothing to
      // a caller that gets false.
      if (!_read_bitmap()) return false;
      if (_chunk_bytes == 0) return true;
      continue;
    }
    *length += int64_t(end - _bit_cursor) * cluster;
    _bit_cursor = end;
    return true;
  }
}

bool volume_file_c::_lock_volume(zk_handle_t handle, const char* name, bool* locked) {
  ZKTR_ENTRY("volume_file_c::_lock_volume");
  if (locked && *locked) return true;
  if (handle == zk_invalid_handle || !locked) return false;
  // Five tries with 30 seconds after each failure: a volume that stays busy holds the caller for
  // about 150 seconds. The lock is advisory and works among programs that use flock too.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
      ZKTR_PRINT(TR_DEBUG, "Successfully to lock volume %s.\n", name);
      *locked = true;
      return true;
    }
    ZKTR_PRINT(TR_ERROR, "Unable to lock volume %s, %d.\n", name, int(plat::win_error_from_errno(errno)));
    plat::sleep_ms(30000);
  }
  // Dismounting an image file is nothing to do.
  ZKTR_PRINT(TR_ERROR, "Unable to lock volume %s, dismount it and try again.\n", name);
  return false;
}

bool volume_file_c::unlock_volume(zk_handle_t handle, const char* name, bool* locked) {
  ZKTR_ENTRY("volume_file_c::unlock_volume");
  // Not being locked gives false as well, which _close_volume meets for volumes opened for reading
  // and ignores.
  if (!locked || !*locked || handle == zk_invalid_handle) return false;
  int err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::flock(handle, LOCK_UN) == 0) {
      ZKTR_PRINT(TR_DEBUG, "Successfully to unlock volume %s.\n", name);
      *locked = false;
      return true;
    }
    err = errno;
    plat::sleep_ms(1000);
  }
  ZKTR_PRINT(TR_ERROR, "Unlock volume %s failed, the error is %d.\n", name, int(plat::win_error_from_errno(err)));
  return false;
}

namespace file_manipulation_n {

bool create_empty_file(const char* path) {
  ZKTR_ENTRY("file_manipulation_n::create_empty_file");
  FILE_c file;
  // Mode "w" creates the file or empties an existing one, and the destructor closes it on return.
  // A volume path is not emptied, because open turns the mode into "r+".
  return file.open(path, "w");
}

}  // namespace file_manipulation_n
