// File sending and receiving of the duplex connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "transport/file_transfer.h"
#include "transport/transport_env.h"
#include "transport/z_file.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_status.h"
#include "utl/file_manipulation.h"
#include "utl/packet_maker.h"
#include "transport_internal.h"

using transport_n::activity_unit_c;
using transport_n::get32;
using transport_n::put32;

namespace {

// The file flag alone does not settle it: an acknowledgement may carry it too. Such a header must
// go to _recv_ack and not be taken for a part of the file being received.
bool is_file_frame(const zknet_header_c& h) { return h.test_flag(zknet_flag_file) && !h.test_flag(zknet_flag_ack); }

// Keeps a null pointer out of "%s", for which printf-style formatting has no defined result.
const char* or_text(const char* text, const char* fallback) { return text ? text : fallback; }

// Packets a plain file took into the file layer's buffer are not on disk yet,
// and a write the disk refused may have taken some with it: a resume starts
// after the packets wholly on disk (those of one size, as a plain file's are).
void keep_only_packets_on_disk(received_file_data_c* record) {
  // Lowers the record's packet count and position to what fstat finds in the file. It divides the
  // good position by the packet count to get the packet size, so it holds only for packets of one
  // size.
  ZKTR_ENTRY("keep_only_packets_on_disk");
  // A zero count could not be divided by, and without a good position there is nothing to take
  // back.
  if (!record->plain_maker || record->packets_received == 0 || record->good_position <= 0) return;
  FILE_c* file = record->maker->get_source_file();
  if (!file) return;
  // A descriptor written directly holds nothing back (its flush would be a sync).
  if (!(file->open_flags() & open_raw_handle)) (void)file->flush();
  struct stat st{};
  // If the size cannot be learned, the record keeps its values.
  if (file->get_file_handle() == zk_invalid_handle || plat::fs().fstat(file->get_file_handle(), &st) != 0) return;
  // Example: 10 packets up to position 655360 give 65536 a packet. With 200000 bytes on disk, 3
  // packets are whole, and the position goes back to 196608.
  const uint64_t per = uint64_t(record->good_position) / record->packets_received;
  // A file at least as long as the good position has lost nothing, so the record stands.
  if (per == 0 || uint64_t(st.st_size) >= uint64_t(record->good_position)) return;
  const uint64_t whole = uint64_t(st.st_size) / per;
  ZKTR_PRINT(TR_ERROR, "Only %" PRIu64 " of %u packets of %s are on disk; a resume starts after them\n", whole,
             record->packets_received, or_text(record->destination_name, "Unknown"));
  // Count and position change together, as both must name the same point of the file for a resume.
  record->packets_received = static_cast<uint32_t>(whole);
  record->good_position = static_cast<int64_t>(whole * per);
}

}  // namespace

// ---------------------------------------------------------------- saved files

void zknet_duplex_c::_create_saved_files() { _saved_files = new rec_files_data_saver_c; }

void zknet_duplex_c::_destroy_saved_files() {
  delete _saved_files;
  // clear_received_files tests this pointer, so after the deletion it does nothing instead of
  // using a freed object.
  _saved_files = nullptr;
}

void zknet_duplex_c::clear_received_files() {
  ZKTR_ENTRY("zknet_duplex_c::clear_received_files");
  if (_saved_files) _saved_files->remove_and_release_all();
}

// The receiving end of the query that _get_num_received_packets sends. _saved_files is used here
// without a test, so this may run only between _create_saved_files and _destroy_saved_files.
void zknet_duplex_c::_answer_received_file_query(const unsigned char* data, uint64_t length,
                                                 base_serial_data_c& reply) {
  ZKTR_ENTRY("zknet_duplex_c::_answer_received_file_query");
  zknet_n::answer_resume_query(*_saved_files, data, static_cast<size_t>(length), _socket.remote_address_text(),
                               reply);
}

// ---------------------------------------------------------------- sending

// Why no file may go now: none given, a broken connection or an aborted sending.
int32_t zknet_duplex_c::_file_send_refused(send_file_data_c* file) {
  if (!file) return zknet_bad_app_params;
  if (const int32_t broken = _connection_error()) return broken;
  // There is no header yet and so no id to ask about; _send_file_by_chunks asks again with the
  // header's id before each packet.
  return _traffic.is_file_sending_aborted(-1);
}

// Sends the file and stays until the receiver has answered or the wait ends. The result is the
// first failure among the refusal, the resume query, the sending and the wait, and after these the
// receiver's own code.
int32_t zknet_duplex_c::send_file_synch(packets_maker_creator_c* creator, send_file_data_c* file,
                                        base_serial_data_c* reply) {
  ZKTR_ENTRY("zknet_duplex_c::send_file_synch");
  int32_t code = _file_send_refused(file);
  if (code != zknet_ok) return code;
  base_packets_maker_c* maker = _create_sender_packet_maker(creator, file, code);
  if (!maker) return code;  // 0: the receiver has the whole file already
  // Whether a reply is wanted must be known before sending, because it travels as a flag in the
  // header and decides how the receiver acknowledges.
  code = _send_file(maker, file, reply != nullptr);
  if (code == zknet_ok) {
    int32_t result = 0;
    // _send_file has put the new header's id into last_h_id, so this waits for the present
    // transfer and not for an earlier one.
    code = wait_for_file_asynch_ack(file->last_h_id, result, reply);
    // A successful wait says only that an answer came; the receiver's verdict is in result and may
    // still be an error.
    if (code == zknet_ok) code = result;
  }
  ZKTR_PRINT(TR_DEVELOPMENT, "Send the file %s with result %d.\n", file->trace_name(), code);
  // _send_file leaves the maker to its caller, so it is deleted here whether or not the sending
  // worked.
  delete maker;
  return code;
}

// Returns once the file has been handed to the connection, without waiting for the receiver. The
// caller learns the outcome later by passing file->last_h_id to check_file_asynch_ack or
// wait_for_file_asynch_ack.
int32_t zknet_duplex_c::send_file_asynch(packets_maker_creator_c* creator, send_file_data_c* file) {
  ZKTR_ENTRY("zknet_duplex_c::send_file_asynch");
  int32_t code = _file_send_refused(file);
  if (code != zknet_ok) return code;
  base_packets_maker_c* maker = _create_sender_packet_maker(creator, file, code);
  if (!maker) {
    // The receiver has the whole file from an earlier transfer whose
    // acknowledgement was lost: nothing is sent, and the caller's check of
    // or wait for that transfer's acknowledgement finds it answered.
    if (code == zknet_ok && file->last_h_id != 0) {
      // The order matters: the id gets a new entry in place of the earlier transfer's, and that
      // entry is then given zknet_ok as its answer.
      _acks._remove_ack(file->last_h_id);
      _acks._add_ack(file->last_h_id);
      _acks._check_recieved_ack(file->last_h_id, zknet_ok, nullptr);
    }
    return code;
  }
  code = _send_file(maker, file, false);
  delete maker;
  return code;
}

int32_t zknet_duplex_c::check_file_asynch_ack(uint32_t h_id, int32_t& result) {
  // Cleared first, so that a check that finds no answer does not leave the caller with an old
  // value.
  result = 0;
  return _acks._check_file_ack(h_id, result);
}

// The return value tells how the wait went, and result what the receiver said of the file. The
// wait is bounded by the file acknowledgement timeout.
int32_t zknet_duplex_c::wait_for_file_asynch_ack(uint32_t h_id, int32_t& result, base_serial_data_c* reply) {
  ZKTR_ENTRY("zknet_duplex_c::wait_for_file_asynch_ack");
  result = 0;
  return _acks._wait_for_ack(h_id, zknet_ack_processor_c::file_ack_timeout(), result, reply);
}

// Asks the receiver how much of an earlier attempt it holds. A result of 0 with code zknet_ok
// means sending from the start; completed means sending nothing; any other code means the query
// itself failed and the file must not go now.
uint32_t zknet_duplex_c::_get_num_received_packets(send_file_data_c* file, bool& completed, int32_t& code) {
  ZKTR_ENTRY("zknet_duplex_c::_get_num_received_packets");
  completed = false;
  code = zknet_ok;
  // Without an earlier attempt there is no id to ask about, and the round trip is saved.
  if (file->last_h_id == 0) return 0;
  const char* remote = _socket.remote_address_text();
  ZKTR_PRINT(TR_DEBUG, "Obtained request to resend file %s, ID=%u; rm.IP=%s\n", file->trace_name(),
             static_cast<unsigned>(file->app_id), remote);
  unsigned char query[4];
  zknet_frame_n::write_resume_query(file->last_h_id, query);
  base_serial_data_c data(query, sizeof query);
  base_serial_data_c reply;
  code = send_command_synch(zknet_header_c::resume_query_app_id, &data, &reply, 0);
  if (code != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to get data to resent file %s, ID=%u, err=%s; rm.IP=%s\n", file->trace_name(),
               static_cast<unsigned>(file->app_id), zknet_n::status_text(code), remote);
    return 0;
  }
  // An empty reply is no failure: code stays zknet_ok and the file goes from its first packet.
  if (reply.get_size() == 0) return 0;
  // A full reply is a four-byte packet count and one byte that is nonzero for a complete file. A
  // shorter one is treated like an empty one, so the file goes from the start.
  if (reply.get_size() < 5) {
    ZKTR_PRINT(TR_ERROR, "Badly formatted reply recieved for resent file %s, ID=%u, rm.IP=%s\n", file->trace_name(),
               static_cast<unsigned>(file->app_id), remote);
    return 0;
  }
  const uint32_t packets = get32(reply.get_data());
  completed = reply.get_data()[4] != 0;
  if (completed)
    ZKTR_PRINT(TR_DEBUG, "File %s, ID=%u is already completely received by rm.IP=%s\n", file->trace_name(),
               static_cast<unsigned>(file->app_id), remote);
  else
    ZKTR_PRINT(TR_DEBUG, "File %s, ID=%u is to be resent to rm.IP=%s with %u skipped packets\n",
               file->trace_name(), static_cast<unsigned>(file->app_id), remote, packets);
  return packets;
}

// Opens the source and moves it to where the receiver stopped. A null result has two meanings told
// apart by code: zknet_ok says the receiver already has everything, anything else is the error.
// The caller owns a maker it gets.
base_packets_maker_c* zknet_duplex_c::_create_sender_packet_maker(packets_maker_creator_c* creator,
                                                                  send_file_data_c* file, int32_t& code) {
  ZKTR_ENTRY("zknet_duplex_c::_create_sender_packet_maker");
  bool completed = false;
  const uint32_t packets = _get_num_received_packets(file, completed, code);
  if (completed || code != zknet_ok) return nullptr;
  if (!creator) {
    code = zknet_bad_app_params;
    return nullptr;
  }
  // The socket's own chunk length comes first, then the configured one, then 65536, so that the
  // maker is never asked for packets of length zero.
  uint64_t chunk = _socket.chunk_length();
  if (chunk == 0) chunk = zknet_n::config_chunk_length();
  if (chunk == 0) chunk = 65536;
  // Kept as a lambda because a file that shrank needs a second, fresh maker. It sets code on
  // failure, so its null is not mistaken for a file the receiver already has.
  auto make = [&]() -> base_packets_maker_c* {
    base_packets_maker_c* maker = creator->create_packets_maker(chunk);
    if (maker && file->compression == send_file_data_c::compr_while_sending)
      maker = zknet_n::wrap_zip_maker(maker, false);
    else if (maker && file->compression == send_file_data_c::compr_package)
      maker = zknet_n::wrap_zip_maker(maker, true);
    // The source is tested after the wrapping, so one test serves the plain and both compressed
    // forms. Deleting a null maker does nothing.
    if (!maker || !maker->is_source_open()) {
      code = zknet_file_to_send_cannot_open;
      delete maker;
      return nullptr;
    }
    return maker;
  };
  base_packets_maker_c* maker = make();
  if (!maker) return nullptr;
  if (packets != 0) {
    // The skipped byte count is stored in the maker, since _send_file_by_chunks later counts those
    // bytes as already done in the file's progress.
    maker->set_skipped_bytes(maker->skip_packets(packets));
    // A skip that failed would send the wrong bytes at the receiver's offset.
    uint32_t system_code = 0;
    const uint32_t kind = maker->get_error(&system_code);
    if (kind != base_packets_maker_c::err_none) {
      code = zknet_n::maker_error_to_err(kind, system_code);
      // Null with zknet_ok would tell the callers that the receiver has the whole file, so a
      // failed skip must leave an error code.
      if (code == zknet_ok) code = zknet_cannot_read_file_to_send;
      delete maker;
      return nullptr;
    }
    // The peer holds more than the file has: its copy is not of this file
    // (the file shrank since), and going on from there would leave it whole
    // with the old bytes. The file goes again as a new transfer.
    if (!maker->is_cont_map_packets() && maker->get_skipped_bytes() > maker->get_source_size()) {
      ZKTR_PRINT(TR_ERROR,
                 "File %s, ID=%u: rm.IP=%s holds %u packets, more than its %" PRIu64 " bytes; it is sent whole\n",
                 file->trace_name(), static_cast<unsigned>(file->app_id), _socket.remote_address_text(), packets,
                 maker->get_source_size());
      delete maker;
      // With the id at zero, _send_file writes no resumed id into the header, so the receiver is
      // not pointed to its old partial copy.
      file->last_h_id = 0;
      maker = make();
    }
  }
  return maker;
}

// Builds the header, registers its acknowledgement and sends the packets. last_h_id keeps the new
// id even if sending fails, so that the next attempt can ask the receiver how far this one got.
int32_t zknet_duplex_c::_send_file(base_packets_maker_c* maker, send_file_data_c* file, bool reply_wanted) {
  ZKTR_ENTRY("zknet_duplex_c::_send_file");
  _last_system_error = 0;
  activity_unit_c unit(_activity);
  if (const int32_t broken = _connection_error()) return broken;
  zknet_header_c header(true, static_cast<uint32_t>(file->app_id), file->get_size(), true);
  // Must be read before last_h_id is overwritten below: the receiver needs the earlier id to find
  // the part it already holds.
  header.resumed_h_id = file->last_h_id;
  if (reply_wanted) header.flags |= zknet_flag_reply;
  if (file->compression == send_file_data_c::compr_while_sending ||
      file->compression == send_file_data_c::compr_package)
    header.flags |= zknet_flag_compressed;
  if (maker->is_cont_map_packets()) header.flags |= zknet_flag_cont_map;
  // Registered before the first byte goes out, as the receiver's answer can arrive while the file
  // is still being sent, for instance a refusal.
  _acks._add_ack(header.h_id);
  file->last_h_id = header.h_id;
  const int32_t code = _send_file_by_chunks(header, file, maker);
  // After a failed sending the entry is dropped; after a good one it stays for the later check or
  // wait.
  if (code != zknet_ok)
    _acks._remove_ack(header.h_id);
  else
    _acks._adjust_ack_time(header.h_id);
  return code;
}

// Sends the first and the last packet behind a full header, and each packet between them behind a
// four-byte descriptor only. The receiver tells the two forms apart by whether a block reads as a
// header.
int32_t zknet_duplex_c::_send_file_by_chunks(zknet_header_c& header, send_file_data_c* file,
                                             base_packets_maker_c* maker) {
  ZKTR_ENTRY("zknet_duplex_c::_send_file_by_chunks");
  // Held for the whole file so that two files never mix on the connection. _send_lock is taken for
  // one frame at a time, which lets commands and acknowledgements go out between packets.
  mtk_lock_c file_lock(&_file_sending_lock);
  zknet_stats_c* stats = _traffic.statistics();
  const uint64_t start_bytes = stats->total_sent_bytes();
  const int64_t start_ms = _clock();
  const char* name = file->trace_name();
  const size_t hs = zknet_header_c::serialized_sizeof();

  _traffic.reset_current_file(name, maker->get_source_size(), maker->get_source_position());
  // On a resume the progress starts at the part the receiver already holds, not at zero.
  if (maker->get_skipped_bytes() > 0)
    _traffic.statistics()->update_current_file(maker->get_skipped_bytes(), maker->get_source_position());

  int32_t code = zknet_ok;
  // Packets are read to offset 4 of the buffer, which leaves room to put the descriptor before
  // them without moving any data. A packet room of 65536 thus wants 65540 bytes.
  const uint64_t room = maker->get_buffer_length();
  // Short middle packets are padded to a header's length in the same buffer.
  uint64_t wanted = room + 4 < hs ? hs : room + 4;
  if (!_check_and_update_buffer_length(_send_buffer, _send_capacity, wanted, 0)) code = zknet_no_more_bufs;

  bool first = true;
  bool last = false;
  while (!last && code == zknet_ok) {
    // length goes in as the room and comes out as the packet's size, so it is set anew for each
    // packet.
    uint64_t length = room;
    uint32_t count = 0;
    uint64_t consumed = 0;
    bool internal = false;  // a failure of the maker or an abort: tell the receiver
    if (!maker->get_next_packet(reinterpret_cast<char*>(_send_buffer + 4), &length, &last, &count, &consumed)) {
      uint32_t system_code = 0;
      const uint32_t kind = maker->get_error(&system_code);
      // The system error is replaced only when the maker has one to give.
      if (system_code != base_packets_maker_c::no_code) _last_system_error = system_code;
      code = zknet_n::maker_error_to_err(kind, system_code);
      // A failed packet is never a success.
      if (code == zknet_ok) code = zknet_bad_app_params;
      internal = true;
    }
    if (code == zknet_ok && _send_capacity < length + 4) {
      ZKTR_PRINT(TR_ERROR, "Send Buffer Length is too small\n");
      code = zknet_bad_app_params;  // never send bytes from beyond the buffer
      internal = true;
    }
    // Count and length share one 32-bit descriptor. A count of 255 still fits and 256 ends the
    // sending, since a value cut short would make the receiver lose its place in the stream.
    if (code == zknet_ok && (length > zknet_frame_n::max_packet_length || count > 0xFF)) {
      ZKTR_PRINT(TR_ERROR, "Packet of %" PRIu64 " bytes for %u packets cannot be described\n", length, count);
      code = zknet_bad_app_params;
      internal = true;
    }
    if (code == zknet_ok && first && file->get_size() > UINT32_MAX) {
      // The header carries the description's length in 32 bits.
      ZKTR_PRINT(TR_ERROR, "File description of %" PRIu64 " bytes cannot be sent\n",
                 static_cast<uint64_t>(file->get_size()));
      code = zknet_bad_app_params;
      internal = true;
    }
    if (code == zknet_ok) {
      // Asked between packets, so an abort takes effect at a packet's end and never cuts a frame
      // in two.
      code = _traffic.is_file_sending_aborted(static_cast<int32_t>(header.h_id));
      internal = code != zknet_ok;
    }
    if (code == zknet_ok) {
      const uint32_t desc = zknet_header_c::make_packet_desc(count, static_cast<uint32_t>(length));
      // A file of one packet is first and last at once: a single frame then carries the
      // description, the data and the last flag.
      if (first || last) {
        // The description goes only with the first header; a last header that is not also the
        // first announces none.
        header.pack_len = first ? file->get_size() : 0;
        header.packet_desc = desc;
        if (last) header.flags |= zknet_flag_last;
        unsigned char bytes[64];
        header.serialize_to(bytes);
        // The lock covers header, description and packet together, so that no other frame can come
        // between them.
        mtk_lock_c send_lock(&_send_lock);
        code = _send_frame(bytes, hs, first ? file->get_data() : nullptr, first ? file->get_size() : 0,
                           _send_buffer + 4, length, false);
        first = false;
      } else {
        put32(_send_buffer, desc);
        uint64_t total = length + 4;
        // The receiver takes in a block of a header's length before it knows what the block is, so
        // a shorter middle packet must fill one. Zeros keep bytes of an earlier packet from going
        // out as padding.
        if (total < hs) {
          std::memset(_send_buffer + total, 0, hs - total);
          total = hs;
        }
        mtk_lock_c send_lock(&_send_lock);
        code = _send_chunk(_send_buffer, total, false);
      }
      if (code == zknet_ok) {
        // consumed counts the source's bytes and length those sent; under compression the two
        // differ. Both are reported only after the frame went out.
        stats->update_current_file(consumed, maker->get_source_position());
        if (send_file_progress_c* progress = _traffic.progress) progress->on_packet_sent(name, length, consumed);
      }
    }
    // The receiver is told only of failures on this side, and only once it has had the first
    // header. When the connection itself failed, no message could get through, and before the
    // first header the receiver knows of no file.
    if (code != zknet_ok && internal && !first) _abort_file_send_due_to_internal_error(header);
  }

  _traffic.clean_traffic_data();
  if (code == zknet_ok && _bandwidth.limit != 0) {
    const uint64_t sent = stats->total_sent_bytes() - start_bytes;
    const int64_t ms = _clock() - start_ms;
    // Bytes times 8000 over milliseconds times 1024 gives kilobits a second: 10485760 bytes in
    // 20000 ms make 4096. Transfers of ten seconds or less are not reported.
    if (sent > 0 && ms > 10000)
      ZKTR_PRINT(TR_DEBUG, "File %s, sending bandwidth = %u, limit = %u KBits/sec\n", name,
                 static_cast<unsigned>((sent * 8000) / (static_cast<uint64_t>(ms) * 1024)),
                 static_cast<unsigned>(_bandwidth.limit));
  }
  return code;
}

// Reuses the file's own header, because the receiver matches the abort to the file by h_id. The
// result of the sending is not kept, as the caller already has the code of the failure that led
// here.
void zknet_duplex_c::_abort_file_send_due_to_internal_error(zknet_header_c& header) {
  ZKTR_ENTRY("zknet_duplex_c::_abort_file_send_due_to_internal_error");
  header.flags |= zknet_flag_aborted | zknet_flag_last;
  // Zero lengths say that neither a description nor a packet follows this header.
  header.pack_len = 0;
  header.packet_desc = 0;
  unsigned char bytes[64];
  header.serialize_to(bytes);
  mtk_lock_c send_lock(&_send_lock);
  _send_chunk(bytes, zknet_header_c::serialized_sizeof(), false);
}

// ---------------------------------------------------------------- receiving

// The received file's data and its directory entry on disk: the sender drops
// its copy on our acknowledgement, so a crash after it must not lose the file.
// Runs on the connection's receiver (its own thread or a pool worker, never
// the select thread), with no lock held.
bool make_received_file_durable(const char* name) {
  std::string host;
  if (!name || !*name || !plat::map_engine_path(name, &host, false)) {
    // Callers read errno for the reason of a failure, so one found before any system call has to
    // set it too.
    errno = ENOENT;
    return false;
  }
  plat::fs_c& fs = plat::fs();
  return plat::sync_path(fs, host, true) && plat::sync_parent_dir(fs, host);
}

namespace {

// A file received under a name of its own takes its final name only once its
// data are synced; the rename syncs the directory that holds both names.
bool make_received_file_durable_as(const std::string& name, const std::string& final_name) {
  // Without a separate final name there is nothing to rename, and the file is synced where it is.
  if (final_name.empty()) return make_received_file_durable(name.c_str());
  std::string host, final_host;
  if (name.empty() || !plat::map_engine_path(name, &host, false) ||
      !plat::map_engine_path(final_name, &final_host, false)) {
    errno = ENOENT;
    return false;
  }
  plat::fs_c& fs = plat::fs();
  // The rename runs only after a good sync; the other way round, a crash could leave the final
  // name on a file whose data never reached the disk.
  return plat::sync_path(fs, host, true) &&
         fs.rename_durable(AT_FDCWD, host.c_str(), AT_FDCWD, final_host.c_str()) == 0;
}

}  // namespace

namespace transport_n {

// Lets the thread finish the files still queued before it is joined, so destruction can take as
// long as their syncs.
received_file_syncer_c::~received_file_syncer_c() {
  {
    std::lock_guard<std::mutex> l(_m);
    // Set under the lock, so that the thread cannot miss it between testing its condition and
    // starting to wait.
    _stop = true;
  }
  _work.notify_all();
  if (_thread.joinable()) _thread.join();
}

std::shared_ptr<received_file_syncer_c::job_s> received_file_syncer_c::start(std::string name,
                                                                             std::string final_name) {
  // Shared by the queue and the caller, so the job lives until both are done with it.
  auto job = std::make_shared<job_s>();
  job->name = std::move(name);
  job->final_name = std::move(final_name);
  {
    std::lock_guard<std::mutex> l(_m);
    _todo.push_back(job);
    // The thread starts with the first job, and under the lock, so that two callers cannot each
    // start one.
    if (!_thread.joinable()) _thread = std::thread([this] { _run(); });
  }
  _work.notify_one();
  return job;
}

// A negative ms waits without limit, zero only looks, and a positive one waits that long at most.
// Once this returns true, ok and error may be read, as they were written under the same lock
// before done.
bool received_file_syncer_c::wait(const job_s& job, int ms) {
  std::unique_lock<std::mutex> l(_m);
  if (ms < 0)
    _done.wait(l, [&] { return job.done; });
  else if (ms > 0)
    _done.wait_for(l, std::chrono::milliseconds(ms), [&] { return job.done; });
  return job.done;
}

void received_file_syncer_c::_run() {
  std::unique_lock<std::mutex> l(_m);
  for (;;) {
    // Every file given is synced, also at the end: its receiver waits for it.
    _work.wait(l, [&] { return _stop || !_todo.empty(); });
    if (_todo.empty()) return;
    std::shared_ptr<job_s> job = _todo.front();
    _todo.pop_front();
    // The sync runs without the lock; otherwise start and wait would stand still for as long as
    // the disk takes.
    l.unlock();
    const bool ok = make_received_file_durable_as(job->name, job->final_name);
    // Copied at once, before taking the lock or another call can change errno.
    const int error = ok ? 0 : errno;
    l.lock();
    job->ok = ok;
    // A failure without an errno becomes EIO, because the receiver takes a zero error for success.
    job->error = ok ? 0 : (error ? error : EIO);
    job->done = true;
    _done.notify_all();
  }
}

}  // namespace transport_n

// Begins a file from its first frame: finds or makes its record, opens the destination and takes
// the first packet. It returns with _rx->file still set when more packets are to come; otherwise
// _end_current_file closes the matter.
int32_t zknet_duplex_c::_recv_file(const zknet_header_c& header) {
  ZKTR_ENTRY("zknet_duplex_c::_recv_file");
  receive_state_s& rx = *_rx;
  const uint64_t first =
      header.test_flag(zknet_flag_aborted) ? 0 : zknet_header_c::packet_desc_length(header.packet_desc);
  if (header.pack_len + first) _traffic.statistics()->update_traffic_data(header.pack_len + first, false, false);
  rx.description.reset(new base_serial_data_c(_recv_buffer, static_cast<size_t>(header.pack_len)));
  base_serial_data_c& description = *rx.description;
  // The frame's body lies in the buffer as description, then packet: with a pack_len of 100, the
  // packet starts at byte 100.
  const unsigned char* packet = _recv_buffer + header.pack_len;
  const char* remote = _socket.remote_address_text();

  // A resend of a file still syncing finds it answered.
  for (const receive_state_s::syncing_s& item : rx.syncing)
    if (item.record->header.h_id == header.h_id || item.record->header.h_id == header.resumed_h_id) {
      // A resend has a new id and names the old one as resumed, hence the test of both. The loop
      // must end here, since settling takes items out of the list it walks over.
      _settle_synced_files(-1, 0);
      break;
    }
  received_file_data_c* record = _saved_files->get_saved_fl_data_or_add_new_item(header);
  if (record->packets_received != 0)
    ZKTR_PRINT(TR_DEBUG, "Received %s resent file %s, File ID=%u, Pack ID=%u, #packs=%u; rm.IP=%s\n",
               record->complete ? "complitely" : "partially", or_text(record->destination_name, ""), header.app_id,
               header.h_id, record->packets_received, remote);
  rx.file = record;
  // Remembered apart from the record, so that _end_current_file neither syncs nor hands on a file
  // that was already settled.
  rx.file_resent = record->complete;

  bool done = true;
  int32_t code;
  if (record->complete) {
    ZKTR_PRINT(TR_ERROR, "Received completely resent file, File ID=%u, Pack ID=%u; rm.IP=%s\n",
               record->header.app_id, record->header.h_id, remote);
    // With an error set, _proc_file_recv_packet drops the data, so the complete copy is not
    // written again while the sender's bytes are still read off the stream.
    record->error = zknet_resent;
    // Every resend of a complete file gets its answer, not only the first.
    record->error_reported = false;
    _deal_with_recv_error(record);
    code = _recv_first_packet(record, packet, done);
  } else {
    // No maker means that nothing was opened for this record yet. An existing one marks a resume,
    // which reopens the file and goes on behind what it holds.
    if (!record->maker) {
      description.rewind();
      const bool named = _on_to_be_received_file(record, &description);
      if (record->refusal != zknet_ok) {
        // Refused before anything is written: its bytes are read and dropped.
        record->error = record->refusal;
        record->remove_on_failure = true;
      } else {
        // A name is needed before the maker is created, so one is derived from the port and
        // scenario when the handler gave none.
        if (!named || !record->destination_name)
          record->_set_destination_file_name_by_scenario_id(_socket.local_port, _get_scenario_id());
        uint64_t chunk = _socket.chunk_length();
        if (chunk == 0) chunk = zknet_n::config_chunk_length();
        if (chunk == 0) chunk = 65536;
        record->create_receiver_packet_maker(remote, chunk);
      }
    } else {
      // An error already reported in the earlier attempt must not silence one of this attempt.
      record->error_reported = false;
      record->reopen_file();
    }
    // Tells the sender of a refusal or a failed open at once; the packets it still sends are taken
    // in and dropped.
    if (record->error != zknet_ok) _deal_with_recv_error(record);
    code = _recv_first_packet(record, packet, done);
  }
  // The rest of the file comes in later units.
  if (code == zknet_ok && !done) return zknet_ok;
  return _end_current_file(code);
}

int32_t zknet_duplex_c::_recv_first_packet(received_file_data_c* record, const unsigned char* packet, bool& done) {
  ZKTR_ENTRY("zknet_duplex_c::_recv_first_packet");
  // done stays true on each way out except the one where more packets are to follow.
  done = true;
  zknet_header_c& h = record->header;
  if (h.test_flag(zknet_flag_aborted)) return zknet_file_sending_aborted;
  const uint32_t length = zknet_header_c::packet_desc_length(h.packet_desc);
  // A header that describes no packet ends the file here, as for an empty file.
  if (length == 0) return zknet_ok;
  _proc_file_recv_packet(record, packet, length, zknet_header_c::packet_desc_count(h.packet_desc));
  // Only a last packet that was written without error makes the file complete; otherwise a resend
  // would be told that it is already here.
  if (h.test_flag(zknet_flag_last) && record->error == zknet_ok) record->complete = true;
  // While packets are missing the maker is marked inconsistent; the last packet's mark below
  // replaces this one.
  if (!record->complete && record->maker) record->maker->mark_consistent(false);
  if (h.test_flag(zknet_flag_last)) {
    if (record->maker) record->maker->mark_consistent(true);
    return zknet_ok;
  }
  done = false;
  return zknet_ok;
}

// Handles one unit that arrives while a file is open: a middle packet, a command or
// acknowledgement sent in between, or another header of the file. _rx->file must be set. zknet_ok
// from a middle packet leaves the file open.
int32_t zknet_duplex_c::_recv_file_unit(const unsigned char* block) {
  ZKTR_ENTRY("zknet_duplex_c::_recv_file_unit");
  received_file_data_c* record = _rx->file;
  zknet_header_c& h = record->header;
  const size_t hs = zknet_header_c::serialized_sizeof();
  zknet_header_c next;
  if (!next._serialize_from(block)) {
    // A middle packet: its descriptor, then the packet (from the receive buffer's fifth byte).
    _traffic.statistics()->update_traffic_data(hs, false, false);
    zknet_frame_n::middle_packet_s packet{};
    zknet_frame_n::read_middle_packet(block, zknet_frame_n::max_packet_length, packet);
    if (packet.to_read != 0) _traffic.statistics()->update_traffic_data(packet.to_read, false, false);
    if (packet.length != 0) _proc_file_recv_packet(record, _recv_buffer + 4, packet.length, packet.count);
    return zknet_ok;
  }
  _traffic.statistics()->update_traffic_data(hs, !is_file_frame(next), false);
  // pack_len comes from the peer, so it is held against the limit before anything relies on it.
  if (next.pack_len > _max_frame_length()) {
    ZKTR_PRINT(TR_ERROR, "Received %s with pack_len=%" PRIu64 " beyond the limit from %s\n", next.kind_name(),
               next.pack_len, _socket.remote_address_text());
    return _end_current_file(zknet_bad_app_header);
  }
  // Frames of other kinds may come between two packets. They are dealt with and the file stays
  // open; only their failure ends it.
  if (!is_file_frame(next)) {
    int32_t code = next.test_flag(zknet_flag_command) && !next.test_flag(zknet_flag_ack) ? _recv_command(next)
                                                                                          : _recv_ack(next);
    return code == zknet_ok ? code : _end_current_file(code);
  }
  if (next.h_id == h.h_id) {
    // The later header replaces the first one's values in the record, so the acknowledgement is
    // built from the last header's flags. The sender keeps one header object for the whole file,
    // so its earlier flags are still set there.
    h.version = next.version;
    h.flags = next.flags;
    h.h_id = next.h_id;
    h.resumed_h_id = next.resumed_h_id;
    h.app_id = next.app_id;
    h.pack_len = next.pack_len;
    h.error_code = next.error_code;
    h.packet_desc = next.packet_desc;
    if (h.test_flag(zknet_flag_aborted)) return _end_current_file(zknet_file_sending_aborted);
    const uint32_t length = zknet_header_c::packet_desc_length(h.packet_desc);
    if (length != 0) {
      _traffic.statistics()->update_traffic_data(length, false, false);
      // This packet starts at the beginning of the buffer, as the sender puts no description
      // behind a later header.
      _proc_file_recv_packet(record, _recv_buffer, length, zknet_header_c::packet_desc_count(h.packet_desc));
    }
    if (h.test_flag(zknet_flag_last) && record->error == zknet_ok) record->complete = true;
    if (!h.test_flag(zknet_flag_last)) return zknet_ok;
    if (record->maker) record->maker->mark_consistent(true);
    return _end_current_file(zknet_ok);
  }
  // Another file's header in the middle of this file.
  ZKTR_PRINT(TR_ERROR, "During receiving file %s, ID=%u, #packs=%u from %s appeared file_header with ID=%u\n",
             or_text(record->destination_name, ""), h.app_id, record->packets_received, _socket.remote_address_text(),
             next.app_id);
  std::string hex;
  char two[4];
  for (size_t i = 0; i < hs; ++i) {
    // Two digits, a blank and the closing zero fill the four bytes exactly.
    std::snprintf(two, sizeof two, "%02X ", block[i]);
    hex += two;
  }
  ZKTR_PRINT(TR_ERROR, "The appeared file_header buffer is %s\n", hex.c_str());
  // An earlier error is kept, as it tells more than the stop it led to.
  if (record->error == zknet_ok) record->error = zknet_file_receive_stopped;
  return _end_current_file(zknet_file_receive_stopped);
}

// Detaches the file from the receive state, closes it and sees that it is durable before it is
// answered. The sync either runs here or is left to the syncer, in which case _settle_synced_files
// does the rest and releases the record.
int32_t zknet_duplex_c::_end_current_file(int32_t code) {
  ZKTR_ENTRY("zknet_duplex_c::_end_current_file");
  receive_state_s& rx = *_rx;
  received_file_data_c* record = rx.file;
  std::unique_ptr<base_serial_data_c> description = std::move(rx.description);
  // Cleared before the settling below, so that the receiver no longer counts this file as open.
  rx.file = nullptr;
  if (!record) return code;
  if (rx.file_resent) {
    record->close_file(false);
    record->release();
    // A sender that stopped on our answer aborts the file: the normal end
    // here, not a reason to end the connection.
    return code == zknet_file_sending_aborted ? zknet_ok : code;
  }
  bool success = code == zknet_ok && record->error == zknet_ok;
  // Closing can itself fail and set the record's error, so the error is tested again after it.
  record->close_file(success && record->header.app_id == zft_sync_file);
  if (record->error != zknet_ok) {
    // Whole but not written out: refused as a file that cannot be synced is,
    // so that a resend brings it whole again rather than being told it is here.
    if (success) {
      record->complete = false;
      record->remove_on_failure = true;
    }
    success = false;
  }
  // Nothing is acknowledged or handed on before it is durable (unless the
  // receiver flushes it later itself). A receiver on its own thread of a
  // single stream (whose reads can look without waiting, plain or TLS) reads
  // the next file while this one syncs; a few files at most wait for their sync.
  zknet_single_socket_c* stream = _socket.multi_stream() ? nullptr : _socket.single_stream();
  // One that still has to take its final name is synced in any case.
  const bool sync_now = !record->settle_whole && (!record->durable_later || !record->final_name.empty());
  if (success && sync_now && rx.may_defer_syncs && stream && record->destination_name) {
    constexpr size_t most_syncing = 4;
    // With four files waiting, this waits for the oldest and also settles those behind it that are
    // already done.
    if (rx.syncing.size() >= most_syncing) _settle_synced_files(0, 1);
    if (!rx.syncer) rx.syncer = std::make_unique<transport_n::received_file_syncer_c>();
    // The entry keeps the record and its description until the sync ends, so the record is not
    // released on this path.
    rx.syncing.push_back(
        {record, std::move(description), rx.syncer->start(record->destination_name, record->final_name)});
    // Only looks, without waiting, for files whose sync has ended meanwhile.
    _settle_synced_files(0, 0);
    return code;
  }
  int error = 0;
  if (success && record->settle_whole) {
    // Cleared first, so that an old errno is not taken for the reason; a failure that sets none
    // counts as EIO.
    errno = 0;
    if (!record->settle_whole(*record)) error = errno ? errno : EIO;
  } else if (success && sync_now &&
             !make_received_file_durable_as(or_text(record->destination_name, ""), record->final_name)) {
    error = errno ? errno : EIO;
  }
  // Files still syncing go first: acknowledgements and hand-ons keep the order of arrival.
  _settle_synced_files(-1, 0);
  code = _settle_received_file(record, description.get(), code, success, error);
  record->release();
  return code;
}

// Settles files in the order they arrived. The first at_least of them are waited for without limit
// and the others for ms: (-1, 0) empties the list, (0, 1) waits for the oldest, and (0, 0) only
// looks.
void zknet_duplex_c::_settle_synced_files(int ms, size_t at_least) {
  ZKTR_ENTRY("zknet_duplex_c::_settle_synced_files");
  receive_state_s& rx = *_rx;
  // Settling can report an error, and _deal_with_recv_error calls this method again; the mark
  // stops that inner call from working on the list.
  if (rx.settling) return;
  rx.settling = true;
  for (size_t settled = 0; !rx.syncing.empty(); ++settled) {
    receive_state_s::syncing_s& front = rx.syncing.front();
    // Stops at the first unfinished file even if a later one is done, since answers must keep the
    // order of arrival.
    if (!rx.syncer->wait(*front.job, settled < at_least ? -1 : ms)) break;
    // Taken out of the list before it is settled, so that the list holds only files still to be
    // answered.
    receive_state_s::syncing_s item = std::move(front);
    rx.syncing.pop_front();
    _settle_received_file(item.record, item.description.get(), zknet_ok, true, item.job->ok ? 0 : item.job->error);
    item.record->release();
  }
  rx.settling = false;
}

// The last step for each received file except a resend of a complete one: success is acknowledged
// and handed on, failure is reported and, where marked so, its file and record are removed.
int32_t zknet_duplex_c::_settle_received_file(received_file_data_c* record, base_serial_data_c* description,
                                              int32_t code, bool success, int sync_error) {
  ZKTR_ENTRY("zknet_duplex_c::_settle_received_file");
  const char* remote = _socket.remote_address_text();
  // A file that cannot be synced is refused, and the sender keeps it and
  // sends it again.
  if (success && sync_error != 0) {
    _last_system_error = static_cast<uint32_t>(sync_error);
    ZKTR_PRINT(TR_ERROR, "ZKNET unable to sync received file %s to disk, errno=%d\n",
               or_text(record->destination_name, "Unknown"), sync_error);
    record->error = zknet_cannot_write_dest_file;
    success = false;
    // Refused: a resend must bring the whole file again, not be told it is here.
    record->complete = false;
    record->remove_on_failure = true;
  }
  ZKTR_PRINT(TR_DEVELOPMENT, "Received file %s, h_id=%u, app_id=%u; rm.IP=%s; compressed=%d, to decompr=%d\n",
             or_text(record->destination_name, ""), record->header.h_id, record->header.app_id, remote,
             record->compressed ? 1 : 0, record->decompress ? 1 : 0);

  if (success) {
    if (!record->final_name.empty()) {
      // The record takes the final name before the handler is called, which is given the name the
      // file now has.
      record->set_destination_file_name(record->final_name.c_str());
      record->final_name.clear();
    }
    base_serial_data_c none;
    _end_file_recv_send_ack(record, description ? description : &none);
    // The room is returned only after the file was handed on; files waiting for their sync
    // therefore still count against the budget.
    record->give_back_budget();
  } else {
    if (code == zknet_file_sending_aborted) {
      record->error = zknet_file_sending_aborted;
      _deal_with_recv_error(record);
      // A sender that gives up one file has not broken the connection, so the caller gets
      // zknet_ok.
      code = zknet_ok;
      if (record->remove_on_abort) record->remove_on_failure = true;
    } else if (record->error != zknet_ok) {
      _deal_with_recv_error(record);
    }
    // Without this mark the partial file and its record stay, and a later attempt can resume from
    // them.
    if (record->remove_on_failure) {
      // A file its receiver settles is at its name only once settled: the name holds another's bytes.
      if (record->destination_name && !record->settle_whole)
        file_manipulation_n::remove_path(record->destination_name);
      _saved_files->remove_saved_data_holder(record->header.h_id);
    }
  }
  return code;
}

void zknet_duplex_c::_proc_file_recv_packet(received_file_data_c* record, const unsigned char* packet,
                                            uint32_t length, uint32_t count) {
  ZKTR_ENTRY("zknet_duplex_c::_proc_file_recv_packet");
  // After an error the remaining packets of the file still arrive; they are passed over here while
  // the connection goes on.
  if (record->error != zknet_ok || !record->maker) return;
  if (record->maker->process_received_packet(reinterpret_cast<const char*>(packet), length)) {
    // One received packet may stand for several packets of the source, so the sender's count is
    // added, not one.
    record->packets_received += count;
    const uint64_t at = record->maker->get_source_position();
    record->good_position = static_cast<int64_t>(at);
    const bool over = record->size_limit && at > record->size_limit;
    // Only growth beyond what was charged is taken: with 100000 charged and a position of 165536,
    // it asks for 65536. Without a budget, or when the position is not past the charge, there is
    // room at once.
    auto room = [&] { return !record->budget || at <= record->charged || record->budget->take(at - record->charged); };
    // Files still syncing hold room until they are answered.
    bool taken = !over && room();
    if (!over && !taken && !_rx->syncing.empty()) {
      // Settling finished files gives their room back, so the request is tried once more before
      // the file is refused.
      _settle_synced_files(-1, 0);
      taken = room();
    }
    if (taken) {
      if (at > record->charged) record->charged = at;
      // Made durable later too: that flush syncs this file, not the file system.
      record->write_back_behind(at);
      return;
    }
    ZKTR_PRINT(TR_ERROR, "File %s from %s is refused: %s\n", or_text(record->destination_name, "Unknown"),
               _socket.remote_address_text(),
               over ? "it is larger than this connection's files may be"
                    : "the files being received hold all the room they may have");
    record->error = zknet_not_enough_disk_space;
    // A resume could not help a file that does not fit, so its part is not kept.
    record->remove_on_failure = true;
    _deal_with_recv_error(record);
    return;
  }
  uint32_t system_code = 0;
  const uint32_t kind = record->maker->get_error(&system_code);
  if (system_code != base_packets_maker_c::no_code) _last_system_error = system_code;
  // Done before the error is reported, so that a sender that asks after hearing of it gets a count
  // the disk bears out.
  keep_only_packets_on_disk(record);
  record->error = zknet_n::maker_error_to_err(kind, system_code);
  if (record->error != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "ZKNET unable to write into file %s, err=%s\n", or_text(record->destination_name, "Unknown"),
               zknet_n::status_text(record->error));
  } else {
    // A failed write must not leave zknet_ok in the record, or the file would later pass as
    // received.
    record->error = zknet_cannot_write_temp_file;
    ZKTR_PRINT(TR_ERROR, "ZKNET unable to write into file %s for unclear reason.\n",
               or_text(record->destination_name, "Unknown"));
  }
  _deal_with_recv_error(record);
}

// Hands the file on and acknowledges it in one of three ways: with no acknowledgement, with an
// empty one sent before the handler runs, or with one that carries the handler's reply.
int32_t zknet_duplex_c::_end_file_recv_send_ack(received_file_data_c* record, base_serial_data_c* description) {
  ZKTR_ENTRY("zknet_duplex_c::_end_file_recv_send_ack");
  record->complete = true;
  // The description may have been read already when the destination was named, so the handler gets
  // it from its start again.
  description->rewind();
  zknet_header_c& h = record->header;
  // Data decompressed on arrival are plain on disk, so the flag must no longer say otherwise to
  // the handler.
  if (h.test_flag(zknet_flag_compressed) && record->decompress) h.flags &= ~uint32_t(zknet_flag_compressed);
  // What was written is still compressed unless it was decompressed on arrival.
  const bool compressed = h.test_flag(zknet_flag_compressed);
  const char* name = or_text(record->destination_name, "Unnamed");
  if (!h.test_flag(zknet_flag_ack_requested)) {
    _on_receive_file_of(*record, h.app_id, name, compressed, description, nullptr);
    return zknet_ok;
  }
  if (!h.test_flag(zknet_flag_reply)) {
    zknet_header_c ack = zknet_header_c::ack_for(h);
    ack.pack_len = 0;
    _send_comm_or_ack_threadpool(ack, nullptr);
    _on_receive_file_of(*record, h.app_id, name, compressed, description, nullptr);
    return zknet_ok;
  }
  base_serial_data_c reply;
  // The reply comes from the handler, so here the handler must run first. If it returns false, no
  // acknowledgement is sent from here.
  if (_on_receive_file_of(*record, h.app_id, name, compressed, description, &reply)) {
    zknet_header_c ack = zknet_header_c::ack_for(h);
    ack.pack_len = reply.get_size();
    ack.error_code = 0;
    _send_comm_or_ack_threadpool(ack, reply.get_size() ? &reply : nullptr);
  }
  return zknet_ok;
}

void zknet_duplex_c::_deal_with_recv_error(received_file_data_c* record) {
  ZKTR_ENTRY("zknet_duplex_c::_deal_with_recv_error");
  // A file is reported once, though each later step may meet the same error; a new attempt clears
  // the mark.
  if (record->error_reported) return;
  // Earlier files still syncing are answered first.
  _settle_synced_files(-1, 0);
  record->error_reported = true;
  _on_receive_error(record->error, record->destination_name);
  // The local handler hears of these two as well, but no error acknowledgement is sent for them.
  if (record->error == zknet_file_sending_aborted || record->error == zknet_file_receive_stopped) return;
  zknet_header_c ack = zknet_header_c::ack_for(record->header);
  ack.flags |= zknet_flag_error;
  ack.error_code = static_cast<uint32_t>(record->error);
  ack.pack_len = 0;
  _send_comm_or_ack_threadpool(ack, nullptr);
}
