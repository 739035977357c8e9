// The application undo lists: the database view (filter view 2) and the file
// view (view 3) of an undo list show only the points at which the protected
// application's data was consistent, labelled from the scenario's application
// database tree. undo_list_c::new_undo_list picks the class by application code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "undo_lists/undo_list.h"

class xml_item_c;

// The base of every aggregation: the walks over the selected views and the
// count of views shown.
class app_undo_list_c : public undo_list_c {
 public:
  using undo_list_c::undo_list_c;

 protected:
  // Clears the marks of earlier aggregations; the selected views, oldest first.
  std::vector<event_rewind_view_c*> _begin();
  void _show(event_rewind_view_c* v);
  bool _end(utl_stream_c& error) { return _make_outside_events_visible(error, _shown_now); }
  // The file-name part of the view's name ends with the extension.
  bool _has_extension(const event_rewind_view_c& v, const char* extension) const;
  // The file rules (open, write, close, attribute changes) over the view;
  // false on a type they cannot place.
  struct file_state_s {
    std::vector<event_rewind_view_c*> open;
    std::vector<event_rewind_view_c*> last_attr;
  };
  bool _file_rule(file_state_s& s, event_rewind_view_c* v, bool mail_store_mark, utl_stream_c& error);
  event_rewind_view_c** _open_of(file_state_s& s, const event_rewind_view_c& v);

  // The application database tree of the scenario; null without one.
  const xml_item_c* _db_root() const;
  // Chosen "container" items with a path, each with its database's name.
  void _read_data_files();
  // Chosen "ctrl" (not "TEMP") and "tbs" items with a path.
  void _read_oracle_files();
  bool _data_file_rules(utl_stream_c& error, bool new_dbs_fallback, bool sharepoint);
  bool _oracle_rules(utl_stream_c& error);
  // The index of the path equal to the view's full path; -1 when none.
  int64_t _index_in(const std::vector<std::string>& paths, const event_rewind_view_c& v) const;

  int64_t _shown_now = 0;
  std::vector<std::string> _data_files;
  std::vector<std::string> _data_file_dbs;  // empty: no database above it
  std::vector<std::string> _ctrl;
  std::vector<std::string> _tbs;
};

class file_undo_list_c : public app_undo_list_c {
 public:
  using app_undo_list_c::app_undo_list_c;

 protected:
  bool _aggregate_file_events(utl_stream_c& error) override;
};

// File rules, except that in the installation's temporary directory only
// closes are shown.
class iis_undo_list_c : public app_undo_list_c {
 public:
  iis_undo_list_c(scenario_conf_c* conf, uint64_t host);
  int64_t tmp_root() const { return _tmp_root; }

 protected:
  bool _aggregate_file_events(utl_stream_c& error) override;

 private:
  int64_t _tmp_root = -1;
};

// The control service's scenario files, templates and groups file.
class cs_undo_list_c : public app_undo_list_c {
 public:
  using app_undo_list_c::app_undo_list_c;

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override;
};

class exchange_undo_list_c : public app_undo_list_c {
 public:
  exchange_undo_list_c(scenario_conf_c* conf, uint64_t host);
  const std::vector<std::string>& groups() const { return _groups; }

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override;

 private:
  // The group number of a name of that kind, -1 when it is none.
  int _group_of(const char* file, const char* tail, size_t length) const;
  int _rotated_group(const char* file) const;
  std::vector<std::string> _groups;
};

class sql_serv_undo_list_c : public app_undo_list_c {
 public:
  sql_serv_undo_list_c(scenario_conf_c* conf, uint64_t host);

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override { return _data_file_rules(error, _new_dbs, false); }

 private:
  bool _new_dbs = false;
};
class crm_serv_undo_list_c : public sql_serv_undo_list_c {
 public:
  using sql_serv_undo_list_c::sql_serv_undo_list_c;
};

class sharepoint_undo_list_c : public app_undo_list_c {
 public:
  sharepoint_undo_list_c(scenario_conf_c* conf, uint64_t host) : app_undo_list_c(conf, host) { _read_data_files(); }

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override { return _data_file_rules(error, false, true); }
};

class ora_undo_list_c : public app_undo_list_c {
 public:
  ora_undo_list_c(scenario_conf_c* conf, uint64_t host) : app_undo_list_c(conf, host) { _read_oracle_files(); }
  size_t control_files() const { return _ctrl.size(); }

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override { return _oracle_rules(error); }
};

// vCenter's database on SQL Server or on Oracle.
class vc_serv_undo_list_c : public app_undo_list_c {
 public:
  vc_serv_undo_list_c(scenario_conf_c* conf, uint64_t host);
  bool is_sql() const { return _is_sql; }

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override {
    return _is_sql ? _data_file_rules(error, false, false) : _oracle_rules(error);
  }

 private:
  bool _is_sql = true;
};

class hyper_v_undo_list_c : public app_undo_list_c {
 public:
  using app_undo_list_c::app_undo_list_c;

 protected:
  bool _aggregate_db_events(utl_stream_c& error) override;
};
