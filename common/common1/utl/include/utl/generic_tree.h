// The plain named tree under every parsed XML document: nodes keep their
// parent, sibling and child links themselves, a name and one opaque pointer.
#pragma once
#include <cstddef>

#include "utl/tree_links.h"

class node_c : public tree_links_ct<node_c> {
 public:
  node_c(void* user_data = nullptr, const char* name = nullptr);
  // Destroys the children, last to first; a node owns its subtree.
  virtual ~node_c();
  node_c(const node_c&) = delete;
  node_c& operator=(const node_c&) = delete;

  // Byte-wise name order, -1/0/1; an absent name orders first.
  virtual int compare(const node_c* other) const;

  void set_name(const char* text);
  const char* name() const { return _name; }
  int compare_names(const node_c* other) const;
  int compare_name(const char* text, bool case_sensitive) const;

  void* user_data() const { return _user_data; }
  void set_user_data(void* data) { _user_data = data; }
  // Low-level: only the one link changes.
  void set_next_sibling(node_c* node) { _next = node; }
  void set_previous_sibling(node_c* node) { _prev = node; }

 private:
  friend class tree_c;
  char* _name = nullptr;
  void* _user_data = nullptr;
};

class tree_c {
 public:
  explicit tree_c(node_c* root = nullptr);
  virtual ~tree_c();
  tree_c(const tree_c&) = delete;
  tree_c& operator=(const tree_c&) = delete;

  // Every removal ends here, so a derived tree decides how nodes are freed.
  virtual void delete_node(node_c* node);
  virtual void sort_children(node_c* node, bool recursive, int type, node_c** buffer);
  virtual node_c* new_node(void* user_data, const char* name);
  virtual int compare_nodes(const node_c* a, const node_c* b) const;

  node_c* root() const { return _root; }

  // mode 0 first child, 1 last child, 2 ordered by name, 3 by node_c::compare,
  // other values by compare_nodes.
  bool add_child(node_c* node, node_c* parent, int mode);
  bool insert_sibling(node_c* node, node_c* sibling, bool after);
  void unlink(node_c* node);
  void remove_node(node_c* node);
  void remove_children(node_c* node);
  void clear();

  size_t count_children(const node_c* node, bool recursive) const;
  size_t max_fan_out(const node_c* node) const;
  // Types 2 by name, 3 by node_c::compare, 4 stable by compare_nodes; others
  // change nothing. A caller's buffer is used when it holds buffer_size >= the
  // pointers needed; otherwise one is allocated for the call.
  void sort(node_c* node, bool recursive, int type, node_c** buffer = nullptr,
            size_t buffer_size = 0);

  node_c* first() const;
  static node_c* next_in_order(const node_c* node);
  static node_c* previous_in_order(const node_c* node);
  node_c* last() const;
  static node_c* last_descendant(const node_c* node);

  // Searches walk in document order from the start node (the root when absent),
  // the start node itself first.
  node_c* find_node(const char* name, node_c* start, bool case_sensitive) const;
  node_c* find_by_data(const void* user_data, node_c* start) const;
  node_c* find_by_key(const node_c* key, node_c* start) const;
  node_c* find_by_tree_key(const node_c* key, node_c* start) const;

  static node_c* parent(const node_c* node) { return node ? node->_parent : nullptr; }
  static node_c* first_child(const node_c* node) { return node ? node->_first_child : nullptr; }
  static node_c* last_child(const node_c* node) { return node ? node->_last_child : nullptr; }
  static node_c* next_sibling(const node_c* node) { return node ? node->_next : nullptr; }
  static node_c* previous_sibling(const node_c* node) { return node ? node->_prev : nullptr; }
  static bool is_ancestor(const node_c* candidate, const node_c* node) {
    return node_c::is_ancestor(candidate, node);
  }

 protected:
  node_c* _root;

 private:
  int _order(const node_c* node, const node_c* child, int mode) const;
};
