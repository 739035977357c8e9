// The hosts of a scenario as a tree of indexes beside its configuration tree:
// the root is the master (index 1); each node points at its host's
// "ReplNode" item and owns the host's root directories. Indexes never repeat
// within a tree's life: new ones come from the highest index held so far.
#pragma once
#include <cstdint>

#include "scenario_conf/host_index.h"
#include "utl/array.h"
#include "utl/generic_tree.h"
#include "utl/xml_tree.h"

class root_dir_c;
class utl_stream_c;

class host_index_tree_c {
 public:
  static constexpr uint64_t master_index = host_index_n::master;
  static constexpr uint64_t manager_index = host_index_n::manager;

  struct host_index_node_s : public generic_node_c {
    uint64_t index;
    xml_item_c* item = nullptr;               // not owned
    array_ct<root_dir_c>* root_dirs = nullptr;  // owned

    explicit host_index_node_s(uint64_t host_index) : index(host_index) {}
    ~host_index_node_s() override;
    // Forgets the item and deletes the root directories.
    virtual void reset();
  };

  host_index_tree_c();
  // The shape of the other tree: its indexes, not its items or root directories.
  explicit host_index_tree_c(const host_index_tree_c& other);
  host_index_tree_c& operator=(const host_index_tree_c&) = delete;
  virtual ~host_index_tree_c();

  host_index_node_s* find_host_node(uint64_t index) const;
  // Depth-first: parent before children; 0 at the end or for an unknown index.
  uint64_t next_host_index(uint64_t index) const;
  uint64_t first_child_index(uint64_t index) const;
  uint64_t next_sibling_index(uint64_t index) const;
  uint64_t parent_index(uint64_t index) const;
  uint64_t count_hosts() const;
  uint64_t count_children(uint64_t index, bool recursive) const;
  uint64_t index_of_item(const xml_item_c* item) const;
  xml_item_c* host_item(uint64_t index) const;
  array_ct<root_dir_c>* host_root_dirs(uint64_t index) const;
  uint64_t highest_index() const { return _highest; }

  // Places a host under its parent and gives it the item and root
  // directories; false (root_dirs not taken) when the parent does not fit.
  bool set_host(xml_item_c* item, array_ct<root_dir_c>* root_dirs, uint64_t index, uint64_t parent);
  // new_index 0 takes the highest index plus one; 0 on failure.
  uint64_t add_host(uint64_t parent, uint64_t new_index);
  // The subtree goes; the configuration tree is not touched.
  bool remove_host(uint64_t index);
  // Also rewrites the "Index" attribute of the first child of the item that has one.
  void renumber_host(uint64_t old_index, uint64_t new_index);
  // Gives root directory k of every host the ID of the master's root
  // directory k: taken from the other tree's master, else a new one.
  void set_root_dir_ids(const host_index_tree_c* other);
  int64_t master_root_dir_position(uint32_t id) const;
  // Every node below the root goes and the root is reset; the highest index stays.
  void clear();
  // Reduces the hosts (and their items) to the master and this host, as index 2
  // (its item's "Index" too).
  bool keep_only_host(uint64_t index);
  // The host becomes the master (index 1), the old master gets its index; the
  // two items' "Index" follow.
  // mode 0 keeps only the chain from the old master to the host; mode 2
  // moves the old master's other children beside it.
  bool make_root(uint64_t index, int mode);
  const char* tree_text(utl_stream_c& stream, const char* prefix) const;

 private:
  using node_t = host_index_node_s;
  node_t* _next_in_order(const node_t* node) const;
  void _delete_with_items(node_t* node);
  // The node's index into its item, as renumber_host writes it.
  void _write_index(node_t* node);

  generic_tree_ct<host_index_node_s> _tree;
  uint64_t _highest = 1;
};
