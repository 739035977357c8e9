// Path tests, path objects, folders and file operations over the host's
// drive table: engine paths ("C:\Windows") are looked up where the table
// maps them. Failures answer false and leave the Windows error in the last
// error (platform/last_error.h); nothing throws.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintoken.h"
#include "system_wrappers/shared_handle.h"
#include "utl/file_mode.h"

namespace win32::file_system {

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = zk_attr_readonly;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = zk_attr_hidden;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = zk_attr_system;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = zk_attr_directory;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = zk_attr_normal;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = zk_attr_reparse_point;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = zk_invalid_file_attributes;

// What a directory search reports of the entry it found.
struct find_data_s {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
  uint64_t size = 0;
  uint64_t last_write_time = 0;  // FILETIME units
  std::u16string name;           // the last component
};

// True when a search finds the path (one trailing '\' cut first); false for
// an empty path, a drive root and a name with wildcards.
bool path_exists(const std::u16string& path, find_data_s* found = nullptr);
// '/' becomes '\'; an existing directory gets one trailing '\'.
void normalize_path(std::u16string& path);
std::u16string make_normalized_path(const std::u16string& path);

// GetFileAttributesW: INVALID_FILE_ATTRIBUTES when the path is not there (a
// drive root is a directory). Read-only is the host file without its owner's
// write bit; setting it takes every write bit away, clearing gives the
// owner's back.
uint32_t get_attributes(const std::u16string& path);
bool set_attributes(const std::u16string& path, uint32_t attributes);
bool is_directory(const std::u16string& path);
bool is_file(const std::u16string& path);
bool has_attributes(const std::u16string& path, uint32_t mask);
bool is_read_only(const std::u16string& path);
uint64_t file_size(const std::u16string& path);
bool is_empty_file(const std::u16string& path);

// Appends the paths of the files below folder; folders whose names begin
// with '.' and symbolic links to folders are not entered.
void list_files_recursive(const std::u16string& folder, std::vector<std::u16string>& files);

// A path split at '\' (after normalize_path): C:\a\b.txt is C:, a, b.txt.
class file {
 public:
  explicit file(const std::u16string& path);
  const std::u16string& path() const { return _path; }
  const std::vector<std::u16string>& components() const { return _components; }
  std::u16string name() const;
  std::u16string stem() const;       // the name up to its last '.'
  std::u16string extension() const;  // after its last '.'; empty without one
  std::u16string parent_path() const;  // ends in '\'
  std::u16string sub_path(size_t count) const;
  size_t depth() const { return _components.empty() ? 0 : _components.size() - 1; }
  // Makes the folders below the path's root (a drive, a volume GUID or device path, a
  // share) down to the one above its last part.
  bool create_parent_folders() const;
  // The components after those of base, each followed by '\'.
  std::u16string relative_to(const std::u16string& base) const;

 private:
  std::u16string _path;
  std::vector<std::u16string> _components;
};

namespace folder {

bool create(const std::u16string& path);
bool remove(const std::u16string& path);

struct entry {
  uint32_t attributes = 0;
  uint64_t creation_time = 0, last_access_time = 0, last_write_time = 0;  // FILETIME units
  uint64_t size = 0;
  std::u16string name;  // at most 260 characters
};

// One listing of a folder, "." and ".." included, in the host's order;
// nothing for a path that is not a directory.
class enumerator {
 public:
  explicit enumerator(const std::u16string& folder);
  bool has_next() const { return _at < _entries.size(); }
  entry next() { return _entries[_at++]; }

 private:
  std::vector<entry> _entries;
  size_t _at = 0;
};

}  // namespace folder

// CopyFileW overwriting: into a folder the copy takes the source's name; the
// content reaches the disk under a temporary name first, so the target is
// the old file or the whole copy.
bool copy_file(const std::u16string& source, const std::u16string& destination);
// MoveFileW, except that an existing target file counts as done and leaves
// both files as they were.
bool move_file(const std::u16string& source, const std::u16string& destination);
// The whole descriptor (audit part included, under the security privilege).
bool copy_security(const std::u16string& source, const std::u16string& destination);
// Creates an empty file "NEW<hex>.tmp" in the temporary folder and gives its path.
bool make_temp_file_name(std::u16string& path);
// DeleteFileW.
bool delete_file(const std::u16string& path);

// An open file; copies share the descriptor, the last one closes it.
class handle_file {
 public:
  static constexpr uint32_t GENERIC_READ = plat::GENERIC_READ;
  static constexpr uint32_t GENERIC_WRITE = plat::GENERIC_WRITE;
  static constexpr uint32_t FILE_SHARE_READ = 1;
  static constexpr uint32_t CREATE_ALWAYS = 2;
  static constexpr uint32_t OPEN_EXISTING = 3;
  static constexpr uint32_t OPEN_ALWAYS = 4;
  struct params_s {
    uint32_t access = GENERIC_READ;
    uint32_t share = FILE_SHARE_READ;
    uint32_t creation = OPEN_EXISTING;
    uint32_t flags = 0;
  };
  static params_s reading() { return params_s(); }
  static params_s writing() { return {GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0}; }

  handle_file(const std::u16string& path, const params_s& params);
  bool open(const params_s& params);
  bool valid() const { return _handle.valid(); }
  // Reads up to the vector's size; the vector keeps what was read.
  bool read(std::vector<uint8_t>& bytes);
  bool read_exact(void* buffer, size_t count);
  bool write(const std::vector<uint8_t>& bytes) { return write(bytes.data(), bytes.size()); }
  bool write(const void* buffer, size_t count);
  // Origin 0 the start, 1 the position, any other the end.
  bool seek(int64_t distance, int origin, int64_t* position = nullptr);
  int64_t tell();
  uint64_t size();
  bool set_end();

 private:
  std::u16string _path;
  shared_handle _handle;
  params_s _params;
};

// A path meant to name a regular file.
class plain_file {
 public:
  explicit plain_file(const std::u16string& path);
  const std::u16string& path() const { return _path; }
  bool copy_file(const std::u16string& destination) const { return file_system::copy_file(_path, destination); }
  bool move_file(const std::u16string& destination) const { return file_system::move_file(_path, destination); }
  bool copy_security(const std::u16string& destination) const {
    return file_system::copy_security(_path, destination);
  }
  bool create_symbolic_link(const std::u16string& link) const;
  // This path becomes a new name of the existing file.
  bool create_hard_link(const std::u16string& existing) const;
  bool set_attributes(uint32_t attributes) const { return file_system::set_attributes(_path, attributes); }

 private:
  std::u16string _path;
};

}  // namespace win32::file_system
