/*
 * Counts the users of one raw journal through a shared heap counter: a map takes a share when
 * built and gives it back when destroyed, and the last release deletes the counter and the file.
 */
#include "fsmon/fsmon_jour_map.h"

#include "mtk/sync.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

fsmon_jour_map_c::fsmon_jour_map_c(mtk_ref_counter_c* counter, uint64_t timestamp)
    : _counter(counter), _timestamp(timestamp) {
  take_share(_counter);
}

fsmon_jour_map_c::~fsmon_jour_map_c() { release_share(_counter, source_name().c_str()); }

void fsmon_jour_map_c::set_bookmark_text(const char* text) {
  _text.clear();
  if (text) _text = text;
}

void fsmon_jour_map_c::take_share(mtk_ref_counter_c* counter) {
  if (counter) ++*counter;
}

void fsmon_jour_map_c::release_share(mtk_ref_counter_c* counter, const char* raw_path) {
  ZKTR_ENTRY("fsmon_jour_map_c::release_share");
  if (!counter) return;
  // Exactly one release sees the count reach 0.
  if (--*counter != 0) return;
  // The counter goes even if the path is null or empty; then no file is removed.
  delete counter;
  if (raw_path && *raw_path && !file_manipulation_n::remove_path(raw_path))
    ZKTR_PRINT(TR_ERROR, "Unable to remove journal %s\n", raw_path);
}
