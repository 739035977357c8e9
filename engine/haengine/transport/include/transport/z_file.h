// File messages: the engine message that announces a file transfer. It names
// the kind of file, where the content comes from (a path, an open file object
// or a content map; exactly one) and how the transfer is compressed. The
// sending layer serialises it as the transfer's description; the receiving
// layer rebuilds it from there.
//
//   z_file_c f(zft_sync_file, "C:/data/x.db", 'R', 2);
//   f.set_compr(z_file_c::compr_while_sending);
//   base_serial_data_c out;
//   f._serialize(out);
#pragma once
#include <cstdint>

#include "transport/z_message.h"
#include "utl/stream.h"

class basic_file_c;
class content_map_c;

// File kinds; each has a name (the transfer's name) and a file-name extension.
enum z_file_type_e : int32_t {
  zft_config = 0,
  zft_journal = 1,
  zft_jour_map = 2,
  zft_repl_state = 3,
  zft_report = 4,
  zft_dir_snapshot = 5,
  zft_sync_job = 6,
  zft_sync_file = 7,
  zft_jour_bookmark = 8,
  zft_sync_bin_diff = 9,
  zft_share_snapshot = 10,
  zft_system_state = 11,
  zft_sys_state_rest = 12,
  zft_dr_info = 13,
  zft_rewind_by_list = 14,
  zft_sps_iis_config = 15,
  zft_jour_consolidate_map = 16,
  zft_jour_event_items = 17,
  zft_iis_metabase_config = 18,
  zft_registry_sync = 19,
  zft_sync_job_data = 20,
  zft_hardlink_info = 21,
  zft_group_config = 22,
  zft_p2v_metadata = 23,
  zft_cloud_config = 24,
  zft_updated_config = 25,
  zft_misc = 26,
  zft_cbt_bitmap_file = 27,
  // Number of kinds; also the kind of a message made empty.
  zft_count = 28,
};

class z_file_c : public z_c {
 public:
  // Compression kinds.
  static constexpr int32_t compr_none = 0;
  static constexpr int32_t compr_while_sending = 1;
  static constexpr int32_t compr_package = 2;

  // Route '?', recipient 0, kind 28, no source: for messages about to be read.
  z_file_c();
  z_file_c(int32_t type, const char* path, int32_t route, uint64_t recipient_id);
  z_file_c(int32_t type, content_map_c* map, int32_t route, uint64_t recipient_id);
  z_file_c(int32_t type, basic_file_c* file, int32_t route, uint64_t recipient_id);
  // Every field, Ack and UsrFlg included.
  z_file_c(const z_file_c& other);

  ~z_file_c() override;
  using z_c::copy;
  bool to_xml(xml_item_c* item) override;
  // True only when "Type", "Compr" and "Ack" are all present.
  bool from_xml(xml_item_c* item) override;
  // Header, values, kind, compression and sources; not Ack nor UsrFlg.
  virtual bool copy(const z_file_c& other);

  // The name, else the map's file name, else the file object's name, else null.
  const char* file_name() const;

  // Null outside 0..27.
  static const char* name_by_file_type(int32_t type);
  // No leading dot; "unknown extension" outside the table.
  static const char* file_extension(int32_t type);

  utl_stream_c& name() { return _name; }
  const utl_stream_c& name() const { return _name; }
  basic_file_c* file() const { return _file; }
  content_map_c* map() const { return _map; }
  int32_t type() const { return _type; }
  void set_type(int32_t type) { _type = type; }
  int32_t compr() const { return _compr; }
  void set_compr(int32_t compr) { _compr = compr; }
  int32_t ack() const { return _ack; }
  void set_ack(int32_t ack) { _ack = ack; }
  int32_t usr_flg() const { return _usr_flg; }
  void set_usr_flg(int32_t flags) { _usr_flg = flags; }

 private:
  utl_stream_c _name;
  basic_file_c* _file = nullptr;
  content_map_c* _map = nullptr;
  int32_t _type;
  int32_t _compr = 0;
  int32_t _ack = 0;
  int32_t _usr_flg = 0;
};
