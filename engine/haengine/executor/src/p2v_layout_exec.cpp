// The bare-metal restore's documents and commands: the P2V disk information
// document (a protected machine's disks as XML), the disk layout mapping
// document that proposes where each source volume goes on this host's disks
// and carries the user's edits back, and the result of laying the disks out.
// Every document comes from the management side or another engine: numbers
// are read strictly, counts and nesting are bounded before anything is kept.
#include <charconv>
#include <cinttypes>
#include <map>
#include <string>

#include "application_services/p2v_util.h"
#include "exec_util.h"
#include "executor/p2v_layout_xml.h"
#include "full_system/p2v_common_def.h"
#include "executor/rep_comm_exec.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicators_repository.h"
#include "system_wrappers/disk.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace p2v_layout_xml {
namespace {

// The loops bounded by this stop at the count without an error, so a longer list is cut short
// rather than refused.
constexpr size_t max_items = 4096;        // disks, volumes, extents or partitions of one parent
// Compared with the length of the base64 text: 1048576 characters, which decode to at most 786432
// bytes.
constexpr size_t max_byte_field = 1 << 20;  // "mbr" and "partition" before decoding

std::string u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// Creates an element below parent and hands it over to the tree. If the attach is refused the
// element still belongs to this function, so it is deleted and null comes back; most callers then
// skip that element and go on with the rest.
xml_item_c* add(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

// The put overloads are chosen by the static type of the value, so changing a field's type also
// changes the text written for it. The get overloads below must be able to read that text back.
void put(xml_item_c* e, const char* name, const std::u16string& v) { e->set_attribute(name, u8(v).c_str()); }
void put(xml_item_c* e, const char* name, const std::string& v) { e->set_attribute(name, v.c_str()); }
// Needed for literals: without this overload a char pointer would convert to bool in preference to
// std::string, and an empty text would be written as "True".
void put(xml_item_c* e, const char* name, const char* v) { e->set_attribute(name, v); }
// Written with a capital; the bool reader folds case, so "True" and "true" both come back as true.
void put(xml_item_c* e, const char* name, bool v) { e->set_attribute(name, v ? "True" : "False"); }
void put(xml_item_c* e, const char* name, int64_t v) { e->set_attribute(name, std::to_string(v).c_str()); }
void put(xml_item_c* e, const char* name, uint64_t v) { e->set_attribute(name, std::to_string(v).c_str()); }
void put(xml_item_c* e, const char* name, int32_t v) { e->set_attribute(name, std::to_string(v).c_str()); }
// For signed fields whose 32 bits are to be shown unsigned: -1 is written as 4294967295. The
// int32_t reader accepts that form and gives -1 again.
void put_u32(xml_item_c* e, const char* name, int32_t v) {
  e->set_attribute(name, std::to_string(uint32_t(v)).c_str());
}
// Raw bytes may hold zeros and control characters that an XML attribute cannot carry, so they
// travel as base64. A stream without a buffer is written as an empty attribute.
void put_bytes(xml_item_c* e, const char* name, const std::string& bytes) {
  utl_stream_c out;
  base64_encode_block(bytes.data(), bytes.size(), out);
  e->set_attribute(name, out.c_str() ? out.c_str() : "");
}

// A null element reads like a missing attribute, so the getters built on this leave their target
// as it was.
const char* text_of(const xml_item_c* e, const char* name) { return e ? e->attribute_text(name) : nullptr; }

}  // namespace

// Strict decimal: from_chars skips no blanks and takes no plus sign, and here no minus either.
// Null, empty, overflowing or partly numeric text returns false and leaves out unchanged, so a
// caller's default survives.
bool parse_u64(const char* text, uint64_t& out) {
  if (!text || !*text) return false;
  const char* end = text + std::char_traits<char>::length(text);
  uint64_t v = 0;
  const auto r = std::from_chars(text, end, v);
  // The error code catches overflow and text with no digits; the pointer test catches a tail. For
  // "12x" the parse succeeds with 12 but stops at the x, so the text is refused.
  if (r.ec != std::errc() || r.ptr != end) return false;
  out = v;
  return true;
}

// As parse_u64, with a leading minus allowed. "9223372036854775808" is one too large and fails
// here, which is why the int64_t getter tries the unsigned parse next.
bool parse_i64(const char* text, int64_t& out) {
  if (!text || !*text) return false;
  const char* end = text + std::char_traits<char>::length(text);
  int64_t v = 0;
  const auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  out = v;
  return true;
}

namespace {

// Present attributes only; a text that does not parse gives 0.
void get(const xml_item_c* e, const char* name, int64_t& out) {
  const char* t = text_of(e, name);
  if (!t) return;
  int64_t v = 0;
  // Unsigned values above the signed range keep their 64 bits: "18446744073709551615" fails the
  // signed parse, passes the unsigned one and is stored as -1. This lets a field written through
  // the uint64_t put be read into a signed one.
  if (!parse_i64(t, v)) {
    uint64_t u = 0;
    v = parse_u64(t, u) ? int64_t(u) : 0;
  }
  out = v;
}
// Accepts both texts the writers produce for 32 bits: "-1" from put and "4294967295" from put_u32
// both give -1. "4294967296" fits neither range and gives 0.
void get(const xml_item_c* e, const char* name, int32_t& out) {
  const char* t = text_of(e, name);
  if (!t) return;
  int64_t v = 0;
  uint64_t u = 0;
  if (parse_i64(t, v) && v >= INT32_MIN && v <= INT32_MAX)
    out = int32_t(v);
  else if (parse_u64(t, u) && u <= UINT32_MAX)
    out = int32_t(uint32_t(u));
  else
    out = 0;
}
void get(const xml_item_c* e, const char* name, int16_t& out) {
  // Starts from the current value, so an absent attribute, which the int32_t getter leaves alone,
  // writes the same value back.
  int32_t v = out;
  get(e, name, v);
  out = int16_t(v);
}
// Has no signed fallback, unlike the int64_t getter: "-1" gives 0 here, so a negative size cannot
// turn into a huge one.
void get_u64(const xml_item_c* e, const char* name, uint64_t& out) {
  const char* t = text_of(e, name);
  if (!t) return;
  uint64_t v = 0;
  out = parse_u64(t, v) ? v : 0;
}
// Only the word true, in any ASCII case, gives true. Any other text that is present, "1" or an
// empty one included, gives false; an absent attribute keeps the default.
void get(const xml_item_c* e, const char* name, bool& out) {
  const char* t = text_of(e, name);
  if (!t) return;
  std::string l(t);
  for (char& c : l) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  out = l == "true";
}
// A present but empty attribute overwrites the target with an empty string; only an absent one
// keeps the old value.
void get(const xml_item_c* e, const char* name, std::u16string& out) {
  const char* t = text_of(e, name);
  if (t) out = plat::utf8_to_utf16(t);
}
// Three outcomes: an absent attribute leaves out alone, while a text that is too long or does not
// decode leaves it empty. A caller therefore cannot tell a bad field from an empty one.
void get_bytes(const xml_item_c* e, const char* name, std::string& out) {
  const char* t = text_of(e, name);
  if (!t) return;
  const size_t n = std::char_traits<char>::length(t);
  if (n > max_byte_field) {
    out.clear();
    return;
  }
  // The buffer is sized from the text length before decoding. The variable length goes in as the
  // room available and is then used as the count of bytes decoded.
  std::string buf(base64_c::decoded_size_max(n) + 1, '\0');
  size_t length = buf.size();
  utl_stream_c text(t, n);
  if (!base64_c::decode(text, buf.data(), &length)) length = 0;
  // The reported length is capped at the buffer's size, so the resize can only shorten and never
  // pads the result with zeros.
  buf.resize(std::min(length, buf.size()));
  out = buf;
}

// False for a null element or one without a name, so callers need no test of their own.
bool named(const xml_item_c* e, const char* name) { return e && e->name() && std::string(e->name()) == name; }
// Folds case for section and disk element names that may arrive in another spelling, such as
// "Disk_Info". Lengths are compared first, so the loop can index both strings together.
bool named_nocase(const xml_item_c* e, const char* name) {
  if (!e || !e->name()) return false;
  std::string a(e->name()), b(name);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Depth-first search in document order that tests start itself before its children. Passing a
// child therefore matches both the child and anything nested in it. Elements below max_depth are
// not looked at, which bounds the recursion on a deeply nested document.
xml_item_c* find_named(xml_item_c* start, const char* name, int depth) {
  if (!start || depth > max_depth) return nullptr;
  if (named(start, name)) return start;
  for (xml_item_c* c = start->first_child_item(); c; c = c->next_sibling_item())
    if (xml_item_c* f = find_named(c, name, depth + 1)) return f;
  return nullptr;
}

namespace {

// Element and attribute names here are the exchange format and must match read_volume letter for
// letter, odd spellings included. A name changed on one side only would silently leave the default
// in that field on the other.
void write_volume(xml_item_c* parent, const p2v::vvolume_info& v) {
  xml_item_c* e = add(parent, "volume_info");
  if (!e) return;
  put_u32(e, "version", int32_t(v.version()));
  put(e, "name", v.name);
  // A volume without a letter holds a zero character. The attribute is then written from a C
  // string that ends at once, so it is empty, and read_volume turns the empty text back into zero.
  put(e, "driver_letter", std::u16string(1, v.driver_letter));
  put(e, "guid", v.guid);
  put(e, "new_guid", v.new_guid);
  put(e, "dos_device_name", v.dos_device_name);
  put(e, "is_boot", v.is_boot);
  put(e, "is_system", v.is_system);
  put(e, "is_pagefile", v.is_pagefile);
  put(e, "is_dynamic", v.is_dynamic);
  put(e, "label", v.label);
  // The casts here and on the next line settle which numeric overload of put is used, whatever the
  // width of the field itself.
  put(e, "fs_type", int32_t(v.fs_type));
  put(e, "cluster_size", int64_t(v.cluster_size));
  put(e, "volume_size", v.volume_size);
  put(e, "free_size", v.cur_free_size);
  put(e, "is_protected", v.is_protected);
  put(e, "is_accessible", v.is_accessible);
  put(e, "offset", v.offset);
  put(e, "vds_guid", v.vds_guid);
  put_u32(e, "vol_flags", v.vol_flags);
  put(e, "health", v.health);
  put(e, "status", v.status);
  put(e, "volume_type", v.volume_type);
  put(e, "is_fs_valid", v.is_fs_valid);
  put_u32(e, "fs_flags", v.fs_flags);
  put(e, "total_allocation_units", v.total_allocation_units);
  put(e, "available_allocation_units", v.available_allocation_units);
  put_u32(e, "allocation_unit_size", v.allocation_unit_size);
  // Each mount point is a child element that carries its text in an attribute of the same name.
  // read_volume looks for this exact spelling, so it has to stay as it is.
  for (const std::u16string& m : v.mount_points)
    if (xml_item_c* c = add(e, "moint_points")) put(c, "moint_points", m);
  for (const std::u16string& m : v.mount_points_located_on)
    if (xml_item_c* c = add(e, "mount_points_located_on")) put(c, "mount_points_located_on", m);
  for (uint64_t i : v.disk_indexes)
    if (xml_item_c* c = add(e, "disk_indexes")) put(c, "disk_indexes", i);
}

// One flat element, with no children. The name "valid_parition" is spelled the same way in
// read_extent, and both must change together if at all.
void write_extent(xml_item_c* parent, const p2v::disk_extent_info& x) {
  xml_item_c* e = add(parent, "extent_info");
  if (!e) return;
  put_u32(e, "version", int32_t(x.version()));
  put(e, "disk_id", x.disk_id);
  put(e, "volume_id", x.volume_id);
  put(e, "plex_id", x.plex_id);
  put(e, "type", x.type);
  put(e, "offset", x.offset);
  put(e, "size", x.size);
  put_u32(e, "member_idx", x.member_idx);
  put(e, "valid_parition", x.valid_parition);
  put(e, "partition_style", x.partition_style);
  put_u32(e, "partition_flags", x.partition_flags);
  put_u32(e, "partition_number", x.partition_number);
  put(e, "partition_offset", x.partition_offset);
  put(e, "partition_size", x.partition_size);
  put(e, "mbr_partition_type", x.mbr_partition_type);
  put(e, "mbr_boot_indicator", x.mbr_boot_indicator);
  put(e, "mbr_recognized_partition", x.mbr_recognized_partition);
  put_u32(e, "mbr_hidden_sectors", x.mbr_hidden_sectors);
  put(e, "gpt_partition_type", x.gpt_partition_type);
  put(e, "gpt_partition_guid", x.gpt_partition_guid);
  put(e, "gpt_attributes", x.gpt_attributes);
  put(e, "gpt_name", x.gpt_name);
}

// The names are not those of an extent: the identifier is "gpt_partition_id" here and
// "gpt_partition_guid" in extent_info, and the name is "gpt_partition_name" against "gpt_name".
// The two writers cannot be merged without changing the format.
void write_partition(xml_item_c* parent, const p2v::disk_partition_info& p) {
  xml_item_c* e = add(parent, "partition_info");
  if (!e) return;
  put_u32(e, "version", int32_t(p.version()));
  put(e, "disk_id", p.disk_id);
  put(e, "partition_style", p.partition_style);
  put_u32(e, "partition_number", p.partition_number);
  put_u32(e, "partition_flags", p.partition_flags);
  put(e, "partition_offset", p.partition_offset);
  put(e, "partition_size", p.partition_size);
  put(e, "mbr_boot_indicator", p.mbr_boot_indicator);
  put_u32(e, "mbr_hidden_sectors", p.mbr_hidden_sectors);
  put(e, "mbr_partition_type", p.mbr_partition_type);
  put(e, "mbr_recognized_partition", p.mbr_recognized_partition);
  put(e, "gpt_attributes", p.gpt_attributes);
  put(e, "gpt_partition_id", p.gpt_partition_id);
  put(e, "gpt_partition_type", p.gpt_partition_type);
  put(e, "gpt_partition_name", p.gpt_partition_name);
}

// Starts from a default volume and overwrites just what the element carries, so a document with
// fewer attributes still gives a usable record. The element must not be null, since its children
// are walked without a test.
p2v::vvolume_info read_volume(const xml_item_c* e) {
  p2v::vvolume_info v;
  // The type's own version is the default; a document that names one replaces it, and the result
  // is kept in serial_version.
  int32_t version = int32_t(v.version());
  get(e, "version", version);
  v.serial_version = version;
  get(e, "name", v.name);
  // Only the first UTF-16 unit counts: "C:" gives C. Empty text gives the zero character, meaning
  // no letter, and an absent attribute keeps the default.
  if (const char* t = text_of(e, "driver_letter")) {
    const std::u16string l = plat::utf8_to_utf16(t);
    v.driver_letter = l.empty() ? u'\0' : l[0];
  }
  get(e, "guid", v.guid);
  get(e, "new_guid", v.new_guid);
  get(e, "dos_device_name", v.dos_device_name);
  get(e, "is_boot", v.is_boot);
  get(e, "is_system", v.is_system);
  get(e, "is_pagefile", v.is_pagefile);
  get(e, "is_dynamic", v.is_dynamic);
  get(e, "label", v.label);
  get(e, "fs_type", v.fs_type);
  get(e, "cluster_size", v.cluster_size);
  get(e, "volume_size", v.volume_size);
  get(e, "free_size", v.cur_free_size);
  get(e, "is_protected", v.is_protected);
  get(e, "is_accessible", v.is_accessible);
  get(e, "offset", v.offset);
  get(e, "vds_guid", v.vds_guid);
  get(e, "vol_flags", v.vol_flags);
  get(e, "health", v.health);
  get(e, "status", v.status);
  get(e, "volume_type", v.volume_type);
  get(e, "is_fs_valid", v.is_fs_valid);
  get(e, "fs_flags", v.fs_flags);
  get(e, "total_allocation_units", v.total_allocation_units);
  get(e, "available_allocation_units", v.available_allocation_units);
  get(e, "allocation_unit_size", v.allocation_unit_size);
  // Counts the children visited, not the mount points found, so children of other kinds use up the
  // limit too.
  size_t n = 0;
  for (xml_item_c* c = e->first_child_item(); c && n < max_items; c = c->next_sibling_item(), ++n) {
    // The search includes the child itself, so a mount point is found whether it stands directly
    // under the volume or inside a wrapper element. A wrapper yields at most one of each kind, its
    // first.
    if (xml_item_c* m = find_named(c, "moint_points", 0)) {
      std::u16string t;
      get(m, "moint_points", t);
      v.mount_points.push_back(t);
    }
    if (xml_item_c* m = find_named(c, "mount_points_located_on", 0)) {
      std::u16string t;
      get(m, "mount_points_located_on", t);
      v.mount_points_located_on.push_back(t);
    }
  }
  return v;
}

// Mirrors write_extent attribute by attribute. The int32_t getter undoes put_u32, so flags with
// the top bit set come back with the same bits.
p2v::disk_extent_info read_extent(const xml_item_c* e) {
  p2v::disk_extent_info x;
  int32_t version = int32_t(x.version());
  get(e, "version", version);
  x.serial_version = version;
  get(e, "disk_id", x.disk_id);
  get(e, "volume_id", x.volume_id);
  get(e, "plex_id", x.plex_id);
  get(e, "type", x.type);
  get(e, "offset", x.offset);
  get(e, "size", x.size);
  get(e, "member_idx", x.member_idx);
  get(e, "valid_parition", x.valid_parition);
  get(e, "partition_style", x.partition_style);
  get(e, "partition_flags", x.partition_flags);
  get(e, "partition_number", x.partition_number);
  get(e, "partition_offset", x.partition_offset);
  get(e, "partition_size", x.partition_size);
  get(e, "mbr_partition_type", x.mbr_partition_type);
  get(e, "mbr_boot_indicator", x.mbr_boot_indicator);
  get(e, "mbr_recognized_partition", x.mbr_recognized_partition);
  get(e, "mbr_hidden_sectors", x.mbr_hidden_sectors);
  get(e, "gpt_partition_type", x.gpt_partition_type);
  get(e, "gpt_partition_guid", x.gpt_partition_guid);
  get(e, "gpt_attributes", x.gpt_attributes);
  get(e, "gpt_name", x.gpt_name);
  return x;
}

// Mirrors write_partition. What the element lacks keeps the default of a fresh record.
p2v::disk_partition_info read_partition(const xml_item_c* e) {
  p2v::disk_partition_info p;
  int32_t version = int32_t(p.version());
  get(e, "version", version);
  p.serial_version = version;
  get(e, "disk_id", p.disk_id);
  get(e, "partition_style", p.partition_style);
  get(e, "partition_number", p.partition_number);
  get(e, "partition_flags", p.partition_flags);
  get(e, "partition_offset", p.partition_offset);
  get(e, "partition_size", p.partition_size);
  get(e, "mbr_boot_indicator", p.mbr_boot_indicator);
  get(e, "mbr_hidden_sectors", p.mbr_hidden_sectors);
  get(e, "mbr_partition_type", p.mbr_partition_type);
  get(e, "mbr_recognized_partition", p.mbr_recognized_partition);
  get(e, "gpt_attributes", p.gpt_attributes);
  get(e, "gpt_partition_id", p.gpt_partition_id);
  get(e, "gpt_partition_type", p.gpt_partition_type);
  get(e, "gpt_partition_name", p.gpt_partition_name);
  return p;
}

}  // namespace

// Writes one disk as attributes followed by its volumes, extents and partitions, all as direct
// children of disk_info and told apart by name. Used for current disks and, below a
// snapshot_record, for a snapshot's disks.
void save_vdisk_info(const p2v::vdisk_info& d, xml_item_c* parent) {
  xml_item_c* e = add(parent, "disk_info");
  if (!e) return;
  put_u32(e, "version", int32_t(d.version()));
  put(e, "disk_no", d.disk_no);
  put(e, "is_dynamic", d.is_dynamic);
  put(e, "disk_part_type", d.disk_part_type);
  put(e, "disk_size", d.disk_size);
  put(e, "cylinders", d.cylinders);
  put_u32(e, "tracks_per_cylinder", d.tracks_per_cylinder);
  put_u32(e, "sectors_per_track", d.sectors_per_track);
  put_u32(e, "bytes_per_sector", d.bytes_per_sector);
  put_bytes(e, "mbr", d.mbr);
  put_bytes(e, "partition", d.partition);
  put(e, "signature", d.signature);
  put(e, "new_signature", d.new_signature);
  put(e, "disk_id", d.disk_id);
  put(e, "adapter_name", d.adapter_name);
  put(e, "device_path", d.device_path);
  put(e, "friend_name", d.friend_name);
  put(e, "name", d.name);
  put(e, "address", d.address);
  put(e, "gpt_guid", d.gpt_guid);
  put_u32(e, "signature_in_number", d.signature_in_number);
  put_u32(e, "flag", d.flag);
  put_u32(e, "media_type", d.media_type);
  put_u32(e, "device_type", d.device_type);
  put(e, "partition_style", d.partition_style);
  put(e, "bus_type", d.bus_type);
  put(e, "health", d.health);
  put(e, "status", d.status);
  for (const p2v::vvolume_info& v : d.volume_info) write_volume(e, v);
  // List order is part of the data: elsewhere an extent is addressed by its position in
  // extent_info, so extents must be written and read back in the same order.
  for (const p2v::disk_extent_info& x : d.extent_info) write_extent(e, x);
  for (const p2v::disk_partition_info& p : d.partition_info) write_partition(e, p);
}

// Appends to the lists of d, so the caller passes a fresh record; a second read into the same one
// would double its volumes, extents and partitions. The element must not be null.
void read_vdisk_info(const xml_item_c* e, p2v::vdisk_info& d) {
  int32_t version = int32_t(d.version());
  get(e, "version", version);
  d.serial_version = version;
  get(e, "disk_no", d.disk_no);
  get(e, "is_dynamic", d.is_dynamic);
  get(e, "disk_part_type", d.disk_part_type);
  get(e, "disk_size", d.disk_size);
  get(e, "cylinders", d.cylinders);
  get(e, "tracks_per_cylinder", d.tracks_per_cylinder);
  get(e, "sectors_per_track", d.sectors_per_track);
  get(e, "bytes_per_sector", d.bytes_per_sector);
  // The two byte fields go through get_bytes because they are base64 text; the string getter would
  // store the encoded form.
  get_bytes(e, "mbr", d.mbr);
  get_bytes(e, "partition", d.partition);
  get(e, "signature", d.signature);
  get(e, "new_signature", d.new_signature);
  get(e, "disk_id", d.disk_id);
  get(e, "adapter_name", d.adapter_name);
  get(e, "device_path", d.device_path);
  get(e, "friend_name", d.friend_name);
  get(e, "name", d.name);
  get(e, "address", d.address);
  get(e, "gpt_guid", d.gpt_guid);
  get(e, "signature_in_number", d.signature_in_number);
  get(e, "flag", d.flag);
  get(e, "media_type", d.media_type);
  get(e, "device_type", d.device_type);
  get(e, "partition_style", d.partition_style);
  get(e, "bus_type", d.bus_type);
  get(e, "health", d.health);
  get(e, "status", d.status);
  // The children are walked three times, once for each kind, and each pass stops after max_items
  // children of whatever kind. Volumes, extents and partitions of one disk therefore share that
  // limit: with 4000 volumes ahead of them, only 96 further children are reached.
  size_t n = 0;
  for (xml_item_c* c = e->first_child_item(); c && n < max_items; c = c->next_sibling_item(), ++n)
    if (xml_item_c* v = named(c, "volume_info") ? c : find_named(c, "volume_info", 0))
      d.volume_info.push_back(read_volume(v));
  n = 0;
  for (xml_item_c* c = e->first_child_item(); c && n < max_items; c = c->next_sibling_item(), ++n)
    if (xml_item_c* x = find_named(c, "extent_info", 0)) d.extent_info.push_back(read_extent(x));
  n = 0;
  for (xml_item_c* c = e->first_child_item(); c && n < max_items; c = c->next_sibling_item(), ++n)
    if (find_named(c, "partition_info", 0)) d.partition_info.push_back(read_partition(c));
}

// Fills a root element supplied by the caller, which names it and owns the document. The current
// disks go directly under the root, and a snapshot's disks go inside a snapshot_record, so the
// reader can tell the two sets apart.
bool save_p2v_disk_info(xml_item_c* root, const p2v::p2v_disks_info& info, const std::u16string& snapshot) {
  put_u32(root, "version", int32_t(info.version()));
  put(root, "sync_type", info._sync_type);
  put(root, "sync_status", info._sync_status);
  for (const auto& [k, name] : info._vdisk_map)
    if (xml_item_c* e = add(root, "disk_map")) {
      // The key passes through 32 unsigned bits first, so a negative one is written as a plain
      // positive decimal: -1 becomes 4294967295, not the 64-bit value.
      put(e, "index", uint64_t(uint32_t(k)));
      put(e, "disk_name", name);
    }
  for (const std::u16string& r : info._root_directories_in_sceanrio)
    if (xml_item_c* e = add(root, "root_dir")) put(e, "root_dir", r);
  const p2v::vsystem_info& s = info._vsys_info;
  if (xml_item_c* e = add(root, "system_info")) {
    put_u32(e, "version", int32_t(s.version()));
    put(e, "full_sync", s.full_sync);
    put(e, "sys_vol_path", s.sys_vol_path);
    put(e, "install_dir", s.install_dir);
    put(e, "os", s.os);
    put(e, "os_boot_type", s.os_boot_type);
    put(e, "hal", s.hal);
    put(e, "is_x86", s.is_x86);
    put(e, "engine_port", s.engine_port);
    put(e, "host_name", s.host_name);
    put(e, "is_vm_running", s.is_vm_running);
  }
  for (const p2v::vdisk_info& d : s.disks) save_vdisk_info(d, root);
  p2v::snapshot_s found;
  // A record is written only for a snapshot that was asked for and is known to info. If it is not
  // found, the document goes out without the record and the function still succeeds.
  if (!snapshot.empty() && info.find_snapshot(snapshot, found, false)) {
    bool dynamic = false;
    for (const p2v::vdisk_info& d : s.disks) dynamic = dynamic || d.is_dynamic;
    const p2v::p2v_disks_info* older = info._master_disks_info.get();
    // With a dynamic disk present, or when the older information has disks of its own, the
    // snapshot's disks are taken from there. Its record of the same snapshot is preferred, and its
    // current disks serve when it has none. Only the disk list is replaced; the name stays that of
    // the record found in info.
    if (older && (dynamic || older->has_disks_info())) {
      p2v::snapshot_s kept;
      found._vdisks = older->find_snapshot(snapshot, kept, false) ? kept._vdisks : older->_vsys_info.disks;
    }
    if (xml_item_c* e = add(root, "snapshot_record")) {
      put(e, "snapshot_id", found.name);
      for (const p2v::vdisk_info& d : found._vdisks) save_vdisk_info(d, e);
    }
  }
  return true;
}

// Both disks_info and system_info must be present, or nothing is read and false is returned. A
// document without any disk is still accepted, with an empty list. Disks and the snapshot record
// are appended to info, so it should start out fresh.
bool read_p2v_disk_info(xml_item_c* top, p2v::p2v_disks_info& info, std::u16string& snapshot) {
  xml_item_c* root = find_named(top, "disks_info", 0);
  if (!root) return false;
  xml_item_c* sys = find_named(root, "system_info", 0);
  if (!sys) return false;
  p2v::vsystem_info& s = info._vsys_info;
  int32_t version = int32_t(s.version());
  get(sys, "version", version);
  s.serial_version = version;
  get(sys, "full_sync", s.full_sync);
  get(sys, "sys_vol_path", s.sys_vol_path);
  get(sys, "install_dir", s.install_dir);
  get(sys, "os", s.os);
  get(sys, "os_boot_type", s.os_boot_type);
  get(sys, "hal", s.hal);
  get(sys, "is_x86", s.is_x86);
  get(sys, "engine_port", s.engine_port);
  get(sys, "host_name", s.host_name);
  get(sys, "is_vm_running", s.is_vm_running);
  size_t n = 0;
  // Only direct children of the root are taken as current disks. A search in depth would also pick
  // up the disks nested in snapshot_record and mix the two sets.
  for (xml_item_c* c = root->first_child_item(); c && n < max_items; c = c->next_sibling_item(), ++n)
    if (named_nocase(c, "disk_info")) {
      p2v::vdisk_info d;
      read_vdisk_info(c, d);
      s.disks.push_back(std::move(d));
    }
  // An empty snapshot on return tells the caller that no switch to a snapshot is needed, so a
  // value left from earlier use must not survive.
  snapshot.clear();
  if (xml_item_c* r = find_named(root, "snapshot_record", 0)) {
    get(r, "snapshot_id", snapshot);
    p2v::snapshot_s record;
    // Found again by this id when the disks are switched to it.
    record.name = record.instance_id = snapshot;
    n = 0;
    // Each child of the record is read as a disk without a look at its name, so the record must
    // hold nothing but disks, as save_p2v_disk_info writes it.
    for (xml_item_c* c = r->first_child_item(); c && n < max_items; c = c->next_sibling_item(), ++n) {
      p2v::vdisk_info d;
      read_vdisk_info(c, d);
      record._vdisks.push_back(std::move(d));
    }
    info._sn_records.push_back(std::move(record));
  }
  return true;
}

// Returns a copy because the characters belong to the local stream and end with it. A stream
// without a buffer gives an empty string.
std::string render(xml_tree_c& doc) {
  utl_stream_c text;
  doc.save_to_stream(text, true);
  return text.c_str() ? text.c_str() : "";
}

// ---------------------------------------------------------------- the mapping document

namespace {

// Any value other than 0 and 1 reads "gpt"; the code that writes the volume sizes tests for 2 as
// the GPT style.
const char* style_name(int32_t style) { return style == 0 ? "unknown" : style == 1 ? "mbr" : "gpt"; }

// Serves both sides of the mapping document: the source's disks under master, with exact null, and
// this host's under replica. With exact given, each local extent also lists the source extents
// matched to it.
void write_layout_disks(const p2v::vsystem_info& s, xml_item_c* parent, const p2v_bmr_restore_controller* exact) {
  for (size_t i = 0; i < s.disks.size(); ++i) {
    const p2v::vdisk_info& d = s.disks[i];
    xml_item_c* e = add(parent, "disk_info");
    if (!e) return;
    // The index is the disk's position in the list, whereas disk_no is the number the disk itself
    // carries. Mappings refer to the position, so the two must not be swapped.
    put(e, "disk_index", uint64_t(i));
    put(e, "disk_no", d.disk_no);
    put(e, "disk_type", style_name(d.partition_style));
    put(e, "disk_size", d.disk_size);
    put(e, "disk_id", d.disk_id);
    put(e, "name", d.name);
    for (size_t x = 0; x < d.extent_info.size(); ++x) {
      const p2v::disk_extent_info& ext = d.extent_info[x];
      p2v::vvolume_info v;
      // False when no volume belongs to the extent; v then stays at its defaults, and these must
      // not be shown as if they were real values.
      const bool has = d.get_volume_info_copy(x, v);
      bool efi = false;
      const char* type = p2v_bmr_restore_controller::extent_type_name(d, x, efi);
      xml_item_c* p = add(e, "partition_volume_info");
      if (!p) return;
      put(p, "index", uint64_t(x));
      put(p, "extent_index", uint64_t(x));
      put(p, "partition_offset", ext.offset);
      put(p, "partition_size", ext.size);
      put(p, "partition_type", type);
      // Without a volume the attribute is still written, but empty, so each partition element
      // carries the same set of names and a reader sees blank rather than "False" or 0.
      const auto vs = [&](const char* name, const std::string& value) { put(p, name, has ? value : std::string()); };
      vs("is_protected", v.is_protected ? "True" : "False");
      vs("is_boot_volume", v.is_boot ? "True" : "False");
      vs("is_system_volume", v.is_system ? "True" : "False");
      vs("driver_letter", u8(std::u16string(1, v.driver_letter)));
      vs("label", u8(v.label));
      vs("volume_id", u8(v.name));
      vs("volume_type", efi ? "Efi" : p2v_bmr_restore_controller::volume_type_name(d, v));
      // The size shown is the volume plus a margin in sectors: 8192 for the system volume of a GPT
      // disk, 8 otherwise. At 512 bytes a sector that adds 4194304 or 4096 bytes, so a volume of
      // 1000000 bytes is shown as 1004096. The product is taken in 64 bits.
      const uint64_t pad = uint64_t(d.partition_style == 2 && v.is_system ? 8192 : 8) * uint64_t(uint32_t(d.bytes_per_sector));
      vs("volume_size", std::to_string(uint64_t(v.volume_size) + pad));
      vs("volume_free_size", std::to_string(v.cur_free_size));
      vs("file_system", std::to_string(v.fs_type));
      vs("allocate_unit_size", std::to_string(v.allocation_unit_size));
      if (has)
        for (const std::u16string& m : v.mount_points)
          if (xml_item_c* mp = add(p, "mount_points")) put(mp, "mount_point", m);
      if (exact) {
        // The exact matches are keyed by the position of the local disk, the same i written above
        // as disk_index. A disk without an entry just gets no mapping_info.
        auto it = exact->_exact_mapping.find(int64_t(i));
        if (it == exact->_exact_mapping.end()) continue;
        for (const bmr::exact_extent_match_s& m : it->second)
          if (m.local_extent == int64_t(x))
            if (xml_item_c* mi = add(p, "mapping_info")) {
              // Here disk_no names the source disk, not the local one around it. The index and the
              // extent_index are equal because the master section numbers its partitions by extent
              // position.
              put(mi, "disk_no", m.source_disk);
              put(mi, "extent_index", m.source_extent);
              put(mi, "index", m.source_extent);
            }
      }
    }
  }
}

// The "index" of the master partition element of that source disk and extent.
std::string master_index(xml_item_c* master, int64_t disk, int64_t extent) {
  // Looks through the elements already written under master, so that section has to be complete
  // before the mapping section asks. Gives an empty string when no element fits.
  for (xml_item_c* d = master->first_child_item(); d; d = d->next_sibling_item()) {
    int64_t di = -1;
    get(d, "disk_index", di);
    if (di != disk) continue;
    for (xml_item_c* p = d->first_child_item(); p; p = p->next_sibling_item()) {
      // Set anew for each element: the getter leaves the variable alone when the attribute is
      // missing, and a value from the previous partition could otherwise match by accident.
      int64_t xi = -1;
      get(p, "extent_index", xi);
      if (xi == extent) return text_of(p, "index") ? text_of(p, "index") : "";
    }
  }
  return "";
}

}  // namespace

// Copies one element without its children, then copies and attaches the children itself, so the
// depth limit applies to the whole tree. Anything deeper is left out without an error. The caller
// owns the result, and null comes back for a null source.
xml_item_c* copy_tree(const xml_item_c* from, int depth) {
  if (!from || depth > max_depth) return nullptr;
  auto* copy = new xml_item_c(*from, false);
  for (xml_item_c* c = from->first_child_item(); c; c = c->next_sibling_item())
    if (xml_item_c* cc = copy_tree(c, depth + 1))
      if (!xml_tree_attach(cc, copy)) delete cc;
  return copy;
}

// Builds the proposal in a fixed order: master, replica, mapping, then a copy of the source
// document. The mapping section looks up indexes in master, and the copy lets read_layout_mapping
// hand the source's disk information back when the edited document returns.
std::string save_disk_layout_mapping(const p2v_bmr_restore_controller& c, const p2v::p2v_disks_info& source,
                                     const p2v::p2v_disks_info& local, const xml_item_c* source_root, bool exact) {
  auto* root = new xml_item_c("disk_layout_mapping_info");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  doc.set_encoding("UTF-8");
  put(root, "is_vm_running", source._vsys_info.is_vm_running);
  xml_item_c* master = add(root, "master");
  put(master, "os_boot_type", source._vsys_info.os_boot_type);
  // One dynamic disk is enough to set the flag for the whole source.
  bool dynamic = false;
  for (const p2v::vdisk_info& d : source._vsys_info.disks) dynamic = dynamic || d.is_dynamic;
  put(master, "has_dynamic_disk", dynamic);
  write_layout_disks(source._vsys_info, master, nullptr);
  xml_item_c* replica = add(root, "replica");
  put(replica, "os_boot_type", local._vsys_info.os_boot_type);
  put(replica, "has_exact_match", exact);
  // The controller is passed only when the exact match succeeded; otherwise the replica section
  // carries no mapping_info left over from a partial match.
  write_layout_disks(local._vsys_info, replica, exact ? &c : nullptr);
  xml_item_c* mapping = add(root, "mapping");
  for (const auto& [n, plan] : c._layout_mapping) {
    xml_item_c* e = add(mapping, "disk_info");
    if (!e) break;
    win32::disk disk(n, 0);
    put(e, "disk_index", n);
    put(e, "disk_no", n);
    put(e, "disk_type", plan.is_mbr ? "mbr" : "gpt");
    // The tests run in this order because the size is asked for only after the disk has opened and
    // its geometry has been read. If either fails, the size is given as 0 and the disk stays in
    // the document.
    put(e, "disk_size", uint64_t(disk.open_failed() || !disk.get_geometry() ? 0 : disk.size()));
    put(e, "disk_id", "");
    put(e, "name", disk.path());
    put(e, "free_space", plan.free_space);
    // A disk with nothing planned on it gets one element of type free that spans all its free
    // space, so the disk still offers a place to which a volume can be assigned.
    if (plan.partitions.empty()) {
      xml_item_c* p = add(e, "partition_volume_info");
      put(p, "index", "0");
      put(p, "partition_size", plan.free_space);
      put(p, "volume_size", "");
      put(p, "partition_type", "free");
      put(p, "volume_type", "");
      put(p, "is_boot_volume", false);
      put(p, "is_system_volume", false);
      put(p, "driver_letter", "");
      put(p, "label", "");
      put(p, "volume_id", "");
      put(p, "volume_free_size", plan.free_space);
      put(p, "file_system", "");
      // The blank element is needed: read_layout_mapping skips a partition element that has no
      // child.
      xml_item_c* mi = add(p, "mapping_info");
      put(mi, "disk_no", "");
      put(mi, "extent_index", "");
      put(mi, "index", "");
      continue;
    }
    for (size_t i = 0; i < plan.partitions.size(); ++i) {
      const bmr::layout_partition_s& lp = plan.partitions[i];
      // These three types have no source extent behind them, so their volume details and mapping
      // values are left blank.
      const bool plain = lp.partition_type == bmr::pt_unknown || lp.partition_type == bmr::pt_extended ||
                         lp.partition_type == bmr::pt_free;
      p2v::vvolume_info v;
      // The plan's disk_no is used as a position in the source's disk list. It is checked against
      // both ends first, since an unset or stale number would index outside the list.
      const p2v::vdisk_info* sd = lp.disk_no >= 0 && size_t(lp.disk_no) < source._vsys_info.disks.size()
                                      ? &source._vsys_info.disks[size_t(lp.disk_no)]
                                      : nullptr;
      // The tests guard one another from left to right: the disk pointer is used only when it is
      // not null, and the extent is converted to size_t only when it is not negative. v is filled
      // in by the last call.
      const bool has = !plain && sd && lp.extent_index >= 0 && sd->get_volume_info_copy(size_t(lp.extent_index), v);
      xml_item_c* p = add(e, "partition_volume_info");
      if (!p) break;
      put(p, "index", uint64_t(i));
      put(p, "partition_size", lp.partition_size);
      // Both sizes are the planned partition size, unlike in the master and replica sections,
      // where the volume size is worked out separately.
      put(p, "volume_size", lp.partition_size);
      put(p, "partition_type", bmr::partition_type_name(lp.partition_type));
      put(p, "volume_type", "Primary");
      // Disk and extent must both match, because extent 1 exists on many disks. The has flag comes
      // first, as the recorded pair means nothing when no boot volume is planned.
      put(p, "is_boot_volume", plan.has_boot_volume && plan.boot_disk_no == lp.disk_no &&
                                   plan.boot_extent_index == lp.extent_index);
      put(p, "is_system_volume", plan.has_system_volume && plan.system_disk_no == lp.disk_no &&
                                     plan.system_extent_index == lp.extent_index);
      put(p, "driver_letter", has ? u8(std::u16string(1, v.driver_letter)) : std::string());
      put(p, "label", has ? u8(v.label) : std::string());
      put(p, "volume_id", has ? u8(v.name) : std::string());
      put(p, "volume_free_size", has ? std::to_string(v.cur_free_size) : std::string());
      put(p, "file_system", has ? std::to_string(v.fs_type) : std::string());
      xml_item_c* mi = add(p, "mapping_info");
      put(mi, "disk_no", plain ? std::string() : std::to_string(lp.disk_no));
      put(mi, "extent_index", plain ? std::string() : std::to_string(lp.extent_index));
      put(mi, "index", plain ? std::string() : master_index(master, lp.disk_no, lp.extent_index));
    }
  }
  // Attached as a further child of the root beside the three sections. read_layout_mapping
  // recognises it by its name being none of theirs, so any other extra child added here could be
  // mistaken for it.
  if (source_root)
    if (xml_item_c* copy = copy_tree(source_root, 0))
      if (!xml_tree_attach(copy, root)) delete copy;
  return render(doc);
}

// Rebuilds the controller's exact matches from the replica section. Without that section or its
// flag it returns false and leaves the controller as it was.
bool read_disk_exact_match(xml_item_c* top, p2v_bmr_restore_controller& c) {
  ZKTR_ENTRY("rep_comm_exec_n::_read_disk_exact_match_from_xml");
  xml_item_c* replica = find_named(top, "replica", 0);
  if (!replica || !text_of(replica, "has_exact_match")) return false;
  get(replica, "has_exact_match", c._has_exact_match);
  c._exact_mapping.clear();
  int64_t d = 0;
  for (xml_item_c* disk = replica->first_child_item(); disk && d < int64_t(max_items);
       disk = disk->next_sibling_item(), ++d) {
    // Creates the entry even if no partition of the disk has a match, so each disk visited has a
    // list, perhaps empty. Keys are positions among the children, as write_layout_disks lays them
    // out.
    auto& entry = c._exact_mapping[d];
    int64_t e = 0;
    // The position advances for elements without a mapping too, because it is the number of the
    // local extent: if only the third partition is mapped, the match is stored with local extent
    // 2.
    for (xml_item_c* p = disk->first_child_item(); p && e < int64_t(max_items); p = p->next_sibling_item(), ++e) {
      xml_item_c* mi = named(p, "mapping_info") ? p : find_named(p, "mapping_info", 0);
      if (!mi) continue;
      // Both start at -1 for not set. A match is kept only when both were given, so a half-filled
      // mapping_info is traced and dropped.
      int32_t disk_no = -1, extent = -1;
      if (text_of(mi, "disk_no"))
        get(mi, "disk_no", disk_no);
      else
        ZKTR_PRINT(TR_FATAL, "disk no is not set.\n");
      if (text_of(mi, "extent_index"))
        get(mi, "extent_index", extent);
      else
        ZKTR_PRINT(TR_FATAL, "extent index is not set.\n");
      if (disk_no != -1 && extent != -1) entry.insert({e, disk_no, extent});
    }
  }
  return true;
}

// Fills the controller from an edited mapping document; master must have at least one disk and
// mapping must be present. The sections are stored as they are read, so after a false return the
// controller may already hold exact matches and master disks and should not be used further.
bool read_layout_mapping(xml_item_c* top, p2v_bmr_restore_controller& c, xml_item_c** source_node) {
  ZKTR_ENTRY("rep_comm_exec_n::_reading_layout_mapping_from_xml");
  if (source_node) *source_node = nullptr;
  xml_item_c* root = find_named(top, "disk_layout_mapping_info", 0);
  xml_item_c* master = root ? find_named(root, "master", 0) : nullptr;
  if (!master || !master->first_child_item()) return false;
  // The result is ignored on purpose of the flow: a document without exact-match data is still a
  // valid layout.
  read_disk_exact_match(root, c);
  size_t n = 0;
  for (xml_item_c* d = master->first_child_item(); d && n < max_items; d = d->next_sibling_item(), ++n) {
    // A disk without an index cannot be referred to by the mapping, so it is passed over rather
    // than stored under 0.
    if (!text_of(d, "disk_index")) continue;
    int64_t key = 0;
    get(d, "disk_index", key);
    bmr::master_disk_s disk;
    get(d, "disk_no", disk.disk_no);
    get(d, "name", disk.name);
    get(d, "disk_id", disk.disk_id);
    disk.is_mbr = text_of(d, "disk_type") && std::string(text_of(d, "disk_type")) == "mbr";
    get_u64(d, "disk_size", disk.disk_size);
    size_t m = 0;
    for (xml_item_c* p = d->first_child_item(); p && m < max_items; p = p->next_sibling_item(), ++m) {
      if (!text_of(p, "index")) continue;
      int64_t index = 0;
      get(p, "index", index);
      bmr::master_partition_s part;
      get_u64(p, "allocate_unit_size", part.allocate_unit_size);
      get(p, "file_system", part.file_system);
      get_u64(p, "volume_free_size", part.volume_free_size);
      get(p, "volume_id", part.volume_id);
      get(p, "label", part.label);
      get(p, "driver_letter", part.driver_letter);
      if (const char* t = text_of(p, "partition_type")) part.partition_type = bmr::partition_type_code(t);
      get_u64(p, "partition_size", part.partition_size);
      get_u64(p, "partition_offset", part.partition_offset);
      // Mount points are joined with semicolons, with none before the first: p and q become p;q.
      // The walk ends at the first child of another name, so the mount_points elements must come
      // first.
      std::u16string mounts;
      for (xml_item_c* mp = p->first_child_item(); mp && named(mp, "mount_points"); mp = mp->next_sibling_item()) {
        std::u16string t;
        get(mp, "mount_point", t);
        mounts += (mounts.empty() ? u"" : u";") + t;
      }
      part.mount_points = mounts;
      // Stored under the partition's index, so when two elements carry the same index the later
      // one replaces the earlier.
      disk.partitions[index] = part;
    }
    c._master_disks[key] = disk;
  }
  xml_item_c* mapping = find_named(root, "mapping", 0);
  if (!mapping) return false;
  n = 0;
  for (xml_item_c* d = mapping->first_child_item(); d && n < max_items; d = d->next_sibling_item(), ++n) {
    if (!text_of(d, "disk_no")) continue;
    int64_t number = 0;
    get(d, "disk_no", number);
    bmr::dest_disk_layout_s plan;
    // A missing type counts as MBR here, whereas for a master disk it counts as not MBR.
    plan.is_mbr = !text_of(d, "disk_type") || std::string(text_of(d, "disk_type")) == "mbr";
    // save_disk_layout_mapping does not write this attribute; it comes in with an edited document,
    // and without it the disk is unlocked. The plan of a locked disk is read all the same.
    bool locked = false;
    get(d, "is_locked", locked);
    if (locked) c._locked_disks.push_back(number);
    // Gathers the partitions by index first, so their order in the document does not matter. With
    // a repeated index the last element wins.
    std::map<int64_t, xml_item_c*> indexed;
    size_t m = 0;
    for (xml_item_c* p = d->first_child_item(); p && m < max_items; p = p->next_sibling_item(), ++m) {
      // The mapping is read further down from the first child without a test, so elements that
      // have none must be left out here.
      if (!p->first_child_item()) continue;
      int64_t index = 0;
      get(p, "index", index);
      indexed[index] = p;
    }
    // Indexes 0 to n-1; a gap ends the list there.
    for (int64_t j = 0; j < int64_t(indexed.size()); ++j) {
      // With indexes 0, 1 and 3 the loop runs to 2, finds nothing there and ends, leaving two
      // partitions; the element with index 3 is not used.
      auto it = indexed.find(j);
      if (it == indexed.end()) break;
      xml_item_c* p = it->second;
      bmr::layout_partition_s lp;
      if (const char* t = text_of(p, "partition_type")) lp.partition_type = bmr::partition_type_code(t);
      get_u64(p, "partition_size", lp.partition_size);
      // Extended and free space come from no source volume, so they keep the default disk and
      // extent numbers instead of reading the blanks of their mapping_info, which would parse as 0
      // and point at the first source extent.
      if (lp.partition_type != bmr::pt_extended && lp.partition_type != bmr::pt_free) {
        xml_item_c* mi = p->first_child_item();
        get(mi, "disk_no", lp.disk_no);
        get(mi, "extent_index", lp.extent_index);
      }
      bool flag = false;
      get(p, "is_system_volume", flag);
      // The volume is recorded by its source disk and extent, the same pair
      // save_disk_layout_mapping compares. If several partitions carry the mark, the last one
      // counts.
      if (flag) {
        plan.has_system_volume = true;
        plan.system_disk_no = lp.disk_no;
        plan.system_extent_index = lp.extent_index;
      }
      // Cleared again because the getter leaves the flag alone when the attribute is missing; a
      // system volume would otherwise be taken for the boot volume too.
      flag = false;
      get(p, "is_boot_volume", flag);
      if (flag) {
        plan.has_boot_volume = true;
        plan.boot_disk_no = lp.disk_no;
        plan.boot_extent_index = lp.extent_index;
      }
      plan.partitions.push_back(lp);
    }
    // The free space in the document is not taken over; the plan starts with none.
    plan.free_space = 0;
    c._layout_mapping[number] = plan;
  }
  // Picks the child that is none of the three sections, which is where the source's disk
  // information was attached. With several such children the last is returned, and with none the
  // pointer stays null.
  if (source_node)
    for (xml_item_c* ch = root->first_child_item(); ch; ch = ch->next_sibling_item())
      if (!named_nocase(ch, "mapping") && !named_nocase(ch, "master") && !named_nocase(ch, "replica"))
        *source_node = ch;
  return true;
}

// Lists, for each source volume laid out, its new name, offset and disk signature. Both the root
// and the entries are called data and differ by their name attribute. With no entries only the
// root is written.
std::string save_layout_setting_result(const p2v_bmr_restore_controller& c) {
  auto* root = new xml_item_c("data");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  doc.set_encoding("UTF-8");
  put(root, "name", "disk_layout_map_setting_result");
  for (const auto& [old_name, entry] : c._layout_volume_entries)
    if (xml_item_c* e = add(root, "data")) {
      put(e, "name", "volume_map_info");
      put(e, "old_volume_name", old_name);
      put(e, "new_volume_name", entry.new_name);
      put(e, "new_volume_offset", entry.offset);
      // Widened to 64 unsigned bits to select the unsigned overload, so the signature is written
      // as a positive decimal.
      put(e, "new_volume_disk_signature", uint64_t(entry.signature));
    }
  return render(doc);
}

}  // namespace p2v_layout_xml

namespace rep_comm_exec_n {

namespace {

// Gets the scenario, the host index and the scenario's folder from a request. The first two are
// set even when false is returned, and _get_disk_layout_mapping relies on that to build its
// controller before it reports the missing folder.
bool vm_folder(z_data_c& data, std::string& scenario, uint64_t& host, std::string& folder) {
  // A separate variable because the value is read by reference as unsigned long long, which need
  // not be the same type as uint64_t.
  unsigned long long h = 0;
  data.get_generic_value("HostIndex", h);
  host = h;
  unsigned int id = 0;
  std::string text;
  if (get_text(data, "ScenarioID", &text)) {
    uint64_t v = 0;
    // An id that is missing, not a decimal or over 32 bits leaves 0, and the folder is then looked
    // up for 0.
    if (p2v_layout_xml::parse_u64(text.c_str(), v) && v <= UINT32_MAX) id = uint32_t(v);
  }
  // The text is made from the number, not copied from the request: "007" becomes "7", and no other
  // characters can reach the controller's arguments.
  scenario = std::to_string(id);
  vkf_value_c value;
  const char* f = p2v_util_c::get_vm_folder(id, value);
  if (!f || !*f) return false;
  // Copied while value is still alive, since the pointer came from a call that was given value to
  // work with.
  folder = f;
  return true;
}

}  // namespace

// Answers with this host's disk information as an XML document. Each failure puts a false Result
// in the answer as well as returning false, so the requester gets a reply in both cases.
bool _get_host_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_host_info");
  z_data_c& data = *request.data();
  z_data_c& out = *answer.data();
  std::string scenario, folder, guid_text;
  uint64_t host = 0;
  bool appliance = false;
  int info_type = 0;
  data.get_generic_value("info_type", info_type);
  data.get_generic_value("is_appliance_machine", appliance);
  get_text(data, "p2v_snapshot_guid", &guid_text);
  if (!vm_folder(data, scenario, host, folder)) {
    ZKTR_PRINT(TR_ERROR, "Cannot get vm working directory.\n");
    out.add_generic_value("Result", false);
    return false;
  }
  p2v_platform_info_s platform;
  // The platform values are read for host index 1 only; for others the record keeps its defaults.
  if (host == 1) _read_platform_info(platform, request);
  if (!appliance) {
    // Compares the index recorded on this machine with the one requested: recorded 3 and requested
    // 1 is refused, since the request has reached another host than the one it means. The
    // conversion cannot fail, as vm_folder made the text from a 32-bit number.
    const uint64_t recorded = replicators_repository_c::get_host_index_in_cfg_file_by_id(uint32_t(std::stoul(scenario)));
    if (recorded > 1 && host == 1) {
      ZKTR_PRINT(TR_ERROR, "This host with the former index %lu is the appliance, not the VM according to the scenario id %lu.\n",
                 static_cast<unsigned long>(recorded), std::stoul(scenario));
      out.add_generic_value("Result", false);
      return false;
    }
  }
  // The platform reaches the controller only for an appliance request; otherwise it gets null and
  // works without one.
  p2v_bmr_restore_controller c(scenario.c_str(), scenario.c_str(), std::to_string(host).c_str(), folder.c_str(),
                               appliance ? &platform : nullptr);
  p2v::p2v_disks_info info;
  if (!c.get_disks_layout(info, appliance)) {
    ZKTR_PRINT(TR_ERROR, "Get disk information failed!\n");
    out.add_generic_value("Result", false);
    return false;
  }
  const std::u16string g = plat::utf8_to_utf16(guid_text);
  // Points into info, so the records must not be added to or removed while it is in use. The
  // search order is the VM record, the snapshots, then the last VM record, and the first match
  // stays.
  const p2v::snapshot_s* chosen = nullptr;
  if (!g.empty()) {
    if (info._vm_record.instance_id == g) chosen = &info._vm_record;
    for (const p2v::snapshot_s& s : info._sn_records)
      if (!chosen && s.instance_id == g) chosen = &s;
    if (!chosen && info._last_vm_record.instance_id == g) chosen = &info._last_vm_record;
    // An id that was given but matches nothing is an error; answering with the current disks would
    // pass them off as the snapshot's. An empty id skips the whole search.
    if (!chosen) {
      ZKTR_PRINT(TR_ERROR, "No record is founded for the snapshot[%s].\n", guid_text.c_str());
      out.add_generic_value("Result", false);
      return false;
    }
  }
  bool dynamic = false;
  for (const p2v::vdisk_info& d : info._vsys_info.disks) dynamic = dynamic || d.is_dynamic;
  const p2v::p2v_disks_info* older = info._master_disks_info.get();
  if (older && (dynamic || older->has_disks_info())) {
    // Starts with the older information's current disks and replaces them if it has a snapshot
    // with the requested id. In this branch the chosen record's disks are not swapped in; the list
    // just goes to the volume GUID adjustment.
    std::vector<p2v::vdisk_info> disks = older->_vsys_info.disks;
    for (const p2v::snapshot_s& s : older->_sn_records)
      if (s.instance_id == g) {
        disks = s._vdisks;
        break;
      }
    info.adjust_dymanic_volume_guid(disks);
  } else if (chosen && chosen != &info._vm_record) {
    ZKTR_PRINT(TR_DEBUG, "Replace the current disks information by using the the snapshot[%s].\n", guid_text.c_str());
    // Not done when the match was the VM record itself; the current disks then stay in place.
    info._vsys_info.disks = chosen->_vdisks;
  }
  auto* root = new xml_item_c("disks_info");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  doc.set_encoding("UTF-8");
  // The id goes along so that the snapshot's own disks are added as a snapshot_record, which the
  // receiver uses to switch to them.
  if (!p2v_layout_xml::save_p2v_disk_info(root, info, g)) {
    ZKTR_PRINT(TR_ERROR, "Save disk information failed!\n");
    out.add_generic_value("Result", false);
    return false;
  }
  out.add_generic_value("Result", true);
  out.add_generic_value("Disk_layout_data", p2v_layout_xml::render(doc).c_str());
  return true;
}

// Takes the source's disk document, compares it with this host's disks and answers with a proposed
// mapping. Unusable input ends the call early without an answer; problems found while mapping are
// collected as messages and the document is sent all the same.
bool _get_disk_layout_mapping(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_disk_layout_mapping");
  z_data_c& data = *request.data();
  std::string text, scenario, folder;
  uint64_t host = 0;
  get_text(data, "Disk_layout_data", &text);
  xml_tree_c source_doc;
  // Clearing the tree lets the one test of the root below cover an empty text and a failed load
  // alike.
  if (text.empty() || !source_doc.load_from_str(text.c_str())) source_doc.clear();
  p2v::p2v_disks_info source;
  std::u16string snapshot;
  if (!source_doc.root() || !p2v_layout_xml::read_p2v_disk_info(source_doc.root(), source, snapshot)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get source disk information from xml!\n");
    return false;
  }
  const bool folder_ok = vm_folder(data, scenario, host, folder);
  // Built even without a folder, with null in its place, because the snapshot switch needs a
  // controller. The missing folder is reported after that, so a bad snapshot is the error seen
  // first.
  p2v_bmr_restore_controller probe(scenario.c_str(), scenario.c_str(), std::to_string(host).c_str(),
                                   folder_ok ? folder.c_str() : nullptr);
  // Must come before the mapping: it replaces the source's disks with those of the snapshot, and
  // the layout has to be planned from these.
  if (!snapshot.empty() && !probe.switch_disk_info_with_snapshot(source, snapshot)) {
    ZKTR_PRINT(TR_ERROR, "Failed to switch disk layout information for snapshot[%s]", plat::utf16_to_utf8(snapshot).c_str());
    return false;
  }
  if (!folder_ok) {
    ZKTR_PRINT(TR_ERROR, "Cannot get vm working directory.\n");
    return false;
  }
  p2v_bmr_restore_controller& c = probe;
  // From here on a failure no longer returns. It clears the result and adds its text, so one
  // answer can report lack of space and a boot type mismatch together.
  bool result = true;
  std::string message;
  p2v::p2v_disks_info local;
  if (!c.get_disks_layout(local, false)) {
    message += plat::utf16_to_utf8(c.last_error_text()) + "\r\n";
    ZKTR_PRINT(TR_ERROR, "Get destination disk info failed!\n");
    result = false;
  }
  if (!c.map_disks_layout(source._vsys_info, local._vsys_info)) {
    message += plat::utf16_to_utf8(c.last_error_text()) + "\r\n";
    ZKTR_PRINT(TR_ERROR, "Get disk layout mapping failed due to lack of disk space for all protected volumes!\n");
    result = false;
  }
  // A nonzero boot type is shown as EFI and 0 as BIOS. The message takes the source's type first
  // and this host's second.
  if (source._vsys_info.os_boot_type != local._vsys_info.os_boot_type) {
    message_c m("WR03102");
    m << (source._vsys_info.os_boot_type ? "EFI" : "BIOS") << (local._vsys_info.os_boot_type ? "EFI" : "BIOS");
    message += std::string(m.text()) + "\r\n";
    ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
    result = false;
  }
  // A failed exact match does not affect the result; it only decides the has_exact_match flag and
  // whether the replica section lists matches.
  const bool exact = c.map_disks_layout_without_init(source._vsys_info, local._vsys_info);
  if (!exact) ZKTR_PRINT(TR_DEBUG, "Fail to do exact matching.\n");
  z_data_c& out = *answer.data();
  out.add_generic_value("Result", result);
  // Built from source after the snapshot switch, while the embedded copy is the source document as
  // received, with its snapshot record. _set_host_disk_layout therefore repeats the switch when
  // the document comes back.
  const std::string doc =
      p2v_layout_xml::save_disk_layout_mapping(c, source, local, source_doc.root(), exact);
  out.add_generic_value("Disk_layout_data", doc.c_str());
  if (!message.empty()) out.add_generic_value("Message", message.c_str());
  ZKTR_PRINT(TR_DEBUG, "Get disk layout mapping is %s.\n", result ? "successful" : "failed");
  return result;
}

// Applies an edited mapping document to this host's disks: the plan is read into the controller,
// the embedded source information is restored, switched to its snapshot if it names one, and then
// the disks are laid out.
bool _set_host_disk_layout(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_set_host_disk_layout");
  z_data_c& data = *request.data();
  std::string text, scenario, folder;
  uint64_t host = 0;
  get_text(data, "disk_layout_mapping", &text);
  xml_tree_c doc;
  if (text.empty() || !doc.load_from_str(text.c_str()) || !doc.root()) {
    // At most 512 characters of the text go into the trace, as the document may be large.
    ZKTR_PRINT(TR_ERROR, "Invalid disk mapping xml: %s. \n", text.empty() ? "[NULL]" : text.substr(0, 512).c_str());
    return false;
  }
  if (!vm_folder(data, scenario, host, folder)) {
    ZKTR_PRINT(TR_ERROR, "Cannot get vm working directory.\n");
    return false;
  }
  p2v_bmr_restore_controller c(scenario.c_str(), scenario.c_str(), std::to_string(host).c_str(), folder.c_str());
  bool result = true;
  std::string message;
  xml_item_c* node = nullptr;
  xml_tree_c second;
  if (p2v_layout_xml::read_layout_mapping(doc.root(), c, &node)) {
    // Copied because the node is still part of the received document, and the new tree needs a
    // root of its own. If no embedded document was found, the whole one is taken and searched for
    // disks_info instead.
    auto* copy = p2v_layout_xml::copy_tree(node ? node : doc.root());
    xml_tree_c rendered(copy);
    const std::string source_text = p2v_layout_xml::render(rendered);
    // Rendering and loading again gives a separate document. If that fails the tree is cleared,
    // and the test of its root below ends the request.
    if (!second.load_from_str(source_text.c_str())) second.clear();
  } else {
    message += plat::utf16_to_utf8(c.last_error_text());
    ZKTR_PRINT(TR_ERROR, "Failed to read disk layout mapping xml!\n");
    result = false;
  }
  if (result) {
    p2v::p2v_disks_info source;
    std::u16string snapshot;
    if (!second.root() || !p2v_layout_xml::read_p2v_disk_info(second.root(), source, snapshot)) {
      ZKTR_PRINT(TR_ERROR, "Failed to load disk layout from xml.\n");
      return false;
    }
    // The switch comes first because set_disk_layout works from the source's disks; without it the
    // layout would follow the current disks, not those of the snapshot.
    if (!snapshot.empty() && !c.switch_disk_info_with_snapshot(source, snapshot)) {
      ZKTR_PRINT(TR_ERROR, "Failed to switch disk layout information for snapshot with id:%s\n",
                 plat::utf16_to_utf8(snapshot).c_str());
      result = false;
    } else if (!c.set_disk_layout(source._vsys_info)) {
      message = plat::utf16_to_utf8(c.last_error_text());
      ZKTR_PRINT(TR_ERROR, "Set disk layout failed!\n");
      result = false;
    }
  }
  z_data_c& out = *answer.data();
  out.add_generic_value("Result", result);
  // A message is sent only for a failure that has a text. A failure without one, such as a failed
  // snapshot switch, still returns the setting result, so the requester must look at Result and
  // not at which document is present.
  if (result || message.empty())
    out.add_generic_value("disk_layout_map_setting_result", p2v_layout_xml::save_layout_setting_result(c).c_str());
  else
    out.add_generic_value("Message", message.c_str());
  ZKTR_PRINT(TR_DEBUG, "Set host disk layout is %s.\n", result ? "successful" : "failed");
  return result;
}

}  // namespace rep_comm_exec_n
