// File-system operations on engine paths: removing files and trees, creating
// directories with their parents, copying and renaming files and trees,
// hard links, saving a file aside for undo and putting it back.
//
//   file_manipulation_n::create_directory("C:/a/b/c", false, true);
//   file_manipulation_n::copy_file("C:/a/x", "C:/a/b/c/x");
//   file_manipulation_n::remove_path("C:/a");
//
// The existence test (if_exists) lives with the property accessor
// (utl/file_prop_access.h), create_empty_file with the file object
// (utl/file.h). Every failure leaves the Windows error of the failing step as
// the thread's last error. The host has no kernel transactions: a transaction
// handle makes each call fail with ERROR_CALL_NOT_IMPLEMENTED.
#pragma once
#include <cstdint>

#include "utl/file.h"
#include "utl/file_prop_access.h"

namespace file_manipulation_n {

// Gets the path of each entry about to be deleted; true keeps the entry (and
// counts as success).
using remove_veto_t = bool (*)(const char* path);

// A missing path counts as removed; a directory goes with its content, a link
// without its target's.
bool remove_path(const char* path, void* transaction = nullptr, remove_veto_t veto = nullptr);
// The same for a path that is expected to name a file: its unlink is the
// only look (a file's read-only attribute never stops its removal here). A
// directory or a stream goes through remove_path.
bool remove_file(const char* path);
// Removes every entry of the directory, going on past failures; false only
// when the directory cannot be listed completely.
bool remove_dir_content(const char* directory, bool verbose);
// Creates the directory and its missing parents. With is_file_name the last
// component is a file's name and is left out. With replace, files standing
// where a directory is wanted are removed.
bool create_directory(const char* path, bool is_file_name, bool full_access, void* transaction = nullptr,
                      bool replace = false);

bool copy_file(const char* source, const char* destination);
// Content only, through "<destination>.zktmpcp"; holes of a sparse source stay holes.
bool copy_file(FILE_c* source, const char* destination);
// From both files' positions, at most limit bytes (0: to the end).
bool copy_file(FILE_c* source, FILE_c* destination, uint64_t limit, void* transaction);

// A sparse source is saved as its ranges behind the "ZKBACKUP" magic; any
// other as a plain copy from its position.
bool backup_file(FILE_c* source, FILE_c* backup, void* transaction);
bool restore_file(FILE_c* backup, FILE_c* target, void* transaction);

bool rename_file(const char* old_path, const char* new_path, void* transaction = nullptr);
bool rename_directory(const char* old_path, const char* new_path);
bool _copy_directory(const char* source, const char* destination, bool copy_properties);
// Copies the source's content over the destination (which must exist), then
// removes the source, only once the copy is complete. With whole, a stream
// source takes its whole file with it.
bool move_file_content(const char* source, const char* destination, bool whole);

// Whatever stands at new_path is removed first.
bool create_hard_link(const char* existing, const char* new_path, void* transaction = nullptr);
// The link made through the native interface, when the system offers it.
bool nt_create_hard_link(const char* existing, const char* new_path);

// Writes a file of at most 128 KiB to the debug trace and/or to output.
bool dump_file_to_debug_trace(const char* path, const char* title, FILE_c* output);

}  // namespace file_manipulation_n

// Copies one data stream ("C:/d/f.txt:name", or a file's unnamed data without
// ":name") over another, which is made or emptied first; the destination
// gets the source's times. The destination's file must exist.
bool copy_alternate_stream(const char16_t* source, const char16_t* destination);
