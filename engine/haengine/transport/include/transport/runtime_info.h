// Engine objects that can be described to a diagnostic peer: every item
// joins one process-wide registry for exactly its own lifetime, and a dump
// lists them (or one of them) by their numbers, which are their addresses.
#pragma once
#include <cstdint>

#include "utl/typed_list.h"

class zk_stream_c;

class runtime_info_item_c {
 public:
  // Registers the object.
  runtime_info_item_c();
  // Unregisters the object.
  virtual ~runtime_info_item_c();
  runtime_info_item_c(const runtime_info_item_c&) = delete;
  runtime_info_item_c& operator=(const runtime_info_item_c&) = delete;

  // Appends the object's description; nothing in the base.
  virtual void print(zk_stream_c& out, bool short_format);

  // The item's number: its address.
  uint64_t item_number() const { return reinterpret_cast<uintptr_t>(this); }

  // The registry: refers to the items without owning them, in the order of
  // registration, under its own lock. Never destroyed.
  static ptr_list_ct<runtime_info_item_c>& registry();
};

// The fixed debug items every engine process has.
class dbg_runtime_info_item_c : public runtime_info_item_c {
 public:
  explicit dbg_runtime_info_item_c(int32_t id);
  ~dbg_runtime_info_item_c() override;
  void print(zk_stream_c& out, bool short_format) override;

  int32_t id() const { return _id; }

 private:
  int32_t _id;
};

// Writes the description of every item (number 0) or of the one item with
// that number, under the registry's lock. Returns the number of items
// written: 0 when the asked item is not registered.
uint64_t dump_runtime_info(zk_stream_c& out, uint64_t item_number);
