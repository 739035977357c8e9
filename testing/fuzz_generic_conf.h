// The engine's generic configurator for a fuzz target: built once, beneath a
// host root of the target's own (its key material lives there). False when the
// built-in schema failed.
#pragma once
#include "fuzz_host_root.h"
#include "scenario_conf/generic_conf.h"

inline bool fuzz_generic_conf(const char* name) {
  static const bool built = [name] {
    fuzz_host_root(name);
    static generic_conf_builder_c builder;
    return builder.configurator() != nullptr;
  }();
  return built;
}
