// Replays fuzz corpora through fuzz targets' entry points, so the normal test build
// checks every saved input under the sanitizers. The fuzz targets of a folder are
// linked into its test program (or, without unit tests, one replay program), each
// target's LLVMFuzzerTestOneInput and LLVMFuzzerInitialize renamed at compile time;
// the build generates the program's table of them (cmake/ha.cmake, ha_tests).
//   <program> --ha_fuzz_replay=<name> <file or directory>...
//   <program> --ha_fuzz_replays=<corpus root> <name>...
//       each target over <corpus root>/<name>, in a child process of its own (one
//       program start for several targets); a target that fails is named with the
//       input it failed on, and the others still run
#pragma once

#include <cstddef>
#include <cstdint>

struct ha_fuzz_target_s {
  const char* name;
  int (*test_one_input)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null where the target has none
};

// The program's targets, ended by an entry with a null name (generated).
extern const ha_fuzz_target_s ha_fuzz_replay_targets[];

inline constexpr char ha_fuzz_replay_option[] = "--ha_fuzz_replay=";
inline constexpr char ha_fuzz_replays_option[] = "--ha_fuzz_replays=";

// Replays argv[1..] through the target named by argv[0] ("--ha_fuzz_replay=<name>");
// each input runs in a fresh host root made once for the whole run. 0 when every
// input was read and at least one was found. With "--ha_fuzz_replays=<root>" in
// argv[0], replays each target named by argv[1..] over its folder beneath the
// root, one child process each; 0 when every one passed.
int ha_fuzz_replay(int argc, char** argv);
// The same over the given targets (ended by a null name).
int ha_fuzz_replay_of(const ha_fuzz_target_s* targets, int argc, char** argv);
