// The pairs of an EBS snapshot and the volume made from it, one scenario's,
// kept in "snapshot_volume_mapping.dat" of the repository's data folder. A
// user makes a manager for one operation: load, look up or change, save.
//
//   ec2_snapshot_volume_info_mng_c m(data_folder);
//   m.load_snapshot_volume_info();
//   m.records().push_back({u"", u"snap-1", u"vol-2"});
//   if (!m.save_snapshot_volume_info()) ...
//
// The file (little-endian): u32 count; per record u32 0 (an empty reserved
// text), u32 0, u32 length + UTF-16LE snapshot id, u32 length + UTF-16LE
// volume id. A peer or a crash may leave it damaged: it is read bounded and
// replaced whole through a temporary file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ec2_snapshot_volume_record {
  std::u16string reserved;  // always empty
  std::u16string snapshot_id;
  std::u16string volume_id;
  bool operator==(const ec2_snapshot_volume_record&) const = default;
};

// The ordered records and their byte form.
struct ec2_snapshot_volume_info {
  static constexpr size_t max_file = 16 * 1024 * 1024;

  std::vector<ec2_snapshot_volume_record> records;

  std::string write() const;
  // False (records empty) for a short, odd or overlong form: nothing of a
  // damaged file is taken.
  bool read(const std::string& bytes);
};

class ec2_snapshot_volume_info_mng_c {
 public:
  static constexpr const char* file_name = "snapshot_volume_mapping.dat";

  // folder: a host directory (a trailing "/" or "\" stands for the separator).
  explicit ec2_snapshot_volume_info_mng_c(const std::string& folder);

  // No file: the records stay (none for a fresh manager).
  ec2_snapshot_volume_info& load_snapshot_volume_info();
  bool save_snapshot_volume_info();
  bool find_volume_by_snapshot(const std::u16string& snapshot_id, std::u16string* volume_id);
  bool find_snapshot_by_volume(const std::u16string& volume_id, std::u16string* snapshot_id);
  void delete_record_by_snapshot(const std::u16string& snapshot_id);
  void delete_record_by_volume(const std::u16string& volume_id);
  void _print_records() const;

  std::vector<ec2_snapshot_volume_record>& records() { return _info.records; }
  const std::string& path() const { return _path; }

 private:
  std::string _path;
  ec2_snapshot_volume_info _info;
};
