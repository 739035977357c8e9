// The failover cluster's side of a switch-over whose master is a cluster:
// whether a computer account is already a trustee of the cluster's account in
// the directory, and replacing the Network Name resource of the old name by
// one of the new name, the file servers' dependencies moved onto it.
//
//   ptr_string_list_c messages;
//   if (!ms_cluster_util_ex_c::is_computer_clustered_trustee("FS1"))
//     ok = ms_cluster_util_ex_c::recreate_network_name_resource(messages, "10.0.0.5", "FS1", "FS1-R");
//
// A replacement that fails once the old resource is deleted puts it back (its
// "Name", its dependencies, the file servers on it) before answering false.
#pragma once

class ptr_string_list_c;

class ms_cluster_util_ex_c {
 public:
  static bool is_computer_clustered_trustee(const char* computer);
  // True when the computer's account was found; trustee: whether the
  // cluster's account ("<cluster>$") is a trustee in its descriptor.
  static bool is_computer_clustered_by_ad(const char* computer, const char* cluster, bool* trustee);
  static bool recreate_network_name_resource(ptr_string_list_c& messages, const char* address, const char* old_name,
                                             const char* new_name);
  // The file servers of the group that depend on a Network Name of the old or
  // the new name lose that dependency; resources receives their names.
  static bool remove_res_dependencies(const char* group, const char* old_name, const char* new_name,
                                      ptr_string_list_c& resources);
  static bool add_res_dependencies(const char* network_name, ptr_string_list_c& resources);
};
