// The engine's answers as the connector reads them: the version of command 79
// and the restore progress of command 120, turned into the exported records.
// Everything in an answer is outside input: texts are bounded before they are
// copied and a list is never trusted for its length.
#pragma once
#include <cstdint>
#include <string>

#include "recoverylink/recoverylink.h"

class z_data_c;

namespace recoverylink_n {

// Characters of the full version text kept (its buffer is one more).
inline constexpr size_t full_version_chars = 127;

// "2.10.0.77" -> 2,10,0,77; empty pieces dropped, a missing one 0, each piece
// read for its leading decimal digits. False (outputs unchanged) for null.
bool split_version(const char* text, int32_t out[4]);

// The answer to 79: false when the engine refused it ("ret_code" without a
// version) or sent none; otherwise the numbers (left alone when the text is
// absent) and the full text cut to 127 units and terminated.
bool read_version_answer(z_data_c& answer, int32_t* major, int32_t* minor, int32_t* third, int32_t* fourth,
                         char16_t* full_version);

// The answer to 120 as a new record (status 3 and nothing else without a
// "Stats" item first); null for a refusal, or a document that lists more root
// directories than it has bytes.
bmr_scenario_stats_s* read_progress_answer(z_data_c& answer, size_t document_bytes);

void free_stats(bmr_scenario_stats_s* stats);

}  // namespace recoverylink_n
