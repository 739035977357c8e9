// A journal map read where it lies: byte 0 the number of entries (at most
// 32), 5 bytes per entry (prefix length, source offset and range length, both
// big-endian u16), the prefixes one after another, the rest the source file.
// Whatever the reader reads of it, the journal the map's packets send reads
// the same events when that one can be made.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "journal/journal_content_map.h"
#include "journal/journal_map_reader.h"
#include "journal/journal_reader.h"

namespace {

std::vector<std::string> events_of(journal_reader_c& r) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 4096; ++guard) {
    journal_event_c* e = r.read_event_header_and_data();
    if (!e) break;
    std::string s = std::to_string(e->type) + " " + std::to_string(e->root_index) + ":" +
                    (e->get_name() ? e->get_name() : "") + " " + std::to_string(e->data_length);
    if (const char* second = e->get_second_name()) s += " " + std::string(second);
    out.push_back(s);
  }
  return out;
}

// The map's packets into a file; false when they cannot all be made.
bool send(journal_content_map_c& map, const std::string& host_file) {
  if (!map.open_cm_source_file_for_read()) return false;
  std::unique_ptr<base_packets_maker_c> pm(map.create_packets_maker(&map, 4096, true));
  if (!pm) return false;
  std::vector<char> buf(pm->get_buffer_length());
  std::string out;
  bool last = false;
  for (int guard = 0; !last && guard < 4096; ++guard) {
    uint64_t n = buf.size(), consumed = 0;
    uint32_t count = 0;
    if (!pm->get_next_packet(buf.data(), &n, &last, &count, &consumed)) return false;
    out.append(buf.data(), n);
  }
  if (!last) return false;
  journal_fuzz_put(host_file, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("jmapreadfuzz");
  if (size < 1) return 0;
  const size_t n = data[0] % 33;
  size_t at = 1 + 5 * n;
  if (size < at) return 0;
  journal_content_map_c map;
  map.source_name() << "C:/raw.jnl";
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* entry = data + 1 + 5 * i;
    const size_t prefix = entry[0];
    if (size - at < prefix) return 0;
    const int64_t offset = (int64_t(entry[1]) << 8) | entry[2];
    const uint64_t length = (uint64_t(entry[3]) << 8) | entry[4];
    if (!map.add_map_entry(prefix ? data + at : nullptr, prefix, offset, length)) return 0;
    at += prefix;
  }
  journal_fuzz_put(root + "/drives/C/raw.jnl", data + at, size - at);
  std::vector<std::string> in_place;
  int state = 0;
  {
    map_journal_reader_c reader(map);
    in_place = events_of(reader);
    state = reader.state();
  }
  if (state == journal_reader_c::st_reading) std::abort();  // the guard ended it: 4096 events from so little
  if (state == journal_reader_c::st_end && send(map, root + "/drives/C/sent.jnl")) {
    standard_journal_reader_c sent("C:/sent.jnl");
    const std::vector<std::string> expected = events_of(sent);
    if (sent.state() == journal_reader_c::st_end && expected != in_place) std::abort();
  }
  return 0;
}
