// The engine's answers to 79 and 120 turned into what the wizard reads.
#include "recoverylink/link_answers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "replication/scenario_stats.h"
#include "stats/sync_stats.h"
#include "stats/sync_stats_holder.h"
#include "transport/z_message.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace recoverylink_n {

namespace {

// A new UTF-16 copy; null for null or when memory runs out.
char16_t* wide_copy(const char* text) {
  if (!text) return nullptr;
  // A UTF-16 form never has more units than the UTF-8 one has bytes.
  const int units = int(std::strlen(text) + 1);
  auto* out = static_cast<char16_t*>(std::calloc(size_t(units), sizeof(char16_t)));
  if (!out) return nullptr;
  if (!multi_lang_str_n::utf8_to_wide_buffer(text, out, units)) out[0] = 0;
  return out;
}

// The engine refused the command (its gate answers "ret_code" and no data).
bool refused(z_data_c& answer) {
  int code = 0;
  return answer.get_generic_value("ret_code", code) && code != 0;
}

}  // namespace

bool split_version(const char* text, int32_t out[4]) {
  if (!text) return false;
  int32_t parts[4] = {0, 0, 0, 0};
  size_t n = 0;
  for (const char* p = text; *p && n < 4;) {
    if (*p == '.') {
      ++p;
      continue;
    }
    const char* end = std::strchr(p, '.');
    if (!end) end = p + std::strlen(p);
    int64_t v = 0;
    for (const char* d = p; d < end && *d >= '0' && *d <= '9'; ++d) {
      v = v * 10 + (*d - '0');
      if (v > INT32_MAX) v = INT32_MAX;
    }
    parts[n++] = int32_t(v);
    p = end;
  }
  for (size_t i = 0; i < 4; ++i) out[i] = parts[i];
  return true;
}

bool read_version_answer(z_data_c& answer, int32_t* major, int32_t* minor, int32_t* third, int32_t* fourth,
                         char16_t* full_version) {
  utl_stream_c version;
  const bool has_version = answer.get_generic_value("engine_version", version);
  if (!has_version && refused(answer)) return false;
  if (has_version) {
    int32_t parts[4];
    if (split_version(version.c_str(), parts)) {
      if (major) *major = parts[0];
      if (minor) *minor = parts[1];
      if (third) *third = parts[2];
      if (fourth) *fourth = parts[3];
    }
  }
  utl_stream_c full;
  if (!answer.get_generic_value("engine_version_full_string", full)) full.truncate(0);
  if (full_version) {
    full_version[0] = 0;
    std::unique_ptr<char16_t, decltype(&std::free)> wide(wide_copy(full.c_str()), &std::free);
    if (wide) {
      size_t n = 0;
      while (n < full_version_chars && wide.get()[n]) ++n;
      // A surrogate pair is not split at the cut.
      if (n == full_version_chars && n > 0 && wide.get()[n - 1] >= 0xD800 && wide.get()[n - 1] <= 0xDBFF) --n;
      std::memcpy(full_version, wide.get(), n * sizeof(char16_t));
      full_version[n] = 0;
    }
  }
  return true;
}

bmr_scenario_stats_s* read_progress_answer(z_data_c& answer, size_t document_bytes) {
  xml_item_c* root = answer.root();
  xml_item_c* first = root ? root->first_child_item() : nullptr;
  const bool has_stats = first && first->name() && std::strcmp(first->name(), "Stats") == 0;
  if (!has_stats && refused(answer)) return nullptr;
  auto* record = static_cast<bmr_scenario_stats_s*>(std::calloc(1, sizeof(bmr_scenario_stats_s)));
  if (!record) return nullptr;
  record->status = 3;
  if (!has_stats) return record;
  const char* host_index = first->attribute_text("HostIndex");
  scenario_stats_c stats(first);
  record->scenario_id = stats.scenario_id();
  record->scenario_name = wide_copy(first->attribute_text("scen_name"));
  record->master_host_name = wide_copy(first->attribute_text("master_host_name"));
  sync_stats_c* sync = stats.get_sync_stats();
  std::shared_ptr<synch_stats_holder_c> holder = sync ? sync->holder() : nullptr;
  if (!holder || !host_index) return record;
  const uint64_t host = std::strtoull(host_index, nullptr, 10);
  const bool finished = sync->get_state() == sync_stats_c::st_sync_finished;
  // Each entry took bytes of the document: a count past them is not believed.
  size_t count = 0;
  while (holder->get_overall_data(host, uint32_t(count))) {
    if (++count > document_bytes) {
      free_stats(record);
      return nullptr;
    }
  }
  if (count) {
    record->root_dirs = static_cast<bmr_root_dir_stats_s*>(std::calloc(count, sizeof(bmr_root_dir_stats_s)));
    if (!record->root_dirs) {
      free_stats(record);
      return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
      const auto rd = holder->get_overall_data(host, uint32_t(i));
      bmr_root_dir_stats_s& e = record->root_dirs[i];
      e.name = wide_copy(rd ? rd->file_name.c_str() : "");
      if (!rd) continue;
      // The engine's counts are its peer's word: none below 0, never more done than to do.
      e.total_bytes = std::max<int64_t>(rd->to_send_byte > 0 ? rd->to_send_byte : rd->total_byte, 0);
      e.synced_bytes = finished ? e.total_bytes : std::clamp<int64_t>(rd->synch_byte, 0, e.total_bytes);
    }
    record->root_dir_count = uint32_t(count);
  }
  if (stats.get_state() == scenario_stats_c::st_running) record->status = finished ? 2 : 1;
  return record;
}

void free_stats(bmr_scenario_stats_s* stats) {
  if (!stats) return;
  std::free(stats->scenario_name);
  std::free(stats->master_host_name);
  for (uint32_t i = 0; stats->root_dirs && i < stats->root_dir_count; ++i) std::free(stats->root_dirs[i].name);
  std::free(stats->root_dirs);
  std::free(stats);
}

}  // namespace recoverylink_n
