/*
 * Extracts the version resource from a PE file without loading it as a program, and looks up
 * values inside it. The file is read whole, then followed from its headers through the section
 * table and three resource directory levels to the raw version block. The size and copy calls each
 * repeat that work, as nothing is cached. ver_query_value needs only the copied block and walks
 * its tree of nodes by key. Offsets taken from the data are range-checked before they are read.
 */
#include "platform/version_info.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace plat {
namespace {

constexpr uint32_t RT_VERSION = 16;
// Program files the engine inspects are small; a larger one is not read.
constexpr uint64_t max_image = 256u << 20;

// Callers check the range first.
uint16_t u16_at(std::string_view b, size_t at) { return le_n::get16(reinterpret_cast<const unsigned char*>(b.data()) + at); }
uint32_t u32_at(std::string_view b, size_t at) { return le_n::get32(reinterpret_cast<const unsigned char*>(b.data()) + at); }
// [at, at + n) inside b.
bool holds(std::string_view b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }

struct section_s {
  uint32_t va = 0, virtual_size = 0, raw_size = 0, raw_offset = 0;
};

// The file range of n bytes at an RVA, inside one section's raw data.
bool rva_range(std::string_view image, const std::vector<section_s>& sections, uint32_t rva, uint32_t n,
               uint64_t* offset) {
  for (const auto& s : sections) {
    const uint64_t span = s.raw_size;  // bytes past the raw data are not in the file
    if (rva < s.va || uint64_t(rva) - s.va >= span) continue;
    const uint64_t into = uint64_t(rva) - s.va;
    // A range must end within the section where it starts. For va 0x5000, raw offset 0x3000 and
    // raw size 0x800, 0x40 bytes at RVA 0x5120 lie at file offset 0x3120. The sums are 64-bit so
    // that hostile or damaged 32-bit fields cannot wrap.
    if (n > span - into) return false;
    const uint64_t at = uint64_t(s.raw_offset) + into;
    if (!holds(image, at, n)) return false;
    *offset = at;
    return true;
  }
  return false;
}

// The first entry of one resource directory (by id when `id` is set); its
// offset word. Directories and entries lie inside the resource range.
bool dir_entry(std::string_view rsrc, uint32_t dir, const uint32_t* id, uint32_t* target) {
  if (!holds(rsrc, dir, 16)) return false;
  // A directory is a 16-byte header followed by 8-byte entries, those named by string first and
  // those with ids after them; the header ends with the two counts.
  const uint32_t named = u16_at(rsrc, dir + 12), ids = u16_at(rsrc, dir + 14);
  const uint64_t count = uint64_t(named) + ids;
  if (!holds(rsrc, uint64_t(dir) + 16, count * 8)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = dir + 16 + i * 8;
    const uint32_t name = u32_at(rsrc, e);
    // The top bit marks an entry named by a string, which can never match a numeric id. Without an
    // id the first entry of either kind is taken.
    if (id && ((name & 0x80000000u) || name != *id)) continue;
    *target = u32_at(rsrc, e + 4);
    return true;
  }
  return false;
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// One node of a version block: wLength, wValueLength, wType, key, value, children.
struct node_s {
  uint64_t begin = 0, end = 0;  // the node, inside the block
  std::u16string key;
  uint64_t value = 0, value_bytes = 0;
  uint16_t type = 0;
  uint64_t children = 0;
};

// Parses the node at `at`, which must end by `limit`, the end of its parent. Offsets and alignment
// count from the start of the block. With the key "ab" at 0, the header and the terminated key
// take 12 bytes, so the value is at 12; five text units end at 22, so children start at 24.
bool read_node(std::string_view b, uint64_t at, uint64_t limit, node_s* n) {
  if (at + 6 > limit || !holds(b, at, 6)) return false;
  const uint16_t length = u16_at(b, at), value_length = u16_at(b, at + 2);
  // A length of at least 6 also guarantees that a walk over sibling nodes moves forward.
  if (length < 6 || at + length > limit) return false;
  n->begin = at;
  n->end = at + length;
  n->type = u16_at(b, at + 4);
  n->key.clear();
  uint64_t p = at + 6;
  while (true) {
    if (p + 2 > n->end) return false;
    const char16_t c = char16_t(u16_at(b, p));
    p += 2;
    if (!c) break;
    n->key += c;
  }
  n->value = align4(p);
  // Text nodes give their value length in UTF-16 units, other nodes in bytes.
  const uint64_t bytes = n->type == 1 ? uint64_t(value_length) * 2 : value_length;
  // Padding after the key may reach past a node that has no value; the value is then empty and
  // sits at the node's end.
  if (n->value > n->end) {
    n->value = n->end;
    n->value_bytes = 0;
  } else {
    n->value_bytes = std::min<uint64_t>(bytes, n->end - n->value);
  }
  n->children = std::min<uint64_t>(align4(n->value + bytes), n->end);
  return true;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
    if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Finds the block in an image held in memory. False means the image is malformed or has no version
// resource; *block is written only on success.
bool find_version_resource(std::string_view image, std::string* block) {
  if (!holds(image, 0, 64) || image[0] != 'M' || image[1] != 'Z') return false;
  const uint32_t pe = u32_at(image, 0x3C);
  if (!holds(image, pe, 24) || image.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
  const uint32_t section_count = u16_at(image, pe + 6), optional_size = u16_at(image, pe + 20);
  const uint64_t optional = uint64_t(pe) + 24;
  if (!holds(image, optional, optional_size) || optional_size < 2) return false;
  const uint16_t magic = u16_at(image, optional);
  // The data directories start at 112 in the 64-bit optional header and at 96 in the 32-bit one.
  // Their count is the four bytes just before them.
  const uint64_t dirs_at = magic == 0x20b ? 112 : magic == 0x10b ? 96 : 0;
  if (!dirs_at || optional_size < dirs_at) return false;
  const uint32_t dir_count = u32_at(image, optional + dirs_at - 4);
  // The resource table is entry 2 of the data directories.
  if (dir_count < 3 || optional_size < dirs_at + 3 * 8) return false;
  const uint32_t rsrc_rva = u32_at(image, optional + dirs_at + 16), rsrc_size = u32_at(image, optional + dirs_at + 20);
  if (!rsrc_rva || !rsrc_size) return false;
  // The section table directly follows the optional header, whose size is taken from the file,
  // with 40 bytes per section.
  const uint64_t table = optional + optional_size;
  if (!holds(image, table, uint64_t(section_count) * 40)) return false;
  std::vector<section_s> sections(section_count);
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint64_t s = table + uint64_t(i) * 40;
    sections[i] = {u32_at(image, s + 12), u32_at(image, s + 8), u32_at(image, s + 16), u32_at(image, s + 20)};
  }
  uint64_t rsrc_at = 0;
  if (!rva_range(image, sections, rsrc_rva, rsrc_size, &rsrc_at)) return false;
  const std::string_view rsrc = image.substr(rsrc_at, rsrc_size);
  // Type, name, language: three levels, each a subdirectory but the last.
  uint32_t at = 0;
  const uint32_t type = RT_VERSION;
  // In an entry's offset word the top bit means "subdirectory", and the other bits count from the
  // start of the resource data. The type must be RT_VERSION; for name and language the first entry
  // is used.
  if (!dir_entry(rsrc, 0, &type, &at) || !(at & 0x80000000u)) return false;
  if (!dir_entry(rsrc, at & 0x7FFFFFFFu, nullptr, &at) || !(at & 0x80000000u)) return false;
  if (!dir_entry(rsrc, at & 0x7FFFFFFFu, nullptr, &at) || (at & 0x80000000u)) return false;
  if (!holds(rsrc, at, 16)) return false;
  // The leaf gives the data's position as an RVA, not as an offset in the resource range, so it
  // goes through the section table again.
  const uint32_t data_rva = u32_at(rsrc, at), data_size = u32_at(rsrc, at + 4);
  if (data_size < 6 || data_size > max_version_block) return false;
  uint64_t data_at = 0;
  if (!rva_range(image, sections, data_rva, data_size, &data_at)) return false;
  block->assign(image.substr(data_at, data_size));
  return true;
}

namespace {

bool load_block(const std::string& path, std::string* block) {
  std::string host;
  if (!map_engine_path(path, &host, false)) return false;
  std::ifstream in(host, std::ios::binary);
  if (!in) return fail_with_error(ERROR_FILE_NOT_FOUND);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure. The size limit is applied before the buffer is allocated.
  if (size < 0 || uint64_t(size) > max_image) return fail_with_error(ERROR_RESOURCE_TYPE_NOT_FOUND);
  std::string image(size_t(size), '\0');
  in.seekg(0);
  if (!in.read(image.data(), size)) return fail_with_error(ERROR_INVALID_DATA);
  if (!find_version_resource(image, block)) return fail_with_error(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return true;
}

}  // namespace

// Returns 0 on failure, which no real block can have, as blocks under 6 bytes are rejected.
uint32_t get_file_version_info_size(const std::string& path) {
  std::string block;
  if (!load_block(path, &block)) return 0;
  return uint32_t(block.size());
}

bool get_file_version_info(const std::string& path, uint32_t size, void* data) {
  std::string block;
  if (!data) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (!load_block(path, &block)) return false;
  // The file is read afresh, so it may have grown since the caller asked for the size. Nothing is
  // copied unless the whole block fits.
  if (size < block.size()) return fail_with_error(ERROR_INSUFFICIENT_BUFFER);
  std::copy(block.begin(), block.end(), static_cast<char*>(data));
  return true;
}

// Follows a backslash-separated path of keys, ignoring ASCII case; an empty path or a lone
// backslash selects the root. *value points into the caller's block and lasts only as long as it
// does. *length counts UTF-16 units for text and bytes otherwise.
bool ver_query_value(const void* block, uint32_t block_size, std::u16string_view sub_block, const void** value,
                     uint32_t* length) {
  if (!block || !value || !length) return false;
  const std::string_view b(static_cast<const char*>(block), block_size);
  node_s node;
  if (!read_node(b, 0, b.size(), &node)) return false;
  size_t pos = 0;
  while (pos < sub_block.size()) {
    while (pos < sub_block.size() && sub_block[pos] == u'\\') ++pos;
    if (pos == sub_block.size()) break;
    const size_t stop = std::min(sub_block.find(u'\\', pos), sub_block.size());
    const std::u16string_view want = sub_block.substr(pos, stop - pos);
    pos = stop;
    // Children follow one another, each at a 4-byte boundary.
    bool found = false;
    node_s child;
    for (uint64_t at = node.children; at < node.end;) {
      // A malformed child ends the search, since the position of the next one depends on its
      // length.
      if (!read_node(b, at, node.end, &child)) break;
      if (same_name(child.key, want)) {
        found = true;
        break;
      }
      at = align4(child.end);
    }
    if (!found) return false;
    node = child;
  }
  *value = b.data() + node.value;
  *length = uint32_t(node.type == 1 ? node.value_bytes / 2 : node.value_bytes);
  return true;
}

}  // namespace plat
