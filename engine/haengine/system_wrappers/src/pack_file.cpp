#include "system_wrappers/pack_file.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "system_wrappers/file_system.h"
#include "transport/ssl_cert_mng.h"

namespace win32::file_system {
namespace {

// Data moves through one buffer of at most this size.
constexpr uint64_t pack_chunk = 1 << 20;
constexpr uint32_t magic_bytes = 14;
// Length, magic, reserved, time, count.
constexpr size_t pack_header_bytes = 4 + magic_bytes + 4 + 8 + 8;

const std::u16string& pack_magic() {
  static const std::u16string magic = u"VELKTAR";
  return magic;
}

class pack_header : public util::persistent::serializable {
 public:
  pack_header() : serializable(0) {}
  bool serialize(std::string& out, const unsigned char*) const override {
    write_wstring(out, pack_magic());
    write_raw_u32(out, 0);
    write_raw_u64(out, uint64_t(int64_t(plat::wall_now())));
    write_raw_u64(out, count);
    return true;
  }
  bool deserialize(const std::string& in, size_t& pos, const unsigned char*) override {
    size_t at = pos;
    if (read_raw_u32(in, at) != magic_bytes || read_wstring(in, pos) != pack_magic()) return false;
    reserved = read_raw_u32(in, pos);
    time = int64_t(read_raw_u64(in, pos));
    count = read_raw_u64(in, pos);
    return true;
  }
  uint32_t reserved = 0;
  int64_t time = 0;
  uint64_t count = 0;
};

class file_header : public util::persistent::serializable {
 public:
  file_header() : serializable(0) {}
  bool serialize(std::string& out, const unsigned char*) const override {
    write_wstring(out, name);
    write_raw_u64(out, size);
    return true;
  }
  bool deserialize(const std::string& in, size_t& pos, const unsigned char*) override {
    name = read_wstring(in, pos);
    size = read_raw_u64(in, pos);
    return true;
  }
  std::u16string name;
  uint64_t size = 0;
};

// Fills the buffer from the file as far as it goes; the count read.
size_t read_up_to(handle_file& in, std::vector<uint8_t>& buffer, size_t want) {
  size_t got = 0;
  std::vector<uint8_t> part;
  while (got < want) {
    part.resize(want - got);
    if (!in.read(part) || part.empty()) break;
    std::copy(part.begin(), part.end(), buffer.begin() + ptrdiff_t(got));
    got += part.size();
  }
  return got;
}

// A stored name the reader may write: a bare file name.
bool bare_name(const std::u16string& name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/:", 0) == std::u16string::npos &&
         name.find(char16_t(0)) == std::u16string::npos;
}

}  // namespace

void write_wstring(std::string& out, const std::u16string& text) {
  write_raw_u32(out, uint32_t(text.size() * 2));
  for (char16_t c : text) {
    unsigned char b[2];
    le_n::put16(b, c);
    out.append(reinterpret_cast<const char*>(b), 2);
  }
}

std::u16string read_wstring(const std::string& in, size_t& pos) {
  const uint32_t length = read_raw_u32(in, pos);
  const size_t left = pos < in.size() ? in.size() - pos : 0;
  // Characters the input cannot hold are not allocated.
  std::u16string text(length >= 2 ? std::min<size_t>(length / 2, (left + 1) / 2) : 0, u'\0');
  const size_t take = std::min<size_t>(length, left);
  for (size_t i = 0; i + 1 < take && i / 2 < text.size(); i += 2)
    text[i / 2] = char16_t(le_n::get16(reinterpret_cast<const unsigned char*>(in.data() + pos + i)));
  pos += take;
  return text;
}

void write_raw_u32(std::string& out, uint32_t v) {
  unsigned char b[4];
  le_n::put32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

void write_raw_u64(std::string& out, uint64_t v) {
  unsigned char b[8];
  le_n::put64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

uint32_t read_raw_u32(const std::string& in, size_t& pos) {
  unsigned char b[4] = {};
  for (size_t i = 0; i < 4 && pos < in.size(); ++i) b[i] = static_cast<unsigned char>(in[pos++]);
  return le_n::get32(b);
}

uint64_t read_raw_u64(const std::string& in, size_t& pos) {
  unsigned char b[8] = {};
  for (size_t i = 0; i < 8 && pos < in.size(); ++i) b[i] = static_cast<unsigned char>(in[pos++]);
  return le_n::get64(b);
}

void pack_files(const std::vector<std::u16string>& paths, const std::u16string& pack_path) {
  handle_file out(pack_path, handle_file::writing());
  if (!out.valid()) return;
  pack_header header;
  header.count = paths.size();
  std::string bytes;
  header.serialize(bytes, nullptr);
  if (!out.write(bytes.data(), bytes.size())) return;
  std::vector<uint8_t> buffer;
  for (const auto& path : paths) {
    file_header entry;
    entry.name = file(path).name();
    find_data_s found;
    if (path_exists(path, &found) && !(found.attributes & FILE_ATTRIBUTE_DIRECTORY)) entry.size = found.size;
    handle_file in(path, handle_file::reading());
    if (!in.valid()) entry.size = 0;
    bytes.clear();
    entry.serialize(bytes, nullptr);
    if (!out.write(bytes.data(), bytes.size())) return;
    for (uint64_t left = entry.size; left > 0;) {
      const size_t chunk = size_t(std::min(left, pack_chunk));
      buffer.resize(chunk);
      // A source that ends early is padded, so the next entry starts where its header says.
      const size_t got = read_up_to(in, buffer, chunk);
      std::fill(buffer.begin() + ptrdiff_t(got), buffer.end(), 0);
      if (!out.write(buffer.data(), chunk)) return;
      left -= chunk;
    }
  }
}

void pack_reader::unpack(const std::u16string& folder) {
  handle_file in(pack_path, handle_file::reading());
  if (!in.valid()) return;
  const uint64_t total = in.size();
  // The first 4 bytes decide the magic before anything is allocated.
  std::string bytes(4, '\0');
  if (!in.read_exact(bytes.data(), 4)) return;
  size_t pos = 0;
  if (read_raw_u32(bytes, pos) != magic_bytes) return;
  bytes.resize(pack_header_bytes);
  if (!in.read_exact(bytes.data() + 4, pack_header_bytes - 4)) return;
  pack_header header;
  pos = 0;
  if (!header.deserialize(bytes, pos, nullptr)) return;
  std::u16string base = make_normalized_path(folder);
  // Always a separator: a missing folder is never written beside.
  if (base.empty() || base.back() != u'\\') base.push_back(u'\\');
  uint64_t at = pack_header_bytes;
  std::vector<uint8_t> buffer;
  // Each entry takes at least its 12 header bytes: a count beyond that is never reached.
  for (uint64_t i = 0; i < header.count && int64_t(header.count) > 0; ++i) {
    if (total - at < 12) return;
    bytes.assign(4, '\0');
    if (!in.read_exact(bytes.data(), 4)) return;
    pos = 0;
    const uint64_t name_bytes = read_raw_u32(bytes, pos);
    if (name_bytes > total - at - 12) return;
    bytes.resize(size_t(4 + name_bytes + 8));
    if (!in.read_exact(bytes.data() + 4, size_t(name_bytes + 8))) return;
    at += 12 + name_bytes;
    file_header entry;
    pos = 0;
    entry.deserialize(bytes, pos, nullptr);
    // An entry the pack cuts short ends the unpacking.
    if (entry.size > total - at) return;
    std::optional<handle_file> out;
    if (bare_name(entry.name)) out.emplace(base + entry.name, handle_file::writing());
    bool whole = out && out->valid();
    for (uint64_t left = entry.size; left > 0;) {
      const size_t chunk = size_t(std::min(left, pack_chunk));
      buffer.resize(chunk);
      if (!in.read_exact(buffer.data(), chunk)) return;
      if (whole && !out->write(buffer.data(), chunk)) whole = false;
      left -= chunk;
    }
    at += entry.size;
    if (whole) files.push_back(base + entry.name);
  }
}

}  // namespace win32::file_system
