// The registry of running scenario operations and its holder.
#include "ha_core/scenario_ops.h"

#include <map>

#include "haengine_notifier/notifier.h"
#include "mtk/sync.h"
#include "transport/z_command.h"
#include "utl/message.h"

namespace {

// The registry and its lock live as long as the process.
struct scenario_op_table_s {
  mtk_crit_section_c lock;
  std::map<scenario_op_key_t, int32_t> table;
};
// Built on first use and never deleted, so a holder destroyed during process shutdown still finds
// a valid lock and map.
scenario_op_table_s& scenario_op_table() {
  static auto* t = new scenario_op_table_s;
  return *t;
}

}  // namespace

// Lookup and insert share one lock, so of two operations racing for the same scenario and host
// only one registers. The other keeps the running operation's code in _holder and, unless quiet,
// sends a notice.
scenario_op_lock_c::scenario_op_lock_c(uint32_t scenario_id, uint64_t host_index, int32_t code, bool quiet)
    : _key(scenario_id, host_index), _code(code) {
  int32_t stored = 0;
  {
    scenario_op_table_s& t = scenario_op_table();
    mtk_lock_c l(&t.lock);
    auto it = t.table.find(_key);
    _was_registered = it != t.table.end();
    if (!_was_registered) {
      t.table.emplace(_key, code);
      _inserted = true;
    }
    stored = t.table[_key];
  }
  // From here on the lock is no longer held, so notifying does not block other operations.
  if (!_was_registered) return;
  _holder = stored;
  if (quiet) return;
  const char* running = display_message(stored);
  const char* refused = display_message(code);
  if (running && refused)
    notifier_c::notify(scenario_id, host_index, "WM04500", {message_c(running).text(), message_c(refused).text()});
}

scenario_op_lock_c::~scenario_op_lock_c() { release(); }

void scenario_op_lock_c::release() {
  // A refused holder leaves the registration of the operation that runs.
  if (!_inserted) return;
  scenario_op_table_s& t = scenario_op_table();
  mtk_lock_c l(&t.lock);
  t.table.erase(_key);
  // Makes a second release, such as the destructor's after an explicit call, do nothing; otherwise
  // it could erase an entry registered since.
  _inserted = false;
}

bool scenario_op_lock_c::registered_by_me(int32_t* code) const {
  if (code) *code = _code;
  return _inserted;
}

int32_t scenario_op_lock_c::registered(uint32_t scenario_id, uint64_t host_index) {
  scenario_op_table_s& t = scenario_op_table();
  mtk_lock_c l(&t.lock);
  auto it = t.table.find({scenario_id, host_index});
  return it == t.table.end() ? 0 : it->second;
}

const char* scenario_op_lock_c::display_message(int32_t code) {
  // Codes are command ids plus one, which keeps 0 free for "none": code 5 names command 4.
  return code > 0 ? z_command_c::cmd_id_name(code - 1) : nullptr;
}
