#include "journal/journal_map_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "tlog/zktr.h"
#include "utl/content_map.h"
#include "utl/file.h"

namespace {

using segment_s = map_journal_reader_c::segment_s;

// The journal's bytes from the segments: prefixes from memory, ranges from the source.
class map_window_provider_c : public journal_reader_c::data_provider_c {
 public:
  map_window_provider_c(const std::vector<segment_s>& segments, FILE_c* source)
      : data_provider_c(true), _segments(segments), _source(source) {}
  ~map_window_provider_c() override { _window = nullptr; }
  bool init(const char*, int64_t file_size) override {
    _file_size = file_size;
    return true;
  }
  bool _read_data(int64_t start, int64_t length) override {
    _window = nullptr;
    _window_length = 0;
    if (start < 0 || length <= 0 || length > _file_size - start) return false;
    _buffer.resize(size_t(length));
    auto seg = std::upper_bound(_segments.begin(), _segments.end(), start,
                                [](int64_t at, const segment_s& s) { return at < s.at; });
    if (seg == _segments.begin()) return false;
    --seg;
    int64_t pos = start;
    const int64_t end = start + length;
    for (; pos < end && seg != _segments.end(); ++seg) {
      const int64_t prefix_end = seg->at + int64_t(seg->prefix.size());
      if (pos < prefix_end) {
        const int64_t k = std::min(end, prefix_end) - pos;
        memcpy(_buffer.data() + (pos - start), seg->prefix.data() + (pos - seg->at), size_t(k));
        pos += k;
      }
      const int64_t range_end = prefix_end + int64_t(seg->length);
      while (pos < end && pos < range_end) {
        if (!_source) return false;
        const int64_t k = std::min(end, range_end) - pos;
        if (!_source->seek(seg->source + (pos - prefix_end))) return false;
        const int64_t got = _source->read(_buffer.data() + (pos - start), size_t(k));
        if (got <= 0) return false;  // a source shorter than its map
        pos += got;
      }
    }
    if (pos != end) return false;
    _window = _buffer.data();
    _window_start = start;
    _window_length = length;
    return true;
  }

 private:
  const std::vector<segment_s>& _segments;
  FILE_c* const _source;
  std::vector<unsigned char> _buffer;
};

// The segments of a map's entries, with the journal's length; false for an entry it cannot read.
bool segments_of(content_map_c& map, std::vector<segment_s>* out, int64_t* size) {
  int64_t at = 0;
  std::vector<char> prefix(size_t(map.get_first_entry() ? map.get_first_entry()->get_max_prefix_size() : 0) + 1);
  for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry()) {
    uint64_t n = e->get_prefix_size();
    if (n > prefix.size()) prefix.resize(size_t(n));
    n = prefix.size();
    if (e->is_zero_range() || e->offset < 0 || !e->write_prefix(prefix.data(), &n)) return false;
    segment_s s;
    s.at = at;
    s.prefix.assign(prefix.data(), size_t(n));
    s.source = e->offset;
    s.length = e->length;
    at += int64_t(n) + int64_t(e->length);
    if (at < 0) return false;
    out->push_back(std::move(s));
  }
  *size = at;
  return true;
}

journal_header_s header_of(const std::vector<segment_s>& segments) {
  journal_header_s h;
  if (segments.empty() ||
      !h.from_bytes(reinterpret_cast<const unsigned char*>(segments.front().prefix.data()),
                    segments.front().prefix.size()))
    h.header_size = 0;  // refused when the events are read
  return h;
}

}  // namespace

map_journal_reader_c::map_journal_reader_c(const content_map_c& map)
    : standard_journal_reader_c("", journal_header_s{}, 0) {
  ZKTR_ENTRY("map_journal_reader_c::map_journal_reader_c");
  std::unique_ptr<content_map_c> copy(map.new_reader());
  bool read = copy != nullptr;
  // Named in messages by its saved file, else by its source.
  if (read) _name = copy->map_file_name().is_not_empty() ? copy->map_file_name().c_str() : copy->source_name().c_str();
  if (read && copy->entry_count() == 0 && copy->map_file_name().is_not_empty()) {
    const std::string saved = copy->map_file_name().c_str();
    read = copy->read_from_disk(saved.c_str());
  }
  int64_t size = 0;
  if (read) read = segments_of(*copy, &_segments, &size);
  if (read && copy->source_name().is_not_empty()) {
    _source = std::make_unique<FILE_c>();
    read = _source->open(copy->source_name().c_str(), "r");
  }
  _header = header_of(_segments);
  // The header is the first entry's prefix; a journal the map does not start with one is refused.
  if (!read || _header.header_size == 0 || _header.header_size > size) {
    _fail(message_c("ER00031") << _name.c_str());
    return;
  }
  _journal_size = size;
}

map_journal_reader_c::~map_journal_reader_c() {
  reset();
  if (_source && _source->is_open()) _source->close();
}

bool map_journal_reader_c::_init_data_provider() {
  delete _provider;
  _provider = new (std::nothrow) map_window_provider_c(_segments, _source.get());
  if (!_provider || !_provider->init(_name.c_str(), _journal_size)) {
    delete _provider;
    _provider = nullptr;
    _fail(message_c("ER00033") << _name.c_str());
    return false;
  }
  return true;
}
