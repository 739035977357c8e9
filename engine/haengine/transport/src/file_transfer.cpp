/*
 * Handles the files a connection sends and receives, including records that let a broken transfer
 * go on later. An arriving header finds or creates a record in the connection's saver,
 * create_receiver_packet_maker opens the destination, and close_file or reopen_file ends or
 * resumes the writing. Records are reference counted: the saver's list holds one reference and a
 * caller handed a record holds another, so a record dropped from the list lives until its last
 * holder releases it. The saver's lock guards the list. A resume finds its record by the earlier
 * transfer's id, which is also what answer_resume_query looks up for the peer.
 */
#include "transport/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "transport/zip_packet_maker.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/packet_maker.h"
#include "utl/path.h"
#include "utl/program_dirs.h"

namespace {

// Null gives null, and so does a failed allocation, so a caller can't tell the two apart. The copy
// must be freed with delete[].
char* dup_text(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* copy = new (std::nothrow) char[n];
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

std::string system_error_text(uint32_t code) {
  utl_stream_c s;
  s.add_system_error_text(false, static_cast<int>(code));
  return s.c_str();
}

// A destination must be a full path that stays where it points: a ".."
// component could lead a name built from received text out of its directory.
bool is_acceptable_destination(const char* name) {
  if (!name || !path_n::is_full_path_name(name)) return false;
  const char* p = name;
  // Both slash kinds split components. "/a/../b" yields an empty component, "a" and then "..",
  // which is refused; "/a/..b" passes, since a component must be exactly two dots to fail.
  while (*p) {
    const char* end = p;
    while (*end && *end != '/' && *end != '\\') ++end;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    // At the terminator p stays on it, so the loop ends instead of stepping past the string.
    p = *end ? end + 1 : end;
  }
  return true;
}

// -1 unknown, else 0 or 1.
std::atomic<int> g_timestamp_sync{-1};

}  // namespace

// --- the file to send ---

send_file_data_c& send_file_data_c::operator=(const send_file_data_c& other) {
  // Without this test, clean() would wipe the very fields that are copied below.
  if (this == &other) return *this;
  clean();
  copy_data(other.get_data(), other.get_size());
  app_id = other.app_id;
  last_h_id = other.last_h_id;
  compression = other.compression;
  no_buffering = other.no_buffering;
  name = other.name;
  return *this;
}

// Leaves no_buffering as it was; operator= overwrites it afterwards.
void send_file_data_c::clean() {
  rewind();
  app_id = 0;
  last_h_id = 0;
  name = utl_stream_c();
  compression = compr_none;
}

const char* send_file_data_c::trace_name() const { return name.is_not_empty() ? name.c_str() : "UnNamed"; }

// --- the arriving file ---

tobe_received_file_data_c::tobe_received_file_data_c(const zknet_header_c& h)
    : header(h), compressed(h.test_flag(zknet_flag_compressed)) {}

// Owns the name, the creator and a handle not yet handed on. create_receiver_packet_maker sets
// created_handle to -1 once a maker has it, so it isn't closed twice.
tobe_received_file_data_c::~tobe_received_file_data_c() {
  delete[] destination_name;
  delete maker_creator;
  if (created_handle >= 0) ::close(created_handle);
}

// Stores a copy. The old name is freed first, so the argument must not point into the current
// destination_name.
void tobe_received_file_data_c::set_destination_file_name(const char* name) {
  delete[] destination_name;
  destination_name = dup_text(name);
}

// Names the file from the port, scenario and header ids: with a temporary directory of /tmp, port
// 8080, scenario 7, h_id 12 and app_id 3 it is /tmp/recv_8080/7/12.3. The recv_<port> part must
// stay the same as in remove_received_leftovers, which clears that directory.
bool tobe_received_file_data_c::_set_destination_file_name_by_scenario_id(uint16_t local_port,
                                                                          uint32_t scenario_id) {
  ZKTR_ENTRY("tobe_received_file_data_c::_set_destination_file_name_by_scenario_id");
  char tmp[path_n::max_path];
  utl_n::get_tmp_dir(tmp);
  char name[path_n::max_path];
  const int n = std::snprintf(name, sizeof name, "%s/recv_%d/%u/%u.%u", tmp, static_cast<int>(local_port),
                              scenario_id, header.h_id, header.app_id);
  // A cut name would land somewhere else than meant.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    ZKTR_PRINT(TR_ERROR, "Temporary directory %s is too long for a received file name\n", tmp);
    return false;
  }
  set_destination_file_name(name);
  // Tells the record's destructor to delete the file if the transfer never completed.
  remove_if_incomplete = true;
  return true;
}

// Removes the port's whole receive directory, files still being written included, so it has to run
// before that port starts to receive. A name too long for the buffer or a directory that doesn't
// exist ends it quietly.
void zknet_n::remove_received_leftovers(uint16_t local_port) {
  ZKTR_ENTRY("zknet_n::remove_received_leftovers");
  char tmp[path_n::max_path];
  utl_n::get_tmp_dir(tmp);
  char dir[path_n::max_path];
  const int n = std::snprintf(dir, sizeof dir, "%s/recv_%d", tmp, static_cast<int>(local_port));
  if (n < 0 || static_cast<size_t>(n) >= sizeof dir || !file_manipulation_n::if_exists(dir)) return;
  ZKTR_PRINT(TR_DEBUG, "Removing files received but never taken before the last stop: %s\n", dir);
  if (!file_manipulation_n::remove_path(dir)) ZKTR_PRINT(TR_ERROR, "Unable to remove %s\n", dir);
}

// Reserves n bytes or changes nothing. With a limit of 100 and 90 held, take(20) fails and
// take(10) succeeds. The second test catches a sum that wraps around 64 bits.
bool receive_budget_c::take(uint64_t n) {
  uint64_t held = _held.load();
  do {
    if (held + n > _limit.load() || held + n < held) return false;
  } while (!_held.compare_exchange_weak(held, held + n));
  return true;
}

// --- the transport's record ---

received_file_data_c::received_file_data_c(const zknet_header_c& h) : tobe_received_file_data_c(h) {
  // This first reference belongs to the creator; in the saver it becomes the list's, given up when
  // the record leaves the list.
  references = 1;
}

// The file is closed before its maker is deleted and before its path may be removed. No
// modification time is set here.
received_file_data_c::~received_file_data_c() {
  close_file(false);
  delete maker;
  maker = nullptr;
  give_back_budget();
  // Nothing can resume it any more.
  if (!complete && remove_if_incomplete && destination_name) file_manipulation_n::remove_path(destination_name);
}

// Zeroing charged makes a repeated call harmless: the same bytes are not given back twice.
void received_file_data_c::give_back_budget() {
  if (budget && charged) budget->give_back(charged);
  charged = 0;
}

// Starts disk writing one step behind the data so that dirty pages don't pile up. With
// written_back_from at 1 step and written_back_to at 2, a call at 3 steps starts writing from 1
// step on (length 0 means to the end of the file), then leaves the marks at 2 and 3. A call less
// than one step past written_back_to does nothing.
void received_file_data_c::write_back_behind(uint64_t at) {
  if (at < written_back_to + write_back_step || !maker) return;
  FILE_c* file = maker->get_source_file();
  const zk_handle_t fd = file ? file->get_file_handle() : zk_invalid_handle;
  // From where the last start began: bytes the stream still held then are
  // in the file now. Only starts the writing; pages already on their way
  // are passed over.
  if (fd != zk_invalid_handle)
    (void)::sync_file_range(fd, static_cast<off_t>(written_back_from), 0, SYNC_FILE_RANGE_WRITE);
  written_back_from = written_back_to;
  written_back_to = at;
}

// The caller must not touch the record afterwards, since this may have deleted it.
void received_file_data_c::release() {
  if (--references == 0) delete this;
}

// Opens the destination for a new record. If a maker exists already, nothing changes and the
// stored error is returned. The checks run in order (name, directory, refusal), and the first to
// fail decides the code before a maker is created.
int32_t received_file_data_c::create_receiver_packet_maker(const char* remote, uint64_t packet_size) {
  ZKTR_ENTRY("received_file_data_c::create_receiver_packet_maker");
  if (maker) return error;
  error = 0;
  if (!remote) remote = "";
  if (!is_acceptable_destination(destination_name)) {
    ZKTR_PRINT(TR_ERROR, "Unable to save file received from %s, bad filename \"%s\"", remote,
               destination_name ? destination_name : "Undefined");
    error = zknet_bad_app_params;
    return error;
  }
  if (!directory_ready && !file_manipulation_n::create_directory(destination_name, true, true)) {
    ZKTR_PRINT(TR_ERROR, "Unable to create directory for file %s to save received from %s, err=%s\n",
               destination_name, remote, system_error_text(plat::last_error()).c_str());
    error = zknet_file_to_receive_cannot_open;
    return error;
  }
  if (refused) {
    ZKTR_PRINT(TR_ERROR, "Unable to save application file received from %s\n", remote);
    error = zknet_prepare_receive_failed;
    return error;
  }
  bool made = true;
  // A whole file is written through a handle opened earlier, a maker from the application's
  // creator, or a file opened here by name. plain_maker marks the cases where a regular maker
  // writes the bytes itself, which close_file needs to know before it sets the time through the
  // handle.
  if (maker_kind == maker_whole_file) {
    if (created_handle >= 0) {
      maker = new (std::nothrow)
          regular_packets_maker_c(created_handle, destination_name, packet_size, expected_size, created_over_old);
      // If the allocation failed the handle stays with the record, whose destructor closes it.
      if (maker) created_handle = -1;  // the maker's now, open or closed
      plain_maker = maker != nullptr;
    } else if (maker_creator) {
      maker_creator->set_file_name(destination_name);
      maker = maker_creator->create_packets_maker(packet_size);
    } else {
      maker = new (std::nothrow)
          regular_packets_maker_c(destination_name, packet_size, false, expected_size, no_buffering);
      plain_maker = maker != nullptr;
    }
    if (maker && compressed && decompress) {
      // The wrapper takes over the maker. If wrapping fails the inner maker is already deleted and
      // null comes back, which the open check below turns into an error.
      maker = zknet_n::wrap_zip_maker(maker, false);
      plain_maker = false;
    }
  } else if (maker_kind == maker_by_creator) {
    if (maker_creator) {
      maker_creator->set_file_name(destination_name);
      maker = maker_creator->create_packets_maker(packet_size);
    }
    if (maker && compressed) {
      maker = zknet_n::wrap_zip_maker(maker, false);
      if (!decompress) {
        ZKTR_PRINT(TR_ERROR, "Unable to save \"compressed\" content map received from pear %s\n", remote);
        error = zknet_bad_app_params;
      }
    }
  } else {
    made = false;  // the receiver wants no maker
  }
  // A maker that should be there but is not would drop the file silently.
  if (made && (!maker || !maker->is_source_open())) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s to save received from %s, err=%s\n", destination_name, remote,
               system_error_text(plat::last_error()).c_str());
    error = zknet_file_to_receive_cannot_open;
  } else if (maker) {
    // The first place reopen_file can return to, before a packet has arrived.
    good_position = static_cast<int64_t>(maker->get_source_position());
  }
  return error;
}

// Finishes writing before the time is set, because a later write would move the modification time
// again. A modification_time of 0 leaves the file's time alone.
void received_file_data_c::close_file(bool apply_time) {
  ZKTR_ENTRY("received_file_data_c::close_file");
  bool set_time = apply_time && modification_time != 0 && destination_name && zknet_n::timestamp_realtime_sync();
  if (maker) {
    maker->finish_write();
    // Flushed and cut, a whole file gets nothing more written: the time goes
    // through the open file, and its name is not looked up again.
    FILE_c* file = set_time && plain_maker ? maker->get_source_file() : nullptr;
    if (file && file->get_file_handle() != zk_invalid_handle) {
      // The first entry is the access time, left unchanged; the second is the modification time in
      // whole seconds.
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modification_time), 0}};
      // Success clears set_time, so the lookup by name below is skipped.
      if (plat::fs().futimens(file->get_file_handle(), times) == 0) set_time = false;
    }
    if (!maker->close_source()) {
      ZKTR_PRINT(TR_ERROR, "Close source failed,the last data may not be written.");
      error = zknet_cannot_write_dest_file;
    }
  }
  // The fallback by name, for a wrapped or custom maker, a maker without a handle, or a failed
  // futimens. It runs after the close so that closing can't change the time again.
  if (set_time) {
    file_prop_access_c access;
    access.set_mtime_to_disk(destination_name, static_cast<int64_t>(modification_time), nullptr);
  }
}

// Resumes with the maker kept from the broken transfer; it needs both that maker and a destination
// name.
void received_file_data_c::reopen_file() {
  ZKTR_ENTRY("received_file_data_c::reopen_file");
  if (maker && destination_name && maker->reopen_source_for_write(destination_name)) {
    error = 0;
    // A packet that failed half-written moved the position past what the
    // sender will send again; content maps place every range themselves.
    FILE_c* file = maker->get_source_file();
    // If good_position is 4096 and a half-written packet left the file at 5000, this seeks back to
    // 4096, so the packet sent again lands over the partial one. A negative good_position skips
    // the seek.
    if (file && good_position >= 0 && !maker->is_cont_map_packets() && file->tell() != good_position &&
        !file->seek(good_position)) {
      ZKTR_PRINT(TR_ERROR, "Unable to go back to 0x%" PRIx64 " in %s\n", static_cast<uint64_t>(good_position),
                 destination_name);
      error = zknet_file_to_receive_cannot_open;
    }
    return;
  }
  error = zknet_n::get_last_error();
  // The reopen has failed here, so an ok or vague last error is replaced by a definite one;
  // otherwise the caller would take the failure for success.
  if (error == zknet_ok || error == zknet_unexpected_error) error = zknet_file_to_receive_cannot_open;
}

// --- the saved records of a connection ---

zknet_duplex_c::rec_files_data_saver_c::rec_files_data_saver_c() : ptr_list_ct<received_file_data_c>(true) {}

// Gives up the list's references only; a record somebody still holds outlives the saver.
zknet_duplex_c::rec_files_data_saver_c::~rec_files_data_saver_c() { remove_and_release_all(); }

// A linear search that takes no lock itself, so the caller must hold cs().
received_file_data_c* zknet_duplex_c::rec_files_data_saver_c::_find(uint32_t h_id) {
  for (received_file_data_c* r = first(); r; r = next(r))
    if (r->header.h_id == h_id) return r;
  return nullptr;
}

// The returned record carries a reference for the caller, who must call release() when done with
// it.
received_file_data_c* zknet_duplex_c::rec_files_data_saver_c::get_saved_fl_data_or_add_new_item(const zknet_header_c& h) {
  ZKTR_ENTRY("zknet_duplex_c::rec_files_data_saver_c::get_saved_fl_data_or_add_new_item");
  mtk_lock_c lock(cs());
  // A resumed_h_id of 0 means the header announces a new transfer, so the list is not searched.
  received_file_data_c* record = h.resumed_h_id != 0 ? _find(h.resumed_h_id) : nullptr;
  // A resume goes on with the same kind of file; one of another kind is a new
  // file, announced and admitted as such.
  if (record && record->header.app_id != h.app_id) record = nullptr;
  if (record) {
    record->header.version = h.version;
    record->header.flags = h.flags;
    // The record now answers to the new id: if transfer 5 is resumed as transfer 9, the next
    // resume has to name 9.
    record->header.h_id = h.h_id;
    record->header.resumed_h_id = h.resumed_h_id;
    record->header.app_id = h.app_id;
    record->header.pack_len = h.pack_len;
    record->header.error_code = h.error_code;
    record->header.packet_desc = h.packet_desc;
    move_current(true, record);
    record->add_ref();
    return record;
  }
  record = new received_file_data_c(h);
  // The caller's reference first: with a maximum of 0 the new record leaves
  // the list at once.
  record->add_ref();
  insert(record);
  while (num() > _max_items) _remove_last();
  return record;
}

// Copies the answer out under the lock, so no reference is handed over. An unknown id and a record
// without packets both return 0 packets.
uint32_t zknet_duplex_c::rec_files_data_saver_c::check_saved_fl_data(uint32_t h_id, bool& completed) {
  mtk_lock_c lock(cs());
  completed = false;
  received_file_data_c* record = _find(h_id);
  if (!record) return 0;
  completed = record->complete;
  return record->packets_received;
}

void zknet_duplex_c::rec_files_data_saver_c::remove_saved_data_holder(uint32_t h_id) {
  mtk_lock_c lock(cs());
  received_file_data_c* record = _find(h_id);
  if (!record) return;
  remove_current(record);
  // If this was the last reference, the record closes its file, and perhaps deletes it, while the
  // lock is still held.
  record->release();
}

void zknet_duplex_c::rec_files_data_saver_c::set_max_num_saved_items(uint64_t n) {
  mtk_lock_c lock(cs());
  _max_items = n;
  while (num() > _max_items) _remove_last();
}

// Callers already hold cs(), so the lock must be one the same thread can take again.
void zknet_duplex_c::rec_files_data_saver_c::_remove_last() {
  mtk_lock_c lock(cs());
  received_file_data_c* record = last();
  if (!record) return;
  remove_current(record);
  record->release();
}

void zknet_duplex_c::rec_files_data_saver_c::remove_and_release_all() {
  mtk_lock_c lock(cs());
  while (num()) _remove_last();
}

// --- helpers ---

namespace zknet_n {

// A system code that maps to something definite wins over the maker's own kind. A write error
// whose system code maps to zknet_unexpected_error falls through to the switch and becomes
// zknet_cannot_write_dest_file.
int32_t maker_error_to_err(uint32_t kind, uint32_t system_code) {
  ZKTR_ENTRY("zknet_n::maker_error_to_err");
  if (kind == base_packets_maker_c::err_none) return zknet_ok;
  int32_t mapped = zknet_ok;
  if (system_code != 0 && system_code != base_packets_maker_c::no_code)
    mapped = status_from_socket_error(system_code);
  if (mapped != zknet_ok && mapped != zknet_unexpected_error) return mapped;
  switch (kind) {
    case base_packets_maker_c::err_internal: return zknet_bad_app_params;
    case base_packets_maker_c::err_open: return zknet_file_to_send_cannot_open;
    case base_packets_maker_c::err_read: return zknet_cannot_read_file_to_send;
    case base_packets_maker_c::err_not_package: return zknet_bad_file_format;
    case base_packets_maker_c::err_write:
    case base_packets_maker_c::err_seek: return zknet_cannot_write_dest_file;
    case 7: return zknet_stop_command;
    default: return mapped;
  }
}

// Reads the setting on first use and caches it. Two threads may both find -1 and both read it, and
// each then stores what it read.
bool timestamp_realtime_sync() {
  int v = g_timestamp_sync.load();
  if (v < 0) {
    v = cfg_get_bool("TimestampRealtimeSync", true) ? 1 : 0;
    g_timestamp_sync.store(v);
  }
  return v != 0;
}

// Puts the cache back to unknown, so the next timestamp_realtime_sync call reads the configuration
// again.
void forget_timestamp_realtime_sync() { g_timestamp_sync.store(-1); }

void answer_resume_query(rec_files_data_saver_c& saved, const void* data, size_t n, const char* remote,
                         base_serial_data_c& reply) {
  ZKTR_ENTRY("zknet_n::answer_resume_query");
  // The first four bytes name the earlier transfer; fewer name none.
  uint32_t id = 0;
  if (data && n >= 4 && !zknet_frame_n::read_resume_query(static_cast<const unsigned char*>(data), 4, id)) id = 0;
  bool completed = false;
  const uint32_t packets = saved.check_saved_fl_data(id, completed);
  // When nothing is known the reply stays empty, which read_resume_answer reads as an unknown
  // transfer. Three packets of an unfinished file give five bytes: the count 3, then 0.
  if (packets != 0 || completed) {
    unsigned char answer[5];
    zknet_frame_n::write_resume_answer(packets, completed, answer);
    reply.append(answer, sizeof answer);
  }
  ZKTR_PRINT(TR_DEBUG, "Received request for resent file data, %s, #packs=%u; rm.IP=%s\n",
             completed ? "Completed" : "Not completed", packets, remote ? remote : "");
}

// Takes ownership of maker in every case: the wrapper holds it, or it is deleted when the wrapper
// can't be allocated. Callers must replace their pointer with the result.
base_packets_maker_c* wrap_zip_maker(base_packets_maker_c* maker, bool source_is_package) {
  if (!maker) return nullptr;
  base_packets_maker_c* zip = new (std::nothrow) zip_packets_maker_c(maker, source_is_package);
  if (!zip) delete maker;
  return zip;
}

}  // namespace zknet_n
