// A protected root directory: its path, a few flags, three include/exclude
// filters (file-name masks, directory-name masks, directory paths) and a
// temporary exclude filter of system paths that are never replicated.
//
//   root_dir_c root("C:/data", true);
//   root._add_expression(root_dir_c::filter_c::file_regexpr, "*.tmp");
//   root.is_path_included("C:/data/a.tmp", false, true);   // false
//
// A root directory has no lock: it is filled by one thread and then only read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/array.h"
#include "utl/stream.h"

class ptr_string_list_c;

class root_dir_c {
 public:
  class filter_c : public string_array_c {
   public:
    enum { file_regexpr = 0, dir_regexpr = 1, dir_path = 2 };

    explicit filter_c(int type);
    filter_c(const filter_c& other);
    ~filter_c() override;

    int get_type() const { return _type; }
    void set_type(int type) { _type = type; }
    bool is_exclude() const { return _exclude; }
    void set_exclude(bool exclude) { _exclude = exclude; }
    bool operator==(const filter_c& other) const;
    bool operator!=(const filter_c& other) const { return !(*this == other); }

    // The first expression matching path, or null.
    const char* filt_match(const char* path, bool case_sensitive, bool is_dir, bool match_ancestors) const;
    // Empty filters pass; otherwise a match passes an include filter and fails
    // an exclude filter.
    bool passes(const char* path, bool case_sensitive, bool is_dir) const;
    // "Exclude FileRegExpr Filter: {a, b}" and the like.
    void describe(utl_stream_c& out) const;

   private:
    int _type;
    bool _exclude = true;
  };

  explicit root_dir_c(const char* path = nullptr, bool standardise = true);
  root_dir_c(const root_dir_c& other);
  root_dir_c& operator=(const root_dir_c&) = delete;

  virtual void update_filter_state();
  // kind 0-2, or 3 for all three.
  virtual void copy_filters(int kind, const root_dir_c& source);
  virtual void set_path(const char* path);
  virtual void set_alt_path(const char* path);
  virtual void set_auto_created(bool flag) { _auto_created = flag; }
  virtual void set_match_all_kids_volume(bool flag) { _match_all_kids_volume = flag; }
  virtual void set_id(uint32_t id) { _id = id; }
  virtual void set_filter_exclude(int kind, bool exclude);
  virtual bool _add_expression(int kind, const char* expression);
  virtual bool _rem_expression(int kind, const char* expression);
  virtual ~root_dir_c();
  virtual const char* describe(utl_stream_c& out) const;

  void _set_path(const char* path, bool standardise);
  void assign(const root_dir_c& other);
  bool is_equal(const root_dir_c& other, bool compare_id) const;

  // The part of full_path below the root ("" for the root itself); null when
  // the path does not lie under the root. Points into full_path.
  const char* _get_rel_path(const char* full_path) const;
  size_t get_expr_count(int kind) const;
  const char* get_expr(int kind, size_t index) const;
  bool has_expression(int kind, const char* text) const;
  void rem_all_expressions(int kind);
  bool _add_rel_path_filt(filter_c* filter, const char* path);
  bool is_path_included(const char* path, bool is_dir, bool path_is_full) const;
  bool is_install_tmp_dir();
  // Fills the temporary filter; returns how many groups of paths were added.
  int _add_temp_exclude_filt(ptr_string_list_c* extra_paths);

  filter_c* get_filter(int kind) const { return kind >= 0 && kind < 3 ? _filters[kind] : nullptr; }
  const filter_c* temp_filter() const { return _temp_filter; }
  const char* path() const { return _path; }
  size_t path_length() const { return _path_len; }
  const utl_stream_c& alt_path() const { return _alt_path; }
  bool is_case_sensitive() const { return _case_sensitive; }
  void set_case_sensitive(bool flag) { _case_sensitive = flag; }
  bool filters_active() const { return _filters_active; }
  bool is_auto_created() const { return _auto_created; }
  bool is_match_all_kids_volume() const { return _match_all_kids_volume; }
  uint32_t id() const { return _id; }
  bool last_flag() const { return _last_flag; }
  void set_last_flag(bool flag) { _last_flag = flag; }

 private:
  bool _install_tmp_dir = false;
  bool _case_sensitive = false;
  bool _filters_active = false;
  bool _auto_created = false;
  bool _match_all_kids_volume = true;
  uint32_t _id = 0;
  char* _path = nullptr;
  size_t _path_len = 0;
  utl_stream_c _alt_path;
  filter_c* _filters[3];
  filter_c* _temp_filter = nullptr;
  bool _last_flag = true;
};
