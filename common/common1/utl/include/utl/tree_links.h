// The parent, sibling and child links that a tree node keeps itself, shared
// by the plain named tree and the typed XML items.
#pragma once
#include <cstddef>

template <class N>
class tree_links_ct {
 public:
  N* parent() const { return _parent; }
  N* next_sibling() const { return _next; }
  N* previous_sibling() const { return _prev; }
  N* first_child() const { return _first_child; }
  N* last_child() const { return _last_child; }
  size_t depth() const {
    size_t d = 0;
    for (const tree_links_ct* p = _parent; p; p = p->_parent) ++d;
    return d;
  }

  // The raw link operations; no checks.
  // Links a detached node under parent before the given child (last when absent).
  static void attach_before(N* node, N* parent, N* before) {
    tree_links_ct* n = node;
    tree_links_ct* p = parent;
    n->_parent = parent;
    n->_next = before;
    n->_prev = before ? static_cast<tree_links_ct*>(before)->_prev : p->_last_child;
    if (n->_prev) static_cast<tree_links_ct*>(n->_prev)->_next = node;
    else p->_first_child = node;
    if (before) static_cast<tree_links_ct*>(before)->_prev = node;
    else p->_last_child = node;
  }
  // Detaches a node from its parent and siblings.
  static void detach_links(N* node) {
    if (!node) return;
    tree_links_ct* n = node;
    if (tree_links_ct* p = n->_parent) {
      if (p->_first_child == node) p->_first_child = n->_next;
      if (p->_last_child == node) p->_last_child = n->_prev;
    }
    if (n->_prev) static_cast<tree_links_ct*>(n->_prev)->_next = n->_next;
    if (n->_next) static_cast<tree_links_ct*>(n->_next)->_prev = n->_prev;
    n->_parent = n->_prev = n->_next = nullptr;
  }
  static bool is_ancestor(const N* candidate, const N* node) {
    if (!candidate || !node) return false;
    for (const tree_links_ct* p = static_cast<const tree_links_ct*>(node)->_parent; p; p = p->_parent)
      if (p == candidate) return true;
    return false;
  }

 protected:
  tree_links_ct() = default;
  ~tree_links_ct() = default;

  N* _parent = nullptr;
  N* _next = nullptr;
  N* _prev = nullptr;
  N* _first_child = nullptr;
  N* _last_child = nullptr;
};
