#include "scenario_conf/vkf_week_scheduler.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tlog/zktr.h"

namespace {

const char* const k_week_days = "WeekDays";
const char* const k_exclude_dates = "ExcludeDates";

vkf_item_c* first_child(const xml_item_c* item) { return vkf_item_c::from(item->first_child_item()); }
vkf_item_c* next_sibling(const xml_item_c* item) { return vkf_item_c::from(item->next_sibling_item()); }

// Reads an unsigned decimal number at p (blanks before it allowed, as a
// scanned "%u" would); false without digits or above 32 bits.
bool read_number(const char*& p, uint32_t* out) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// "h:m" or "h:m:s" with nothing after; hour 0 to 23, minute and second 0 to 59.
bool parse_point(const std::string& piece, uint32_t* hour, uint32_t* minute, uint32_t* second) {
  const char* p = piece.c_str();
  *second = 0;
  if (!read_number(p, hour) || *p++ != ':' || !read_number(p, minute)) return false;
  if (*p == ':') {
    ++p;
    if (!read_number(p, second)) return false;
  }
  return *p == '\0' && *hour <= 23 && *minute <= 59 && *second <= 59;
}

std::string strip(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

vkf_week_scheduler_c::vkf_week_scheduler_c(vkf_item_c* item) {
  ZKTR_ENTRY("vkf_week_scheduler_c::vkf_week_scheduler_c");
  if (!item) return;
  _week_days = first_child(item);
  if (!_week_days) {
    ZKTR_PRINT(TR_ERROR, "Unable to find \"%s\" entry for Scheduler\n", k_week_days);
  } else {
    _exclude_dates = next_sibling(_week_days);
    if (!_exclude_dates) {
      ZKTR_PRINT(TR_ERROR, "Unable to find \"%s\" entry for Scheduler\n", k_exclude_dates);
    } else if (xml_item_c* extra = _exclude_dates->next_sibling_item()) {
      ZKTR_PRINT(TR_ERROR, "Found superfluous \"%s\" entry of Scheduler\n", extra->name() ? extra->name() : "");
    }
  }
  if (_week_days) _read_week_days();
  if (_exclude_dates) _read_exclude_dates();
}

vkf_week_scheduler_c::~vkf_week_scheduler_c() = default;

void vkf_week_scheduler_c::_read_week_days() {
  ZKTR_ENTRY("vkf_week_scheduler_c::_read_week_days");
  std::vector<day_s> read;
  for (xml_item_c* day = _week_days->first_child_item(); day; day = day->next_sibling_item()) {
    const char* label = day->attribute_text("label");
    const char* val = day->attribute_text("val");
    if (!label || !val) {
      ZKTR_PRINT(TR_ERROR, "Bad entry is found under %s node for Scheduler\n", k_week_days);
      continue;
    }
    const int32_t weekday = day_index(label);
    if (weekday >= no_weekday) {
      ZKTR_PRINT(TR_ERROR, "Inconsistent field \"%s\" is found under %s node for Scheduler\n", label,
                 k_week_days);
      continue;
    }
    const std::string text(val);
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      const std::string piece = strip(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                     : comma - start));
      if (!piece.empty()) {
        uint32_t h, m, s;
        if (parse_point(piece, &h, &m, &s)) {
          read.push_back(day_s((static_cast<int64_t>(h) + weekday * 24) * 3600 + m * 60 + s));
        } else {
          ZKTR_PRINT(TR_ERROR, "Invalid token \"%s\" is found under %s node for Scheduler\n", piece.c_str(),
                     k_week_days);
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  add_times(std::move(read));
}

void vkf_week_scheduler_c::_read_exclude_dates() {
  ZKTR_ENTRY("vkf_week_scheduler_c::_read_exclude_dates");
  std::vector<date_c> read;
  for (xml_item_c* entry = _exclude_dates->first_child_item(); entry; entry = entry->next_sibling_item()) {
    const char* val = entry->attribute_text("val");
    if (!val) {
      ZKTR_PRINT(TR_ERROR, "Bad entry is found under %s node for Scheduler\n", k_exclude_dates);
      continue;
    }
    date_c date;
    if (!date.parse(val)) {
      ZKTR_PRINT(TR_ERROR, "Invalid field \"%s\" is found under %s node for Scheduler\n", val, k_exclude_dates);
      continue;
    }
    read.push_back(date);
  }
  add_exclude_dates(std::move(read));
}

vkf_week_scheduler_c& vkf_week_scheduler_c::operator=(const week_scheduler_c& other) {
  if (&other != static_cast<const week_scheduler_c*>(this)) week_scheduler_c::operator=(other);
  // Written also for a self-assignment: the item then matches the schedule.
  if (_week_days) _write_week_days();
  if (_exclude_dates) _write_exclude_dates();
  return *this;
}

vkf_week_scheduler_c& vkf_week_scheduler_c::operator=(const vkf_week_scheduler_c& other) {
  return operator=(static_cast<const week_scheduler_c&>(other));
}

void vkf_week_scheduler_c::_write_week_days() {
  _tree->remove_children(_week_days);
  std::string texts[7];
  const uint64_t n = time_count(no_weekday);
  for (uint64_t i = 0; i < n; ++i) {
    const day_s p = get_time(i);
    if (p.weekday < 0 || p.weekday >= no_weekday) continue;
    std::string& t = texts[p.weekday];
    if (!t.empty()) t += ',';
    t += day_s(p.second, p.minute, p.hour, no_weekday).as_string();
  }
  for (int32_t d = 0; d < no_weekday; ++d) {
    vkf_item_c* item = vkf_item_c::new_data(day_name(d), texts[d].c_str(), "Text");
    if (!_tree->add_child(item, _week_days, true)) delete item;
  }
}

void vkf_week_scheduler_c::_write_exclude_dates() {
  _tree->remove_children(_exclude_dates);
  std::string label;
  const char* own = _exclude_dates->attribute_text("label");
  if (!own || !*own) {
    label = "ExclDate";
  } else {
    label = own;
    if (label.back() == 's') label.pop_back();
  }
  const char* type_text = _exclude_dates->attribute_text("val");
  const std::string type = type_text ? type_text : "";
  const uint64_t n = exclude_date_count();
  for (uint64_t i = 0; i < n; ++i) {
    vkf_item_c* item = vkf_item_c::new_data(label.c_str(), get_exclude_date(i).as_string().c_str(), type.c_str());
    if (!_tree->add_child(item, _exclude_dates, true)) delete item;
  }
}
