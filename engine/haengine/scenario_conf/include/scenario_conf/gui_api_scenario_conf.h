// The front end's editor of one property of a scenario (or group) held in
// memory: finds the property by object and data label, checks the text
// against its type and stores it. Prompted properties bring the properties
// tied to them along, or, when the caller asks to be consulted, change
// nothing and explain in warnings what would change.
//
//   GUI_API_scenario_conf_c editor(&conf);
//   utl_stream_c reply;
//   int result = editor.set_data(2, -1, "CommonHostProps", "Compress", "False", reply, true);
//   // 0 done, 1 warnings only (nothing changed), 2 failed; reply holds the texts
//
// One object serves one call at a time.
#pragma once
#include <cstdint>
#include <functional>

#include "utl/stream.h"

class labeled_value_c;
class scenario_conf_c;
class vkf_item_c;
class xml_item_c;

class GUI_API_scenario_conf_c {
 public:
  enum result_e : int { DONE = 0, CONSULTED = 1, FAILED = 2 };

  // Not owned.
  // Host name to IPv4 address, 0 when it does not resolve; the name service
  // by default.
  using resolver_t = std::function<uint32_t(const char* name)>;

  explicit GUI_API_scenario_conf_c(scenario_conf_c* scenario, resolver_t resolver = {});

  // host 0: the scenario level. second_index must be -1.
  int set_data(uint64_t host, int64_t second_index, const char* object_label, const char* data_label,
               const char* value, utl_stream_c& reply, bool consult);
  // Only group index 0 is processed; the texts stay in messages().
  int set_group_data(uint64_t group_index, const char* object_label, const char* data_label, const char* value,
                     bool consult);
  // Whether the property has prompted rules, with its row of the host table
  // (host set) or of the scenario table.
  bool get_check_prompted_data_enum(bool host, const char* object_label, const char* data_label, uint32_t* row);

  // Queries: "childitem" items under parent for the properties a change
  // would touch; appended tells whether any was added. The caller holds the
  // scenario's lock.
  int get_proc_compress(uint64_t host, bool switching_on, xml_item_c* parent, bool* appended);
  // host 0: "ReplicationMode" = value; otherwise a scheduler "status" = value.
  // caller_text closes the invalid-input trace.
  int get_proc_replication_mode(uint64_t host, const char* value, const char* caller_text, xml_item_c* parent,
                                bool* appended);
  // row: the assured-recovery (97) or suspend (131) "status" host row.
  int get_proc_ar_or_sp(uint32_t row, const char* value, xml_item_c* parent, bool* appended);

  const char* messages() const { return _messages.c_str(); }

 private:
  int _set(bool group, uint64_t host, const char* object_label, const char* data_label, const char* value,
           utl_stream_c* reply, bool consult);
  int _run_handler(bool host_table, uint32_t row);
  int _store();
  void _message(const char* id);
  void _message(const char* id, const char* p1, const char* p2 = nullptr, const char* p3 = nullptr);
  void _invalid_input(const char* tail);

  int _proc_host_name();
  int _proc_host_IP();
  int _proc_compress();
  int _proc_proxy_info();
  int _proc_enable_proxy();
  int _proc_rewind();
  int _proc_db_scheduler_bookmark();
  int _proc_virtual_platform();
  int _proc_shares(uint32_t row);
  int _proc_replication_mode(bool host_row);
  int _proc_ar_or_sp(uint32_t row);
  void _reload_switchover();

  scenario_conf_c* _scenario;
  uint64_t _host = 0;
  int64_t _second_index = -1;
  const char* _object_label = nullptr;
  const char* _data_label = nullptr;
  const char* _value = "";
  uint8_t _consult = 0;
  vkf_item_c* _node = nullptr;
  vkf_item_c* _item = nullptr;
  labeled_value_c* _property = nullptr;
  utl_stream_c _messages;
  uint64_t _group_index = 0;
  resolver_t _resolver;
  uint32_t _resolved_ip = 0;  // of _value, for the rows that name a host
};
