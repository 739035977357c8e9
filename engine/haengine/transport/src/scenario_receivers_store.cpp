#include "transport/scenario_receivers_store.h"

#include "mtk/sync.h"
#include "tlog/zktr.h"
// Complete type for the list's deleting operations, which the store never calls.
#include "transport/z_receiver.h"
#include "utl/value_list.h"

namespace scenario_receivers_store_n {
namespace {

using store_t = value_ptr_list_ct<scen_data_s, z_receiver_c>;

struct store_s {
  mtk_crit_section_c cs;
  store_t list;
};

// Made on first use, never destroyed: receivers may be removed by objects
// that are themselves destroyed during program exit.
store_s& store() {
  static store_s* s = new store_s;
  return *s;
}

// Leaves the cursor on the first entry with the key. The cursor alone is not
// trusted: after a second add of one key it stands on the later entry, and
// the first entry is the one to find.
bool seek_first(store_t& list, const scen_data_s& key) {
  scen_data_s value;
  if (!list.first(value)) return false;
  do {
    if (value == key) return true;
  } while (list.next(value, false));
  return false;
}

}  // namespace

void add_receiver(z_receiver_c* receiver, uint32_t scenario_id, int64_t host_id) {
  ZKTR_ENTRY("scenario_receivers_store_n::add_receiver");
  store_s& s = store();
  mtk_lock_c lock(&s.cs);
  s.list.append(scen_data_s{scenario_id, host_id}, receiver);
}

void remove_receiver(uint32_t scenario_id, int64_t host_id) {
  ZKTR_ENTRY("scenario_receivers_store_n::remove_receiver");
  store_s& s = store();
  mtk_lock_c lock(&s.cs);
  if (seek_first(s.list, scen_data_s{scenario_id, host_id})) s.list.remove_current();
}

z_receiver_c* find_receiver(uint32_t scenario_id, int64_t host_id) {
  ZKTR_ENTRY("scenario_receivers_store_n::find_receiver");
  store_s& s = store();
  mtk_lock_c lock(&s.cs);
  if (scenario_id == any_scenario) return s.list.first_ptr();
  return seek_first(s.list, scen_data_s{scenario_id, host_id}) ? s.list.current_ptr() : nullptr;
}

}  // namespace scenario_receivers_store_n
