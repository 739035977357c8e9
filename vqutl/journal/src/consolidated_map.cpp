/*
 * Turns a stream of event items into consolidated journal maps. jc_sender_c reads the items,
 * completes each from the file in its snapshot root and adds it to the builder's current map. The
 * builder opens a map when the first item needs one and closes it once its data passes the size
 * limit or the reader ends. A closed map is saved to disk first and only then handed to the
 * sender.
 */
#include "journal/consolidated_map.h"

#include <cinttypes>

#include "journal/event_items.h"
#include "journal/journal_content_map.h"
#include "platform/wall_clock.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"

consolidated_map_builder_c::consolidated_map_builder_c(map_sender_c* sender, std::vector<std::string> snapshot_roots,
                                                       uint32_t map_size)
    : _sender(sender), _snapshot_roots(std::move(snapshot_roots)), _map_size(map_size) {}

consolidated_map_builder_c::~consolidated_map_builder_c() = default;

// Null covers both an unknown index and a root without a path; send_consolidated_events skips the
// items of such roots.
const std::string* consolidated_map_builder_c::snapshot_root(uint16_t index) const {
  if (index >= _snapshot_roots.size() || _snapshot_roots[index].empty()) return nullptr;
  return &_snapshot_roots[index];
}

bool consolidated_map_builder_c::open_map() {
  ZKTR_ENTRY("consolidated_map_builder_c::open_map");
  std::string name;
  if (!_sender->make_file_name(&name) || name.empty()) {
    ZKTR_PRINT(TR_ERROR, "No name for a consolidated journal map\n");
    return false;
  }
  _map = std::make_unique<journal_consolidate_content_map_c>();
  _map->set_root_dirs(_snapshot_roots);
  _file_name = name;
  _map_time = plat::wall_time_s();
  _map_data_bytes = 0;
  // The journal header: size, version 0x10.05, build 7, time, flags.
  unsigned char h[22];
  // The fields fill the array without a gap: 2 bytes of size, 2 of version, 2 of build, 8 of time
  // and 8 of flags make 22.
  be_n::put16(h, 22);
  h[2] = 0x10;
  h[3] = 0x05;
  be_n::put16(h + 4, 7);
  be_n::put64(h + 6, static_cast<uint64_t>(_map_time));
  be_n::put64(h + 14, 0x1C);
  return _map->add_consolidate_entry(h, sizeof h, 0, 0, 0, "");
}

// The limit must be passed, not just reached: with a map size of 100, items of 60 and 40 leave the
// map open and one more byte closes it.
void consolidated_map_builder_c::add_data_bytes(uint32_t count) {
  _map_data_bytes += count;
  if (_map_data_bytes > _map_size) {
    close_map(nullptr);
    _map_data_bytes = 0;
  }
}

bool consolidated_map_builder_c::close_map(mtk_event_c* done_event) {
  ZKTR_ENTRY("consolidated_map_builder_c::close_map");
  if (!_map || _map->is_empty()) {
    _map.reset();
    return false;
  }
  // Moved out before saving, so the builder holds no map whatever the outcome and the next item
  // opens a new one.
  std::unique_ptr<journal_consolidate_content_map_c> map = std::move(_map);
  if (done_event) map->done_event = done_event;
  if (!map->save_on_disk(_file_name.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to save consolidated journal map %s\n", _file_name.c_str());
    return false;
  }
  if (_sender->has_receivers()) {
    ++maps_sent;
    // Ownership goes to send_map. Without receivers the map is freed here, and only its saved file
    // remains.
    _sender->send_map(map.release(), _map_time, items_read);
  }
  return true;
}

jc_sender_c::jc_sender_c(map_sender_c* sender, std::vector<std::string> snapshot_roots, uint32_t write_block_size,
                         uint32_t map_size, consolidated_event_counter_c* counter)
    : _builder(sender, std::move(snapshot_roots), map_size), _counter(counter), _write_block_size(write_block_size) {}

// Fills in the time, mode and length from the snapshot; false makes the caller skip the item.
bool jc_sender_c::_prepare(event_item_c* item, const std::string& root) {
  ZKTR_ENTRY("jc_sender_c::_prepare");
  const uint8_t type = item->type();
  // These need nothing from the file, which after a removal or rename may not be at this path, so
  // they take the current time.
  if ((type == jtype::create && item->is_dir()) || type == jtype::remove || type == jtype::rename) {
    item->time = plat::wall_time_s();
    return true;
  }
  // Engine paths join with "/"; items keep the change tree's separators.
  const std::string path = item->path.empty() ? root : root + "/" + item->path;
  file_prop_access_c access;
  file_prop_data_s props;
  if (!access.load_file_properties_from_disk(path.c_str(), &props, nullptr)) return false;
  if (type == jtype::create) static_cast<create_event_item_c*>(item)->mode = props.mode.mode();
  if (type == jtype::change_attributes) static_cast<change_attributes_event_item_c*>(item)->mode = props.mode.mode();
  if (type == jtype::write) {
    auto* w = static_cast<write_event_item_c*>(item);
    if (w->offset >= props.size) {
      ZKTR_PRINT(TR_ERROR, "Offset greater than file size, invalid offset,offset = %" PRIu64 ",file size= %" PRId64,
                 w->offset, static_cast<int64_t>(props.size));
      return false;
    }
    // Cuts a write at the file's end: offset 8192 and length 4096 in a file of 10000 bytes leave
    // 1808. The test above ensures that the subtraction stays positive.
    if (w->offset + w->length > props.size) w->length = static_cast<uint32_t>(props.size - w->offset);
  }
  item->time = props.mtime;
  return true;
}

bool jc_sender_c::add_item(event_item_c* item) {
  item->event_id = _counter->next();
  if (!_builder.map() && !_builder.open_map()) return false;
  return item->add_to_map(_builder.map());
}

bool jc_sender_c::send_consolidated_events(event_item_reader_c* reader) {
  ZKTR_ENTRY("jc_sender_c::send_consolidated_events");
  uint64_t left = 0;
  try {
    left = reader->remaining();
  } catch (const std::exception& e) {
    ZKTR_PRINT(TR_ERROR, "%s\n", e.what());
    return false;
  }
  if (left == 0) return true;
  for (event_item_c* item = reader->first(); item; item = reader->next()) {
    if (_builder.stopped()) return false;
    ++_builder.items_read;
    const std::string* root = _builder.snapshot_root(item->root_index);
    if (!root || !_prepare(item, *root)) continue;
    if (!add_item(item)) return false;
    if (item->type() == jtype::write) {
      // Counted after the item was added, so the item that passes the limit is still in the map
      // being closed.
      const uint32_t n = item->data_length();
      _data_bytes += n;
      _builder.add_data_bytes(n);
    }
  }
  // The last map is usually below the limit, so nothing else would close it.
  _builder.close_map(nullptr);
  return true;
}
