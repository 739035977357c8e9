// The data files of aggregate jobs that this host alone applies, kept in
// memory from their arrival to their application: the receiver's copy is the
// only one, not a spool file written, read back and emptied again. The bytes
// live in pieces of a pool that holds at most limit bytes and keeps its
// pieces while any is in use (no page is mapped and cleared again per file).
// A file short of room waits for pieces only while some are due back: held
// by files whose jobs have come (job_arrived), which the applier frees
// without more of the stream; each piece given back wakes it. Pieces held by
// files whose jobs are still behind it in the stream never come back while
// it waits, so without pieces due, or past the limit alone, a file is written
// to its file as it comes, at once, as before (the file is created in any
// case and stays empty while its bytes are held). Nothing held need outlive
// the process: the jobs that would apply it are queued in memory too, and a
// replica killed in a synchronisation is synchronised again.
//
//   auto held = std::make_shared<held_job_data_c>();
//   record.maker_creator = held->creator(fd, path);     // the receiver
//   spool_entry->set_bytes(held->take(path));           // the whole file, once listed
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/sync_job.h"

class packets_maker_creator_c;

class held_job_data_c : public std::enable_shared_from_this<held_job_data_c> {
 public:
  // Its pieces are heap memory and set the replica's peak: at 10,000 files a
  // limit of 8 MiB peaked 4 MiB higher than 4 MiB did, in the same time; 3
  // MiB peaked 1.2 MiB lower than 4, 2.5 MiB 0.3 to 0.8 lower than 3. It
  // holds three data files (0.7 MiB each there): the one applied, the one
  // whose job comes next and the one arriving. Below that the receiver and
  // the applier take turns: 2 MiB took up to 1.8 times as long, and 1 MiB,
  // whose files mostly went to their files, 1.1 to 1.5 times.
  static constexpr uint64_t default_limit = uint64_t(5) << 19;
  static constexpr uint64_t piece_size = uint64_t(64) << 10;

  explicit held_job_data_c(uint64_t limit = default_limit);

  // A creator of the maker that receives the file just created as fd (the
  // maker's then) under path: into memory while pieces come, else into the file.
  packets_maker_creator_c* creator(int fd, const std::string& path);
  // The bytes of the whole file received under path, no longer waiting
  // (null: none held, the file has them).
  std::shared_ptr<const job_bytes_c> take(const std::string& path);
  // Drops what waits under path (a file no one will take).
  void drop(const std::string& path);
  // Drops everything waiting: a cleared router's spool entries are gone, so
  // a file kept whole whose entry never came would hold its pieces for good.
  // Ends waits for room too (end_waits).
  void clear();
  // A file waiting for room goes to its file now, and the pieces due so far
  // count as due no longer: the run whose applier would free them is ending.
  void end_waits();
  // Whole files waiting to be taken.
  size_t waiting() const;
  // Pieces in use now, allocated (in use or kept free), and due back.
  size_t pieces_in_use() const;
  size_t pieces_allocated() const;
  size_t pieces_due() const;
  // Files that waited for room so far (each time one began to wait).
  uint64_t waits() const;
  // Files received into memory and files that went to their file so far.
  uint64_t files_held() const;
  uint64_t files_written() const;

  // The pool, shared with the bytes handed out, which give their pieces back when freed.
  struct pool_s;

 private:
  friend class held_packets_maker_c;
  // A piece, waiting for one given back while pieces are due; null when none
  // are (or no longer).
  char* _piece();
  void _keep(const std::string& path, std::shared_ptr<const job_bytes_c> bytes);

  std::shared_ptr<pool_s> _pool;
  mutable std::mutex _lock;
  std::unordered_map<std::string, std::shared_ptr<const job_bytes_c>> _waiting;
};
