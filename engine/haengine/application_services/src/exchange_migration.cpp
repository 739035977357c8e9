// The migration records of storage groups and stores: states, pairing, the
// checks of a planned removal and of planned paths, and their XML.
#include "application_services/exchange_migration.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>

#include "application_services/ha_records.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Adds to errors instead of replacing it, so one text can carry the findings of many stores and
// groups.
void exmig_message(std::string& errors, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  errors += m.text();
}

// Returns an element owned by the parent, or null after deleting the one that could not be
// attached. Callers test for null and leave that part out.
xml_item_c* exmig_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

// A plan's text: longer than a directory value can be reads as missing.
std::string exmig_text(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  if (!v) return {};
  std::string text(v);
  if (text.size() > ex2k_ad_info_c::max_value_bytes) return {};
  return text;
}

// A state of a plan: only the four known ones are taken.
bool exmig_state(const xml_item_c* item, const char* name, int32_t& state) {
  const char* v = item->attribute_text(name);
  int read = 0;
  char tail = 0;
  // The extra %c catches trailing text: "2" reads one item and is accepted, "2x" reads two and is
  // refused.
  if (!v || std::sscanf(v, "%d%c", &read, &tail) != 1) return false;
  // The test relies on Move being the lowest and Generate the highest of the states; a new state
  // outside that range would be refused here. A refused value leaves the caller's state as it was.
  if (read < EX2K_MIGR_MOVE || read > EX2K_MIGR_GENERATE) {
    ZKTR_ENTRY("exmig_state");
    ZKTR_PRINT(TR_WARNING, "Migration state %s of %s refused\n", v, name);
    return false;
  }
  state = read;
  return true;
}

void exmig_dn_list(const xml_item_c* list, std::vector<std::string>& out) {
  if (!list) return;
  for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    // The limit applies to the whole of out, including entries it held before. An element whose
    // name is missing or too long is passed over without ending the list.
    if (out.size() >= ex2k_ad_info_c::max_children) break;
    std::string dn = exmig_text(c, "distinguishedName");
    if (!dn.empty()) out.push_back(std::move(dn));
  }
}

bool exmig_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A group element that is itself the generated group of another.
bool exmig_nested_in_generated(const xml_item_c* element) {
  const xml_item_c* up = element ? element->parent_item() : nullptr;
  return up && up->name_equals("generated_storage_group");
}

}  // namespace

const char* ex2k_migr_state_name(int32_t state) {
  switch (state) {
    case EX2K_MIGR_MOVE:
      return "Move";
    case EX2K_MIGR_REMOVE:
      return "Remove";
    case EX2K_MIGR_KEEP:
      return "Keep";
    case EX2K_MIGR_GENERATE:
      return "Generate";
    default:
      return "Unknown";
  }
}

// ----- stores

ex2k_migration_mdb_info_c::~ex2k_migration_mdb_info_c() {
  // The partner is cleared only if it still points here, as it may have been paired anew since.
  // Without this it would keep a pointer to a destroyed store.
  if (_pair && _pair->_pair == this) _pair->_pair = nullptr;
}

void ex2k_migration_mdb_info_c::set_state(int32_t state) {
  // The previous state is the last one before removal. From Move, setting Remove gives previous
  // Move; setting Remove again, or going on to Keep, leaves it at Move, because Remove itself is
  // not recorded.
  if (_state != EX2K_MIGR_REMOVE) _prev_state = _state;
  _state = state;
}

xml_item_c* ex2k_migration_mdb_info_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* item = ex2k_ha_mdb_c::save_to_xml(parent);
  if (!item) return nullptr;
  if (xml_item_c* m = exmig_child(item, "migration_mdb_info")) {
    m->set_attribute("migration_mdb_state", static_cast<int>(_state));
    // Written for people reading the document; read_from_xml goes by the number.
    m->set_attribute("migration_mdb_state_name", state_name());
    m->set_attribute("migration_mdb_prev_state", static_cast<int>(_prev_state));
    m->set_attribute("migration_mdb_can_keep", _can_keep ? "True" : "False");
    // A pointer cannot be stored, so the partner's distinguished name stands for it. Reading puts
    // that name into _pair_dn and does not restore the pointer.
    if (_pair) m->set_attribute("migration_mdb_pair_dn", _pair->distinguished_name.c_str());
    m->set_attribute("msExchPFTreeType", pf_tree_type);
    m->set_attribute("have_other_available_repl", have_other_available_repl ? 1u : 0u);
    if (xml_item_c* list = exmig_child(m, "msExchOwningPFTreeBL"))
      for (const std::string& dn : pf_tree_neighbours)
        if (xml_item_c* e = exmig_child(list, "PFTree_neighbor")) e->set_attribute("distinguishedName", dn.c_str());
    if (xml_item_c* list = exmig_child(m, "maintain_adm_group_DN"))
      for (const std::string& dn : maintained_adm_groups)
        if (xml_item_c* e = exmig_child(list, "adm_group")) e->set_attribute("distinguishedName", dn.c_str());
  }
  return item;
}

bool ex2k_migration_mdb_info_c::read_from_xml(const xml_item_c* element) {
  const bool base = ex2k_ha_mdb_c::read_from_xml(element);
  if (!element) return false;
  const xml_item_c* m = element->child_named("migration_mdb_info");
  if (!m) return false;
  int32_t state = _state;
  // The order matters: set_state moves the old state into _prev_state, and the document's own
  // previous state must then overwrite it.
  if (exmig_state(m, "migration_mdb_state", state)) set_state(state);
  if (exmig_state(m, "migration_mdb_prev_state", state)) _prev_state = state;
  _pair_dn = exmig_text(m, "migration_mdb_pair_dn");
  if (const char* v = m->attribute_text("msExchPFTreeType")) {
    unsigned read = 0;
    if (std::sscanf(v, "%u", &read) == 1) pf_tree_type = read;
  }
  if (const char* v = m->attribute_text("have_other_available_repl")) have_other_available_repl = std::atoi(v) != 0;
  exmig_dn_list(m->child_named("msExchOwningPFTreeBL"), pf_tree_neighbours);
  exmig_dn_list(m->child_named("maintain_adm_group_DN"), maintained_adm_groups);
  return base;
}

std::string ex2k_migration_mdb_info_c::short_label() const {
  std::string label;
  append_short_exchange_dn(label, distinguished_name.c_str(), true);
  return label;
}

std::string ex2k_migration_mdb_info_c::pf_tree_name() const {
  // Takes the value of the first part of the name: "CN=Public Folders,CN=Folder Hierarchies" gives
  // "Public Folders". Without an equals sign, or with nothing after it, the whole text is
  // returned, so a label is not lost.
  const size_t eq = owning_pf_tree.find('=');
  if (eq == std::string::npos) return owning_pf_tree;
  const size_t comma = owning_pf_tree.find(',', eq + 1);
  std::string name =
      owning_pf_tree.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
  return name.empty() ? owning_pf_tree : name;
}

// Stops at the first rule that fails, so a store adds at most one message. The caller passes in
// removed the distinguished names of the stores that go as well.
bool ex2k_migration_mdb_info_c::check_db_removal(std::string& errors, const std::vector<std::string>& removed) const {
  const std::string label = short_label();
  auto fail = [&](const char* id) {
    exmig_message(errors, id, {label.c_str()});
    return false;
  };
  // A mailbox store depends on its user count alone; the rules below are for public stores.
  if (private_mdb) return users_count > 0 ? fail("SF00138") : true;
  // Each mailbox store homed on this one must be going too. If it is home to A and B and removed
  // holds just A, the removal is refused because of B. Case is ignored in the comparison.
  for (const std::string& home : home_mdbs_of_pdb)
    if (std::none_of(removed.begin(), removed.end(), [&](const std::string& r) { return exmig_equal(r, home); }))
      return fail("SF00139");
  if (pf_tree_type == 1) {
    if (!maintained_adm_groups.empty()) return fail("SF00140");
    // The address book rule needs the way up to the server's record. A store without an owner, or
    // in a group without one, skips it.
    if (_owner && _owner->get_owner() && !_owner->get_owner()->oabs.empty()) return fail("SF00141");
    if (pf_tree_neighbours.size() <= 1) return fail("SF00142");
    return have_other_available_repl ? true : fail("SF00143");
  }
  // One listed store means the opposite here and above: in a tree of type 1 it forbids the
  // removal, in other trees it allows it. With two or more listed, both need another available
  // replica.
  return pf_tree_neighbours.size() == 1 || have_other_available_repl ? true : fail("SF00143");
}

// ----- storage groups

ex2k_migration_sg_info_c::ex2k_migration_sg_info_c(ex2k_migration_sg_info_c& source, const std::string& log_prefix,
                                                   ex2k_ha_migration_c* owner) {
  // The states are set directly, not through set_state, so that a planned group starts with Move
  // as its state and Keep as the one before.
  _prev_state = EX2K_MIGR_KEEP;
  _state = EX2K_MIGR_MOVE;
  _pair = &source;
  foreign_in_replist = source.foreign_in_replist;
  cn_name = source.cn_name;
  distinguished_name = source.distinguished_name;
  log_file_path = source.log_file_path;
  system_path = source.system_path;
  base_name = source.base_name;
  circular_log = source.circular_log;
  log_file_size = source.log_file_size;
  zero_database = source.zero_database;
  // Stores of the source that already have a partner are left out, so none is planned twice.
  for (ex2k_migration_mdb_info_c* db : source.dbs())
    if (!db->get_pair()) add_db_from(*db);
  // Replaces the prefix copied from the source and has to precede set_pair, which stores this
  // group's base_name as the source's pair prefix. In the other order the source would record its
  // own old prefix.
  base_name = log_prefix;
  source.set_pair(this);
  _owner = owner;
}

ex2k_migration_sg_info_c::~ex2k_migration_sg_info_c() {
  // As with stores, a partner that has moved on is left alone. The prefix is cleared along with
  // the pointer so that a saved document does not name a group that is gone.
  if (_pair && _pair->_pair == this) {
    _pair->_pair = nullptr;
    _pair->_pair_prefix.clear();
  }
}

std::unique_ptr<e2k_mdb_c> ex2k_migration_sg_info_c::new_store() {
  auto db = std::make_unique<ex2k_migration_mdb_info_c>();
  db->set_owner(this);
  return db;
}

void ex2k_migration_sg_info_c::set_pair(ex2k_migration_sg_info_c* pair) {
  _pair = pair;
  // The prefix is kept as text beside the pointer because it is what save_to_xml writes. It is a
  // copy: a later change of the partner's base_name does not reach it.
  _pair_prefix = pair ? pair->base_name : std::string();
}

// Borrowed pointers in the order of stores; they end with delete_removed_dbs, and a store handed
// out by take_db no longer belongs to this group.
std::vector<ex2k_migration_mdb_info_c*> ex2k_migration_sg_info_c::dbs() const {
  std::vector<ex2k_migration_mdb_info_c*> out;
  for (const auto& [name, store] : stores)
    if (auto* db = dynamic_cast<ex2k_migration_mdb_info_c*>(store.get())) out.push_back(db);
  return out;
}

// Plans a copy of a store in this group and pairs the two. The group owns the copy, and the
// returned pointer is borrowed. can_add_db is not asked here, so a caller that must respect the
// limit asks it first.
ex2k_migration_mdb_info_c* ex2k_migration_sg_info_c::add_db_from(ex2k_migration_mdb_info_c& source) {
  auto db = std::make_unique<ex2k_migration_mdb_info_c>();
  db->_prev_state = EX2K_MIGR_KEEP;
  db->_state = EX2K_MIGR_MOVE;
  db->_pair = &source;
  db->_owner = this;
  db->cn_name = source.cn_name;
  db->distinguished_name = source.distinguished_name;
  db->edb_file = source.edb_file;
  db->slv_file = source.slv_file;
  db->owning_pf_tree = source.owning_pf_tree;
  db->legacy_exchange_dn = source.legacy_exchange_dn;
  db->use_oab = source.use_oab;
  db->private_mdb = source.private_mdb;
  db->pf_tree_type = source.pf_tree_type;
  db->home_public_mdb = source.home_public_mdb;
  db->have_other_available_repl = source.have_other_available_repl;
  db->log_file_path = source.log_file_path;
  db->system_path = source.system_path;
  db->base_name = source.base_name;
  db->circular_log = source.circular_log;
  db->log_file_size = source.log_file_size;
  db->zero_database = source.zero_database;
  db->home_mdbs_of_pdb = source.home_mdbs_of_pdb;
  db->pf_tree_neighbours = source.pf_tree_neighbours;
  db->maintained_adm_groups = source.maintained_adm_groups;
  // The copy has no users and is not mounted yet. Taking over the source's count would make
  // check_db_removal refuse to drop a mailbox store that so far exists only in the plan.
  db->users_count = 0;
  db->is_mount = false;
  std::string unique;
  // Must come before add_db: the copy would otherwise clash with itself, and add_db uses the name
  // as the key. A false result leaves the name as it was.
  if (make_unique_db_name(db->cn_name, unique)) db->cn_name = unique;
  source._pair = db.get();
  db->_can_keep = false;
  // Taken before the move below, after which db is empty.
  ex2k_migration_mdb_info_c* made = db.get();
  add_db(std::move(db));
  return made;
}

void ex2k_migration_sg_info_c::add_db(std::unique_ptr<ex2k_migration_mdb_info_c> db) {
  if (!db) return;
  // Copied first because the same call moves the store away. The key is the name at this moment
  // and does not follow a later change of cn_name.
  std::string name = db->cn_name;
  stores.emplace_back(std::move(name), std::move(db));
}

// Hands the store over to the caller, who then owns it; null means no entry has that key. The key
// is compared exactly, with case, unlike the name tests elsewhere in these records.
std::unique_ptr<e2k_mdb_c> ex2k_migration_sg_info_c::take_db(const std::string& name) {
  for (auto it = stores.begin(); it != stores.end(); ++it)
    if (it->first == name) {
      std::unique_ptr<e2k_mdb_c> taken = std::move(it->second);
      stores.erase(it);
      return taken;
    }
  return nullptr;
}

size_t ex2k_migration_sg_info_c::count_live_dbs() const {
  size_t n = 0;
  for (const ex2k_migration_mdb_info_c* db : dbs())
    if (db->get_state() != EX2K_MIGR_REMOVE) ++n;
  return n;
}

bool ex2k_migration_sg_info_c::can_add_db(std::string& errors) const {
  // With four live stores there is room for a fifth; with five the message is added. Stores marked
  // for removal do not count, so marking one makes room at once.
  if (count_live_dbs() < 5) return true;
  exmig_message(errors, "SF00135", {cn_name.c_str()});
  return false;
}

void ex2k_migration_sg_info_c::remove_all_dbs() {
  // Marks the stores without deleting them, so their previous states are kept until
  // delete_removed_dbs erases them.
  for (ex2k_migration_mdb_info_c* db : dbs()) db->set_state(EX2K_MIGR_REMOVE);
}

void ex2k_migration_sg_info_c::delete_removed_dbs() {
  // Erasing destroys the stores, and their destructors unpair the partners. Pointers from an
  // earlier dbs() call to the erased stores are invalid afterwards.
  std::erase_if(stores, [](const auto& entry) {
    const auto* db = dynamic_cast<const ex2k_migration_mdb_info_c*>(entry.second.get());
    return db && db->get_state() == EX2K_MIGR_REMOVE;
  });
}

void ex2k_migration_sg_info_c::collect_db_dns(std::vector<std::string>& out, bool private_mdb, bool all) const {
  // With all false it gives the stores marked for removal, the kind of list that check_db_removal
  // expects for mailbox stores. It adds to out, so the lists of several groups can be joined.
  for (const ex2k_migration_mdb_info_c* db : dbs())
    if (db->private_mdb == private_mdb && (all || db->get_state() == EX2K_MIGR_REMOVE))
      out.push_back(db->distinguished_name);
}

bool ex2k_migration_sg_info_c::has_pf_tree(const std::string& tree) const {
  // A store marked for removal does not hold its tree, so the tree counts as absent once its last
  // live store here is marked.
  for (const ex2k_migration_mdb_info_c* db : dbs())
    if (db->get_state() != EX2K_MIGR_REMOVE && exmig_equal(db->owning_pf_tree, tree)) return true;
  return false;
}

bool ex2k_migration_sg_info_c::make_unique_db_name(const std::string& name, std::string& result) const {
  const std::vector<ex2k_migration_mdb_info_c*> live = [&] {
    std::vector<ex2k_migration_mdb_info_c*> v;
    for (ex2k_migration_mdb_info_c* db : dbs())
      if (db->get_state() != EX2K_MIGR_REMOVE) v.push_back(db);
    return v;
  }();
  // False here means that the name is free among the live stores; result is untouched and the
  // caller keeps the name it has.
  if (std::none_of(live.begin(), live.end(), [&](const auto* db) { return exmig_equal(db->cn_name, name); }))
    return false;
  // The trailing number and the spaces before it are cut off, so "Store 12" is counted on from
  // "Store" and does not grow into "Store 12 1".
  std::string base = name;
  while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back()))) base.pop_back();
  while (!base.empty() && base.back() == ' ') base.pop_back();
  bool found = false;
  unsigned long long highest = 0;
  // Finds the highest number in use. With "Store", "store 3" and "Store Old" live and "Store"
  // asked for, the first counts as 0, the second as 3 and the third is skipped for its letters, so
  // the result is "Store 4".
  for (const ex2k_migration_mdb_info_c* db : live) {
    const std::string& n = db->cn_name;
    if (n.size() < base.size() || strncasecmp(n.c_str(), base.c_str(), base.size()) != 0) continue;
    size_t i = base.size();
    while (i < n.size() && n[i] == ' ') ++i;
    const std::string rest = n.substr(i);
    if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isalpha(c); })) continue;
    // Only digits count; a number past what a name can mean reads as none.
    if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c); }) || rest.size() > 9)
      continue;
    // At most nine digits get this far, so the conversion cannot overflow and throw.
    const unsigned long long number = rest.empty() ? 0 : std::stoull(rest);
    if (!found || number > highest) highest = number;
    found = true;
  }
  if (!found) return false;
  result = base + " " + std::to_string(highest + 1);
  return true;
}

bool ex2k_migration_sg_info_c::check_sg_removal(std::string& errors, const std::vector<std::string>& removed) const {
  bool ok = true;
  // Goes through all stores even after a refusal, so errors names each store that stands in the
  // way, with a line break after each.
  for (const ex2k_migration_mdb_info_c* db : dbs())
    if (!db->check_db_removal(errors, removed)) {
      errors += "\n";
      ok = false;
    }
  return ok;
}

bool ex2k_migration_sg_info_c::check_sg_paths(std::string& errors) const {
  if (_state == EX2K_MIGR_REMOVE) return true;
  // A group without an owner has no drives to compare with, so its paths all fail this test.
  auto on_drive = [&](const std::string& path) { return _owner && _owner->is_on_available_drive(path); };
  bool ok = true;
  if (!on_drive(system_path)) {
    exmig_message(errors, "SF00136", {cn_name.c_str()});
    ok = false;
  }
  if (!on_drive(log_file_path)) {
    exmig_message(errors, "SF00137", {cn_name.c_str()});
    ok = false;
  }
  // The slv file is checked only for version classes below 2; from 2 on its path may be empty or
  // anywhere without an error.
  const bool streaming = _owner && _owner->get_exchange_version_class() < 2;
  for (const ex2k_migration_mdb_info_c* db : dbs()) {
    if (db->get_state() == EX2K_MIGR_REMOVE) continue;
    const std::string label = db->short_label();
    bool db_ok = true;
    if (!on_drive(db->edb_file)) {
      exmig_message(errors, "SF00144", {label.c_str()});
      db_ok = false;
    }
    if (streaming && !on_drive(db->slv_file)) {
      exmig_message(errors, "SF00145", {label.c_str()});
      db_ok = false;
    }
    // One break per store, after both of its possible messages, keeps the findings of different
    // stores apart.
    if (!db_ok) {
      errors += "\n";
      ok = false;
    }
  }
  return ok;
}

xml_item_c* ex2k_migration_sg_info_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* item = ex2k_ha_sg_c::save_to_xml(parent);
  if (!item) return nullptr;
  if (xml_item_c* m = exmig_child(item, "migration_sg_info")) {
    m->set_attribute("migration_sg_state", static_cast<int>(_state));
    m->set_attribute("migration_sg_state_name", state_name());
    m->set_attribute("migration_sg_pair_bi", _pair_prefix.c_str());
    m->set_attribute("migration_sg_prev_state", static_cast<int>(_prev_state));
    // The generated group is saved whole inside its own element, which is where read_from_xml
    // looks for it.
    if (_generated)
      if (xml_item_c* g = exmig_child(m, "generated_storage_group")) _generated->save_to_xml(g);
  }
  return item;
}

bool ex2k_migration_sg_info_c::read_from_xml(const xml_item_c* element) {
  const bool base = ex2k_ha_sg_c::read_from_xml(element);
  // Done right after the base class has read the stores, since their checks go through the owner
  // to the group and on to the server's record.
  for (ex2k_migration_mdb_info_c* db : dbs()) db->set_owner(this);
  if (!element) return base;
  if (const xml_item_c* m = element->child_named("migration_sg_info")) {
    _pair_prefix = exmig_text(m, "migration_sg_pair_bi");
    int32_t state = _state;
    // As for stores, the saved previous state is read second because set_state has just
    // overwritten it.
    if (exmig_state(m, "migration_sg_state", state)) set_state(state);
    if (exmig_state(m, "migration_sg_prev_state", state)) _prev_state = state;
    // One level only: a generated group's own generated group is not read.
    const xml_item_c* g = m->child_named("generated_storage_group");
    const xml_item_c* element_of_generated = g ? g->child_named("storage_group") : nullptr;
    // The read below runs this method again on the inner element. That element's parent is
    // "generated_storage_group", so the test fails there and the recursion ends, however deeply a
    // document is nested.
    if (element_of_generated && !exmig_nested_in_generated(element)) {
      auto generated = std::make_unique<ex2k_migration_sg_info_c>();
      // The generated group shares this group's owner, so its paths are checked against the same
      // drives.
      generated->set_owner(_owner);
      generated->read_from_xml(element_of_generated);
      _generated = std::move(generated);
    }
  }
  return base;
}

// ----- names

bool same_store_name(const std::string& name1, const std::string& server1, const std::string& name2,
                     const std::string& server2) {
  // Finds the server's name in parentheses, ignoring case. "Mailbox Store (SRV1)" on SRV1 and
  // "Mailbox Store (SRV2)" on SRV2 are both cut to "Mailbox Store " and match; text after the
  // marker plays no part.
  auto marker_at = [](const std::string& name, const std::string& server) {
    const std::string marker = "(" + server + ")";
    if (marker.size() > name.size()) return std::string::npos;
    for (size_t i = 0; i + marker.size() <= name.size(); ++i)
      if (strncasecmp(name.c_str() + i, marker.c_str(), marker.size()) == 0) return i;
    return std::string::npos;
  };
  const size_t at1 = marker_at(name1, server1);
  const size_t at2 = marker_at(name2, server2);
  if (at1 != std::string::npos && at2 != std::string::npos)
    return exmig_equal(name1.substr(0, at1), name2.substr(0, at2));
  // If just one name carries its server, the whole names are compared, so "Mailbox Store" and
  // "Mailbox Store (SRV2)" differ.
  return exmig_equal(name1, name2);
}

bool is_suffixed_name(const std::string& text1, const std::string& text2) {
  // Names of equal length cannot differ by a suffix. Leaving here also ensures that the longer one
  // has a character at the place tested for '_' below: "Priv" and "Priv_1" pass, "Priv" and
  // "Priv1" do not.
  if (text1.size() == text2.size()) return false;
  const std::string& shorter = text1.size() < text2.size() ? text1 : text2;
  const std::string& longer = text1.size() < text2.size() ? text2 : text1;
  return strncasecmp(shorter.c_str(), longer.c_str(), shorter.size()) == 0 && longer[shorter.size()] == '_';
}

std::string ex2k_name_for_server(const std::string& name, const std::string& source, const std::string& target) {
  const std::string marker = "(" + source + ")";
  // Replaces the first marker and keeps the text around it: "Public Store (SRV1) 2" from SRV1 to
  // SRV2 gives "Public Store (SRV2) 2". A name without the marker, or shorter than it, comes back
  // unchanged; the bound is written as a sum because a difference of unsigned sizes would wrap for
  // short names.
  for (size_t i = 0; i + marker.size() <= name.size(); ++i)
    if (strncasecmp(name.c_str() + i, marker.c_str(), marker.size()) == 0)
      return name.substr(0, i) + "(" + target + ")" + name.substr(i + marker.size());
  return name;
}
