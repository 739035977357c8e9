// The counters of a scenario's CDP runs (per run and accumulated over runs)
// and the assured-recovery values, each with its XML form.
//
//   cdp_stats_c cdp;
//   cdp.set_cdp_stats_str(text_from_the_cdp_component);  // totals grow
#pragma once
#include <cstdint>
#include <string>

#include "transport/base_stats.h"

class utl_stream_c;

class cdp_stats_c : public base_stats_c {
 public:
  static constexpr uint32_t last_status = 6;

  // Reads a CDP component's XML document; false (traced) when it does not
  // parse or read.
  bool set_cdp_stats_str(const char* text);
  uint32_t get_cdp_status();
  // Statuses 1 to 4 end a run: its values are zeroed, the totals stay.
  void set_last_status(uint32_t status);
  // The message text of a status (empty above 6), put into stream.
  static const char* cdp_status_name(uint32_t status, utl_stream_c& stream);

  struct figures_s {
    int64_t last_timestamp = 0, last_timestamp_end = 0;
    uint32_t last_cdp_status = last_status;
    uint32_t extracted = 0, fed = 0, failed_by_quota = 0;
    uint64_t fed_size = 0;
    std::string db_table_name;
    uint32_t filtered = 0;
    uint32_t total_extracted = 0, total_fed = 0;
    uint64_t total_fed_size = 0;
    uint32_t total_failed_by_quota = 0, total_filtered = 0;
  };
  figures_s figures();

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  figures_s _f;
};

class ar_stats_c : public base_stats_c {
 public:
  struct values_s {
    int64_t time = 0;     // "T"
    uint32_t state = 3;   // "St"
    uint32_t second = 2;  // "S"
    bool operator==(const values_s&) const = default;
  };
  values_s values();
  void set_values(const values_s& values);

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  values_s _v;
};
