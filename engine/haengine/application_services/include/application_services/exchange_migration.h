// The storage-group and store records of an Exchange migration: each links
// to its counterpart on the other server and carries what is to become of
// it there (Move, Remove, Keep, Generate), and a public store the directory
// facts that decide whether it may go.
//
//   ex2k_migration_sg_info_c* source = ...;             // of the master's record
//   auto target = std::make_unique<ex2k_migration_sg_info_c>(*source, "E01", &replica);
//   target->can_add_db(errors);                           // "SF00135" past five live stores
//
// Partner and owner pointers never own: a record going away unpairs its
// partner, so pairs are made both ways (a one-way link is undone before the
// record it names goes). One thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_services/exchange_ha_info.h"

class ex2k_ha_migration_c;
class ex2k_migration_sg_info_c;

enum ex2k_migr_state_e : int32_t {
  EX2K_MIGR_MOVE = 0,      // on the source only: created on the target
  EX2K_MIGR_REMOVE = 1,    // on the target only: taken offline and deleted there
  EX2K_MIGR_KEEP = 2,      // paired, nothing changes
  EX2K_MIGR_GENERATE = 3,  // paired, the target's paths rewritten from the source's
};
// "Move", "Remove", "Keep", "Generate"; "Unknown" for any other value.
const char* ex2k_migr_state_name(int32_t state);

class ex2k_migration_mdb_info_c : public ex2k_ha_mdb_c {
 public:
  ex2k_migration_mdb_info_c() = default;
  // Unpairs the partner.
  ~ex2k_migration_mdb_info_c() override;

  // "migration_mdb_info" below the store's element.
  xml_item_c* save_to_xml(xml_item_c* parent) const override;
  // False without a "migration_mdb_info" (the defaults stay).
  bool read_from_xml(const xml_item_c* element) override;

  int32_t get_state() const { return _state; }
  int32_t get_prev_state() const { return _prev_state; }
  // The state left becomes the previous one, unless it is Remove.
  void set_state(int32_t state);
  const char* state_name() const { return ex2k_migr_state_name(_state); }
  ex2k_migration_mdb_info_c* get_pair() const { return _pair; }
  void set_pair(ex2k_migration_mdb_info_c* pair) { _pair = pair; }
  ex2k_migration_sg_info_c* get_owner() const { return _owner; }
  void set_owner(ex2k_migration_sg_info_c* owner) { _owner = owner; }
  bool get_can_keep() const { return _can_keep; }
  void set_can_keep(bool v) { _can_keep = v; }
  const std::string& pair_dn() const { return _pair_dn; }
  void set_prev_state(int32_t state) { _prev_state = state; }

  // Whether the store may be dropped from the target; removed: the mailbox
  // stores dropped with it. The first failing test appends its message.
  bool check_db_removal(std::string& errors, const std::vector<std::string>& removed) const;
  // The tree's common name out of "msExchOwningPFTree"; the whole value when there is none.
  std::string pf_tree_name() const;
  // "[...\server\group\store]"
  std::string short_label() const;

  uint32_t pf_tree_type = 1;  // "msExchPFTreeType": 1 is the MAPI tree
  std::vector<std::string> pf_tree_neighbours;  // every public store of the tree, this one too
  bool have_other_available_repl = false;
  std::vector<std::string> maintained_adm_groups;  // their "siteFolderServer" is this store

 private:
  friend class ex2k_migration_sg_info_c;
  ex2k_migration_mdb_info_c* _pair = nullptr;
  std::string _pair_dn;
  ex2k_migration_sg_info_c* _owner = nullptr;
  int32_t _state = EX2K_MIGR_KEEP;
  int32_t _prev_state = EX2K_MIGR_KEEP;
  bool _can_keep = false;
};

class ex2k_migration_sg_info_c : public ex2k_ha_sg_c {
 public:
  ex2k_migration_sg_info_c() = default;
  // A target group made from a source group: state Move, the source's
  // unpaired stores copied (each paired with its source), the given log
  // prefix, the source paired to it.
  ex2k_migration_sg_info_c(ex2k_migration_sg_info_c& source, const std::string& log_prefix,
                           ex2k_ha_migration_c* owner);
  // Unpairs the partner and empties its partner prefix.
  ~ex2k_migration_sg_info_c() override;

  std::unique_ptr<e2k_mdb_c> new_store() override;
  xml_item_c* save_to_xml(xml_item_c* parent) const override;
  bool read_from_xml(const xml_item_c* element) override;

  int32_t get_state() const { return _state; }
  int32_t get_prev_state() const { return _prev_state; }
  void set_state(int32_t state) {
    _prev_state = _state;
    _state = state;
  }
  const char* state_name() const { return ex2k_migr_state_name(_state); }
  ex2k_migration_sg_info_c* get_pair() const { return _pair; }
  // The partner and its log prefix as of now; null clears both.
  void set_pair(ex2k_migration_sg_info_c* pair);
  const std::string& pair_prefix() const { return _pair_prefix; }
  ex2k_ha_migration_c* get_owner() const { return _owner; }
  void set_owner(ex2k_ha_migration_c* owner) { _owner = owner; }

  // A target store made from a source store: state Move, its name made
  // unique here, paired both ways, added to this group.
  ex2k_migration_mdb_info_c* add_db_from(ex2k_migration_mdb_info_c& source);
  void add_db(std::unique_ptr<ex2k_migration_mdb_info_c> db);
  // Out of the list without deleting it; null when there is none of that name.
  std::unique_ptr<e2k_mdb_c> take_db(const std::string& name);
  size_t count_live_dbs() const;
  // Fewer than five stores not in Remove; else "SF00135" appended.
  bool can_add_db(std::string& errors) const;
  void remove_all_dbs();
  void delete_removed_dbs();
  // The DNs of the stores of that kind in Remove (every one with all).
  void collect_db_dns(std::vector<std::string>& out, bool private_mdb, bool all) const;
  bool has_pf_tree(const std::string& tree) const;
  // When a live store has the name: the highest number after its base plus
  // one ("Store 3" gives "Store 4"); false and result untouched otherwise.
  bool make_unique_db_name(const std::string& name, std::string& result) const;
  bool check_sg_removal(std::string& errors, const std::vector<std::string>& removed) const;
  // The drives of the paths planned here (the owner's drive list).
  bool check_sg_paths(std::string& errors) const;

  // The stores as migration records, in list order.
  std::vector<ex2k_migration_mdb_info_c*> dbs() const;

  // The group that replaces this one on the target under another name (or,
  // of the same name, with other paths): its name, paths and the stores to
  // make there. Owned until it is made, then handed to the record.
  ex2k_migration_sg_info_c* get_generated() const { return _generated.get(); }
  void set_generated(std::unique_ptr<ex2k_migration_sg_info_c> group) { _generated = std::move(group); }
  std::unique_ptr<ex2k_migration_sg_info_c> take_generated() { return std::move(_generated); }
  void set_prev_state(int32_t state) { _prev_state = state; }

 private:
  friend class ex2k_migration_mdb_info_c;
  ex2k_migration_sg_info_c* _pair = nullptr;
  std::string _pair_prefix;  // the partner's log prefix when paired
  int32_t _state = EX2K_MIGR_KEEP;
  int32_t _prev_state = EX2K_MIGR_KEEP;
  ex2k_ha_migration_c* _owner = nullptr;
  std::unique_ptr<ex2k_migration_sg_info_c> _generated;
};

// The two names equal without case once each is cut at "(" + its server + ")"
// (cut only when both hold their marker).
bool same_store_name(const std::string& name1, const std::string& server1, const std::string& name2,
                     const std::string& server2);
// The shorter a prefix of the longer without case, followed there by '_'.
bool is_suffixed_name(const std::string& text1, const std::string& text2);
// A store's name planned for another server: the first "(" + source + ")"
// (without case) becomes "(" + target + ")"; a name without it stays.
std::string ex2k_name_for_server(const std::string& name, const std::string& source, const std::string& target);
