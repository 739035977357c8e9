// One dynamically loaded library: its name, loading on request, function
// lookup and unloading.
#pragma once
#include <cstddef>

#include "utl/stream.h"

class dll_load_c {
 public:
  // Room of the UTF-16 form of a library name, terminator included.
  static constexpr size_t wide_path_units = 4096;

  dll_load_c();
  explicit dll_load_c(const char* name);
  virtual ~dll_load_c();
  dll_load_c(const dll_load_c&) = delete;
  dll_load_c& operator=(const dll_load_c&) = delete;

  // Unloads first; a non-null name replaces the stored one. False (traced)
  // for a missing or unfit name or when the system cannot load it.
  bool load(const char* name = nullptr);
  void unload();
  bool is_loaded() const { return _module != nullptr; }
  // The function's address, null when not loaded or not found.
  void* get_proc_address(const char* function);
  const char* name() const { return _name.c_str(); }

  // True when the text ends in ".dll" (any case) after its last dot.
  static bool is_dll_name(const char* text);
  // The name with '/' turned into '\' in UTF-16, in a buffer of
  // wide_path_units units; empty when the conversion fails.
  static void path_to_wide_char_path(const char* name, char16_t* out);

 private:
  utl_stream_c _name;
  void* _module = nullptr;
};
