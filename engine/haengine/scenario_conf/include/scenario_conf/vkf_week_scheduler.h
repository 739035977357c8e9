// A weekly schedule bound to a schedule object of the scenario tree: made
// from the object's "WeekDays" and "ExcludeDates" children, and written back
// into them on assignment. The object item stays in the scenario tree, whose
// lock the caller holds for the binding's whole life.
#pragma once

#include "scenario_conf/conf.h"
#include "scenario_conf/week_scheduler.h"

class vkf_week_scheduler_c : public week_scheduler_c, public vkf_conf_c {
 public:
  // Reads the item (null: an empty schedule). Bad entries are traced and
  // skipped; the object is always made.
  explicit vkf_week_scheduler_c(vkf_item_c* item);
  ~vkf_week_scheduler_c() override;
  vkf_week_scheduler_c(const vkf_week_scheduler_c&) = delete;

  // Copies the schedule and rewrites the children of "WeekDays" and
  // "ExcludeDates" (each only when the object has it).
  vkf_week_scheduler_c& operator=(const week_scheduler_c& other) override;
  vkf_week_scheduler_c& operator=(const vkf_week_scheduler_c& other);

  vkf_item_c* week_days_item() const { return _week_days; }
  vkf_item_c* exclude_dates_item() const { return _exclude_dates; }

 private:
  void _read_week_days();
  void _read_exclude_dates();
  void _write_week_days();
  void _write_exclude_dates();

  vkf_item_c* _week_days = nullptr;
  vkf_item_c* _exclude_dates = nullptr;
};
