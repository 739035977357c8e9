// The values and items of a scenario text under labels the scenario format has not got
// where they stand: a misspelt label leaves its value out (its default taken) or a whole
// item out, and the reader would go on without a word. Each one found is named with the
// item that holds it, the line of its tag and the spellings that item knows.
//
//   for (const unknown_label_s& u : scenario_labels_n::unknown_in_file(path, 20))
//     notify(u.label, u.line, scenario_labels_n::known_text(u));
//
// The labels each item knows come from the process's scenario definition
// (generic_configurator()); without one nothing is called unknown.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct unknown_label_s {
  std::string holder;  // label of the item that holds it ("RootDir"; "Scenario" for the file's own)
  std::string host;    // the host whose properties hold it; empty outside them
  std::string label;   // as written
  bool is_item = false;  // an item (and all it holds), not a value
  uint32_t line = 0;
  // The holder's spellings nearest to label, or all of them when none is near.
  std::vector<std::string> known;
  bool near = false;  // known holds only the near ones
};

namespace scenario_labels_n {

// In document order, at most limit; empty for a text that is not a well-formed
// scenario of the definition's version (an earlier one is translated, not checked).
std::vector<unknown_label_s> unknown_in_text(const std::string& text, size_t limit);
std::vector<unknown_label_s> unknown_in_file(const std::string& path, size_t limit);

// "the nearest it knows: Path" or "the ones it knows: Path, ID, ...".
std::string known_text(const unknown_label_s& u);
// "RootDir of host h2", "Switchover", "Scenario".
std::string holder_text(const unknown_label_s& u);

}  // namespace scenario_labels_n
