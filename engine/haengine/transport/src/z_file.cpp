/*
 * Holds the message that goes along with a transferred file: the z_c header and data plus type,
 * compression, acknowledgement and user flag. The content itself comes from a path, a content map
 * or a file object, none of which is written into the XML. Names and extensions of the file kinds
 * come from the single list Z_FILE_TYPES, looked up by kind number.
 */
#include "transport/z_file.h"

#include <utility>

#include "tlog/zktr.h"
#include "transport_internal.h"
#include "utl/basic_file.h"
#include "utl/content_map.h"
#include "utl/xml_item.h"

namespace {

struct file_kind_s {
  const char* name;
  const char* extension;
};

const char unknown_extension[] = "unknown extension";

// The table is filled by position in the list but indexed by kind number, so the two must agree;
// the assertion below stops the build when the numbers do not run 0, 1, 2 and so on.
#define Z_FILE_KIND(id, kind, name, extension) {name, extension},
constexpr file_kind_s file_kinds[zft_count] = {Z_FILE_TYPES(Z_FILE_KIND)};
#undef Z_FILE_KIND
#define Z_FILE_KIND_NUMBER(id, kind, name, extension) kind,
constexpr int32_t file_kind_numbers[] = {Z_FILE_TYPES(Z_FILE_KIND_NUMBER)};
#undef Z_FILE_KIND_NUMBER
static_assert(transport_n::numbered_from_zero(file_kind_numbers), "file kinds must run from 0 without gaps");

// Reads an attribute as unsigned 32 bits into a signed field.
bool read_u32(xml_item_c* item, const char* name, int32_t* field) {
  labeled_value_c* v = item->find_attribute(name);
  // Without the attribute the field keeps its value, which lets the caller decide whether that is
  // an error.
  if (!v) return false;
  *field = static_cast<int32_t>(v->as_uint());
  return true;
}

}  // namespace

// zft_count is one past the last kind and so means no type yet; name_by_file_type gives null for
// it.
z_file_c::z_file_c() : z_c('?', 0), _type(zft_count) {}

z_file_c::z_file_c(int32_t type, const char* path, int32_t route, uint64_t recipient_id)
    : z_c(route, recipient_id), _type(type) {
  if (path) _name << path;
}

z_file_c::z_file_c(int32_t type, content_map_c* map, int32_t route, uint64_t recipient_id)
    : z_c(route, recipient_id), _map(map), _type(type) {}

z_file_c::z_file_c(int32_t type, basic_file_c* file, int32_t route, uint64_t recipient_id)
    : z_c(route, recipient_id), _file(file), _type(type) {}

// The copy refers to the same file and map objects as the original, while z_c gives it a data tree
// of its own.
z_file_c::z_file_c(const z_file_c& other)
    : z_c(other),
      _name(other._name),
      _file(other._file),
      _map(other._map),
      _type(other._type),
      _compr(other._compr),
      _ack(other._ack),
      _usr_flg(other._usr_flg) {}

// Only the z_c part hands its contents over. The members listed here are copied, so the source
// still has its name, file and map afterwards.
z_file_c::z_file_c(z_file_c&& other)
    : z_c(std::move(other)),
      _name(other._name),
      _file(other._file),
      _map(other._map),
      _type(other._type),
      _compr(other._compr),
      _ack(other._ack),
      _usr_flg(other._usr_flg) {}

z_file_c::~z_file_c() = default;

bool z_file_c::to_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_file_c::to_xml");
  return z_c::to_xml(item) && item->set_attribute("Type", static_cast<int>(_type)) &&
         item->set_attribute("Compr", static_cast<int>(_compr)) &&
         item->set_attribute("Ack", static_cast<unsigned int>(_ack)) &&
         item->set_attribute("UsrFlg", static_cast<unsigned int>(_usr_flg));
}

bool z_file_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_file_c::from_xml");
  if (!z_c::from_xml(item)) return false;
  // All three are read before the result is judged, so one missing attribute does not keep the
  // others from being stored. "UsrFlg" may be missing and then keeps its value.
  const bool type = read_u32(item, "Type", &_type);
  const bool compr = read_u32(item, "Compr", &_compr);
  const bool ack = read_u32(item, "Ack", &_ack);
  read_u32(item, "UsrFlg", &_usr_flg);
  return type && compr && ack;
}

bool z_file_c::copy(const z_file_c& other) {
  ZKTR_ENTRY("z_file_c::copy");
  if (!z_c::copy(other)) return false;
  if (&other == this) return true;
  _type = other._type;
  _compr = other._compr;
  _name = other._name;
  _file = other._file;
  _map = other._map;
  return true;
}

// The pointer belongs to this object, its map or its file, and must not be used after that one
// changes or goes away. Null means that no source was set.
const char* z_file_c::file_name() const {
  if (_name.is_not_empty()) return _name.c_str();
  if (_map) return _map->source_name().c_str();
  if (_file) return _file->name();
  return nullptr;
}

const char* z_file_c::name_by_file_type(int32_t type) {
  if (type < 0 || type >= zft_count) return nullptr;
  return file_kinds[type].name;
}

const char* z_file_c::file_extension(int32_t type) {
  if (type < 0 || type >= zft_count) return unknown_extension;
  // A kind may have no extension in the table. Unlike name_by_file_type, this never returns null.
  return file_kinds[type].extension ? file_kinds[type].extension : unknown_extension;
}
