// A root directory bound to its "RootDir" item of the scenario tree: built by
// reading the item, and every setter writes the same change back, so that the
// scenario text always matches what the data path uses. The items stay owned
// by the scenario tree; the caller holds the scenario's writer lock.
#pragma once
#include <cstdint>
#include <string>

#include "utl/root_dir.h"

class vkf_item_c;

class vkf_root_dir_c : public root_dir_c {
 public:
  // Null gives an empty root directory bound to nothing.
  explicit vkf_root_dir_c(vkf_item_c* item);
  ~vkf_root_dir_c() override;
  vkf_root_dir_c(const vkf_root_dir_c&) = delete;
  vkf_root_dir_c& operator=(const vkf_root_dir_c&) = delete;

  // Also aligns the "status" of the three filter objects.
  void update_filter_state() override;
  // Rewrites a filter object only when the filters differ.
  void copy_filters(int kind, const root_dir_c& source) override;
  void set_path(const char* path) override;
  void set_auto_created(bool flag) override;
  void set_match_all_kids_volume(bool flag) override;
  void set_id(uint32_t id) override;
  void set_filter_exclude(int kind, bool exclude) override;
  bool _add_expression(int kind, const char* expression) override;
  bool _rem_expression(int kind, const char* expression) override;

  // assign() and the path, which assign sets without a virtual call.
  void assign_all(const root_dir_c& source);

  // The "RootDir" item itself and the item that follows "Path" (null when absent).
  vkf_item_c* item() const { return _item; }
  vkf_item_c* item_after_path() const;

  // Whether a "RootDir" item is well formed; every fault is traced.
  static bool check_dir_validity(vkf_item_c* item, uint64_t host);
  // The label of the first value a run needs and the item lacks: a "Path"
  // with a text, a known type on each of its data items; empty when none.
  static std::string run_fault(const vkf_item_c* item);

 private:
  void _read_filter(vkf_item_c* object, int kind);
  void _write_path();
  void _rewrite_filter(int kind);
  vkf_item_c* _filter_item(int kind) const;

  vkf_item_c* _item = nullptr;
  vkf_item_c* _path_item = nullptr;
  vkf_item_c* _db_dir_item = nullptr;
  vkf_item_c* _id_item = nullptr;
  vkf_item_c* _filter_items[3] = {nullptr, nullptr, nullptr};
  vkf_item_c* _match_all_item = nullptr;
};
