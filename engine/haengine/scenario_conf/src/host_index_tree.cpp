#include "scenario_conf/host_index_tree.h"

#include <vector>

#include "utl/digest.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

using node_t = host_index_tree_c::host_index_node_s;

node_t* as_node(generic_node_c* n) { return static_cast<node_t*>(n); }

void delete_root_dirs(array_ct<root_dir_c>*& dirs) {
  if (!dirs) return;
  dirs->delete_all();
  delete dirs;
  dirs = nullptr;
}

// Nodes of a subtree, children before their parent.
void post_order(node_t* node, std::vector<node_t*>& out) {
  for (generic_node_c* c = node->first_child(); c; c = c->next_sibling()) post_order(as_node(c), out);
  out.push_back(node);
}

// Links an item where a remembered place says.
struct item_place_s {
  xml_item_c* previous = nullptr;
  xml_item_c* next = nullptr;
  xml_item_c* parent = nullptr;

  explicit item_place_s(const xml_item_c* item) {
    if (!item) return;
    previous = static_cast<xml_item_c*>(item->previous_sibling());
    next = item->next_sibling_item();
    parent = item->parent_item();
  }
  bool has_place() const { return previous || next || parent; }
  void put(xml_item_c* item) const {
    if (!item) return;
    if (previous)
      xml_tree_insert_sibling(item, previous, true);
    else if (next)
      xml_tree_insert_sibling(item, next, false);
    else if (parent)
      xml_tree_attach(item, parent);
  }
};

}  // namespace

host_index_tree_c::host_index_node_s::~host_index_node_s() { delete_root_dirs(root_dirs); }

void host_index_tree_c::host_index_node_s::reset() {
  item = nullptr;
  delete_root_dirs(root_dirs);
}

host_index_tree_c::host_index_tree_c() : _tree(new host_index_node_s(master_index), true) {}

host_index_tree_c::host_index_tree_c(const host_index_tree_c& other)
    : _tree(new host_index_node_s(master_index), true) {
  clear();
  _highest = other._highest;
  for (node_t* n = other._next_in_order(other._tree.root()); n; n = other._next_in_order(n))
    add_host(as_node(n->parent())->index, n->index);
}

host_index_tree_c::~host_index_tree_c() = default;

host_index_tree_c::node_t* host_index_tree_c::_next_in_order(const node_t* node) const {
  return as_node(generic_links_n::next_in_order(node, false, _tree.root()));
}

host_index_tree_c::host_index_node_s* host_index_tree_c::find_host_node(uint64_t index) const {
  if (index == master_index) return _tree.root();
  for (node_t* n = _next_in_order(_tree.root()); n; n = _next_in_order(n))
    if (n->index == index) return n;
  return nullptr;
}

uint64_t host_index_tree_c::next_host_index(uint64_t index) const {
  node_t* n = find_host_node(index);
  node_t* next = n ? _next_in_order(n) : nullptr;
  return next ? next->index : 0;
}

uint64_t host_index_tree_c::first_child_index(uint64_t index) const {
  node_t* n = find_host_node(index);
  return n && n->first_child() ? as_node(n->first_child())->index : 0;
}

uint64_t host_index_tree_c::next_sibling_index(uint64_t index) const {
  node_t* n = find_host_node(index);
  return n && n->next_sibling() ? as_node(n->next_sibling())->index : 0;
}

uint64_t host_index_tree_c::parent_index(uint64_t index) const {
  node_t* n = find_host_node(index);
  return n && n->parent() ? as_node(n->parent())->index : 0;
}

uint64_t host_index_tree_c::count_hosts() const { return count_children(master_index, true); }

uint64_t host_index_tree_c::count_children(uint64_t index, bool recursive) const {
  node_t* n = find_host_node(index);
  if (!n) return 0;
  uint64_t count = 0;
  for (generic_node_c* c = n->first_child(); c; c = c->next_sibling()) {
    ++count;
    if (recursive) count += count_children(as_node(c)->index, true);
  }
  return count;
}

uint64_t host_index_tree_c::index_of_item(const xml_item_c* item) const {
  if (!item) return 0;
  for (node_t* n = _tree.root(); n; n = _next_in_order(n))
    if (n->item == item) return n->index;
  return 0;
}

xml_item_c* host_index_tree_c::host_item(uint64_t index) const {
  node_t* n = find_host_node(index);
  return n ? n->item : nullptr;
}

array_ct<root_dir_c>* host_index_tree_c::host_root_dirs(uint64_t index) const {
  node_t* n = find_host_node(index);
  return n ? n->root_dirs : nullptr;
}

bool host_index_tree_c::set_host(xml_item_c* item, array_ct<root_dir_c>* root_dirs, uint64_t index,
                                 uint64_t parent) {
  node_t* node = nullptr;
  if (index == master_index) {
    node = _tree.root();
  } else {
    node = find_host_node(index);
    if (node && !node->parent()) node = nullptr;
    if (node) {
      if (as_node(node->parent())->index != parent) return false;
    } else {
      node_t* p = find_host_node(parent);
      if (!p) return false;
      node = new node_t(index);
      _tree.add_child(node, p, true);
      if (index > _highest) _highest = index;
    }
  }
  if (node->root_dirs != root_dirs) delete_root_dirs(node->root_dirs);
  node->root_dirs = root_dirs;
  node->item = item;
  return true;
}

uint64_t host_index_tree_c::add_host(uint64_t parent, uint64_t new_index) {
  if (new_index != 0 && find_host_node(new_index)) return 0;
  node_t* p = find_host_node(parent);
  if (!p) return 0;
  if (new_index == 0)
    new_index = ++_highest;
  else if (new_index > _highest)
    _highest = new_index;
  _tree.add_child(new node_t(new_index), p, true);
  return new_index;
}

bool host_index_tree_c::remove_host(uint64_t index) {
  if (index == master_index) return false;
  node_t* n = find_host_node(index);
  if (!n) return false;
  _tree.unlink(n);
  delete n;
  return true;
}

void host_index_tree_c::renumber_host(uint64_t old_index, uint64_t new_index) {
  if (old_index == new_index || new_index == 0 || new_index == master_index || new_index == manager_index)
    return;
  node_t* n = find_host_node(old_index);
  if (!n) return;
  if (new_index > _highest) _highest = new_index;
  n->index = new_index;
  _write_index(n);
}

void host_index_tree_c::_write_index(node_t* n) {
  if (!n->item) return;
  for (xml_item_c* c = n->item->first_child_item(); c; c = c->next_sibling_item()) {
    if (labeled_value_c* a = c->find_attribute("Index")) {
      a->set_uint64(n->index);
      return;
    }
  }
}

void host_index_tree_c::set_root_dir_ids(const host_index_tree_c* other) {
  array_ct<root_dir_c>* master = _tree.root()->root_dirs;
  if (!master) return;
  array_ct<root_dir_c>* source = other ? other->_tree.root()->root_dirs : nullptr;
  for (size_t k = 0; k < master->count(); ++k) {
    uint32_t id = 0;
    if (source && k < source->count() && source->at(k))
      id = source->at(k)->id();
    else
      id = utl_n::generate_unique_id32();
    if (master->at(k)) master->at(k)->set_id(id);
  }
  for (node_t* n = _next_in_order(_tree.root()); n; n = _next_in_order(n)) {
    if (!n->root_dirs) continue;
    for (size_t k = 0; k < n->root_dirs->count() && k < master->count(); ++k)
      if (n->root_dirs->at(k) && master->at(k)) n->root_dirs->at(k)->set_id(master->at(k)->id());
  }
}

int64_t host_index_tree_c::master_root_dir_position(uint32_t id) const {
  array_ct<root_dir_c>* master = _tree.root()->root_dirs;
  if (!master) return -1;
  for (size_t k = 0; k < master->count(); ++k)
    if (master->at(k) && master->at(k)->id() == id) return static_cast<int64_t>(k);
  return -1;
}

void host_index_tree_c::clear() {
  _tree.remove_children(_tree.root());
  _tree.root()->reset();
}

void host_index_tree_c::_delete_with_items(node_t* node) {
  // Deepest first: a host's item holds its replicas' items, and each goes once.
  std::vector<node_t*> nodes;
  post_order(node, nodes);
  for (node_t* n : nodes) {
    if (n->item) xml_tree_remove(n->item);
    n->item = nullptr;
  }
  _tree.unlink(node);
  delete node;
}

bool host_index_tree_c::keep_only_host(uint64_t index) {
  if (index == master_index) return false;
  node_t* kept = find_host_node(index);
  if (!kept) return false;
  if (count_hosts() == 1) return true;
  node_t* root = _tree.root();
  _tree.unlink(kept);
  if (kept->item) xml_tree_unlink(kept->item);
  while (node_t* c = as_node(root->first_child())) _delete_with_items(c);
  while (node_t* c = as_node(kept->first_child())) _delete_with_items(c);
  kept->index = 2;
  _write_index(kept);
  if (kept->item && root->item) xml_tree_attach(kept->item, root->item);
  _tree.add_child(kept, root, true);
  if (_highest < 2) _highest = 2;
  return true;
}

bool host_index_tree_c::make_root(uint64_t index, int mode) {
  if (index == master_index) return false;
  node_t* target = find_host_node(index);
  if (!target) return false;
  node_t* old_root = _tree.root();
  // The new master's item goes where the old master's stood; an item at the
  // top of its tree leaves no place to fill.
  item_place_s place(old_root->item);
  if (old_root->item && !place.has_place()) return false;

  if (count_hosts() == 1) {
    if (old_root->item) xml_tree_unlink(old_root->item);
    if (target->item) xml_tree_unlink(target->item);
    _tree.unlink(target);
    _tree.unlink(old_root);
    _tree.add_child(target, nullptr, true);
    place.put(target->item);
    _tree.add_child(old_root, target, true);
    if (old_root->item && target->item) xml_tree_attach(old_root->item, target->item);
  } else {
    std::vector<node_t*> path;
    for (node_t* n = target; n; n = as_node(n->parent())) path.push_back(n);
    auto on_path = [&](const node_t* n) {
      for (node_t* p : path)
        if (p == n) return true;
      return false;
    };
    if (mode == 0) {
      for (node_t* p : path) {
        for (node_t* c = as_node(p->first_child()); c;) {
          node_t* next = as_node(c->next_sibling());
          if (!on_path(c)) _delete_with_items(c);
          c = next;
        }
      }
    }
    for (node_t* p : path) {
      _tree.unlink(p);
      if (p->item) xml_tree_unlink(p->item);
    }
    _tree.add_child(target, nullptr, true);
    place.put(target->item);
    for (size_t i = 1; i < path.size(); ++i) {
      node_t* node = path[i];
      node_t* new_parent = path[i - 1];
      node_t* before = as_node(new_parent->first_child());
      while (before && before->index <= node->index) before = as_node(before->next_sibling());
      if (before)
        _tree.insert_sibling(node, before, false);
      else
        _tree.add_child(node, new_parent, true);
      if (node->item && new_parent->item) {
        if (before && before->item && before->item->parent() == new_parent->item)
          xml_tree_insert_sibling(node->item, before->item, false);
        else
          xml_tree_attach(node->item, new_parent->item);
      }
    }
    if (mode == 2) {
      node_t* after = old_root;
      while (node_t* c = as_node(old_root->first_child())) {
        _tree.unlink(c);
        _tree.insert_sibling(c, after, true);
        if (c->item && after->item && after->item->parent()) {
          xml_tree_unlink(c->item);
          xml_tree_insert_sibling(c->item, after->item, true);
        }
        after = c;
      }
    }
  }
  old_root->index = index;
  target->index = master_index;
  _write_index(old_root);
  _write_index(target);
  return true;
}

const char* host_index_tree_c::tree_text(utl_stream_c& stream, const char* prefix) const {
  if (!prefix) prefix = "";
  stream << prefix << " " << static_cast<unsigned long long>(_tree.root()->index) << "\n";
  for (node_t* n = _next_in_order(_tree.root()); n; n = _next_in_order(n)) {
    stream << prefix << " ";
    for (const generic_node_c* a = n; a; a = a->parent()) stream << "  ";
    stream << static_cast<unsigned long long>(n->index);
    for (const generic_node_c* a = n->parent(); a; a = a->parent())
      stream << " . " << static_cast<unsigned long long>(as_node(const_cast<generic_node_c*>(a))->index);
    stream << "\n";
  }
  return stream.c_str();
}
