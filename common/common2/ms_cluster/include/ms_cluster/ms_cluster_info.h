// A snapshot of the failover cluster as this node sees it: the cluster's name
// and version, its nodes with the groups each one owned when it was read and
// their interfaces, the groups' resources with the values redirection needs
// (addresses, network names, drive roots, share paths, command lines), and the
// cluster's networks. Read from the cluster by the constructor (or built empty
// for read_from_xml); printed into the host description log and exchanged as
// the XML element "cluster_configuration".
//
//   ms_cluster_info_c info;                       // reads the cluster
//   if (ms_cluster_info_group_c* g = info.find_group("10.0.0.5")) ...
//   info.save_to_xml(parent);                     // "cluster_configuration"
//
// Nothing fails upward: what cannot be read stays empty. One thread at a time.
#pragma once
#include <memory>
#include <string>
#include <vector>

class FILE_c;
class ms_cluster_utl_c;
class xml_item_c;

class ms_cluster_info_property_c {
 public:
  ms_cluster_info_property_c() = default;
  ms_cluster_info_property_c(std::string name_, std::string value_) : name(std::move(name_)), value(std::move(value_)) {}
  virtual ~ms_cluster_info_property_c() = default;
  bool Equal(const ms_cluster_info_property_c& other) const { return name == other.name && value == other.value; }
  void print(FILE_c* file) const;
  void save_to_xml(xml_item_c* parent) const;
  bool read_from_xml(const xml_item_c* item);

  std::string name, value;
};

class ms_cluster_info_nic_c {
 public:
  ms_cluster_info_nic_c() = default;
  ms_cluster_info_nic_c(const std::string& nic, ms_cluster_utl_c& clu);
  virtual ~ms_cluster_info_nic_c() = default;
  void print(FILE_c* file) const;
  void save_to_xml(xml_item_c* parent) const;
  bool read_from_xml(const xml_item_c* item);

  std::string name, adapter, address, description, network;
};

class ms_cluster_info_network_c {
 public:
  ms_cluster_info_network_c() = default;
  ms_cluster_info_network_c(const std::string& network, ms_cluster_utl_c& clu);
  virtual ~ms_cluster_info_network_c() = default;
  // The network's interfaces from the cluster (the snapshot leaves them to XML).
  void read_nics(ms_cluster_utl_c& clu);
  void print(FILE_c* file) const;
  void save_to_xml(xml_item_c* parent) const;
  bool read_from_xml(const xml_item_c* item);

  std::string name, address, address_mask, description, role;
  std::vector<std::unique_ptr<ms_cluster_info_nic_c>> nics;
};

class ms_cluster_info_resource_c {
 public:
  ms_cluster_info_resource_c() = default;
  ms_cluster_info_resource_c(const std::string& resource, ms_cluster_utl_c& clu);
  virtual ~ms_cluster_info_resource_c() = default;
  // The resources this one depends on, by name (the snapshot leaves them to XML).
  void read_dependencies(ms_cluster_utl_c& clu);
  const ms_cluster_info_property_c* find_property(const std::string& property) const;
  bool is_disk() const;
  void print(FILE_c* file) const;
  void save_to_xml(xml_item_c* parent) const;
  bool read_from_xml(const xml_item_c* item);

  std::string name, type, value, network_name, online;
  std::vector<std::unique_ptr<ms_cluster_info_resource_c>> dependencies;
  std::vector<std::unique_ptr<ms_cluster_info_property_c>> properties;
};

class ms_cluster_info_group_c {
 public:
  ms_cluster_info_group_c() = default;
  ms_cluster_info_group_c(const std::string& group, const std::string& owner, ms_cluster_utl_c& clu);
  virtual ~ms_cluster_info_group_c() = default;
  // Type and, when given, name compared exactly.
  ms_cluster_info_resource_c* find_resource(const std::string& resource_type, const char* resource_name = nullptr) const;
  // An address equal to value (any case), or a disk whose drive roots hold it (any case).
  ms_cluster_info_resource_c* find_resource_by_value(const std::string& text) const;
  bool get_resources(const std::string& resource_type, std::vector<ms_cluster_info_resource_c*>* out) const;
  // Whether a disk of the group holds the drive ("f" matches "F:/").
  bool find_drive_by_value(char letter) const;
  void get_group_disk_values(std::vector<std::string>* out) const;
  void print(FILE_c* file) const;
  void save_to_xml(xml_item_c* parent) const;
  bool read_from_xml(const xml_item_c* item);

  std::string name, group_owner_node;
  std::vector<std::unique_ptr<ms_cluster_info_resource_c>> resources;
};

class ms_cluster_info_node_c {
 public:
  ms_cluster_info_node_c() = default;
  ms_cluster_info_node_c(const std::string& node, ms_cluster_utl_c& clu);
  virtual ~ms_cluster_info_node_c() = default;
  void print(FILE_c* file) const;
  void save_to_xml(xml_item_c* parent) const;
  bool read_from_xml(const xml_item_c* item);

  std::string name, description, os_version;
  std::vector<std::unique_ptr<ms_cluster_info_group_c>> groups;
  std::vector<std::unique_ptr<ms_cluster_info_nic_c>> nics;
};

class ms_cluster_info_c {
 public:
  // Reads the cluster (init).
  ms_cluster_info_c();
  struct empty_t {};
  // Nothing read: for read_from_xml.
  explicit ms_cluster_info_c(empty_t) {}
  virtual ~ms_cluster_info_c() = default;
  ms_cluster_info_c(const ms_cluster_info_c&) = delete;
  ms_cluster_info_c& operator=(const ms_cluster_info_c&) = delete;

  void init();
  // The network names of the resources that carry one, as last built (init or
  // save_to_xml; a read leaves none).
  bool get_network_names(std::vector<std::string>* out) const;
  ms_cluster_info_group_c* find_group(const std::string& text) const;
  // Appends "cluster_configuration" to parent (built and dropped without one).
  void save_to_xml(xml_item_c* parent);
  // The first "cluster_configuration" at or below item; false (and empty) without one.
  bool read_from_xml(const xml_item_c* item);
  // The description as XML between two banner lines; a file not open gets nothing.
  void print(FILE_c* file);
  // The XML document print writes between its banners.
  std::string xml_text();

  std::string name, version;
  std::vector<std::unique_ptr<ms_cluster_info_node_c>> nodes;
  std::vector<std::unique_ptr<ms_cluster_info_network_c>> networks;

 private:
  void _clean();
  void _make_network_names_list();
  // Not owned: resources inside nodes' groups.
  std::vector<const ms_cluster_info_resource_c*> _network_names;
};
