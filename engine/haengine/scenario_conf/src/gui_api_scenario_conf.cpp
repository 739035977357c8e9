/*
 * Applies single property edits, given as text, to a scenario and keeps the properties that depend
 * on them in step. Both setters lead into one routine that validates the request, takes the writer
 * lock, finds the property and tests the type, then either stores the text or runs a handler for
 * that row. With consult set, a handler that would have to change other properties may store
 * nothing, leave a question in the message buffer and return CONSULTED. The request is kept in
 * members between these steps, so one object serves one edit at a time. The get_proc queries only
 * list related properties as child items for the caller.
 */
#include "scenario_conf/gui_api_scenario_conf.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "authentication/net_info.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/xml_tree.h"

using scenario_rows_n::same;

namespace {

using ull = unsigned long long;

const char* gui_bool_text(bool on) { return on ? "True" : "False"; }

bool is_bool_text(const char* text) { return same(text, "True") || same(text, "False"); }

}  // namespace

GUI_API_scenario_conf_c::GUI_API_scenario_conf_c(scenario_conf_c* scenario, resolver_t resolver)
    : _scenario(scenario), _resolver(std::move(resolver)) {
  // An empty resolver is replaced by the system lookup here, so _set can call it without a test.
  // The scenario pointer may be null, since the public entry points that use it check it first.
  if (!_resolver) _resolver = [](const char* name) { return net_app_n::hostname_to_ip(name); };
}

// ------------------------------------------------------------ small helpers over the scenario

namespace {

// Shortens reads and writes of single properties for the handlers, which use it while the writer
// lock taken in _set is still held. A failed lookup reads as false or as an empty text, so callers
// need no separate error path. Writes go straight to the scenario and start no handler of this
// file, so related changes do not cascade.
class access_c {
 public:
  explicit access_c(scenario_conf_c* s) : _s(s) {}

  bool host_bool(uint32_t row, uint64_t host) {
    vkf_value_c v;
    _s->_get_host_data(row, host, v);
    return !v.lookup_failed() && same(v.get_text(), "True");
  }
  std::string host_text(uint32_t row, uint64_t host) {
    vkf_value_c v;
    _s->_get_host_data(row, host, v);
    // The text is copied into a string because v, which holds it, ends with this call.
    return v.lookup_failed() ? std::string() : std::string(v.get_text());
  }
  bool found(uint32_t row, uint64_t host) {
    vkf_value_c v;
    _s->_get_host_data(row, host, v);
    return !v.lookup_failed();
  }
  // Related stores skip the type test: the texts are made here.
  bool set_host(uint32_t row, uint64_t host, const char* text) {
    // A host without an item makes the store return false instead of reaching the scenario with a
    // null item.
    vkf_item_c* item = _s->_host_item(host);
    return item && _s->_set_host_data(row, item, vkf_value_c(text), true);
  }
  bool scenario_bool(uint32_t row) {
    vkf_value_c v;
    _s->_get_scenario_data(row, v);
    return !v.lookup_failed() && same(v.get_text(), "True");
  }
  uint32_t application() {
    vkf_value_c v;
    _s->_get_scenario_data(scenario_row::application, v);
    return v.lookup_failed() ? VKF_ENUM_COUNT : v.as_application();
  }
  uint32_t replication_mode() {
    vkf_value_c v;
    _s->_get_scenario_data(scenario_row::replication_mode, v);
    return v.lookup_failed() ? 4 : v.as_replication_mode();
  }
  bool set_scenario(uint32_t row, const char* text) { return _s->_set_scenario_data(row, vkf_value_c(text)); }

  host_index_tree_c* hosts() { return _s->host_tree(); }
  // Collects the descendants depth first and without the host itself: if 1 has the children 2 and
  // 3, and 2 has the child 4, the result for 1 is 2, 4, 3. Index 0 means no host and ends each
  // level. The results are appended, so out must start empty.
  void below(uint64_t host, std::vector<uint64_t>& out) {
    for (uint64_t c = hosts()->first_child_index(host); c; c = hosts()->next_sibling_index(c)) {
      out.push_back(c);
      below(c, out);
    }
  }
  // Lists the ancestors from the nearest to the topmost, again without the host itself.
  void above(uint64_t host, std::vector<uint64_t>& out) {
    for (uint64_t p = hosts()->parent_index(host); p; p = hosts()->parent_index(p)) out.push_back(p);
  }
  std::vector<uint64_t> all() {
    std::vector<uint64_t> out;
    for (uint64_t h = scenario_conf_c::master_index; h; h = hosts()->next_host_index(h)) out.push_back(h);
    return out;
  }

 private:
  scenario_conf_c* _s;
};

// Without a parent no item is made. The new item belongs to the tree once it is attached; if
// attaching fails it is still owned here and must be deleted.
void add_child_item(xml_item_c* parent, uint64_t index, const char* value, const char* type, const char* id,
                    const char* classname = nullptr) {
  if (!parent) return;
  auto* item = new xml_item_c("childitem");
  item->set_attribute("index", static_cast<ull>(index));
  item->set_attribute("value", value);
  item->set_attribute("type", type);
  if (classname) item->set_attribute("classname", classname);
  item->set_attribute("id", id);
  if (!xml_tree_attach(item, parent)) delete item;
}

std::string message_text(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  return text.c_str();
}

}  // namespace

void GUI_API_scenario_conf_c::_message(const char* id) {
  message_c m(id);
  _messages << m.text();
}

// A null p1 is passed as an empty text, so the first parameter of the message is always filled,
// while null p2 and p3 are left out. The result is appended to the buffer, which lets a handler
// build a question from several messages.
void GUI_API_scenario_conf_c::_message(const char* id, const char* p1, const char* p2, const char* p3) {
  message_c m(id);
  m << (p1 ? p1 : "");
  if (p2) m << p2;
  if (p3) m << p3;
  _messages << m.text();
}

void GUI_API_scenario_conf_c::_invalid_input(const char* tail) {
  _messages << "Invalid input value \"" << _value << "\" for field " << tail << "\n";
}

// ------------------------------------------------------------ set_data

int GUI_API_scenario_conf_c::set_data(uint64_t host, int64_t second_index, const char* object_label,
                                      const char* data_label, const char* value, utl_stream_c& reply, bool consult) {
  ZKTR_ENTRY("GUI_API_scenario_conf_c::set_data");
  // The object is reused between edits, so texts of the previous one must go first.
  _messages.truncate(0);
  _second_index = second_index;
  const int result = _set(false, host, object_label, data_label, value, &reply, consult);
  if (result == FAILED) ZKTR_PRINT(TR_ERROR, "%s\n", _messages.c_str());
  // The messages are handed over on every result, not just on failure: CONSULTED brings the
  // question, and DONE may bring a notice, such as a host name that could not be resolved.
  reply << _messages.c_str();
  return result;
}

int GUI_API_scenario_conf_c::set_group_data(uint64_t group_index, const char* object_label, const char* data_label,
                                            const char* value, bool consult) {
  _messages.truncate(0);
  _group_index = group_index;
  _second_index = -1;
  if (!_scenario) {
    _messages << "Group is missing";
    return FAILED;
  }
  // Only group index 0 is accepted. It is then edited as host 0 under the group lock, and the
  // messages stay in the buffer because no reply stream is passed on.
  if (group_index != 0) {
    _messages << "don't process";
    return FAILED;
  }
  return _set(true, 0, object_label, data_label, value, nullptr, consult);
}

// The order matters: arguments are checked first, names are resolved before locking, and
// everything that touches the tree comes after the lock. Nothing is stored before the type test
// has passed, so handlers can rely on _property, _item and a text that fits the type.
int GUI_API_scenario_conf_c::_set(bool group, uint64_t host, const char* object_label, const char* data_label,
                                  const char* value, utl_stream_c* reply, bool consult) {
  // Cleared first so that a request refused early leaves no pointers from the previous edit
  // behind.
  _node = nullptr;
  _item = nullptr;
  _property = nullptr;
  if (!_scenario) {
    _message("EV01331");
    return FAILED;
  }
  if (!object_label || !*object_label || !data_label || !*data_label) {
    _message("EV01332");
    return FAILED;
  }
  _host = host;
  _object_label = object_label;
  _data_label = data_label;
  _value = value ? value : "";
  _consult = consult ? 1 : 0;
  // Resolving waits for the name service: it is done before the scenario
  // lock is taken, so that the scenario's readers do not wait for it too.
  _resolved_ip = 0;
  // Only the host name and virtual platform rows of a real host need an address. A result of 0
  // stands for unresolved and is what the handlers test later.
  uint32_t named_row = 0;
  if (!group && host != 0 && host != scenario_conf_c::manager_index &&
      get_check_prompted_data_enum(true, object_label, data_label, &named_row) &&
      (named_row == host_row::host || named_row == host_row::virtual_platform))
    _resolved_ip = _resolver(_value);
  // Held until this function returns, so the handler's reads, its related stores and the main
  // store form one step for other users of the lock.
  single_writer_lock_c guard(group ? _scenario->group_lock() : _scenario->scenario_lock());
  if (!_scenario->_check_mixed_tree(nullptr)) {
    _message("EV01333");
    return FAILED;
  }
  char host_text[24];
  std::snprintf(host_text, sizeof(host_text), "%llu", static_cast<ull>(host));
  // Only -1, meaning no second index, is supported.
  if (_second_index != -1) {
    char second[24];
    std::snprintf(second, sizeof(second), "%lld", static_cast<long long>(_second_index));
    _message("EV01335", second, host_text);
    return FAILED;
  }
  const bool manager = host == scenario_conf_c::manager_index;
  // Host 0 and the Manager both work on the root of the tree, and other indexes must have a host
  // item of their own.
  _node = host == 0 || manager ? _scenario->tree()->root() : _scenario->_host_item(host);
  if (!_node) {
    _message("EV01334", host_text);
    return FAILED;
  }
  _property = _scenario->_find_property(object_label, data_label, _node, &_item);
  // The Manager keeps only its own rows under the root; the hosts' are not its.
  int64_t row = -1;
  if (_property && host != 0) {
    const uint32_t object_row = scenario_conf_c::object_index_by_name(object_label);
    scenario_rows_n::row_s r;
    for (uint32_t i = 0; i < 100000 && scenario_rows_n::lookup(scenario_rows_n::HOST, i, &r); ++i)
      if (r.object_row == object_row && same(r.label, data_label)) {
        row = i;
        break;
      }
    // The flag is read only when the loop stopped at a match, as a negative row decides first.
    // Clearing _property sends a refused Manager row into the same error path as an unknown
    // property.
    if (manager && (row < 0 || !r.flag)) _property = nullptr;
  }
  if (!_property || !_item) {
    if (group) {
      _messages << "can't find properity";
      return FAILED;
    }
    const char* kind = manager ? "IG01372" : host == scenario_conf_c::master_index ? "IG00221"
                                         : host == 0                              ? "IG01373"
                                                                                  : "IG00222";
    _message("EV01336", object_label, data_label, message_text(kind).c_str());
    return FAILED;
  }
  uint32_t type = _item->value_type();
  uint32_t enumeration = _item->enum_index();
  // When the property belongs to an object, the item has no value type of its own to offer, so the
  // label decides: "status" is a boolean, "id" a number and everything else text. VKF_ENUM_COUNT
  // says that no enumeration applies.
  if (_item->is_object()) {
    type = same(data_label, "status") ? VKF_TYPE_BOOL : same(data_label, "id") ? VKF_TYPE_NUMBER : VKF_TYPE_TEXT;
    enumeration = VKF_ENUM_COUNT;
  }
  if (type == VKF_TYPE_MULTI_ENTRY) {
    if (reply) *reply << "Promted MultiEntry item is not yet supported";
    return FAILED;
  }
  if (!vkf_enum_c::data_fits_type(_value, type, enumeration, _item)) {
    _message("EV01337", object_label, data_label, _value);
    return FAILED;
  }
  // Group and Manager edits skip the handlers and are stored alone, since the handlers work on the
  // scenario's replication hosts.
  if (!group && !manager) {
    uint32_t prompted_row = 0;
    if (get_check_prompted_data_enum(host != 0, object_label, data_label, &prompted_row))
      return _run_handler(host != 0, prompted_row);
  }
  return _store();
}

int GUI_API_scenario_conf_c::_store() {
  static_cast<value_c&>(*_property) = _value;
  return DONE;
}

// Tells whether an edit of this property needs a handler. The row is written as soon as the labels
// match a table row, even if the answer is false, and stays untouched if they match none, so
// callers should use it only on true.
bool GUI_API_scenario_conf_c::get_check_prompted_data_enum(bool host, const char* object_label,
                                                           const char* data_label, uint32_t* row) {
  static const uint32_t host_rows[] = {host_row::host,         host_row::ip,         host_row::compress, host_row::proxy,
                                       host_row::enable_proxy, host_row::data_rewind, host_row::assured_recovery_obj_status,      host_row::suspend_status,
                                       host_row::scheduler_ar_status, host_row::suspend_scheduler_status, host_row::virtual_platform, host_row::common_db_scheduled_bookmarks};
  static const uint32_t scenario_rows[] = {scenario_row::switchover_automatic, scenario_row::build_shares, scenario_row::replication_mode};
  const uint32_t object_row = scenario_conf_c::object_index_by_name(object_label);
  const auto table = host ? scenario_rows_n::HOST : scenario_rows_n::SCENARIO;
  scenario_rows_n::row_s r;
  int64_t found = -1;
  for (uint32_t i = 0; i < 100000 && scenario_rows_n::lookup(table, i, &r); ++i)
    if (r.object_row == object_row && same(r.label, data_label)) {
      found = i;
      break;
    }
  if (found < 0) return false;
  if (row) *row = static_cast<uint32_t>(found);
  if (host) {
    for (uint32_t p : host_rows)
      if (p == found) return true;
  } else {
    for (uint32_t p : scenario_rows)
      if (p == found) return true;
  }
  return false;
}

// Must be kept in step with the row lists in get_check_prompted_data_enum. A row listed there but
// not handled here is simply stored, and a handler added here is never reached unless its row is
// listed there.
int GUI_API_scenario_conf_c::_run_handler(bool host_table, uint32_t row) {
  if (!host_table) {
    if (row == scenario_row::switchover_automatic || row == scenario_row::build_shares) return _proc_shares(row);
    if (row == scenario_row::replication_mode) return _proc_replication_mode(false);
    return _store();
  }
  using handler_f = int (GUI_API_scenario_conf_c::*)();
  // Holds the handlers that need no argument. Those shared by two rows are called below, because
  // they must be told which row or which table was edited.
  static constexpr struct {
    uint32_t row;
    handler_f handler;
  } handlers[] = {
      {host_row::host, &GUI_API_scenario_conf_c::_proc_host_name},
      {host_row::ip, &GUI_API_scenario_conf_c::_proc_host_IP},
      {host_row::compress, &GUI_API_scenario_conf_c::_proc_compress},
      {host_row::proxy, &GUI_API_scenario_conf_c::_proc_proxy_info},
      {host_row::enable_proxy, &GUI_API_scenario_conf_c::_proc_enable_proxy},
      {host_row::data_rewind, &GUI_API_scenario_conf_c::_proc_rewind},
      {host_row::virtual_platform, &GUI_API_scenario_conf_c::_proc_virtual_platform},
      {host_row::common_db_scheduled_bookmarks, &GUI_API_scenario_conf_c::_proc_db_scheduler_bookmark},
  };
  for (const auto& h : handlers)
    if (h.row == row) return (this->*h.handler)();
  if (row == host_row::assured_recovery_obj_status || row == host_row::suspend_status) return _proc_ar_or_sp(row);
  if (row == host_row::scheduler_ar_status || row == host_row::suspend_scheduler_status)
    return _proc_replication_mode(true);
  return _store();
}

// ------------------------------------------------------------ handlers

void GUI_API_scenario_conf_c::_reload_switchover() {
  access_c a(_scenario);
  // Nothing is reloaded unless switchover is on and the edited host is the master or the failover
  // replica. Callers store the new name and address first, so that the reload finds them.
  if (!a.scenario_bool(scenario_row::switchover_status)) return;
  if (_host != scenario_conf_c::master_index && _host != _scenario->_find_unique_replica_index(host_row::failover_host)) return;
  // The switch-over object is a scenario-level object: it is reloaded at
  // host 0, where the reload accepts it. The writer lock is held already.
  _scenario->_reload_object(object_row::switchover, 0);
}

int GUI_API_scenario_conf_c::_proc_host_name() {
  // An unchanged name ends here, so its stored address is left alone even if the name now resolves
  // differently.
  if (same(_property->get_text(), _value)) return DONE;
  const uint32_t ip = _resolved_ip;
  // An unresolved name is still stored, with a message, and its address becomes four zeros.
  if (!ip) _message("EV01338", _value);
  char dotted[16];
  // The highest byte comes first: 0x01020304 is written as 1, 2, 3 and 4. The longest result has
  // 15 characters, which with the terminator fills the buffer exactly.
  std::snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  access_c(_scenario).set_host(host_row::ip, _host, dotted);
  _store();
  _reload_switchover();
  return DONE;
}

int GUI_API_scenario_conf_c::_proc_host_IP() {
  if (same(_property->get_text(), _value)) return DONE;
  access_c a(_scenario);
  // The address serves as the name only while the host has none; a name already given is kept.
  if (a.host_text(host_row::host, _host).empty()) a.set_host(host_row::host, _host, _value);
  _store();
  _reload_switchover();
  return DONE;
}

// Keeps the rule that below a compressing host all hosts compress too. Switching on therefore
// spreads to the descendants, and switching off to the ancestors. In the chain 1, 2, 4 with all
// on, switching off 4 also switches off 2 and 1.
int GUI_API_scenario_conf_c::_proc_compress() {
  access_c a(_scenario);
  std::vector<uint64_t> hosts;
  if (same(_value, "True")) {
    _store();
    a.below(_host, hosts);
    for (uint64_t h : hosts) a.set_host(host_row::compress, h, _value);
    return DONE;
  }
  a.above(_host, hosts);
  bool conflict = false;
  for (uint64_t h : hosts) {
    if (!a.host_bool(host_row::compress, h)) continue;
    // When consulting, the loop only notes the conflict and writes nothing, so the caller can
    // still decline. Ancestors that are already off raise no question.
    if (_consult)
      conflict = true;
    else
      a.set_host(host_row::compress, h, "False");
  }
  if (conflict) {
    _message("WV01339");
    return CONSULTED;
  }
  return _store();
}

int GUI_API_scenario_conf_c::_proc_proxy_info() {
  access_c a(_scenario);
  std::vector<uint64_t> hosts;
  a.below(_host, hosts);
  const char* on = gui_bool_text(same(_value, "True"));
  // Only hosts directly under the master follow the new value; deeper descendants keep their own
  // setting.
  for (uint64_t h : hosts)
    if (a.hosts()->parent_index(h) == scenario_conf_c::master_index) a.set_host(host_row::enable_proxy, h, on);
  return _store();
}

int GUI_API_scenario_conf_c::_proc_enable_proxy() {
  access_c a(_scenario);
  // A host can use the proxy only if the master has it on, so the master is switched on first, or
  // the question is asked. Switching a host off leaves the master as it is.
  if (same(_value, "True") && !a.host_bool(host_row::proxy, scenario_conf_c::master_index)) {
    if (_consult) {
      _message("WV01353");
      return CONSULTED;
    }
    a.set_host(host_row::proxy, scenario_conf_c::master_index, "True");
  }
  return _store();
}

int GUI_API_scenario_conf_c::_proc_rewind() {
  access_c a(_scenario);
  const uint32_t application = a.application();
  if (application == VKF_APP_FILE_SERVER) return _store();
  const uint64_t master = scenario_conf_c::master_index;
  // The master's common bookmark setting follows the rewinding hosts: the first one switches it
  // on, except for the full system application, and the last one to stop switches it off. With 2
  // and 3 rewinding, switching off 2 changes nothing on the master, and switching off 3 afterwards
  // clears it.
  if (same(_value, "True")) {
    if (application != VKF_APP_FULL_SYSTEM && !a.host_bool(host_row::common_db_scheduled_bookmarks, master)) a.set_host(host_row::common_db_scheduled_bookmarks, master, "True");
  } else {
    bool other = false;
    // The edited host must be left out, because its old value is still in place until the store at
    // the end.
    for (uint64_t h : a.all())
      if (h != _host && a.host_bool(host_row::data_rewind, h)) other = true;
    if (!other) a.set_host(host_row::common_db_scheduled_bookmarks, master, "False");
  }
  return _store();
}

int GUI_API_scenario_conf_c::_proc_db_scheduler_bookmark() {
  access_c a(_scenario);
  // Switching on is refused, with nothing stored, unless at least one host other than the master
  // has rewind on. Switching off asks first when consulted and does not touch the hosts' rewind
  // settings.
  if (same(_value, "True")) {
    for (uint64_t h : a.all())
      if (h != scenario_conf_c::master_index && a.host_bool(host_row::data_rewind, h)) return _store();
    _message("EV01353");
    return FAILED;
  }
  if (_consult) {
    _message("WV01355");
    _messages << "\n";
    _message("WV01354");
    return CONSULTED;
  }
  return _store();
}

// Uses the address that _set obtained before locking, and only to see whether the name resolved;
// the address itself is not stored.
int GUI_API_scenario_conf_c::_proc_virtual_platform() {
  _store();
  if (_resolved_ip) return DONE;
  _message("EV01338", _value);
  return FAILED;
}

int GUI_API_scenario_conf_c::_proc_shares(uint32_t row) {
  access_c a(_scenario);
  if (a.application() != VKF_APP_FILE_SERVER) return _store();
  // Automatic switchover needs the shares built: switching it on builds them,
  // and no longer building them switches it off (after asking, when consulted).
  const bool switchover = row == scenario_row::switchover_automatic;
  const uint32_t other = switchover ? scenario_row::build_shares : scenario_row::switchover_automatic;
  // True in just two cases: switchover goes on while the shares are not built, or building goes
  // off while switchover is automatic. For the second, switchover is false, the value "False"
  // gives false == false, and the other property is on, so it is switched off. The two opposite
  // edits are stored alone.
  if (same(_value, "True") == switchover && a.scenario_bool(other) != switchover) {
    if (_consult) {
      _message(switchover ? "WV01346" : "WV01347");
      _messages << "\n";
      _message("WV01348");
      return CONSULTED;
    }
    a.set_scenario(other, switchover ? "True" : "False");
  }
  return _store();
}

// Keeps the scheduling mode and the hosts' own scheduler properties from being on together, from
// either side. With host_row false the value is a mode name for the scenario; with host_row true
// it is "True" or "False" for one host.
int GUI_API_scenario_conf_c::_proc_replication_mode(bool host_row) {
  access_c a(_scenario);
  std::string field = std::string(_object_label) + ":" + _data_label;
  if (!host_row) {
    const int64_t mode = vkf_enum_index_by_name(VKF_ENUM_REPLICATION_MODE, _value);
    if (mode < 0) {
      _invalid_input(field.c_str());
      return FAILED;
    }
    if (mode != VKF_REPL_SCHEDULING) return _store();
    // The properties that are on are collected before any is written, so a consulted call can
    // return with the scenario unchanged. Host and row are kept together because one host may have
    // both on.
    std::vector<std::pair<uint32_t, uint64_t>> on;
    for (uint64_t h : a.all())
      for (uint32_t r : {host_row::scheduler_ar_status, host_row::suspend_scheduler_status})
        if (h != scenario_conf_c::master_index && a.host_bool(r, h)) on.emplace_back(r, h);
    if (!on.empty()) {
      if (_consult) {
        _message("WV01350");
        _messages << "\n";
        _message("WV01348");
        return CONSULTED;
      }
      for (const auto& p : on) a.set_host(p.first, p.second, "False");
    }
    return _store();
  }
  if (!is_bool_text(_value)) {
    _invalid_input(field.c_str());
    return FAILED;
  }
  // A host scheduler wins over the scheduling mode, which then falls back to "Online". In another
  // mode there is no conflict and the value is simply stored.
  if (same(_value, "True") && a.replication_mode() == VKF_REPL_SCHEDULING) {
    if (_consult) {
      _message("WV01349");
      _messages << "\n";
      _message("WV01348");
      return CONSULTED;
    }
    _store();
    a.set_scenario(scenario_row::replication_mode, "Online");
    return DONE;
  }
  return _store();
}

// Lets at most one host have the property on by switching it off elsewhere. Switching it off never
// conflicts and is stored at once.
int GUI_API_scenario_conf_c::_proc_ar_or_sp(uint32_t row) {
  if (!same(_value, "True")) return _store();
  access_c a(_scenario);
  const uint32_t other_row = row == host_row::assured_recovery_obj_status ? host_row::suspend_status : host_row::assured_recovery_obj_status;
  std::vector<uint64_t> same_row;
  for (uint64_t h : a.all())
    if (h != _host && a.host_bool(row, h)) same_row.push_back(h);

  if (a.scenario_bool(scenario_row::keldrane_integrated)) {
    // Each property drags its snapshot property along.
    const uint32_t snapshot = a.scenario_bool(scenario_row::assured_recovery) ? host_row::assured_recovery_obj_shadow_copy : host_row::suspend_off_line_shadow_copy;
    // With no other host holding the property there is nothing to ask, so the value is stored even
    // when consulting, together with the snapshot property. This branch does not look at the other
    // property of the pair.
    if (same_row.empty()) {
      _store();
      a.set_host(snapshot, _host, _value);
      return DONE;
    }
    if (_consult) {
      _message("WV01340");
      _messages << "\n";
      _message("WV01341", a.host_text(host_row::host, same_row.front()).c_str());
      _messages << " \n";
      _message("WV01342");
      return CONSULTED;
    }
    _store();
    a.set_host(snapshot, _host, "True");
    for (uint64_t h : same_row) {
      a.set_host(row, h, "False");
      a.set_host(snapshot, h, "False");
    }
    return DONE;
  }

  // Here the two properties exclude each other as well, and the edited host is included in the
  // search for the other one. If 2 has suspend on and assured recovery is switched on at 3, or at
  // 2 itself, suspend at 2 goes off.
  std::vector<uint64_t> other;
  for (uint64_t h : a.all())
    if (a.host_bool(other_row, h)) other.push_back(h);
  if (same_row.empty() && other.empty()) return _store();
  if (_consult) {
    // The question names one host only, the first with the same property if there is one,
    // otherwise the first with the other. The stores below still clear every conflict that was
    // found.
    const bool first_part = !same_row.empty();
    const uint64_t conflict = first_part ? same_row.front() : other.front();
    const uint32_t conflict_row = first_part ? row : other_row;
    const std::string name = a.host_text(host_row::host, conflict);
    _message("WV01343");
    _messages << "\n";
    if (conflict_row == host_row::suspend_status)
      _message("WV01345", message_text("IG01344").c_str(), name.c_str());
    else
      _message("WV01344", name.c_str());
    _messages << " \n ";
    _message("WV01342");
    return CONSULTED;
  }
  _value = "True";
  _store();
  for (uint64_t h : same_row) a.set_host(row, h, "False");
  for (uint64_t h : other) a.set_host(other_row, h, "False");
  return DONE;
}

// ------------------------------------------------------------ queries

int GUI_API_scenario_conf_c::get_proc_compress(uint64_t host, bool switching_on, xml_item_c* parent,
                                               bool* appended) {
  if (!_scenario) return FAILED;
  access_c a(_scenario);
  std::vector<uint64_t> hosts;
  if (switching_on)
    a.below(host, hosts);
  else
    a.above(host, hosts);
  for (uint64_t h : hosts) {
    add_child_item(parent, h, gui_bool_text(a.host_bool(host_row::compress, h)), "bool", "CommonHostProps.Compress");
    if (appended) *appended = true;
  }
  return DONE;
}

int GUI_API_scenario_conf_c::get_proc_replication_mode(uint64_t host, const char* value, const char* caller_text,
                                                       xml_item_c* parent, bool* appended) {
  ZKTR_ENTRY("GUI_API_scenario_conf_c::get_proc_replication_mode");
  if (!_scenario) return FAILED;
  access_c a(_scenario);
  if (!value) value = "";
  // Host 0 stands for the scenario's mode, so the value must be a mode name, and only the
  // scheduling mode has related properties to list.
  if (host == 0) {
    const int64_t mode = vkf_enum_index_by_name(VKF_ENUM_REPLICATION_MODE, value);
    if (mode < 0) {
      ZKTR_PRINT(TR_ERROR, "Invalid input value \"%s\" for field %s\n", value, caller_text ? caller_text : "");
      return FAILED;
    }
    if (mode != VKF_REPL_SCHEDULING) return DONE;
    static const char* const ids[] = {
        "SpecificReplicaProps.AssuredRecoveryObj.SchedulerAR", "SpecificReplicaProps.Suspend.SuspendScheduler",
        "SpecificReplicaProps.AssuredRecoveryObj", "SpecificReplicaProps.Suspend"};
    // Each host except the master gets one item for each of the four ids, all with the proposed
    // value "False" rather than the present one, so three replicas give twelve items.
    for (uint64_t h : a.all()) {
      if (h == scenario_conf_c::master_index) continue;
      for (const char* id : ids) add_child_item(parent, h, "False", "bool", id);
      if (appended) *appended = true;
    }
    return DONE;
  }
  if (!is_bool_text(value)) {
    ZKTR_PRINT(TR_ERROR, "Invalid input value \"%s\" for field %s\n", value, caller_text ? caller_text : "");
    return FAILED;
  }
  // For a host, switching on may affect the scenario's mode, so one item with index 0 is returned.
  // It carries the present mode, or an empty text when that mode is scheduling and cannot stay.
  if (same(value, "True")) {
    const uint32_t mode = a.replication_mode();
    const char* name = mode == VKF_REPL_SCHEDULING ? "" : vkf_enum_value_name(VKF_ENUM_REPLICATION_MODE, mode);
    add_child_item(parent, 0, name ? name : "", "enum", "ReplicationMode", "ReplicationMode");
    if (appended) *appended = true;
  }
  return DONE;
}

int GUI_API_scenario_conf_c::get_proc_ar_or_sp(uint32_t row, const char* value, xml_item_c* parent, bool* appended) {
  // Any row but the two of this pair is refused. A value other than "True" succeeds with an empty
  // list.
  if (!_scenario || (row != host_row::assured_recovery_obj_status && row != host_row::suspend_status)) return FAILED;
  if (!same(value, "True")) return DONE;
  access_c a(_scenario);
  const uint32_t other_row = row == host_row::assured_recovery_obj_status ? host_row::suspend_status : host_row::assured_recovery_obj_status;
  for (uint32_t r : {row, other_row}) {
    const char* id = r == host_row::assured_recovery_obj_status ? "SpecificReplicaProps.AssuredRecoveryObj" : "SpecificReplicaProps.Suspend";
    for (uint64_t h : a.all()) {
      // The text is compared instead of using host_bool, because a failed lookup also reads as
      // false there. It gives an empty text here, so hosts without the property are left out.
      if (a.host_text(r, h) != "False") continue;
      add_child_item(parent, h, "False", "bool", id);
      if (appended) *appended = true;
    }
  }
  return DONE;
}
