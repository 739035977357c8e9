// Which clusters of a volume are in use (FSCTL_GET_VOLUME_BITMAP, fetched a
// chunk at a time), and the volume image: a file of the used clusters (and,
// for FAT, the area before the first data cluster), each record
//   offset (u64 LE) | length (u32 LE) | length bytes of the volume at offset
// followed by the end mark, an offset of 0xFFFFFFFFFFFFFFFF. Saving reads the
// records from a mounted volume; loading writes them onto another partition
// of at least that size, repairs the boot sector's geometry for its disk and
// grows NTFS to the partition's former size (volume.h declares the entry
// points).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "system_wrappers/volume.h"

namespace win32::file_system {

// 1 MiB of bitmap bytes a fetch: 8,388,608 clusters.
inline constexpr uint64_t bitmap_chunk_size = 1 << 20;
// Image data moves in pieces of at most this many bytes.
inline constexpr uint64_t image_piece_bytes = 2 << 20;
inline constexpr uint64_t image_end_mark = ~uint64_t(0);

class volume::bitmap {
 public:
  // Fetches the chunk of chunk_size bitmap bytes from start_byte; the volume
  // must outlive the bitmap.
  bitmap(uint64_t chunk_size, uint64_t start_byte, volume& v);
  virtual ~bitmap() = default;
  bitmap(const bitmap&) = delete;
  bitmap& operator=(const bitmap&) = delete;

  // Fetches the chunk that holds the cluster when needed; false for a
  // cluster outside the volume.
  virtual bool is_cluster_used(int64_t lcn);
  // The volume's clusters (StartingLcn + BitmapSize of the current chunk).
  int64_t cluster_count() const;
  // The first run of used clusters at or after from.
  bool next_used_run(int64_t from, int64_t* run_start, int64_t* run_length);
  // The first cluster at or after from in the wanted state.
  bool find_next(int64_t from, int64_t* cluster, bool used);
  // Whether every fetch so far succeeded.
  bool fetch_failed() const { return _fetch_failed; }

 protected:
  void _get_bitmap_chunk();

 private:
  uint64_t _chunk_size;
  uint64_t _start_byte;
  std::vector<uint8_t> _buffer;  // VOLUME_BITMAP_BUFFER of chunk_size bitmap bytes
  uint64_t _valid_bytes = 0;     // bitmap bytes of the current chunk the fetch gave
  volume& _volume;
  bool _fetch_failed = false;
};

// (starting cluster, cluster count), sorted by start.
using cluster_range_t = std::pair<int64_t, int64_t>;

namespace cluster_range_list {
// Inside the last range that starts at or before the cluster; for an empty
// list, true only for a negative cluster.
bool contains(const std::vector<cluster_range_t>& ranges, int64_t cluster);
}  // namespace cluster_range_list

// A bitmap that reports the clusters of the given files as free. A file
// that cannot be opened ends the collection (later paths are not taken).
class volume::filtered_bitmap : public volume::bitmap {
 public:
  filtered_bitmap(uint64_t chunk_size, uint64_t start_byte, volume& v, const std::vector<std::u16string>& paths);
  bool is_cluster_used(int64_t lcn) override;
  // The path begins with the volume's drive path (case ignored); every path
  // does for a volume without one.
  bool lies_on_volume(const std::u16string& path);
  const std::vector<cluster_range_t>& excluded() const { return _excluded; }

 private:
  volume& _volume;
  std::vector<cluster_range_t> _excluded;
};

std::unique_ptr<volume::bitmap> make_bitmap(volume& v);
std::unique_ptr<volume::filtered_bitmap> make_filtered_bitmap(volume& v, const std::vector<std::u16string>& paths,
                                                              uint64_t start_byte, uint64_t chunk_size);

}  // namespace win32::file_system
