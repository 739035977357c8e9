#include "utl/file_mode.h"

namespace {

struct attr_bit_s {
  uint32_t attribute;
  uint32_t bit;
};

// Attributes with a portable bit, both ways (REPARSE_POINT only host to portable).
constexpr attr_bit_s attr_bits[] = {
    {zk_attr_archive, file_mode_c::s_archive},     {zk_attr_compressed, file_mode_c::s_compressed},
    {zk_attr_encrypted, file_mode_c::s_encrypted}, {zk_attr_hidden, file_mode_c::s_hidden},
    {zk_attr_offline, file_mode_c::s_offline},     {zk_attr_system, file_mode_c::s_system},
    {zk_attr_sparse_file, file_mode_c::s_sparse},  {zk_attr_device, file_mode_c::s_volume},
};

constexpr uint32_t always_set = file_mode_c::s_uread | file_mode_c::s_uexec | file_mode_c::s_gread |
                                file_mode_c::s_gexec | file_mode_c::s_oread | file_mode_c::s_oexec;

// Portable permission bits and their POSIX bits.
constexpr attr_bit_s permission_bits[] = {
    {04000, file_mode_c::s_suid},  {02000, file_mode_c::s_sgid},  {01000, file_mode_c::s_sticky},
    {0400, file_mode_c::s_uread},  {0200, file_mode_c::s_uwrite}, {0100, file_mode_c::s_uexec},
    {040, file_mode_c::s_gread},   {020, file_mode_c::s_gwrite},  {010, file_mode_c::s_gexec},
    {04, file_mode_c::s_oread},    {02, file_mode_c::s_owrite},   {01, file_mode_c::s_oexec},
};

}  // namespace

uint32_t file_mode_c::of_posix(uint32_t st_mode) {
  const uint32_t kind = st_mode & 0170000;
  uint32_t mode = kind == 0040000 ? s_dir : kind == 0120000 ? s_link : s_file;
  for (const auto& p : permission_bits)
    if (st_mode & p.attribute) mode |= p.bit;
  return mode;
}

uint32_t file_mode_c::posix_permissions(uint32_t mode) {
  uint32_t out = 0;
  for (const auto& p : permission_bits)
    if (mode & p.bit) out |= p.attribute;
  return out;
}

void file_mode_c::take_exact_permissions(uint32_t st_mode) {
  uint32_t all = 0;
  for (const auto& p : permission_bits) all |= p.bit;
  _mode = (_mode & ~all) | (of_posix(st_mode) & all) | s_exact_permissions;
}

bool file_mode_c::set_hostmode(uint32_t attributes) {
  uint32_t mode = (attributes & zk_attr_directory) ? s_dir : s_file;
  mode |= always_set;
  if (!(attributes & zk_attr_readonly)) mode |= s_uwrite;
  if (!(attributes & zk_attr_normal)) {
    for (const auto& a : attr_bits)
      if (attributes & a.attribute) mode |= a.bit;
    if (attributes & zk_attr_reparse_point) mode |= s_reparse;
  }
  _mode = mode;
  _hostmode = attributes;
  return true;
}

void file_mode_c::set_zkmode(uint32_t mode) {
  _mode = mode;
  uint32_t host = (mode & s_dir) ? zk_attr_directory : 0;
  for (const auto& a : attr_bits)
    if (mode & a.bit) host |= a.attribute;
  if (!(mode & s_uwrite)) host |= zk_attr_readonly;
  if (host == 0 || host == zk_attr_directory) host |= zk_attr_normal;
  _hostmode = host;
}

void file_mode_c::toggle_readonly() { set_zkmode(_mode ^ s_uwrite); }

bool file_mode_c::compare(const file_mode_c& a, const file_mode_c& b, uint32_t flags, bool full) {
  if ((a._mode & s_dir) != (b._mode & s_dir)) return true;
  uint32_t ma = a._mode;
  if (ma & s_dir) {
    if (flags & cmp_dir_writable) ma |= s_uwrite;
  } else {
    ma &= ~uint32_t(s_hlink);
  }
  uint32_t mb = b._mode & ~uint32_t(s_hlink);
  if (full) {
    uint32_t ignored = 0;
    if (!(flags & cmp_compressed)) ignored |= s_compressed;
    if (!(flags & cmp_sparse)) ignored |= s_sparse;
    if (!(flags & cmp_archive)) ignored |= s_archive;
    return (ma & ~ignored) != (mb & ~ignored);
  }
  const uint32_t mask = s_dir | s_file | s_link | s_uread | s_uwrite;
  return (ma & mask) != (mb & mask);
}

void file_mode_c::get_as_string(utl_stream_c& out, uint32_t mode) {
  file_mode_c m;
  m.set_zkmode(mode);
  m.get_as_string(out);
}

void file_mode_c::get_as_string(utl_stream_c& out) const {
  struct letter_s {
    uint32_t bit;
    const char* text;
  };
  static constexpr letter_s letters[] = {
      {s_archive, "A"}, {s_compressed, "C"}, {s_encrypted, "E"}, {s_hidden, "H"},
      {s_offline, "O"}, {s_system, "S"},     {s_sparse, "Z "},   {s_volume, "V "},
  };
  for (const auto& l : letters)
    if (_mode & l.bit) out << l.text;
  out << ((_mode & s_uwrite) ? "W" : "R");
}

void file_prop_data_s::copy(const file_prop_data_s& other) {
  if (&other == this) return;
  mode.copy(other.mode);
  link_target.truncate(0);
  link_target << other.link_target;
  mtime = other.mtime;
  mtime_ns = other.mtime_ns;
  size = other.size;
  compressed_size = other.compressed_size;
  file_id = other.file_id;
  volume_serial = other.volume_serial;
  user_word = other.user_word;
  transaction = other.transaction;
  uid = other.uid;
  gid = other.gid;
  loaded = other.loaded;
  link_count = other.link_count;
  reparse_kind = other.reparse_kind;
}

void file_prop_data_s::copy_filename(const file_prop_data_s& other) {
  if (&other == this) return;
  copy(other);
  name.truncate(0);
  name << other.name;
}

void file_prop_data_s::reset() {
  mode.reset();
  link_target.truncate(0);
  mtime = 0;
  mtime_ns = 0;
  size = 0;
  compressed_size = 0;
  file_id = 0;
  volume_serial = 0;
  user_word = 0;
  transaction = nullptr;
  uid = -1;
  gid = -1;
  loaded = false;
  link_count = 0;
  file_link = false;
  reparse_kind = reparse_none;
}

bool file_prop_data_s::owner_differs(const file_prop_data_s& other) const {
  if (uid == -1 || gid == -1 || other.uid == -1 || other.gid == -1) return false;
  return uid != other.uid || gid != other.gid;
}
