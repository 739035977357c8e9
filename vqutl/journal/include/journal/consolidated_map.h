// Consolidated journal maps (kind 16): the items of a replica's queue become
// journal records whose file data is read from the cycle's snapshot when the
// map is packed. Maps are cut after the write that takes their data past the
// map size, and handed to the map sender.
//
//   jc_sender_c sender(&maps, snapshot_roots, 65536, 1048576, &counter);
//   sender.send_consolidated_events(&reader);
//   sender.add_item(&bookmark);
//   sender.builder().close_map(done);
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class event_item_c;
class event_item_reader_c;
class journal_consolidate_content_map_c;
class mtk_event_c;

// Where finished maps go (scheduled replication).
class map_sender_c {
 public:
  virtual ~map_sender_c() = default;
  // The spool path of the next map.
  virtual bool make_file_name(std::string* name) = 0;
  // Takes the map.
  virtual bool send_map(journal_consolidate_content_map_c* map, int64_t map_time, uint64_t items_read) = 0;
  virtual bool is_stopped() = 0;
  virtual void resume() {}
  virtual void stop() {}
  virtual bool has_receivers() = 0;
};

// Event numbers of the records of consolidated maps, from 1; shared by the
// intake thread and the sending thread.
class consolidated_event_counter_c {
 public:
  uint64_t next() { return _last.fetch_add(1) + 1; }
  uint64_t last() const { return _last.load(); }

 private:
  std::atomic<uint64_t> _last{0};
};

class consolidated_map_builder_c {
 public:
  // snapshot_roots: the directory (an engine path) each root index is read
  // under; an empty one has none.
  consolidated_map_builder_c(map_sender_c* sender, std::vector<std::string> snapshot_roots, uint32_t map_size);
  ~consolidated_map_builder_c();
  consolidated_map_builder_c(const consolidated_map_builder_c&) = delete;
  consolidated_map_builder_c& operator=(const consolidated_map_builder_c&) = delete;

  bool open_map();
  // Closes the map once its write data passes the map size.
  void add_data_bytes(uint32_t count);
  // False, with the map dropped, when there is none or it holds no record.
  bool close_map(mtk_event_c* done_event);

  // The root directory of a root index; null when there is none.
  const std::string* snapshot_root(uint16_t index) const;
  bool stopped() const { return _sender->is_stopped(); }
  journal_consolidate_content_map_c* map() const { return _map.get(); }
  int64_t map_time() const { return _map_time; }
  uint64_t items_read = 0;
  uint64_t maps_sent = 0;

 private:
  map_sender_c* _sender;
  std::unique_ptr<journal_consolidate_content_map_c> _map;
  std::string _file_name;
  std::vector<std::string> _snapshot_roots;
  int64_t _map_time = 0;
  uint32_t _map_size;
  uint64_t _map_data_bytes = 0;
};

class jc_sender_c {
 public:
  jc_sender_c(map_sender_c* sender, std::vector<std::string> snapshot_roots, uint32_t write_block_size,
              uint32_t map_size, consolidated_event_counter_c* counter);
  // Every item of the reader into maps, the last one closed too. False when
  // the map sender stopped the sending (its map then stays open).
  bool send_consolidated_events(event_item_reader_c* reader);
  // Adds one item with the next event number, opening a map when none is open.
  bool add_item(event_item_c* item);
  consolidated_map_builder_c& builder() { return _builder; }
  // Data bytes of the write records sent.
  uint64_t data_bytes() const { return _data_bytes; }

 private:
  // False when the item is left out (its file is gone, or its write lies beyond the file).
  bool _prepare(event_item_c* item, const std::string& root);

  consolidated_map_builder_c _builder;
  consolidated_event_counter_c* _counter;
  uint32_t _write_block_size;
  uint64_t _data_bytes = 0;
};
