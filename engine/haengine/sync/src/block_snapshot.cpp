#include "sync/block_snapshot.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mtk/sync.h"
#include "platform/byte_order.h"
#include "sync/bd_content_map.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/sparse_file.h"

// ----- MD5

block_md5_c::block_md5_c() : _ctx(EVP_MD_CTX_new()) {}

block_md5_c::~block_md5_c() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx)); }

void block_md5_c::digest(const void* bytes, size_t length, unsigned char out[16]) {
  auto* ctx = static_cast<EVP_MD_CTX*>(_ctx);
  unsigned int n = 16;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1 || EVP_DigestUpdate(ctx, bytes, length) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &n) != 1)
    memset(out, 0, 16);  // never equal to a real digest's chance; a failure only costs a resend
}

namespace {

// Reads until length bytes or the end of the file; -1 on error.
int64_t read_full(FILE_c& f, void* buffer, uint64_t length) {
  uint64_t got = 0;
  while (got < length) {
    const int64_t n = f.read(static_cast<char*>(buffer) + got, length - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(got);
}

bool write_full(FILE_c& f, const void* buffer, uint64_t length) {
  return f.write(buffer, length) == static_cast<int64_t>(length);
}

// A positive multiple.
bool is_multiple(uint64_t v, uint64_t unit) { return unit && v && v % unit == 0; }

}  // namespace

// ----- prefix

from_kid_synch_data_c::~from_kid_synch_data_c() {
  if (file) file->close();
  if (spool && release) release(spool);
}

bool from_kid_synch_data_c::save_header(FILE_c& f, uint8_t kind, uint32_t root) {
  unsigned char head[prefix_size];
  head[0] = kind;
  be_n::put32(head + 1, root);
  const int64_t before = f.tell();
  return write_full(f, head, sizeof head) && f.tell() == before + static_cast<int64_t>(prefix_size);
}

bool from_kid_synch_data_c::read_header(FILE_c& f, uint8_t* kind, uint32_t* root) {
  unsigned char head[prefix_size];
  if (read_full(f, head, sizeof head) != static_cast<int64_t>(prefix_size)) return false;
  *kind = head[0];
  *root = be_n::get32(head + 1);
  return true;
}

// ----- geometry

file_snapshot_data_c::file_snapshot_data_c(const block_context_s& ctx, uint64_t root)
    : from_kid_synch_data_c(kind_split, root), _ctx(ctx) {}

file_snapshot_data_c::file_snapshot_data_c(const block_context_s& ctx, uint64_t root, const std::string& name,
                                           uint64_t master_size, uint64_t my_size, bool security_equal,
                                           bool attributes_equal, bool sparse)
    : from_kid_synch_data_c(kind_split, root), _ctx(ctx), _name(name) {
  _length = std::min(master_size, my_size);
  _truncated = master_size < my_size;
  _sec_equal = security_equal;
  _attr_equal = attributes_equal;
  _sparse = sparse;
  const block_settings_s& s = ctx.settings;
  _cache = sparse ? s.sparse_cache_size : s.cache_size;
  _block = sparse ? s.sparse_block_size : s.block_size;
  _split = sparse ? s.sparse_split_size : s.split_size;
  _update_geometry();
}

file_snapshot_data_c::~file_snapshot_data_c() = default;

void file_snapshot_data_c::_update_geometry() {
  _blocks = (_length + _block - 1) / _block;
  _last_block = _length % _block ? _length % _block : _block;
  _splits = (_length + _split - 1) / _split;
  _last_split = _length % _split ? _length % _split : _split;
  _done = _splits == _index + 1;
}

uint64_t file_snapshot_data_c::header_size(bool first) const {
  return prefix_size + 4 + _name.size() + 1 + 4 + (first ? 23 + (_ctx.peer_sparse ? 1 : 0) : 0);
}

bool file_snapshot_data_c::_stopped() const { return _ctx.stop && _ctx.stop->signaled(); }

bool file_snapshot_data_c::_alloc() {
  if (!_cache_buf) {
    _cache_buf.reset(new (std::nothrow) unsigned char[_cache]);
    _digests.reset(new (std::nothrow) unsigned char[16 * (_cache / _block)]);
  }
  return _cache_buf && _digests;
}

// ----- replica

bool file_snapshot_data_c::_write_split_header() {
  std::string head;
  unsigned char b[8];
  head.push_back(static_cast<char>(kind_split));
  be_n::put32(b, static_cast<uint32_t>(root));
  head.append(reinterpret_cast<char*>(b), 4);
  be_n::put32(b, static_cast<uint32_t>(_name.size() + 1));
  head.append(reinterpret_cast<char*>(b), 4);
  head.append(_name.c_str(), _name.size() + 1);
  be_n::put32(b, static_cast<uint32_t>(_index));
  head.append(reinterpret_cast<char*>(b), 4);
  if (_index == 0) {
    be_n::put64(b, _length);
    head.append(reinterpret_cast<char*>(b), 8);
    for (uint64_t v : {_cache, _block, _split}) {
      be_n::put32(b, static_cast<uint32_t>(v));
      head.append(reinterpret_cast<char*>(b), 4);
    }
    head.push_back(_sec_equal ? 1 : 0);
    head.push_back(_attr_equal ? 1 : 0);
    head.push_back(_truncated ? 1 : 0);
    if (_ctx.peer_sparse) head.push_back(_sparse ? 1 : 0);
  }
  return write_full(*file, head.data(), head.size());
}

bool file_snapshot_data_c::_read_write(FILE_c& reader, uint64_t digest_bytes, uint64_t* read_length) {
  ZKTR_ENTRY("file_snapshot_data_c::_read_write");
  if (*read_length) {
    const int64_t n = read_full(reader, _cache_buf.get(), *read_length);
    if (n < 0) {
      state = st_source;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to read source file %s, err=%s\n", _name.c_str(), strerror(errno));
    } else if (_stopped()) {
      state = st_stopped;
    } else {
      if (_ctx.read_bytes) *_ctx.read_bytes += static_cast<uint64_t>(n);
      *read_length = static_cast<uint64_t>(n);
    }
  }
  if (state == st_ok && digest_bytes) {
    const bool reading = *read_length != 0;
    const bool ok = reading ? read_full(*file, _digests.get(), digest_bytes) == static_cast<int64_t>(digest_bytes)
                            : write_full(*file, _digests.get(), digest_bytes);
    if (!ok) {
      state = st_split_file;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to %s spool file %s, err=%s\n", reading ? "read from" : "write into",
                 path.c_str(), strerror(errno));
    }
  }
  if (state == st_ok) return true;
  _done = true;
  return false;
}

// Digests of the blocks in the cache buffer: whole blocks of B, the last one
// of block_length when shorter.
bool file_snapshot_data_c::_digest_blocks(uint64_t bytes, uint64_t block_length) {
  for (uint64_t at = 0, i = 0; at < bytes; at += block_length, ++i)
    _md5.digest(_cache_buf.get() + at, std::min(block_length, bytes - at), _digests.get() + 16 * i);
  return true;
}

void file_snapshot_data_c::_zero_digests(uint64_t blocks) {
  if (!_zero_ready) {
    std::unique_ptr<unsigned char[]> zeros(new unsigned char[_block]());
    _md5.digest(zeros.get(), _block, _zero_digest);
    _zero_ready = true;
  }
  for (uint64_t i = 0; i < blocks; ++i) memcpy(_digests.get() + 16 * i, _zero_digest, 16);
}

bool file_snapshot_data_c::build_sns_for_one_split(FILE_c& reader) {
  ZKTR_ENTRY("file_snapshot_data_c::build_sns_for_one_split");
  state = st_ok;
  _split_done = false;
  if (_index >= _splits) {
    state = st_internal;
    _done = true;
    return false;
  }
  if (!block_settings_n::create_full_path_file_name(_ctx.spool_dir.c_str(), "sns", path) || !_alloc()) {
    state = st_split_file;
    _done = true;
    return false;
  }
  if (!file) file = std::make_unique<FILE_c>();
  _done = _index + 1 == _splits;
  const uint64_t split_length = _done ? _last_split : _split;
  const uint64_t start = _index * _split;
  if (!file->open(path.c_str(), "w", nullptr, block_settings_n::block_file_open_flags()) || !file->seek(0) ||
      !_write_split_header()) {
    state = st_split_file;
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", path.c_str(),
               strerror(errno), 0);
    file->close();
    _done = true;
    return false;
  }
  if (!reader.seek(static_cast<int64_t>(start))) {
    state = st_source;
    file->close();
    _done = true;
    return false;
  }

  // Holes of a sparse file (on the parent's word) are not read: their blocks
  // carry the zero-block digest.
  std::unique_ptr<sparse_file_c> walker;
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  if (_sparse) {
    walker = std::make_unique<sparse_file_c>(&reader);
    sparse_file_c::range_s r;
    if (walker->start_walk_to_size(false, static_cast<int64_t>(start), static_cast<int64_t>(start + split_length)))
      while (walker->get_next_block(&r))
        if (r.hole) {
          ZKTR_PRINT(TR_NOTE, "found and add sparse block to file snapshot, Address: %lld\tSize: %lld\n",
                     static_cast<long long>(r.offset), static_cast<long long>(r.length));
          holes.push_back({static_cast<uint64_t>(r.offset), static_cast<uint64_t>(r.offset + r.length)});
        }
  }
  auto in_hole = [&](uint64_t from, uint64_t to) {
    for (auto& h : holes)
      if (h.first <= from && to <= h.second) return true;
    return false;
  };

  // Chunks: whole cache buffers, then (last split) whole blocks, then the
  // short last block alone.
  uint64_t at = 0;
  while (state == st_ok && at < split_length) {
    uint64_t chunk = split_length - at >= _cache ? _cache : split_length - at;
    uint64_t block_length = _block;
    if (chunk < _cache) {
      if (chunk >= _block)
        chunk -= chunk % _block;
      else
        block_length = chunk;  // the file's short last block
    }
    const uint64_t blocks = (chunk + block_length - 1) / block_length;
    const uint64_t offset = start + at;
    if (_sparse && in_hole(offset, offset + chunk)) {
      if (_stopped()) {
        state = st_stopped;
        _done = true;
        break;
      }
      _zero_digests(blocks);
      if (!reader.seek(static_cast<int64_t>(offset + chunk))) {
        state = st_source;
        _done = true;
        break;
      }
    } else {
      uint64_t got = chunk;
      if (!_read_write(reader, 0, &got)) break;
      // A file that shrank meanwhile digests as zeros past its end.
      if (got < chunk) memset(_cache_buf.get() + got, 0, chunk - got);
      _digest_blocks(chunk, block_length);
    }
    uint64_t none = 0;
    if (!_read_write(reader, 16 * blocks, &none)) break;
    at += chunk;
  }
  file->close();
  if (state != st_ok) {
    _done = true;
    return false;
  }
  _split_done = true;
  ZKTR_PRINT(TR_DEBUG, "BlockSynch: Splitt [sns] #%u of File %s is processed, time: %s\n",
             static_cast<unsigned>(_index), _name.c_str(), "");
  ++_index;
  if (!_done) reader.seek(static_cast<int64_t>(_index * _split));
  return true;
}

// ----- master

std::unique_ptr<file_snapshot_data_c> file_snapshot_data_c::read_split(const block_context_s& ctx,
                                                                        const std::string& path,
                                                                        uint64_t root_count, std::string* error) {
  ZKTR_ENTRY("file_snapshot_data_c::read_split");
  auto f = std::make_unique<FILE_c>();
  if (!f->open(path.c_str(), "r", nullptr, block_settings_n::block_file_open_flags())) {
    *error = "ER00033";
    return nullptr;
  }
  uint8_t kind = 0;
  uint32_t root = 0;
  if (!read_header(*f, &kind, &root)) {
    *error = "ER00241";
    return nullptr;
  }
  *error = "ER00242";
  if (kind != kind_split || root >= root_count) return nullptr;
  std::unique_ptr<file_snapshot_data_c> s(new file_snapshot_data_c(ctx, root));
  unsigned char b[23];
  if (read_full(*f, b, 4) != 4) return nullptr;
  const uint32_t n = be_n::get32(b);
  if (n < 1 || n > max_name) return nullptr;
  std::string name(n, '\0');
  if (read_full(*f, name.data(), n) != n || name.back() != '\0') return nullptr;
  name.pop_back();
  if (name.find('\0') != std::string::npos || !sync_is_safe_relative_name(name)) return nullptr;
  s->_name = name;
  if (read_full(*f, b, 4) != 4) return nullptr;
  s->_index = be_n::get32(b);
  if (s->_index == 0) {
    if (read_full(*f, b, 23) != 23) return nullptr;
    s->_length = be_n::get64(b);
    s->_cache = be_n::get32(b + 8);
    s->_block = be_n::get32(b + 12);
    s->_split = be_n::get32(b + 16);
    s->_sec_equal = b[20] != 0;
    s->_attr_equal = b[21] != 0;
    s->_truncated = b[22] != 0;
    if (ctx.peer_sparse) {
      if (read_full(*f, b, 1) != 1) return nullptr;
      s->_sparse = b[0] != 0;
    }
    // The geometry sizes buffers and divides: checked before any use.
    const uint64_t B = s->_block, C = s->_cache, S = s->_split;
    if (B < block_settings_s::min_block || B > block_settings_s::max_block || !is_multiple(B, 512) ||
        C > max_cache || !is_multiple(C, B) || !is_multiple(S, C) || s->_length == 0)
      return nullptr;
    s->_update_geometry();
    const int64_t size = f->size();
    if (size < 0 || s->_index >= s->_splits) return nullptr;
    const uint64_t len = s->_done ? s->_last_split : S;
    if (static_cast<uint64_t>(size) != static_cast<uint64_t>(f->tell()) + 16 * ((len + B - 1) / B)) return nullptr;
  }
  error->clear();
  s->saved_position = f->tell();
  s->file = std::move(f);
  s->path = path;
  return s;
}

bool file_snapshot_data_c::adopt_geometry(const geometry_s& first) {
  _length = first.length;
  _cache = first.cache;
  _block = first.block;
  _split = first.split;
  _sec_equal = first.security_equal;
  _attr_equal = first.attributes_equal;
  _sparse = first.sparse;
  if (!_block || !_cache || !_split) return false;
  const uint64_t index = _index;
  _update_geometry();
  if (index >= _splits) return false;
  const uint64_t len = _done ? _last_split : _split;
  const int64_t size = file ? file->size() : -1;
  if (file && size >= 0 &&
      static_cast<uint64_t>(size) != static_cast<uint64_t>(saved_position) + 16 * ((len + _block - 1) / _block))
    return false;
  return true;
}

void file_snapshot_data_c::close_for_later() {
  if (file && file->is_open()) {
    saved_position = file->tell();
    file->close();
  }
}

bool file_snapshot_data_c::reopen() {
  if (!file) file = std::make_unique<FILE_c>();
  if (file->is_open()) return true;
  return file->open(path.c_str(), "r", nullptr, block_settings_n::block_file_open_flags()) &&
         file->seek(saved_position);
}

void file_snapshot_data_c::_compare_blocks(bd_content_map_c& map, uint64_t count, uint64_t offset,
                                           uint64_t last_length) {
  unsigned char d[16];
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length = i + 1 == count ? last_length : _block;
    _md5.digest(_cache_buf.get() + i * _block, length, d);
    if (memcmp(d, _digests.get() + 16 * i, 16) != 0) map.add_entry(static_cast<int64_t>(offset + i * _block), length);
  }
}

bool file_snapshot_data_c::_seek_split(FILE_c& reader) {
  ZKTR_ENTRY("file_snapshot_data_c::_seek_split");
  const int64_t want = static_cast<int64_t>(_index * _split);
  if (reader.tell() != want) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Asynchronous split! File %s offset==%lld != split_size=%u * "
               "current_split_nuumber = %u\n", _name.c_str(), static_cast<long long>(reader.tell()),
               static_cast<unsigned>(_split), static_cast<unsigned>(_index));
    return reader.seek(want);
  }
  return true;
}

uint64_t file_snapshot_data_c::build_map_for_one_split(bd_content_map_c& map, FILE_c& reader) {
  ZKTR_ENTRY("file_snapshot_data_c::build_map_for_one_split");
  state = st_ok;
  kind = v_ranges;
  if (_block == 0 || _cache == 0 || _split == 0) {  // a later split without split 0's geometry
    state = st_internal;
    _done = _split_done = true;
    return 0;
  }
  const int64_t master_size = std::max<int64_t>(reader.size(), 0);
  const uint64_t threshold = _ctx.settings.whole_ratio * static_cast<uint64_t>(master_size) / 100;
  if (!_alloc() || !reopen()) {
    state = st_split_file;
    _done = _split_done = true;
    return 0;
  }
  if (!_seek_split(reader)) {
    state = st_source;
    _done = _split_done = true;
    return 0;
  }
  uint64_t c = _index * _split;
  const uint64_t split_length = _done ? _last_split : _split;
  const uint64_t n = split_length / _cache;
  bool truncated = false;
  auto data = [&] { return static_cast<uint64_t>(map.data_size()); };
  bool over = false;
  for (uint64_t i = 0; i < n && state == st_ok; ++i) {
    uint64_t got = _cache;
    if (!_read_write(reader, 16 * (_cache / _block), &got)) break;
    if (got < _cache) {
      const uint64_t whole = got / _block;
      _compare_blocks(map, whole, c, _block);
      if (got % _block) map.add_entry(static_cast<int64_t>(c + whole * _block), got % _block);
      c += got;
      truncated = true;
      break;
    }
    _compare_blocks(map, _cache / _block, c, _block);
    c += _cache;
    if (data() > threshold) {
      over = true;
      break;
    }
  }
  if (state == st_ok && !truncated && !over && _done) {
    const uint64_t rest = split_length - n * _cache;
    const uint64_t whole = rest / _block;
    if (whole) {
      uint64_t got = whole * _block;
      if (_read_write(reader, 16 * whole, &got)) {
        if (got < whole * _block) {
          _compare_blocks(map, got / _block, c, _block);
          if (got % _block) map.add_entry(static_cast<int64_t>(c + got / _block * _block), got % _block);
          c += got;
          truncated = true;
        } else {
          _compare_blocks(map, whole, c, _block);
          c += got;
        }
      }
    }
    if (state == st_ok && !truncated && rest % _block) {
      uint64_t got = rest % _block;
      if (_read_write(reader, 16, &got)) {
        if (got < rest % _block) {
          if (got) map.add_entry(static_cast<int64_t>(c), got);
          c += got;
          truncated = true;
        } else {
          _compare_blocks(map, 1, c, got);
          c += got;
        }
      }
    }
  }
  uint64_t extension = 0;
  if (state == st_ok) _finish_map(map, reader, c, truncated, &extension);
  if (state == st_ok)
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: Split [map 2] #%u of File %s, %d blocks, time: %s\n",
               static_cast<unsigned>(_index), _name.c_str(), static_cast<int>((data() + _block - 1) / _block), "");
  _split_done = true;
  return extension;
}

void file_snapshot_data_c::_finish_map(bd_content_map_c& map, FILE_c& reader, uint64_t c, bool truncated,
                                       uint64_t* extension) {
  ZKTR_ENTRY("file_snapshot_data_c::_finish_map");
  const uint64_t master_size = static_cast<uint64_t>(std::max<int64_t>(reader.size(), 0));
  const uint64_t threshold = _ctx.settings.whole_ratio * master_size / 100;
  const uint64_t total = static_cast<uint64_t>(map.data_size());
  if (total > threshold) {
    kind = v_whole;
    _done = true;
  } else if (truncated) {
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: Split [map] #%u of File %s, %d blocks, is truncated to size %u\n",
               static_cast<unsigned>(_index), _name.c_str(), static_cast<int>((total + _block - 1) / _block),
               static_cast<unsigned>(c));
    if (total == 0) kind = v_cut;
    map.new_length = static_cast<int64_t>(c);
    _truncated = true;
    _done = true;
  } else if (_index + 1 >= _splits) {
    _done = true;
    const uint64_t end = std::max(master_size, c);
    map.new_length = static_cast<int64_t>(end);
    if (end > c) {
      map.add_entries(static_cast<int64_t>(c), end - c, _block, false);
      *extension = end - c;
    }
    const uint64_t after = static_cast<uint64_t>(map.data_size());
    kind = after > threshold ? v_whole : after == 0 ? v_identical : v_ranges;
  }
  (void)reader;
}

uint64_t file_snapshot_data_c::build_spasre_file_map_for_one_split(bd_content_map_c& map, FILE_c& reader) {
  // The master's holes read as zeros: a block differs exactly when the
  // replica's digest is not the zero-block digest, so the plain comparison
  // serves; the holes of the whole-file case are the event's business.
  return build_map_for_one_split(map, reader);
}
