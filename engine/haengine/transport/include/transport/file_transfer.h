// The records of a file transfer over a duplex connection: the file to send,
// the arriving file as the receiving callbacks see it, the record the
// transport keeps of an arriving file (with the packet maker that writes it)
// and the list of partly received files a connection keeps for a resume.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mtk/sync.h"
#include "transport/frame.h"
#include "transport/z_file.h"
#include "transport/zknet_duplex.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

class base_packets_maker_c;
class packets_maker_creator_c;

// A file to send. The serial bytes are the file's description.
class send_file_data_c : public base_serial_data_c {
 public:
  // Compression kinds: the message's own, which the description carries.
  static constexpr int32_t compr_none = z_file_c::compr_none;
  static constexpr int32_t compr_while_sending = z_file_c::compr_while_sending;
  static constexpr int32_t compr_package = z_file_c::compr_package;

  send_file_data_c() = default;
  send_file_data_c(const send_file_data_c&) = delete;
  send_file_data_c& operator=(const send_file_data_c& other);
  ~send_file_data_c() override = default;

  // Rewinds the description and clears app_id, last h_id, name and
  // compression kind; the description bytes stay.
  virtual void clean();

  // The name for trace lines: "UnNamed" when empty.
  const char* trace_name() const;

  int32_t app_id = 0;
  // Before a send the h_id of this file's previous transfer (0 = none);
  // after it the h_id of the new transfer.
  uint32_t last_h_id = 0;
  utl_stream_c name;
  int32_t compression = compr_none;
  int32_t no_buffering = 0;  // for the message layer's own creator
};

// A file that is arriving, as the receiving callbacks see it. Everything but
// the header, the destination name and compressed is the callback's to set.
class tobe_received_file_data_c {
 public:
  // Maker kinds.
  static constexpr int32_t maker_whole_file = 0;
  static constexpr int32_t maker_by_creator = 1;

  explicit tobe_received_file_data_c(const zknet_header_c& header);
  virtual ~tobe_received_file_data_c();
  tobe_received_file_data_c(const tobe_received_file_data_c&) = delete;
  tobe_received_file_data_c& operator=(const tobe_received_file_data_c&) = delete;

  // A copy of name (none clears it).
  void set_destination_file_name(const char* name);
  // "<tmp>/recv_<port>/<scenario>/<h_id>.<app_id>"; false (name left alone)
  // when it would not fit the engine's path buffer.
  bool _set_destination_file_name_by_scenario_id(uint16_t local_port, uint32_t scenario_id);
  const char* destination_file_name() const { return destination_name; }

  zknet_header_c header;
  int64_t expected_size = 0;  // 0 = unknown
  char* destination_name = nullptr;  // owned
  bool compressed = false;           // the header had 0x020
  bool decompress = false;
  bool remove_on_failure = false;
  // The sender's abort (21) removes the file too, as a failure does with
  // remove_on_failure: for a file its sender drops once it has aborted it,
  // which would otherwise wait for a resume that never comes.
  bool remove_on_abort = false;
  bool no_buffering = false;
  uint64_t modification_time = 0;  // set on a complete "SyncFile"; 0 = none
  bool refused = false;
  // The receiver makes the data durable itself, later and in one pass
  // (synchronisation files: the replica flushes a root before it reports it
  // synchronised): no flush of this file before its acknowledgement.
  bool durable_later = false;
  // The receiver made the destination's directory itself (placement walks
  // it beneath its root): the transport does not look it up again.
  bool directory_ready = false;
  // A whole file the receiver has just created itself and left open for
  // writing (owned; -1: none): written through it, the name not opened again.
  int created_handle = -1;
  // created_handle is a file that was already there: written over from its
  // start and cut where the data ends, never truncated first.
  bool created_over_old = false;
  packets_maker_creator_c* maker_creator = nullptr;  // owned
  int32_t maker_kind = maker_whole_file;
  // Set by the receiver to refuse the file before anything of it reaches the
  // disk (no directory, no file): the code the sender's acknowledgement gets.
  int32_t refusal = 0;
  // Bytes the destination may reach (0: no bound); beyond, the file is
  // refused with 4 and what arrived is removed.
  uint64_t size_limit = 0;
  // The bytes of arriving files that a group of connections may hold at once
  // (null: none); the file draws on it until it is complete or gone.
  class receive_budget_c* budget = nullptr;
  // The transport named the destination in its own folder: a file that never
  // became whole goes with its record (nothing can resume it then).
  bool remove_if_incomplete = false;
  // The name the file takes once whole (empty: destination_name is its
  // name). Written under destination_name in the same directory, synced,
  // renamed onto this name with the directory synced, then acknowledged: a
  // reader of the directory never finds a part of it under this name.
  std::string final_name;
  // Set by the receiver to make the whole, closed file durable itself in
  // place of the transport's sync (or to find it needs nothing): run before
  // the acknowledgement; false refuses the file as a failed sync does (errno
  // says why), but the destination is never removed: its name holds what
  // stood there before.
  std::function<bool(tobe_received_file_data_c&)> settle_whole;
  // Set by the receiver when it read the message it was given and changed
  // nothing in it: the file's end then takes that message, kept here with the
  // bytes it was read from, instead of reading the same description again.
  bool message_unchanged = false;
  std::unique_ptr<z_file_c> kept_message;
  std::string kept_description;
};

// Bytes of arriving files a group of connections may hold at once.
class receive_budget_c {
 public:
  explicit receive_budget_c(uint64_t limit) : _limit(limit) {}
  // False (nothing taken) when n more would pass the limit.
  bool take(uint64_t n);
  void give_back(uint64_t n) { _held.fetch_sub(n); }
  uint64_t held() const { return _held.load(); }
  uint64_t limit() const { return _limit.load(); }
  void set_limit(uint64_t limit) { _limit.store(limit); }

 private:
  std::atomic<uint64_t> _held{0};
  std::atomic<uint64_t> _limit;
};

// The transport's record of an arriving file. Reference counted: the saved
// list holds one reference, every receiving step that works on it another.
class received_file_data_c : public tobe_received_file_data_c {
 public:
  explicit received_file_data_c(const zknet_header_c& header);
  // Closes the file (without the time) and deletes the maker.
  ~received_file_data_c() override;

  // Makes the maker that writes the destination; the result is the
  // record's error (0 when the maker is there and open, or kind "none").
  int32_t create_receiver_packet_maker(const char* remote, uint64_t packet_size);
  // Finishes and closes the destination; with apply_time a "SyncFile" gets
  // its modification time.
  void close_file(bool apply_time);
  // Reopens a partly written destination where its maker stopped.
  void reopen_file();

  void add_ref() { references.increase(1); }
  // Deletes the record with the last reference.
  void release();

  bool complete = false;
  bool error_reported = false;
  int32_t error = 0;
  uint32_t packets_received = 0;
  mtk_ref_counter_c references;
  base_packets_maker_c* maker = nullptr;  // owned
  // The maker writes a whole file as it comes and nothing at its close: the
  // modification time can be set through the open file.
  bool plain_maker = false;
  // Where the destination stood after the last packet written whole (-1:
  // unknown); a resume goes on from there, not after a torn packet.
  int64_t good_position = -1;
  // Drawn on the budget so far; given back once complete or gone.
  uint64_t charged = 0;
  void give_back_budget();
  // A received file is written back while the rest arrives, so that the flush
  // at its end (or its receiver's later one) waits for the last part only:
  // write-back was last started from written_back_from, up to written_back_to.
  static constexpr uint64_t write_back_step = uint64_t(8) << 20;
  uint64_t written_back_from = 0, written_back_to = 0;
  void write_back_behind(uint64_t at);
};

// The records of one connection, most recently used first. The list holds
// one reference of each.
class zknet_duplex_c::rec_files_data_saver_c : public ptr_list_ct<received_file_data_c> {
 public:
  static constexpr uint64_t default_max_items = 20;

  rec_files_data_saver_c();
  ~rec_files_data_saver_c() override;

  // The record the header continues (by resumed_h_id), brought up to date and
  // moved to the front, or a new one; one reference for the caller.
  received_file_data_c* get_saved_fl_data_or_add_new_item(const zknet_header_c& header);
  // Packets received of the record with that h_id and whether it is
  // complete; 0 and false when there is none.
  uint32_t check_saved_fl_data(uint32_t h_id, bool& completed);
  void remove_saved_data_holder(uint32_t h_id);
  void set_max_num_saved_items(uint64_t n);
  void _remove_last();
  // Removes and releases every record.
  void remove_and_release_all();

  uint64_t max_items() { return _max_items; }

 private:
  received_file_data_c* _find(uint32_t h_id);

  uint64_t _max_items = default_max_items;
};

using rec_files_data_saver_c = zknet_duplex_c::rec_files_data_saver_c;

namespace zknet_n {

// Removes what an earlier run left of files the transport received into its
// own folder for the listening port ("<tmp>/recv_<port>"): nothing can resume
// them after a restart. Before the port accepts its first connection.
void remove_received_leftovers(uint16_t local_port);

// A packet maker's error kind and system code as a status code.
int32_t maker_error_to_err(uint32_t kind, uint32_t system_code);

// Whether "TimestampRealtimeSync" lets a complete "SyncFile" take its time
// (read once per process; true by default).
bool timestamp_realtime_sync();
// Forgets the setting; the next question reads it again.
void forget_timestamp_realtime_sync();

// The answer to the query of a partly received file: data holds the earlier
// h_id (big-endian, 0 when fewer than 4 bytes came); the reply gets the
// packets received and the completed flag, or stays empty when both are 0.
void answer_resume_query(rec_files_data_saver_c& saved, const void* data, size_t n, const char* remote,
                         base_serial_data_c& reply);

// maker wrapped in a zip maker (source_is_package: the maker's source already
// is a package, sent chunk by chunk as it is); null, with maker deleted,
// when memory runs out.
base_packets_maker_c* wrap_zip_maker(base_packets_maker_c* maker, bool source_is_package);

}  // namespace zknet_n
