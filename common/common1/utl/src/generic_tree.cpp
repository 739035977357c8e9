#include "utl/generic_tree.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tlog/zktr.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int compare_texts(const char* a, const char* b) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  return sign(std::strcmp(a, b));  // strcmp compares as unsigned char
}

char* tree_copy_text(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

int qsort_by_name(const void* a, const void* b) {
  return (*static_cast<node_c* const*>(a))->compare_names(*static_cast<node_c* const*>(b));
}

int qsort_by_compare(const void* a, const void* b) {
  return (*static_cast<node_c* const*>(a))->compare(*static_cast<node_c* const*>(b));
}

}  // namespace

// ---- node_c ----

node_c::node_c(void* user_data, const char* name) : _name(tree_copy_text(name)), _user_data(user_data) {}

node_c::~node_c() {
  while (node_c* child = _last_child) {
    _last_child = child->_prev;
    if (_last_child) _last_child->_next = nullptr;
    else _first_child = nullptr;
    child->_parent = child->_prev = child->_next = nullptr;
    delete child;
  }
  delete[] _name;
}

int node_c::compare(const node_c* other) const { return compare_names(other); }

void node_c::set_name(const char* text) {
  if (!text) {
    delete[] _name;
    _name = nullptr;
    return;
  }
  size_t n = std::strlen(text);
  if (_name && std::strlen(_name) >= n) {
    std::memmove(_name, text, n + 1);
    return;
  }
  char* copy = tree_copy_text(text);
  delete[] _name;
  _name = copy;
}

int node_c::compare_names(const node_c* other) const {
  return compare_texts(_name, other ? other->_name : nullptr);
}

int node_c::compare_name(const char* text, bool case_sensitive) const {
  if (!_name || !text) return compare_texts(_name, text);
  return case_sensitive ? compare_texts(_name, text) : strcasecmp(_name, text);
}

// ---- tree_c ----

tree_c::tree_c(node_c* root) : _root(root) {}

tree_c::~tree_c() { delete _root; }

void tree_c::delete_node(node_c* node) { delete node; }

node_c* tree_c::new_node(void* user_data, const char* name) { return new node_c(user_data, name); }

int tree_c::compare_nodes(const node_c* a, const node_c* b) const {
  return compare_texts(a ? a->_name : nullptr, b ? b->_name : nullptr);
}

int tree_c::_order(const node_c* node, const node_c* child, int mode) const {
  if (mode == 2) return node->compare_names(child);
  if (mode == 3) return node->compare(child);
  return compare_nodes(node, child);
}

bool tree_c::add_child(node_c* node, node_c* parent, int mode) {
  ZKTR_ENTRY("tree_c::add_child");
  if (!node) return false;
  if (!parent) {
    if (_root || node->_parent || node->_prev || node->_next) return false;
    _root = node;
    return true;
  }
  if (node->_parent && node->_parent != parent) return false;
  // Linking a node twice would break the child list; linking an ancestor under
  // its own descendant would make a cycle.
  if (node->_parent == parent) return true;
  if (node == parent || is_ancestor(node, parent) || node == _root) return false;
  node_c* before = nullptr;
  if (mode == 0) {
    before = parent->_first_child;
  } else if (mode >= 2) {
    for (node_c* c = parent->_first_child; c; c = c->_next)
      if (_order(node, c, mode) < 1) {
        before = c;
        break;
      }
  }
  node_c::attach_before(node, parent, before);
  return true;
}

bool tree_c::insert_sibling(node_c* node, node_c* sibling, bool after) {
  ZKTR_ENTRY("tree_c::insert_sibling");
  if (!node || !sibling || !sibling->_parent) return false;
  if (node->_parent && node->_parent != sibling->_parent) return false;
  if (node == sibling || node == _root || is_ancestor(node, sibling)) return false;
  if (node->_parent) unlink(node);  // already a sibling: move it
  node_c::attach_before(node, sibling->_parent, after ? sibling->_next : sibling);
  return true;
}

void tree_c::unlink(node_c* node) {
  if (!node) return;
  if (node == _root) _root = nullptr;
  node_c::detach_links(node);
}

void tree_c::remove_children(node_c* node) {
  if (!node) return;
  while (node_c* child = node->_last_child) {
    remove_children(child);
    unlink(child);
    delete_node(child);
  }
}

void tree_c::remove_node(node_c* node) {
  ZKTR_ENTRY("tree_c::remove_node");
  if (!node) return;
  remove_children(node);
  unlink(node);
  delete_node(node);
}

void tree_c::clear() {
  ZKTR_ENTRY("tree_c::clear");
  if (!_root) return;
  node_c* root = _root;
  remove_children(root);
  _root = nullptr;
  delete_node(root);
}

size_t tree_c::count_children(const node_c* node, bool recursive) const {
  if (!node) node = _root;
  if (!node) return 0;
  size_t n = 0;
  for (const node_c* c = node->_first_child; c; c = c->_next) {
    ++n;
    if (recursive) n += count_children(c, true);
  }
  return n;
}

size_t tree_c::max_fan_out(const node_c* node) const {
  if (!node) return 0;
  size_t own = 0, most = 0;
  for (const node_c* c = node->_first_child; c; c = c->_next) {
    ++own;
    size_t below = max_fan_out(c);
    if (below > most) most = below;
  }
  return own > most ? own : most;
}

void tree_c::sort(node_c* node, bool recursive, int type, node_c** buffer, size_t buffer_size) {
  ZKTR_ENTRY("tree_c::sort");
  if (type == 0 || type == 1) return;
  if (!node) node = _root;
  if (!node) return;
  size_t need = recursive ? max_fan_out(node) : count_children(node, false);
  if (need < 2) return;
  std::vector<node_c*> own;
  if (!buffer || buffer_size < need) {
    own.assign(need, nullptr);
    buffer = own.data();
  }
  sort_children(node, recursive, type, buffer);
}

void tree_c::sort_children(node_c* node, bool recursive, int type, node_c** buffer) {
  if (!node) return;
  size_t n = 0;
  for (node_c* c = node->_first_child; c; c = c->_next) ++n;
  // A node with fewer than two children has nothing to order, but its
  // descendants may still need sorting.
  if (n >= 2 && (type == 2 || type == 3 || type == 4)) {
    if (type == 4) {
      size_t k = 0;
      while (node->_first_child != node->_last_child) {
        node_c* least = node->_first_child;
        for (node_c* c = least->_next; c; c = c->_next)
          if (compare_nodes(c, least) < 0) least = c;
        unlink(least);
        buffer[k++] = least;
      }
      buffer[k] = node->_first_child;
    } else {
      size_t k = 0;
      for (node_c* c = node->_first_child; c; c = c->_next) buffer[k++] = c;
      std::qsort(buffer, n, sizeof(node_c*), type == 2 ? qsort_by_name : qsort_by_compare);
    }
    node->_first_child = buffer[0];
    node->_last_child = buffer[n - 1];
    for (size_t i = 0; i < n; ++i) {
      buffer[i]->_parent = node;
      buffer[i]->_prev = i ? buffer[i - 1] : nullptr;
      buffer[i]->_next = i + 1 < n ? buffer[i + 1] : nullptr;
    }
  }
  if (recursive)
    for (node_c* c = node->_first_child; c; c = c->_next) sort_children(c, true, type, buffer);
}

node_c* tree_c::first() const { return _root ? _root->_first_child : nullptr; }

node_c* tree_c::next_in_order(const node_c* node) {
  if (!node) return nullptr;
  if (node->_first_child) return node->_first_child;
  for (const node_c* n = node; n; n = n->_parent)
    if (n->_next) return n->_next;
  return nullptr;
}

node_c* tree_c::previous_in_order(const node_c* node) {
  if (!node) return nullptr;
  if (node->_prev) return last_descendant(node->_prev);
  return node->_parent;
}

node_c* tree_c::last_descendant(const node_c* node) {
  if (!node) return nullptr;
  while (node->_last_child) node = node->_last_child;
  return const_cast<node_c*>(node);
}

node_c* tree_c::last() const { return last_descendant(_root); }

node_c* tree_c::find_node(const char* name, node_c* start, bool case_sensitive) const {
  for (node_c* n = start ? start : _root; n; n = next_in_order(n))
    if (n->compare_name(name, case_sensitive) == 0) return n;
  return nullptr;
}

node_c* tree_c::find_by_data(const void* user_data, node_c* start) const {
  for (node_c* n = start ? start : _root; n; n = next_in_order(n))
    if (n->_user_data == user_data) return n;
  return nullptr;
}

node_c* tree_c::find_by_key(const node_c* key, node_c* start) const {
  for (node_c* n = start ? start : _root; n; n = next_in_order(n))
    if (n->compare(key) == 0) return n;
  return nullptr;
}

node_c* tree_c::find_by_tree_key(const node_c* key, node_c* start) const {
  for (node_c* n = start ? start : _root; n; n = next_in_order(n))
    if (compare_nodes(n, key) == 0) return n;
  return nullptr;
}
