/*
 * Records when each step of a synchronization first began and last ended, in milliseconds of a
 * monotonic clock, and renders them as one trace line. A begin of 0 marks a step that has not
 * started.
 */
#include "sync/sync_steps.h"

#include "tlog/zktr.h"
#include "utl/mono_clock.h"

const char* sync_steps_c::name(step_t step) {
  static const char* const names[step_count] = {"walk",     "digests", "peer_snapshot", "comparison",
                                                 "received", "jobs",    "flush"};
  return step < step_count ? names[step] : "?";
}

void sync_steps_c::restart() {
  const int64_t now = mono_clock_n::now_ms();
  std::lock_guard<std::mutex> hold(_lock);
  _start = now;
  for (unsigned i = 0; i < step_count; ++i) _begin[i] = _end[i] = 0;
}

void sync_steps_c::begin(step_t step) {
  if (step >= step_count) return;
  const int64_t now = mono_clock_n::now_ms();
  std::lock_guard<std::mutex> hold(_lock);
  // Only the first begin counts, while end keeps the latest, so a repeated step spans all its
  // runs.
  if (_begin[step] == 0) _begin[step] = now;
}

void sync_steps_c::end(step_t step) {
  if (step >= step_count) return;
  const int64_t now = mono_clock_n::now_ms();
  std::lock_guard<std::mutex> hold(_lock);
  // An end without a begin gives a step of zero length instead of losing it.
  if (_begin[step] == 0) _begin[step] = now;
  _end[step] = now;
}

std::string sync_steps_c::text() const {
  std::lock_guard<std::mutex> hold(_lock);
  std::string s = "start=" + std::to_string(_start);
  for (unsigned i = 0; i < step_count; ++i) {
    if (_begin[i] == 0) continue;
    // A step still running shows 0 as its end, as in "walk=1000-1400 jobs=1500-0".
    s += " " + std::string(name(step_t(i))) + "=" + std::to_string(_begin[i]) + "-" + std::to_string(_end[i]);
  }
  s += " end=" + std::to_string(mono_clock_n::now_ms());
  return s;
}

void sync_steps_c::trace(uint32_t scenario_id, uint64_t host_index) const {
  ZKTR_ENTRY("sync_steps_c::trace");
  ZKTR_PRINT(TR_NOTE, "Synchronization steps of scenario %u on host %u: %s\n", scenario_id,
             static_cast<unsigned>(host_index), text().c_str());
}
