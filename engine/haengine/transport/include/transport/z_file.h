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

// File kinds, one row each: the identifier (zft_<identifier>), the kind number
// (what the transfer carries), the name (the transfer's name) and the
// file-name extension (null: none of its own). The enumeration and the table
// of names come from these rows, so a number is written once.
// X(identifier, kind, name, extension)
#define Z_FILE_TYPES(X) \
  X(config, 0, "Config", "vkf") \
  X(journal, 1, "Journal", "1") \
  X(jour_map, 2, "JourMap", "2") \
  X(repl_state, 3, "ReplState", "3") \
  X(report, 4, "Report", "xml") \
  X(dir_snapshot, 5, "DirSnapshot", "5") \
  X(sync_job, 6, "SyncJob", "6") \
  X(sync_file, 7, "SyncFile", "7") \
  X(jour_bookmark, 8, "jourBookmark", "8") \
  X(sync_bin_diff, 9, "SyncBinDiff", "9") \
  X(share_snapshot, 10, "ShareSnapshot", "10") \
  X(system_state, 11, "SystemState", "11") \
  X(sys_state_rest, 12, "SysStateRest", "11") \
  X(dr_info, 13, "DrInfo", "13") \
  X(rewind_by_list, 14, "RewindByList", "12") \
  X(sps_iis_config, 15, "SpsIisConifg", "zkgz") \
  X(jour_consolidate_map, 16, "JourConsolidateMap", "14") \
  X(jour_event_items, 17, "JourEventItems", "15") \
  X(iis_metabase_config, 18, "IisMetabaseConfig", "zkgz") \
  X(registry_sync, 19, "RegistrySync", "zkgz") \
  X(sync_job_data, 20, "SyncJobData", "60") \
  X(hardlink_info, 21, "Hardlinkinfo", "hlink") \
  X(group_config, 22, "GroupConfig", "vkf") \
  X(p2v_metadata, 23, "P2VMetadata", "pac") \
  X(cloud_config, 24, "CloudConfig", "xml") \
  X(updated_config, 25, "UpdatedConfig", "vkf") \
  X(misc, 26, "Misc", "misc") \
  X(cbt_bitmap_file, 27, "CBTBitmapFile", nullptr)

enum z_file_type_e : int32_t {
#define Z_FILE_TYPE_ENUMERATOR(id, kind, name, extension) zft_##id = kind,
  Z_FILE_TYPES(Z_FILE_TYPE_ENUMERATOR)
#undef Z_FILE_TYPE_ENUMERATOR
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
  // The same, the value tree taken from other (left empty there).
  z_file_c(z_file_c&& other);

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
