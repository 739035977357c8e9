/*
 * Counts what a connection sends and receives, derives sending speeds, and carries the figures to
 * and from XML. It also decides whether a file being sent must stop, and slows sending down to a
 * bandwidth limit. zknet_stats_c guards its figures with its own lock, while zknet_traffic_data_c
 * holds one such object, owned or lent, and adds the abort state and the _idle event. A file runs
 * from reset_current_file to clean_traffic_data, which sets _idle again and so releases an abort
 * that waits for the file to end. The bandwidth limiter stands apart and needs before_send_chunk
 * and after_send_chunk around each chunk.
 */
#include "transport/zknet_stats.h"

#include <functional>
#include <utility>

#include "tlog/zktr.h"
#include "transport/zknet_status.h"
#include "utl/xml_item.h"

base_stats_c::~base_stats_c() = default;

// Logs the mismatch and returns false, so a caller can pass the result straight on as its own
// failure.
bool base_stats_c::_wrong_type(const char* class_name) {
  ZKTR_ENTRY("base_stats_c::_wrong_type");
  ZKTR_PRINT(TR_ERROR, "pointer of wrong type passed to %s::copy\n", class_name);
  return false;
}

namespace {

void set_text(utl_stream_c& stream, const char* text) {
  // Emptied first, because the stream operator appends.
  stream.truncate(0);
  stream << text;
}

xml_item_c* add_item(xml_item_c* parent, const char* name) {
  xml_item_c* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

// One attribute as a number: false when absent; bad set when it does not convert.
template <class T>
bool stats_read_number(xml_item_c* item, const char* name, T& out, bool& bad) {
  // A missing parent item counts as a missing attribute, so from_xml can pass a null file or total
  // here without checking.
  labeled_value_c* v = item ? item->find_attribute(name) : nullptr;
  if (!v) return false;
  value_c copy(*v);
  if constexpr (sizeof(T) == 8 && static_cast<T>(-1) < 0)
    out = copy.as_int64();
  else
    out = copy.as_uint64();
  // bad is only ever raised here, never cleared, so one flag can collect the outcome of many
  // reads.
  if (copy.is_error()) bad = true;
  return true;
}

}  // namespace

zknet_stats_c::zknet_stats_c() = default;

zknet_stats_c::zknet_stats_c(const zknet_stats_c& other) : zknet_stats_c() { *this = other; }

zknet_stats_c::~zknet_stats_c() = default;

zknet_stats_c& zknet_stats_c::operator=(const zknet_stats_c& other) {
  if (this == &other) return *this;
  auto& src = const_cast<zknet_stats_c&>(other);
  // Both objects are locked in address order, so two threads copying a pair
  // in opposite directions cannot deadlock.
  mtk_lock_c first(std::less<>()(&_cs, &src._cs) ? &_cs : &src._cs);
  mtk_lock_c second(std::less<>()(&_cs, &src._cs) ? &src._cs : &_cs);
  // The running window (window_start and window_bytes) is not copied: the target goes on with its
  // own, while the finished speeds and the averaging figures come from the source.
  connected = src.connected;
  nickname = src.nickname;
  start_time = src.start_time;
  size = src.size;
  offset = src.offset;
  sent_length = src.sent_length;
  sent_file_bytes = src.sent_file_bytes;
  sent_command_bytes = src.sent_command_bytes;
  recv_file_bytes = src.recv_file_bytes;
  recv_command_bytes = src.recv_command_bytes;
  sent_speed = src.sent_speed;
  max_sent_speed = src.max_sent_speed;
  average_sent_speed = src.average_sent_speed;
  measured_bytes = src.measured_bytes;
  measurement_start = src.measurement_start;
  return *this;
}

// Clears the figures of the current file only. The byte totals and speeds belong to the connection
// and go on counting.
void zknet_stats_c::clean_traffic_data() {
  ZKTR_ENTRY("zknet_stats_c::clean_traffic_data");
  mtk_lock_c lock(&_cs);
  nickname.truncate(0);
  start_time = 0;
  size = 0;
  offset = 0;
  sent_length = 0;
}

void zknet_stats_c::reset_current_file(const char* name, uint64_t file_size, uint64_t file_offset) {
  ZKTR_ENTRY("zknet_stats_c::reset_current_file");
  mtk_lock_c lock(&_cs);
  set_text(nickname, name ? name : "Unknown");
  // Wall-clock time in whole seconds, unlike the speed figures below, which use now_ms in
  // milliseconds.
  start_time = zknet_clock_n::wall_ms() / 1000;
  // sent_length is not touched here: it adds up over successive files until clean_traffic_data
  // sets it to 0.
  size = file_size;
  offset = file_offset;
}

void zknet_stats_c::update_current_file(uint64_t bytes, uint64_t file_offset) {
  mtk_lock_c lock(&_cs);
  // bytes is an increment, whereas file_offset is the new absolute position.
  sent_length += bytes;
  offset = file_offset;
}

void zknet_stats_c::update_traffic_data(uint64_t bytes, bool is_command, bool sending) {
  mtk_lock_c lock(&_cs);
  if (sending) {
    (is_command ? sent_command_bytes : sent_file_bytes) += bytes;
    // Only sent bytes drive the speeds. The call is made with _cs held, as update_traffic_speed
    // takes no lock itself.
    update_traffic_speed(bytes);
  } else {
    (is_command ? recv_command_bytes : recv_file_bytes) += bytes;
  }
}

// Speeds are worked out only when a call arrives more than 1000 ms after the window opened. Until
// then bytes just add up, and when nothing is sent the last speed stays as it was.
void zknet_stats_c::update_traffic_speed(uint64_t bytes) {
  int64_t now = zknet_clock_n::now_ms();
  measured_bytes += bytes;
  if (now - window_start <= 1000) {
    window_bytes += bytes;
    return;
  }
  // A window_start of 0 means no window has been opened yet, so there is no span to divide by;
  // this call only opens one.
  if (window_start != 0) {
    window_bytes += bytes;
    // The real span is used, not a nominal second: 3000000 bytes in 1500 ms give 2000000 bytes a
    // second. The span is above 1000 here, so the divisor cannot be 0.
    sent_speed = window_bytes * 1000 / static_cast<uint64_t>(now - window_start);
    if (sent_speed > max_sent_speed) max_sent_speed = sent_speed;
  }
  window_bytes = 0;
  window_start = now;
  // The average runs over all bytes since measurement_start. After restart_speed_figures that is
  // 0, so the next window to close only sets the starting point and the one after it gives the
  // first new average.
  if (measurement_start != 0 && measurement_start < now)
    average_sent_speed = measured_bytes * 1000 / static_cast<uint64_t>(now - measurement_start);
  else
    measurement_start = now;
}

// sent_speed and the open window are kept, so the current speed is still shown while the maximum
// and average begin again.
void zknet_stats_c::restart_speed_figures() {
  mtk_lock_c lock(&_cs);
  max_sent_speed = 0;
  average_sent_speed = 0;
  measured_bytes = 0;
  measurement_start = 0;
}

void zknet_stats_c::set_connected(bool on) {
  mtk_lock_c lock(&_cs);
  connected = on;
}

uint64_t zknet_stats_c::total_sent_bytes() {
  mtk_lock_c lock(&_cs);
  return sent_file_bytes + sent_command_bytes;
}

bool zknet_stats_c::to_xml(xml_item_c* parent) {
  ZKTR_ENTRY("zknet_stats_c::to_xml");
  if (!parent) return false;
  xml_item_c* stats = add_item(parent, "ZknetStats");
  xml_item_c* file = add_item(stats, "CurrentFile");
  xml_item_c* total = add_item(stats, "Total");
  // The figures are taken from a private copy, so they all belong to one moment and the lock is
  // not held while the XML is built.
  zknet_stats_c c(*this);
  using ull = unsigned long long;
  stats->set_attribute("Connected", c.connected);
  file->set_attribute("Nickname", c.nickname.c_str());
  file->set_attribute("StartTime", static_cast<long long>(c.start_time));
  file->set_attribute("Size", static_cast<ull>(c.size));
  file->set_attribute("Offset", static_cast<ull>(c.offset));
  file->set_attribute("SentLength", static_cast<ull>(c.sent_length));
  total->set_attribute("SentFiles", static_cast<ull>(c.sent_file_bytes));
  total->set_attribute("SentCommands", static_cast<ull>(c.sent_command_bytes));
  total->set_attribute("RecvFiles", static_cast<ull>(c.recv_file_bytes));
  total->set_attribute("RecvCommands", static_cast<ull>(c.recv_command_bytes));
  total->set_attribute("SentSpeed", static_cast<ull>(c.sent_speed));
  total->set_attribute("SentAverageSpeed", static_cast<ull>(c.average_sent_speed));
  total->set_attribute("SentMaxSpeed", static_cast<ull>(c.max_sent_speed));
  return true;
}

// Everything is read into locals first, so a missing item or required attribute returns false with
// the object unchanged. A required number that is present but does not convert also gives false,
// but only after the fields have been stored.
bool zknet_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("zknet_stats_c::from_xml");
  if (!item) return false;
  xml_item_c* stats = item->child_named("ZknetStats");
  if (!stats) return false;
  xml_item_c* file = stats->child_named("CurrentFile");
  xml_item_c* total = stats->child_named("Total");

  bool is_connected = false;
  stats->read_attribute("Connected", is_connected, &value_c::as_bool);
  labeled_value_c* name = file ? file->find_attribute("Nickname") : nullptr;
  int64_t t = 0;
  uint64_t sz = 0, off = 0, len = 0, sf = 0, sc = 0, rf = 0, rc = 0;
  bool bad = false;
  // Each read below stands to the left of && so that it runs even after an earlier one has failed.
  bool all = file && total && name;
  all = stats_read_number(file, "StartTime", t, bad) && all;
  all = stats_read_number(file, "Size", sz, bad) && all;
  all = stats_read_number(file, "Offset", off, bad) && all;
  all = stats_read_number(file, "SentLength", len, bad) && all;
  all = stats_read_number(total, "SentFiles", sf, bad) && all;
  all = stats_read_number(total, "SentCommands", sc, bad) && all;
  all = stats_read_number(total, "RecvFiles", rf, bad) && all;
  all = stats_read_number(total, "RecvCommands", rc, bad) && all;
  // This return also guards the use of name further down, which is null when Nickname or its
  // parent is missing.
  if (!all) {
    ZKTR_PRINT(TR_ERROR, "XML data of ZKNET statistics is corrupted\n");
    return false;
  }
  // Optional speeds: absent or unreadable ones leave the value as it is.
  uint64_t speed = 0, max_speed = 0, avg_speed = 0;
  bool speed_bad = false, max_bad = false, avg_bad = false;
  bool has_speed = stats_read_number(total, "SentSpeed", speed, speed_bad) && !speed_bad;
  bool has_max = stats_read_number(total, "SentMaxSpeed", max_speed, max_bad) && !max_bad;
  bool has_avg = stats_read_number(total, "SentAverageSpeed", avg_speed, avg_bad) && !avg_bad;
  {
    mtk_lock_c lock(&_cs);
    connected = is_connected;
    set_text(nickname, name->get_text());
    start_time = t;
    size = sz;
    offset = off;
    sent_length = len;
    sent_file_bytes = sf;
    sent_command_bytes = sc;
    recv_file_bytes = rf;
    recv_command_bytes = rc;
    if (has_speed) sent_speed = speed;
    if (has_max) max_sent_speed = max_speed;
    if (has_avg) average_sent_speed = avg_speed;
  }
  if (bad) {
    ZKTR_PRINT(TR_ERROR, "XML data of ZKNET statistics is corrupted\n");
    return false;
  }
  return true;
}

bool zknet_stats_c::copy(base_stats_c* other) {
  ZKTR_ENTRY("zknet_stats_c::copy");
  return _with_other<zknet_stats_c>(other, "zknet_stats_c", [&](zknet_stats_c* stats) {
    *this = *stats;
    return true;
  });
}

bool zknet_stats_c::is_equal(base_stats_c* other, bool ignore_command_bytes) {
  ZKTR_ENTRY("zknet_stats_c::is_equal");
  return _with_other<zknet_stats_c>(other, "zknet_stats_c", [&](zknet_stats_c* o) {
    mtk_crit_section_c* a = &_cs;
    mtk_crit_section_c* b = o == this ? nullptr : &o->_cs;
    // std::less gives a total order even for pointers to unrelated objects, which the plain <
    // operator does not promise.
    if (b && std::less<>()(b, a)) std::swap(a, b);
    mtk_lock_c first(a);  // address order, as in operator=
    mtk_lock_c second(b);
    // The speeds are left out of the comparison, since they depend on timing and not on what was
    // transferred.
    if (!(nickname.compare(o->nickname) == 0 && connected == o->connected &&
          start_time == o->start_time && size == o->size && offset == o->offset &&
          sent_length == o->sent_length && sent_file_bytes == o->sent_file_bytes &&
          recv_file_bytes == o->recv_file_bytes))
      return false;
    // With ignore_command_bytes set, objects that differ only in command traffic count as equal.
    return ignore_command_bytes || (sent_command_bytes == o->sent_command_bytes &&
                                    recv_command_bytes == o->recv_command_bytes);
  });
}

// ---- traffic data ----

zknet_traffic_data_c::zknet_traffic_data_c() : _stats(new zknet_stats_c) { _idle.set(); }

zknet_traffic_data_c::~zknet_traffic_data_c() {
  // A lent object belongs to whoever passed it in and is left alone.
  if (_owned) delete _stats;
}

void zknet_traffic_data_c::set_statistics_handler(zknet_stats_c* stats) {
  ZKTR_ENTRY("zknet_traffic_data_c::set_statistics_handler");
  mtk_lock_c lock(&_cs);
  if (stats) {
    // Being handed the object it already holds must not delete it; ownership then simply passes to
    // the caller.
    if (_owned && stats != _stats) delete _stats;
    _stats = stats;
    _owned = false;
  } else if (!_owned) {
    _stats = new zknet_stats_c;
    _owned = true;
  }
}

// The lock covers only the reading of the pointer. An owned object lives until
// set_statistics_handler replaces it or this object is destroyed.
zknet_stats_c* zknet_traffic_data_c::statistics() { return mtk_locked_copy(&_cs, _stats); }

bool zknet_traffic_data_c::owns_statistics() { return mtk_locked_copy(&_cs, _owned); }

int32_t zknet_traffic_data_c::is_file_sending_aborted(int32_t h_id) {
  mtk_lock_c lock(&_cs);
  // An id of -1 matches every h_id, and 0 as the result means go on. After an abort of 7 with code
  // 21, asking for 7 gives 21 and asking for 8 gives 0.
  return (_aborted_h_id == -1 || _aborted_h_id == h_id) ? _abort_code : 0;
}

void zknet_traffic_data_c::set_abort_file_sending(int32_t h_id, int32_t code) {
  ZKTR_ENTRY("zknet_traffic_data_c::set_abort_file_sending");
  {
    // The lock ends before the wait below, because clean_traffic_data needs it to set _idle;
    // waiting with it held would block both threads for good.
    mtk_lock_c lock(&_cs);
    // An abort of everything (-1) outranks the others: a single h_id cannot replace it, and only a
    // call with 0 lifts it. A call with 0 leaves an abort of a single h_id in place.
    if (h_id == -1) {
      _aborted_h_id = -1;
      _abort_code = zknet_file_sending_aborted;
    } else if (h_id == 0) {
      if (_aborted_h_id == -1) {
        _aborted_h_id = 0;
        _abort_code = 0;
      }
    } else if (_aborted_h_id != -1) {
      _aborted_h_id = h_id;
      _abort_code = code;
    }
  }
  // The file being sent, if any, stops at its next packet.
  if (h_id == -1) _idle.wait(mtk_event_c::Infinite);
}

void zknet_traffic_data_c::reset_current_file(const char* name, uint64_t size, uint64_t offset) {
  ZKTR_ENTRY("zknet_traffic_data_c::reset_current_file");
  set_text(_current_file, name ? name : "Unknown");
  // From here until clean_traffic_data an abort of everything waits, so each file begun must end
  // with that call, on failure too.
  _idle.reset();
  _stats->reset_current_file(name, size, offset);
}

void zknet_traffic_data_c::clean_traffic_data() {
  ZKTR_ENTRY("zknet_traffic_data_c::clean_traffic_data");
  mtk_lock_c lock(&_cs);
  _stats->clean_traffic_data();
  // An abort of one file ends with that file, while an abort of everything outlives it and stops
  // the next file as well.
  if (_aborted_h_id != -1) {
    _aborted_h_id = 0;
    _abort_code = 0;
  }
  _idle.set();
}

// ---- bandwidth limit ----

void zknet_bandwidth_limit_s::reset(uint64_t new_limit) {
  window_start = last_activity = clock();
  window_bytes = 0;
  limit = new_limit;
}

void zknet_bandwidth_limit_s::before_send_chunk() {
  // A limit of 0 means unlimited.
  if (!limit) return;
  int64_t now = clock();
  // After a pause of more than 500 ms the window starts afresh. Otherwise the idle time would
  // count as unused allowance and let a long burst through at full speed.
  if (now - last_activity > 500) {
    window_start = now;
    window_bytes = 0;
  }
  last_activity = now;
}

void zknet_bandwidth_limit_s::after_send_chunk(uint64_t bytes) {
  if (!limit || !bytes) return;
  int64_t now = clock();
  last_activity = now;
  window_bytes += bytes;
  // limit counts units of 1024 bits a second. With a limit of 1024, 131072 bytes are due 1000 ms
  // after window_start; if they went out in 300 ms, the call sleeps for 700.
  int64_t due = window_start + static_cast<int64_t>(window_bytes * 8000 / (limit * 1024));
  if (now < due) {
    zknet_clock_n::sleep_ms(due - now);
    // Read again after the sleep, so that the sleep itself is not taken for a pause by
    // before_send_chunk.
    last_activity = clock();
  }
}
