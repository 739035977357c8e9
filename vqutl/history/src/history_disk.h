// What the history files share about the disk: how they are opened and how a
// new file's name reaches the disk.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tlog/zktr.h"
#include "utl/file.h"

namespace history_disk_n {

// Every history and message file opened for writing goes straight to the
// system (no stream buffer), so a write that returned is in the file when the
// process dies, and flush() is a sync of the file.
inline constexpr uint32_t open_flags = open_raw_handle;

// Creates the directory (with its parents) of an engine path.
bool make_directory(const std::string& directory);
// "<directory>/<sequence><suffix>"; the directory is created first.
std::string file_path(const std::string& directory, uint32_t sequence, const char* suffix);
// Opens the file for reading, for appending (kept) or for a new sequence
// (emptied; the directory is synced so the name survives a crash).
bool open(FILE_c& file, const std::string& directory, const std::string& path, bool read_only, bool truncate);
bool exists(const std::string& path);
// Deletes the file when it exists; a missing one counts as removed.
bool remove(const std::string& path);

// Drops the file of sequence from files; the current file, when it was that
// one, is then none.
template <class F>
void forget_file(std::vector<std::unique_ptr<F>>& files, F*& current, uint32_t sequence) {
  for (auto it = files.begin(); it != files.end(); ++it) {
    if ((*it)->sequence() != sequence) continue;
    if (current == it->get()) current = nullptr;
    files.erase(it);
    return;
  }
}

// Resuming appending: the file opened for it (opened), then its updating
// status recovered; each failure traced with its own text under the caller's
// entry.
template <class Recover>
bool resumed(zktr_entry_c& zktr, bool opened, const char* open_failure, const Recover& recover,
             const char* recover_failure) {
  if (!opened) {
    ZKTR_PRINT(TR_ERROR, "%s", open_failure);
    return false;
  }
  if (!recover()) {
    ZKTR_PRINT(TR_ERROR, "%s", recover_failure);
    return false;
  }
  return true;
}

}  // namespace history_disk_n
