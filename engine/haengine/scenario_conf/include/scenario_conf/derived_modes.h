// Which configuration modes a scenario of one mode may give rise to.
#pragma once
#include <cstdint>

// Rows of the "ConfigMode" enumeration: Template 0 ... Rewind 7.
inline constexpr uint32_t config_mode_count = 8;
// [source mode][target mode]: 1 where the target may be derived from the
// source at all; scenario_conf_c::is_derived_mode_allowed adds the product
// and assured-recovery rules.
extern const uint8_t derived_mode_table[config_mode_count][config_mode_count];
