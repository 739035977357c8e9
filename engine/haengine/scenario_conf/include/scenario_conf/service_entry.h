// One Windows service of an application, as the scenario's monitored-service
// list and the HA tasks carry it.
#pragma once
#include <cstdint>
#include <string>

struct service_entry_s {
  service_entry_s(const char* n, bool c, uint32_t v, bool f, const char* t, uint32_t s)
      : name(n ? n : ""), critical(c), value(v), second_flag(f), second_text(t ? t : ""), start_type(s) {}
  std::string name;
  bool critical;
  uint32_t value;
  bool second_flag;
  std::string second_text;
  uint32_t start_type;  // 3: manual
};
