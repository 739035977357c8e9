// Which services make up each application on this host, in start order: the
// candidate lists, the reported list and the autorun list.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "application_db/crm_settings.h"
#include "application_db/custom_services.h"
#include "application_discovery/moss_discovery.h"
#include "application_discovery/vtc_mng.h"
#include "application_services/db_service_mng.h"
#include "application_services/exchange_support.h"
#include "platform/accounts.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// One row of the Exchange table. Rows with a nonzero required field reach the candidate list as
// svc_required, the others as svc_listed.
struct exchange_service_row_s {
  int32_t version_class;
  int32_t required;
  const char* name;
};

// Rows of the detected class only; the row of class 5 ends the table.
const exchange_service_row_s exchange_service_rows[] = {
    {1, 0, "MSExchangeCalCon"}, {1, 0, "MSExchangeCoCo"}, {1, 0, "LME-NOTES"}, {1, 0, "LME-GWISE"},
    {1, 0, "MSExchangeES"}, {1, 0, "IMAP4Svc"}, {1, 1, "MSExchangeIS"}, {1, 0, "MSExchangeMGMT"},
    {1, 1, "MSExchangeMTA"}, {1, 0, "POP3Svc"}, {1, 0, "MSExchangeGWRtr"}, {1, 1, "RESvc"},
    {1, 0, "MSExchangeSRS"}, {1, 1, "MSExchangeSA"},
    {2, 0, "MSExchangeADTopology"}, {2, 0, "ADAM_MSExchange"}, {2, 0, "EdgeCredentialSvc"},
    {2, 0, "MSExchangeEdgeSync"}, {2, 0, "MSExchangeFDS"}, {2, 0, "MSExchangeAntispamUpdate"},
    {2, 0, "MSExchangeIMAP4"}, {2, 1, "MSExchangeIS"}, {2, 0, "MSExchangeMailSubmission"},
    {2, 0, "MSExchangeMailboxAssistants"}, {2, 0, "MSExchangeMonitoring"}, {2, 0, "MSExchangePOP3"},
    {2, 0, "MSExchangeRepl"}, {2, 1, "MSExchangeSearch"}, {2, 0, "MSSpeechService"}, {2, 0, "MSExchangeSA"},
    {2, 0, "MSExchangeTransport"}, {2, 0, "MSExchangeTransportLogSearch"}, {2, 0, "MSExchangeUM"},
    {2, 0, "msftesql-Exchange"}, {2, 0, "W3SVC"}, {2, 0, "IISAdmin"},
    {3, 0, "MSExchangeADTopology"}, {3, 0, "ADAM_MSExchange"}, {3, 0, "MSExchangeAB"},
    {3, 0, "MSExchangeAntispamUpdate"}, {3, 0, "MSExchangeEdgeCredential"}, {3, 0, "MSExchangeEdgeSync"},
    {3, 0, "MSExchangeFDS"}, {3, 0, "MSExchangeFBA"}, {3, 0, "MSExchangeIMAP4"}, {3, 1, "MSExchangeIS"},
    {3, 0, "MSExchangeMailSubmission"}, {3, 0, "MSExchangeMailboxAssistants"},
    {3, 0, "MSExchangeMailboxReplication"}, {3, 0, "MSExchangeMonitoring"}, {3, 0, "MSExchangePOP3"},
    {3, 0, "MSExchangeProtectedServiceHost"}, {3, 0, "MSExchangeRepl"}, {3, 0, "MSExchangeRPC"},
    {3, 1, "MSExchangeSearch"}, {3, 0, "WSBExchange"}, {3, 0, "MSExchangeServiceHost"},
    {3, 0, "MSSpeechService"}, {3, 0, "MSExchangeSA"}, {3, 0, "MSExchangeThrottling"},
    {3, 0, "MSExchangeTransport"}, {3, 0, "MSExchangeTransportLogSearch"}, {3, 0, "MSExchangeUM"},
    {3, 0, "msftesql-Exchange"}, {3, 0, "W3SVC"}, {3, 0, "IISAdmin"}, {3, 0, "WinRM"},
    {4, 1, "MSExchangeIS"}, {4, 1, "MSExchangeMailboxAssistants"}, {4, 1, "MSExchangeRepl"},
    {4, 1, "MSExchangeSubmission"}, {4, 1, "MSExchangeDelivery"}, {4, 1, "MSExchangeTransport"},
    {4, 1, "MSExchangeRPC"}, {4, 0, "MSExchangeFastSearch"}, {4, 0, "MSExchangeUM"},
    {4, 0, "MSExchangeADTopology"}, {4, 0, "MSExchangeMailboxAssistants"}, {4, 0, "MSExchangeServiceHost"},
    {4, 0, "MSExchangeThrottling"}, {4, 0, "MSExchangeTransportLogSearch"},
    {4, 0, "MSExchangeFrontEndTransport"}, {4, 0, "W3Svc"}, {4, 0, "WinRM"}, {4, 0, "IISAdmin"},
    {4, 0, "MSExchangeUMCR"}, {4, 0, "wsbexchange"}, {4, 0, "HostControllerService"},
    {4, 0, "MSExchangePOP3BE"}, {4, 0, "MSExchangePop3"}, {4, 0, "MSExchangeMonitoring"},
    {4, 0, "MSExchangeIMAP4BE"}, {4, 0, "MSExchangeImap4"}, {4, 0, "MSExchangeHM"},
    {4, 0, "MSExchangeEdgeSync"}, {4, 0, "MSExchangeDiagnostics"}, {4, 0, "MSExchangeAntispamUpdate"},
    {4, 0, "FMS"},
    {5, 0, nullptr},
};

// Array order is append order for each SharePoint filler, so moving a name changes the start
// order.
const char* const sharepoint_2007_services[] = {"SPTimerV3", "SPAdmin",  "SPTrace",  "DCLauncher",
                                                 "DCLoadBalancer", "OSearch", "SPSearch", "SPWriter"};
const char* const sharepoint_2010_services[] = {"SPTimerV4",    "SPAdminV4",    "SPTraceV4",
                                                 "OSearch14",    "SPSearch4",    "SPWriterV4",
                                                 "SPUserCodeV4", "DCLauncher14", "DCLoadBalancer14"};

// Ignores case, so "SQLAgent$PROD" begins with "SQLAGENT". A null name never matches; prefix must
// not be null, because strlen reads it.
bool svl_begins(const char* name, const char* prefix) {
  return name && strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}
// Null matches nothing, not even another null, so a node without a type attribute is never
// selected by svl_selected.
bool svl_same(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

const char* svl_type(const xml_item_c* n) { return n ? n->attribute_text("type") : nullptr; }

// The node, its following siblings and all below them, depth first; without
// recursion, whatever the depth of the tree.
template <class Fn>
void svl_walk(const xml_item_c* start, const Fn& fn) {
  // The parent of the start node marks the top level: the climb below stops there, so the walk
  // covers the start node's later siblings but never those of its parent.
  const xml_item_c* top = start ? start->parent_item() : nullptr;
  for (const xml_item_c* n = start; n;) {
    fn(n);
    // A node is handed to fn before its children. Only a leaf gets past this branch; it then
    // climbs to the nearest ancestor that still has a next sibling.
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n->parent_item() != top && !n->next_sibling_item()) n = n->parent_item();
    // At the top level a missing sibling gives null here, which ends the loop.
    n = n ? n->next_sibling_item() : nullptr;
  }
}

// Null for a missing tree as well as for a tree without a root; the IIS and SharePoint fillers
// take null as "no selection given".
const xml_item_c* svl_root(db_conf_c* tree) { return tree ? tree->tree().root() : nullptr; }

// Selected nodes of that type, in tree order.
std::vector<const xml_item_c*> svl_selected(db_conf_c* tree, const char* type) {
  // The pointers refer to nodes of the tree, so they are good only while the tree lives. A null
  // tree gives an empty vector.
  std::vector<const xml_item_c*> found;
  svl_walk(svl_root(tree), [&](const xml_item_c* n) {
    if (svl_same(svl_type(n), type) && db_obj_is_checked(n)) found.push_back(n);
  });
  return found;
}

// Copy of one list entry: the name is duplicated, the data pointer is carried over as it is.
struct svl_entry_s {
  std::string name;
  const void* data;
};

// Takes a snapshot, so callers can clear the list, reorder it or append to another one without
// depending on its internal cursor. The walk ends at the first null data pointer, so an entry
// needs non-null data to be seen.
std::vector<svl_entry_s> svl_entries(ptr_string_list_c& list) {
  std::vector<svl_entry_s> out;
  for (const void* d = list.first(); d; d = list.next()) {
    const char* n = list.get_current_name();
    out.push_back({n ? n : "", d});
  }
  return out;
}

// Replaces the whole content, in the order of entries. The names come from the snapshot's own
// strings, so clearing the list first does not lose them.
void svl_refill(ptr_string_list_c& list, const std::vector<svl_entry_s>& entries) {
  list.clear();
  for (const svl_entry_s& e : entries) list.append(e.name.c_str(), e.data);
}

// Returns a string because the message_c object is a temporary that is gone when the function
// returns.
std::string svl_message(const char* id) { return message_c(id).text(); }

}  // namespace

// The position in the table is the type number, so the order must follow the app_ constants: 0
// gives "FileServer", 12 gives "CustomApp". Values outside the table, such as -1 or 13, give an
// empty string, never null.
const char* db_service_mng_c::app_type_name(int32_t type) {
  static const char* const names[] = {"FileServer", "Exchange",   "Oracle", "DB2",     "SQL",
                                      "IIS",        "ControlService", "HyperV", "SharePoint", "vCenter",
                                      "CRM",        "FullSystem", "CustomApp"};
  return type >= 0 && type < int32_t(sizeof(names) / sizeof(names[0])) ? names[type] : "";
}

// The exchange pointer may be null; _exchange_version_class then answers 5 unless the tree
// supplies a class.
db_service_mng_c::db_service_mng_c(exchange_support_i* exchange, notifier_i* notifier)
    : _exchange(exchange), _notifier(notifier) {}

db_service_mng_c::~db_service_mng_c() = default;

db_service_mng_c::start_type_lock_c& db_service_mng_c::start_type_lock() {
  // A function-local static: all instances share this one lock, and it is built on the first call.
  static start_type_lock_c lock;
  return lock;
}

// Result is 0 to 5, where 5 means that no class is known. A class from the tree wins over the one
// detected on the host. For example, 7 in the tree is ignored and _exchange is asked; if that
// answers 9, the result is 5.
int32_t db_service_mng_c::_exchange_version_class(db_conf_c* tree) {
  if (tree) {
    const int32_t v = tree->get_exchange_version();
    if (v >= 0 && v < 5) return v;
  }
  if (!_exchange) return 5;
  const uint32_t v = _exchange->version_class();
  return v < 5 ? int32_t(v) : 5;
}

// Appends each service that matches the pattern, in the order enum_services_str finds them. It
// does not look for names already in the list, so callers that use overlapping patterns can add a
// name twice.
void db_service_mng_c::_enum_services(const std::string& pattern, ptr_string_list_c& out, utl_stream_c& err,
                                      bool exact) {
  ZKTR_ENTRY("db_service_mng_c::_enum_services");
  // Patterns are often built from instance names or SIDs, so the text is checked before it reaches
  // the enumeration. A refusal is only logged: out and err stay unchanged, and the caller sees the
  // same as for no match.
  if (!rep_db_mng_n::is_service_name_ok(pattern)) {
    ZKTR_PRINT(TR_WARNING, "Service name pattern of %zu bytes refused\n", pattern.size());
    return;
  }
  string_list_c found;
  enum_services_str(pattern.c_str(), found, err, exact);
  for (const char* s = found.first_string(); s; s = found.next_string()) out.append(s, as_data(no_value));
}

// Three outcomes: an active service is appended, an inactive one leaves no trace, and a failed
// query adds its text to err. Text from a query that did not fail is dropped.
void db_service_mng_c::_add_if_active(const char* name, ptr_string_list_c& out, utl_stream_c& err) {
  bool failed = false;
  utl_stream_c e;
  if (is_service_active(name, &failed, e))
    out.append(name, as_data(no_value));
  else if (failed)
    err << e;
}

// ------------------------------------------------------------ Exchange

void db_service_mng_c::_get_app_services_exchange(db_conf_c* tree, ptr_string_list_c& out) {
  const int32_t cls = _exchange_version_class(tree);
  // Class 0 has no rows and class 5 is only the end marker, so neither gives any services.
  if (cls == 0 || cls == 5) return;
  // The loop relies on the class 5 row to stop; that row has a null name and must stay last.
  // Whether a service runs is not checked here, but in get_application_services.
  for (const exchange_service_row_s* r = exchange_service_rows; r->version_class != 5; ++r)
    if (r->version_class == cls) out.append(r->name, as_data(r->required ? svc_required : svc_listed));
}

// Unlike _get_app_services_exchange, this uses short lists of its own and keeps only active
// services. The order in each array is the order in the result.
void db_service_mng_c::_fill_service_list_ex2k(ptr_string_list_c& out, utl_stream_c& err) {
  static const char* const class_1[] = {"SMTPSVC", "MSExchangeSA", "MSExchangeIS", "MSExchangeMTA",
                                        "MSExchangeMGMT", "POP3Svc", "MSExchangeSRS", "IMAP4Svc",
                                        "RESvc", "MSExchangeES", "MSExchangeKMS"};
  static const char* const class_2_3[] = {"MSExchangeIS", "MSExchangeSearch"};
  static const char* const class_4[] = {"MSExchangeIS", "MSExchangeMailboxAssistants", "MSExchangeRepl",
                                        "MSExchangeSubmission", "MSExchangeDelivery", "MSExchangeTransport",
                                        "MSExchangeRPC", "MSExchangeUM", "MSExchangeDiagnostics",
                                        "MSExchangeHM"};
  // With a null tree the class comes from _exchange alone, whatever a configuration tree may say.
  const int32_t cls = _exchange_version_class(nullptr);
  // A generic lambda, because the arrays differ in length and so in type; the reference keeps the
  // array from decaying to a pointer, which the range loop could not walk.
  auto add = [&](const auto& names) {
    for (const char* n : names) _add_if_active(n, out, err);
  };
  if (cls == 1)
    add(class_1);
  else if (cls == 2 || cls == 3)
    add(class_2_3);
  else if (cls == 4)
    add(class_4);
}

// ------------------------------------------------------------ IIS, Hyper-V, management service

void db_service_mng_c::_fill_service_list_iis(ptr_string_list_c& out, db_conf_c* tree, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_fill_service_list_iis");
  // With a tree, only the services of selected site kinds are considered. Without one the counters
  // stay 0 and are not consulted, so each service is tried.
  const bool filter = svl_root(tree) != nullptr;
  uint32_t web = 0, ftp = 0, smtp = 0, nntp = 0;
  if (filter) {
    for (const xml_item_c* site : svl_selected(tree, "database")) {
      switch (db_obj_bs(site)) {
        case 1: ++web; break;
        case 2: ++ftp; break;
        case 3: ++smtp; break;
        case 4: ++nntp; break;
        default: break;
      }
    }
    // A tree without any selected site of the four kinds is reported as an error, and nothing is
    // added, not even IISADMIN.
    if (web + ftp + smtp + nntp == 0) {
      err << svl_message("SF00126").c_str();
      return;
    }
  }
  // Ties a service to the counter of the sites that need it; a null pointer marks a service that
  // does not depend on a site kind.
  struct iis_service_s {
    const char* name;
    const uint32_t* sites;
  };
  const iis_service_s services[] = {{"IISADMIN", nullptr}, {"HTTPFilter", &web}, {"MSFTPSVC", &ftp},
                                    {"SMTPSVC", &smtp},    {"NNTPSVC", &nntp},   {"W3SVC", &web}};
  // With two web sites and one FTP site selected, IISADMIN is added, HTTPFilter, MSFTPSVC and
  // W3SVC are added if active, and SMTPSVC and NNTPSVC are skipped.
  for (const iis_service_s& s : services) {
    if (filter && s.sites && *s.sites == 0) continue;
    // IISADMIN is added without asking whether it is active.
    if (!s.sites) {
      out.append(s.name, as_data(no_value));
      continue;
    }
    // A failed query on one of these services is dropped and does not show up in the caller's err.
    utl_stream_c dropped;
    _add_if_active(s.name, out, dropped);
  }
}

void db_service_mng_c::_fill_service_list_HyperV(ptr_string_list_c& out, utl_stream_c& err) {
  _add_if_active("vmms", out, err);
  // The comparison relies on the os_ constants growing with the system version. On later systems
  // vmms is the only candidate.
  if (sys_info_n::os_ver() > sys_info_c::os_2008_x64_r2) return;
  _add_if_active("nvspwmi", out, err);
  _add_if_active("vhdsvc", out, err);
}

void db_service_mng_c::_fill_service_list_control_service(ptr_string_list_c& out, utl_stream_c& err) {
  static const char* const names[] = {"QVKeldraneTDXManager"};
  for (const char* n : names) {
    // Any text in err stops the loop, including text that was there before the call.
    if (err.length() > 0) break;
    _enum_services(n, out, err, true);
  }
}

// ------------------------------------------------------------ Oracle, SQL Server, Reporting Services

void db_service_mng_c::_fill_service_list_oracle(const char* sid, ptr_string_list_c& out, utl_stream_c& err) {
  const bool with_sid = sid && *sid;
  // Without a SID the services of all Oracle instances are wanted, so the names are matched
  // loosely. Schedulers go to a list of their own first, because only those with automatic start
  // are kept.
  if (!with_sid) {
    _enum_services("OracleService", out, err, false);
    _enum_services("OracleDBConsole", out, err, false);
    ptr_string_list_c schedulers;
    utl_stream_c scratch;
    _enum_services("OracleJobScheduler", schedulers, scratch, false);
    for (const svl_entry_s& e : svl_entries(schedulers)) {
      bool failed = false;
      utl_stream_c dropped;
      if (is_auto_start(e.name.c_str(), &failed, dropped)) out.append(e.name.c_str(), as_data(no_value));
    }
    return;
  }
  // With a SID the full name must match: "ORCL" looks for "OracleServiceORCL". Errors of this
  // lookup go to err, since it is the main service of the instance.
  _enum_services(std::string("OracleService") + sid, out, err, true);
  {
    ptr_string_list_c console;
    utl_stream_c scratch;
    _enum_services(std::string("OracleDBConsole") + sid, console, scratch, true);
    // The console is optional: unless exactly one service is found, nothing is added and the text
    // in scratch is dropped.
    if (console.num() == 1) {
      out.append(console.get_current_name(const_cast<void*>(console.first())), as_data(no_value));
      err << scratch;
    }
  }
  ptr_string_list_c scheduler;
  utl_stream_c scratch;
  _enum_services(std::string("OracleJobScheduler") + sid, scheduler, scratch, true);
  // No match, or a SID refused by _enum_services, leaves the list empty, and the scheduler is left
  // out without an error.
  if (scheduler.num() != 1) return;
  const std::string name = scheduler.get_current_name(const_cast<void*>(scheduler.first()));
  bool failed = false;
  utl_stream_c dropped;
  // For a given SID the scheduler must be running, whereas the branch without a SID asks for
  // automatic start.
  if (is_service_active(name.c_str(), &failed, dropped)) out.append(name.c_str(), as_data(no_value));
}

// The form of instance picks one of three cases: a name with a backslash means a named instance,
// other text the default instance, and null or empty every instance on the host.
void db_service_mng_c::_fill_service_list_mssql(const char* instance, ptr_string_list_c& out, utl_stream_c& err) {
  const char* slash = instance ? std::strchr(instance, '\\') : nullptr;
  if (slash) {
    const std::string inst = slash + 1;
    // Only the part after the backslash is used: "HOST\PROD" gives "MSSQL$PROD", "SQLAgent$PROD"
    // and so on, each matched exactly.
    for (const char* p : {"MSSQL$", "SQLAgent$", "MSOLAP$", "msftesql$", "MSSQLFDLauncher$"})
      _enum_services(p + inst, out, err, true);
    return;
  }
  // The text itself is not used here; that it is present without a backslash is enough to choose
  // the fixed names of the default instance.
  if (instance && *instance) {
    for (const char* n : {"MSSQLServer", "SQLServerAgent", "MSSQLServerOLAPService"}) _enum_services(n, out, err, true);
    _enum_services("msftesql", out, err, false);
    _enum_services("MSSQLFDLauncher", out, err, false);
    return;
  }
  for (const char* p : {"MSSQL", "SQLSERVERAGENT", "SQLAGENT", "MSOLAP", "MSSQLServerOLAPService", "msftesql",
                        "MSSQLFDLauncher"})
    _enum_services(p, out, err, false);
  // The loose "MSSQL" pattern also picks up MSSQLServerADHelper, which is taken out again. The
  // snapshot covers all of out, so entries from earlier calls are kept in their order.
  std::vector<svl_entry_s> entries = svl_entries(out);
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (svl_same(it->name.c_str(), "MSSQLServerADHelper")) {
      // Erasing invalidates the iterator, so the loop must be left after this.
      entries.erase(it);
      svl_refill(out, entries);
      break;
    }
}

// A named instance "RPT" is looked up exactly as "ReportServer$RPT". Null, empty and "MSSQLSERVER"
// in any case mean the default instance and use the loose match.
void db_service_mng_c::_fill_service_list_ssrs(const char* instance, ptr_string_list_c& out, utl_stream_c& err) {
  if (instance && *instance && !svl_same(instance, "MSSQLSERVER"))
    _enum_services(std::string("ReportServer$") + instance, out, err, true);
  else
    _enum_services("ReportServer", out, err, false);
}

// The prefix tests cover named instances too, such as "MSOLAP$PROD" or "SQLAgent$PROD"; case does
// not matter.
bool db_service_mng_c::_is_optional_sql_service(const char* name) {
  return svl_begins(name, "MSOLAP") || svl_same(name, "MSSQLServerOLAPService") || svl_begins(name, "msftesql") ||
         svl_begins(name, "SQLAGENT") || svl_begins(name, "MSSQLFDLauncher");
}

// ------------------------------------------------------------ SharePoint

namespace {

// Tells whether a service is needed for the given role bits. A name without a rule, such as
// SPWriter, is never critical. With roles 0x20 on the 2010 names, OSearch14 is critical (0x20 &
// 0x30 is nonzero) and SPSearch4 is not (0x20 & 0x8 is 0).
bool svl_critical_sharepoint(const char* name, uint32_t roles, bool v2010) {
  struct rule_s {
    const char* name_2007;
    const char* name_2010;
    uint32_t bits;  // 0: always
  };
  static const rule_s rules[] = {
      {"SPAdmin", "SPAdminV4", 0},          {"SPTimerV3", "SPTimerV4", 0},
      {"SPTrace", "SPTraceV4", 0},          {"DCLauncher", "DCLauncher14", 0x100},
      {"DCLoadBalancer", "DCLoadBalancer14", 0x80}, {"OSearch", "OSearch14", 0x10 | 0x20},
      {"SPSearch", "SPSearch4", 0x8},       {nullptr, "SPUserCodeV4", 0x40000},
  };
  for (const rule_s& r : rules) {
    // The last rule has no 2007 name, so the null check skips it for that version.
    const char* n = v2010 ? r.name_2010 : r.name_2007;
    if (n && svl_same(name, n)) return r.bits == 0 || (roles & r.bits) != 0;
  }
  return false;
}

}  // namespace

bool db_service_mng_c::_is_critical_sharepoint_service(const char* name, uint32_t roles) {
  return svl_critical_sharepoint(name, roles, get_sharepoint_version() == 2);
}

// Keeps a service if it runs or if the roles call for it, so a stopped critical service is still
// listed. With roles 0 only the admin, timer and trace services count as critical. Failed queries
// are treated as inactive.
void db_service_mng_c::_fill_service_list_sharepoint_version(int32_t version, uint32_t roles, ptr_string_list_c& out) {
  const bool v2010 = version == 2;
  auto add = [&](const auto& names) {
    for (const char* n : names) {
      bool failed = false;
      utl_stream_c dropped;
      if (is_service_active(n, &failed, dropped) || svl_critical_sharepoint(n, roles, v2010))
        out.append(n, as_data(no_value));
    }
  };
  if (v2010)
    add(sharepoint_2010_services);
  else
    add(sharepoint_2007_services);
}

void db_service_mng_c::_fill_service_list_sharepoint_only(db_conf_c* tree, ptr_string_list_c& out) {
  ZKTR_ENTRY("db_service_mng_c::_fill_service_list_sharepoint_only");
  uint32_t roles = 0;
  const xml_item_c* root = svl_root(tree);
  // The roles are queried only if the configuration database can be reached; otherwise they stay 0
  // and the list rests on which services run.
  if (root && moss_discovery_c::is_config_db_available(root)) {
    std::string host, error;
    sps_browse_manager_c browse;
    // The order matters: the host name is needed for the query, and init_manager must succeed
    // before query_server_role is called. The first failure skips the rest.
    if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &host) || !browse.init_manager(error) ||
        !browse.query_server_role(host, roles)) {
      ZKTR_PRINT(TR_WARNING, "The SharePoint server roles of this host cannot be read %s\n", error.c_str());
      // Discards whatever a failed query may have left in roles, so the list is built as for an
      // unknown role.
      roles = 0;
    }
  }
  _fill_service_list_sharepoint_version(get_sharepoint_version(), roles, out);
}

// Lists the full set for the installed version, with no look at service state or roles.
void db_service_mng_c::_fill_service_list_sharepoint_sps_all(ptr_string_list_c& out) {
  if (get_sharepoint_version() == 2)
    for (const char* n : sharepoint_2010_services) out.append(n, as_data(no_value));
  else
    for (const char* n : sharepoint_2007_services) out.append(n, as_data(no_value));
}

void db_service_mng_c::_fill_service_list_sharepoint(const char* instance, db_conf_c* tree, ptr_string_list_c& out,
                                                     utl_stream_c& err) {
  // IIS and the databases go in ahead of the SharePoint services, which fixes the start order. The
  // null tree turns off the site filter, because this tree describes SharePoint and not the
  // selected IIS sites.
  _fill_service_list_iis(out, nullptr, err);
  const xml_item_c* root = svl_root(tree);
  if (!root) {
    // The instance argument counts only without a tree; with one, the instances come from the tree
    // alone.
    if (instance && *instance) _fill_service_list_mssql(instance, out, err);
  } else {
    std::vector<std::string> instances;
    moss_discovery_c::get_db_instance_list(root, &instances);
    // An empty name must be skipped: _fill_service_list_mssql would take it as a request for all
    // instances on the host.
    for (const std::string& i : instances)
      if (!i.empty()) _fill_service_list_mssql(i.c_str(), out, err);
  }
  _fill_service_list_sharepoint_only(tree, out);
}

// ------------------------------------------------------------ vCenter, CRM

void db_service_mng_c::_fill_service_list_vcenter(ptr_string_list_c& out, db_conf_c* tree, utl_stream_c& err,
                                                  bool for_reported) {
  ZKTR_ENTRY("db_service_mng_c::_fill_service_list_vcenter");
  vtc_sys_info sys;
  // A failed read is only logged. If it leaves the version empty, the branch for version 2 and
  // below is taken further down.
  if (!vtc_mng_c::get_vCenter_sys_info(sys)) ZKTR_PRINT(TR_WARNING, "[vCenter]: Cannot read the installation.\n");
  const std::string key = vtc_mng_c::vcenter_key(sys);
  vtc_ls_settings ls;
  // A license server on another host is left out, since its services cannot be found here.
  if (vtc_mng_c::get_license_info(ls, key) && ls.configured && !ls.remote)
    _enum_services("VMware License Server", out, err, false);
  vtc_db_settings db;
  // Database services are candidates for the autorun list only, and only when the database is on
  // this host.
  if (!for_reported && vtc_mng_c::get_db_info_from_registry(db, key) && !db.remote) {
    if (db.kind == 1) {
      // Builds the form that _fill_service_list_mssql expects: "HOST" and "PROD" give "HOST\PROD",
      // while an empty instance leaves "HOST", which selects the default instance.
      const std::string instance = db.instance.empty() ? db.server : db.server + "\\" + db.instance;
      _fill_service_list_mssql(instance.c_str(), out, err);
    } else if (db.kind == 2) {
      const char* sid = nullptr;
      const std::vector<const xml_item_c*> roots = svl_selected(tree, "vc_db_root");
      if (!roots.empty()) {
        const xml_item_c* first = nullptr;
        svl_walk(roots.front()->first_child_item(), [&](const xml_item_c* n) {
          // svl_walk cannot be stopped early, so the test on first keeps the first match in tree
          // order.
          if (!first && db_obj_type(n) == DB_OBJ_DBINSTANCE && db_obj_is_checked(n)) first = n;
        });
        if (first) sid = db_obj_name(first);
      }
      // The null SID is still passed on, and _fill_service_list_oracle then lists the services of
      // all Oracle instances.
      if (!sid) ZKTR_PRINT(TR_WARNING, "[vCenter]: Cannot find Oracle instance in db tree.\n");
      _fill_service_list_oracle(sid, out, err);
    }
  }
  // Splits the version into numbers: "5.0.1" becomes 5, 0, 1. A part that does not start with a
  // number becomes 0.
  std::vector<long> parts;
  for (size_t at = 0; at < sys.installed_version.size();) {
    const size_t dot = sys.installed_version.find('.', at);
    const std::string part = sys.installed_version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    parts.push_back(std::strtol(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.empty() || parts[0] <= 2) {
    _enum_services("vpxd", out, err, false);
    _enum_services("webAccess", out, err, false);
    return;
  }
  for (const char* p : {"ADAM_VMwareVCMSDS", "vpxd", "vctomcat"}) _enum_services(p, out, err, false);
  // The two extra services belong to 5.0 only; "5.1" or "4.0" ends here. The size test comes first
  // because parts[1] may not exist.
  if (parts.size() < 2 || parts[0] != 5 || parts[1] != 0) return;
  for (const char* p : {"vimQueryService", "vimPBSM"}) {
    bool failed = false;
    utl_stream_c dropped;
    if (is_service_active(p, &failed, dropped))
      _enum_services(p, out, err, false);
    else
      ZKTR_PRINT(TR_WARNING, "[vCenter]: %s isn't active.\n", p);
  }
}

// The append order is databases, reporting services, the asynchronous service, IIS, then the
// e-mail router. _order_crm_service_list can rearrange such a list afterwards.
void db_service_mng_c::_fill_service_list_crm(ptr_string_list_c& out, db_conf_c* tree, utl_stream_c& err) {
  for (const xml_item_c* i : svl_selected(tree, "dbinstance"))
    if (const char* name = db_obj_name(i)) _fill_service_list_mssql(name, out, err);
  for (const xml_item_c* r : svl_selected(tree, "crm_rs_instance")) {
    const char* name = r->attribute_text("rs_instance_name");
    if (name && *name) _fill_service_list_ssrs(name, out, err);
  }
  uint32_t roles = 0;
  // The role bits are looked at only when the read succeeds; a failure leaves the asynchronous
  // service out.
  if (crm_get_server_roles(roles) && (roles & 0x4) != 0) _enum_services("MSCRMAsyncService", out, err, false);
  // Despite its name, this flag decides whether IIS is needed: a selected web site sets it, and so
  // does a reporting instance with a server or manager site id.
  bool has_dbs = !svl_selected(tree, "crm_web_site").empty();
  for (const xml_item_c* r : svl_selected(tree, "crm_rs_instance")) {
    const char* server = r->attribute_text("rs_server_site_id");
    const char* manager = r->attribute_text("rs_manager_site_id");
    if ((server && *server) || (manager && *manager)) has_dbs = true;
  }
  if (has_dbs) _fill_service_list_iis(out, nullptr, err);
  if (crm_is_email_router_installed()) _enum_services("MSCRMEmail", out, err, false);
}

// Puts the SQL Server engines first and MSCRMAsyncService last; other entries keep their order.
// The engines end up reversed, as each goes in at the front: MSSQL$A, MSCRMAsyncService, W3SVC,
// MSSQL$B becomes MSSQL$B, MSSQL$A, W3SVC, MSCRMAsyncService.
void db_service_mng_c::_order_crm_service_list(ptr_string_list_c& list) {
  std::vector<svl_entry_s> entries = svl_entries(list);
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (svl_same(it->name.c_str(), "MSCRMAsyncService")) {
      // The entry is copied before the erase destroys it. The loop must then end, since the
      // iterator is invalid and the entry now sits at the end of the same vector.
      const svl_entry_s moved = *it;
      entries.erase(it);
      entries.push_back(moved);
      break;
    }
  std::vector<svl_entry_s> front, rest;
  for (const svl_entry_s& e : entries) {
    if (svl_begins(e.name.c_str(), "MSSQL$") || svl_same(e.name.c_str(), "MSSQLSERVER"))
      front.insert(front.begin(), e);
    else
      rest.push_back(e);
  }
  front.insert(front.end(), rest.begin(), rest.end());
  svl_refill(list, front);
}

// ------------------------------------------------------------ reported and autorun lists

void db_service_mng_c::get_application_services(int32_t type, db_conf_c* tree, ptr_string_list_c& out) {
  ZKTR_ENTRY("db_service_mng_c::get_application_services");
  ptr_string_list_c candidates;
  // Collects the fillers' messages only to drop them; the caller gets no error from this method.
  utl_stream_c err;
  switch (type) {
    case app_exchange: _get_app_services_exchange(tree, candidates); break;
    case app_oracle: _fill_service_list_oracle(nullptr, candidates, err); break;
    case app_sql: _fill_service_list_mssql(nullptr, candidates, err); break;
    case app_iis: _fill_service_list_iis(candidates, tree, err); break;
    case app_hyperv: _fill_service_list_HyperV(candidates, err); break;
    // Only SharePoint's own services are reported here, while the autorun list also takes in IIS
    // and SQL Server.
    case app_sharepoint: _fill_service_list_sharepoint_only(tree, candidates); break;
    case app_vcenter: _fill_service_list_vcenter(candidates, tree, err, true); break;
    case app_crm: _fill_service_list_crm(candidates, tree, err); break;
    // Types without a filler leave out unchanged.
    default: return;
  }
  for (const svl_entry_s& c : svl_entries(candidates)) {
    bool failed = false;
    utl_stream_c dropped;
    // Some fillers add names without checking their state, so each candidate is checked here; a
    // failed query counts as inactive.
    if (!is_service_active(c.name.c_str(), &failed, dropped)) continue;
    // Only svc_required is passed through; any other value is reported as svc_listed.
    out.append(c.name.c_str(), as_data(value_of(c.data) == svc_required ? svc_required : svc_listed));
  }
}

// Returns false only for a type it does not handle. Errors from the fillers or from start type
// queries are collected in err while the result is still true, so callers must look at both.
bool db_service_mng_c::_fill_autorun_service_list(const char* instance, int32_t type, db_conf_c* tree,
                                                  ptr_string_list_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_fill_autorun_service_list");
  ptr_string_list_c candidates;
  switch (type) {
    case app_exchange: _fill_service_list_ex2k(candidates, err); break;
    case app_oracle: _fill_service_list_oracle(instance, candidates, err); break;
    case app_sql: _fill_service_list_mssql(instance, candidates, err); break;
    case app_iis: _fill_service_list_iis(candidates, tree, err); break;
    case app_control_service: _fill_service_list_control_service(candidates, err); break;
    case app_hyperv: _fill_service_list_HyperV(candidates, err); break;
    case app_sharepoint: _fill_service_list_sharepoint(instance, tree, candidates, err); break;
    case app_vcenter: _fill_service_list_vcenter(candidates, tree, err, false); break;
    case app_crm: _fill_service_list_crm(candidates, tree, err); break;
    // Custom applications have no candidates here, so they succeed with nothing added, unlike an
    // unknown type.
    case app_custom: break;
    default:
      err << svl_message("SF00125").c_str();
      return false;
  }
  ptr_string_list_c custom;
  rep_db_mng_n::copy_custom_service_list(custom);
  for (const svl_entry_s& c : svl_entries(candidates)) {
    uint32_t start_type = svc_unknown;
    bool failed = false;
    utl_stream_c e;
    bool automatic = is_auto_start(c.name.c_str(), &failed, e, &start_type);
    // A configured start type overrides the one on the host in both directions: a service set to
    // svc_auto here is listed even if the host starts it manually, and one configured otherwise is
    // dropped even if the host starts it automatically.
    if (const void* configured = custom.find(c.name.c_str(), true)) {
      start_type = uint32_t(value_of(configured));
      ZKTR_PRINT(TR_DEBUG, "Find service in cfg,server name=%s,start type=%d", c.name.c_str(), int(start_type));
      automatic = start_type == svc_auto;
    }
    // IIS candidates are kept whatever their start type, and the type is stored with the name for
    // the caller. For other applications a query error is reported only if the service is not
    // listed.
    if (type == app_iis || automatic)
      out.append(c.name.c_str(), as_data(start_type));
    else if (failed)
      err << e;
  }
  return true;
}
