// The few whole-file operations the configuration and the message file still
// make of the host directly, kept in one place until the file layer's
// manipulation calls take them over.
#pragma once
#include <cstdint>

namespace text_file_n {
// True when the path names an existing file or directory.
bool exists(const char* path);
// Size of the file in bytes, -1 when it cannot be read.
int64_t size(const char* path);
// Makes new_path hold the file at old_path in one step, replacing what was
// there, with the data on disk first. On failure the last error is set and
// new_path is untouched.
bool replace_file(const char* old_path, const char* new_path);
// Removes the file; true when it is gone afterwards (also when it never was).
bool remove_file(const char* path);
}  // namespace text_file_n
