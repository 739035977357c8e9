#include "transport/runtime_info.h"

#include <cinttypes>
#include <cstdio>

#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

// Items print while the registry is locked; the lock keeps an item from
// going away in the middle of the dump.
class registry_lock_c {
 public:
  registry_lock_c() { runtime_info_item_c::registry().lock(); }
  ~registry_lock_c() { runtime_info_item_c::registry().unlock(); }
  registry_lock_c(const registry_lock_c&) = delete;
  registry_lock_c& operator=(const registry_lock_c&) = delete;
};

void write_number(zk_stream_c& out, uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64 " ", n);
  out << text;
}

// Registered before main; they live until the process ends.
dbg_runtime_info_item_c first_dbg_item(1234);
dbg_runtime_info_item_c second_dbg_item(-777);

}  // namespace

ptr_list_ct<runtime_info_item_c>& runtime_info_item_c::registry() {
  // Built on first use (the debug items register during static
  // initialisation) and never destroyed, so late unregistrations find it.
  static auto* list = new ptr_list_ct<runtime_info_item_c>(true);
  return *list;
}

runtime_info_item_c::runtime_info_item_c() {
  registry_lock_c lock;
  if (!registry().find_data(this)) registry().append(this);
}

runtime_info_item_c::~runtime_info_item_c() {
  registry_lock_c lock;
  if (registry().find_data(this)) registry().remove_current();
}

void runtime_info_item_c::print(zk_stream_c&, bool) {}

dbg_runtime_info_item_c::dbg_runtime_info_item_c(int32_t id) : _id(id) {}

dbg_runtime_info_item_c::~dbg_runtime_info_item_c() = default;

void dbg_runtime_info_item_c::print(zk_stream_c& out, bool short_format) {
  out << "dbg_runtime_info_item_c ID=" << static_cast<int>(_id) << ", format is "
      << (short_format ? "Short" : "Long");
}

uint64_t dump_runtime_info(zk_stream_c& out, uint64_t item_number) {
  ZKTR_ENTRY("dump_runtime_info");
  registry_lock_c lock;
  ptr_list_ct<runtime_info_item_c>& items = runtime_info_item_c::registry();
  if (item_number == 0) {
    uint64_t count = items.num();
    out << "Runtime info: found " << static_cast<unsigned long long>(count) << (count == 1 ? " item" : " items")
        << "\n";
    for (runtime_info_item_c* item = items.first(); item; item = items.next()) {
      write_number(out, item->item_number());
      item->print(out, true);
      out << "\n";
    }
    return count;
  }
  for (runtime_info_item_c* item = items.first(); item; item = items.next()) {
    if (item->item_number() != item_number) continue;
    write_number(out, item_number);
    item->print(out, true);
    out << "\n";
    return 1;
  }
  out << "Unable to find Runtime info item ";
  write_number(out, item_number);
  out << "\n";
  return 0;
}
