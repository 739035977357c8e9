// Placeholder until the trace manager lands: sites keep their default mask and
// nothing is written.
#include "tlog/zktr.h"

// The two cache pointers are kept as passed in, so the variables behind them must outlive the
// entry object.
zktr_entry_c::zktr_entry_c(const char* function, const char* file, unsigned* level_cache,
                           unsigned* generation_cache, int line, bool print_enter)
    : _level_cache(level_cache), _generation_cache(generation_cache), _function(function),
      _file(file), _line(line), _print_enter(print_enter) {}
zktr_entry_c::~zktr_entry_c() = default;
void zktr_entry_c::print(unsigned, int, const char*, ...) {}
void zktr_entry_c::print_nl(unsigned, int, const char*, ...) {}
void zktr_entry_c::print_long_string(unsigned, int, const char*, size_t) {}
void zktr_entry_c::print_user_defined(const char*, const char*, ...) {}
void zktr_entry_c::print_user_defined_nl(const char*, const char*, ...) {}
void zktr_entry_c::print_user_defined_long_string(const char*, const char*, size_t) {}
// One shared bit is enough: with a cached mask of 14, level 2 gives true and level 1 gives false.
// The cache pointer must be valid whenever this is called, because the mask is read through it
// each time.
bool zktr_entry_c::is_set(unsigned level, int) { return (*_level_cache & level) != 0; }
bool zktr_entry_c::is_set_user_defined(const char*) { return false; }
void zktr_entry_c::_check_init2() {}
void zktr_entry_c::_refresh_site() {}
void zktr_entry_c::_vprint(bool, unsigned, int, const char*, va_list) {}
