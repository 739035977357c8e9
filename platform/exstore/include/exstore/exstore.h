// The host's Exchange 2000/2003 management objects, as a stand-in over the
// directory: a server, storage group or store exists when its directory object
// does (the host's directory, whatever controller a path names). Texts are
// UTF-16 as the objects hand them out; results are HRESULTs.
//
// State under the host root:
//   exstore/state      one setting a line, rewritten whole (temporary, rename):
//                        "fail <call> <count or *> 0x<HRESULT>"  the next count
//                        calls answer the HRESULT (the count goes down as they
//                        are used); calls server.create, server.source,
//                        server.open, server.Name, server.ExchangeVersion,
//                        server.DirectoryServer, server.StorageGroups,
//                        group.create, group.source, group.open, group.Name,
//                        group.PublicStoreDBs, group.MailboxStoreDBs,
//                        group.Delete, store.create, store.source, store.open,
//                        store.Name, store.Status, store.Mount, store.Dismount,
//                        store.Delete, group.save, store.save,
//                        store.FolderTree, store.OfflineAddressList,
//                        store.PublicStoreDB
//                        "mail_domain <domain>"  the mail domain of new public stores
//                        "directory_server <name>"  the DirectoryServer property
//                        "status <store DN> <0-3>"  a store's state (0 mounted,
//                        1 dismounted, 2 mounting, 3 dismounting; the last
//                        line of a store holds); a store
//                        without a line is mounted unless its directory object's
//                        "msExchEDBOffline" is TRUE; every store reads
//                        dismounted while the host's "MSExchangeIS" service
//                        is installed and stopped (or paused)
//                        "folder_url <tree DN><TAB><URL>"  a public-folder tree's
//                        root folder URL (none: empty); calls tree.create,
//                        tree.source, tree.open, tree.RootFolderURL
//   exstore/calls.log  one line a call that reached an object:
//                        "open <source> <mode> <create> <options>",
//                        "mount <DN>", "dismount <DN>", "delete <DN>",
//                        "save <DN>"
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace exstore {

using hresult_t = int32_t;
inline constexpr hresult_t S_OK = 0;
inline constexpr hresult_t E_FAIL = static_cast<hresult_t>(0x80004005u);
inline constexpr hresult_t E_POINTER = static_cast<hresult_t>(0x80004003u);
inline constexpr hresult_t E_INVALIDARG = static_cast<hresult_t>(0x80070057u);
// Open before the object's source was opened, or a property of no source.
inline constexpr hresult_t E_NOT_OPEN = static_cast<hresult_t>(0x80040E1Eu);
// The source names no object of the kind (create option -1: none is made).
inline constexpr hresult_t E_NO_OBJECT = static_cast<hresult_t>(0x80072030u);

// adCreateNonCollection's "fail if missing", the option of an open that
// deletes, and adOpenSource.
inline constexpr int32_t create_fail_if_missing = -1;
inline constexpr int32_t create_for_delete = 0x4000000;
// adCreateOverwrite, the create option of a save.
inline constexpr int32_t create_overwrite = 0x4000000;
inline constexpr hresult_t E_OBJECT_EXISTS = static_cast<hresult_t>(0x80071392u);
inline constexpr uint32_t open_source = 0x800000;
// A mount the store cannot take: offline in the directory, or its database
// file missing.
inline constexpr hresult_t E_STORE_REFUSED = static_cast<hresult_t>(0xC1041724u);

class managed_object_c;

// IDataSource2 of one object: Open binds the object to its source.
class data_source_c {
 public:
  // source: a server's name (ExchangeServer) or a directory path
  // ("LDAP://[server/]<DN>" or a bare DN) of the object. mode 1 read, 3 read
  // and write; only create_fail_if_missing and open_source are known.
  hresult_t Open(const std::u16string& source, const void* active_connection, uint32_t mode, int32_t create,
                 uint32_t options, const char16_t* user, const char16_t* password);
  // Deletes the opened object with everything below it in the directory.
  hresult_t Delete();
  // Creates the object at the path ("LDAP://[server/]<DN>"; the parent must
  // exist) from the properties put on it, then binds to it as Open does.
  // mode 3 and create_overwrite only; an object already there is refused
  // (E_OBJECT_EXISTS): the stand-in never replaces one.
  hresult_t SaveTo(const std::u16string& source, const void* active_connection, uint32_t mode, int32_t create,
                   uint32_t options, const char16_t* user, const char16_t* password);

 private:
  friend class managed_object_c;
  explicit data_source_c(managed_object_c& owner) : _owner(owner) {}
  managed_object_c& _owner;
};

class managed_object_c {
 public:
  virtual ~managed_object_c();
  managed_object_c(const managed_object_c&) = delete;
  managed_object_c& operator=(const managed_object_c&) = delete;
  // The object's data source, valid while the object lives.
  hresult_t get_DataSource(data_source_c** out);
  // The DN the last successful Open bound; empty before.
  const std::string& dn() const { return _dn; }
  uint32_t mode() const { return _mode; }

 protected:
  explicit managed_object_c(const char* kind) : _kind(kind), _source(*this) {}
  friend class data_source_c;
  // The DN of the object the source names, or an HRESULT.
  virtual hresult_t _resolve(const std::string& source, std::string* dn) = 0;
  // The directory object of a save: its class and the attributes the
  // object's properties give (none: the kind cannot be saved).
  virtual hresult_t _save_attributes(const std::string& dn, std::string* object_class,
                                     std::vector<std::pair<std::string, std::string>>* attributes);
  const char* _kind;  // "server" or "group": the calls' prefix
  data_source_c _source;
  std::string _dn;
  uint32_t _mode = 0;
};

class exchange_server_c : public managed_object_c {
 public:
  static hresult_t create(std::unique_ptr<exchange_server_c>* out);
  hresult_t get_Name(std::u16string* out);
  // The server object's "serialNumber".
  hresult_t get_ExchangeVersion(std::u16string* out);
  hresult_t get_DirectoryServer(std::u16string* out);
  // The DNs of its storage groups, in the directory's order.
  hresult_t get_StorageGroups(std::vector<std::u16string>* out);

 private:
  exchange_server_c() : managed_object_c("server") {}
  hresult_t _resolve(const std::string& source, std::string* dn) override;
};

class storage_group_c : public managed_object_c {
 public:
  static hresult_t create(std::unique_ptr<storage_group_c>* out);
  // The DNs of its public (mailbox) stores, in the directory's order.
  hresult_t get_PublicStoreDBs(std::vector<std::u16string>* out);
  hresult_t get_MailboxStoreDBs(std::vector<std::u16string>* out);
  // The name property; a written one is kept by the object alone.
  hresult_t get_Name(std::u16string* out);
  hresult_t put_Name(const std::u16string& name);

 private:
  storage_group_c() : managed_object_c("group") {}
  hresult_t _resolve(const std::string& source, std::string* dn) override;
  hresult_t _stores(const char* call, const char* cls, std::vector<std::u16string>* out);
  hresult_t _save_attributes(const std::string& dn, std::string* object_class,
                             std::vector<std::pair<std::string, std::string>>* attributes) override;
  std::u16string _new_name;
  bool _renamed = false;
};

// A mailbox store (MailboxStoreDB) or a public store (PublicStoreDB).
class store_c : public managed_object_c {
 public:
  static hresult_t create(bool public_store, std::unique_ptr<store_c>* out);
  bool public_store() const { return _public; }
  hresult_t get_Name(std::u16string* out);
  hresult_t get_Status(int32_t* out);
  // The properties a new store is saved with, each an "LDAP://" path or DN of
  // an object that must exist: a public store's folder tree
  // (msExchOwningPFTree), a mailbox store's offline address list
  // (msExchUseOAB) and default public store (msExchHomePublicMDB). A new
  // public store gets a "mail" of "<name without blanks>@<domain>" when the
  // state file holds "mail_domain <domain>" (the address the recipient
  // service would stamp), and a "legacyExchangeDN" below its server's.
  hresult_t put_FolderTree(const std::u16string& path);
  hresult_t put_OfflineAddressList(const std::u16string& path);
  hresult_t put_PublicStoreDB(const std::u16string& path);
  // time_out is not waited on: the state changes at once.
  hresult_t Mount(int32_t time_out);
  hresult_t Dismount(int32_t time_out);

 private:
  explicit store_c(bool public_store) : managed_object_c("store"), _public(public_store) {}
  hresult_t _resolve(const std::string& source, std::string* dn) override;
  hresult_t _save_attributes(const std::string& dn, std::string* object_class,
                             std::vector<std::pair<std::string, std::string>>* attributes) override;
  hresult_t _put_link(const char* call, const std::u16string& path, std::string* dn);
  bool _public;
  std::string _folder_tree, _offline_address_list, _public_store;
};

// A public-folder tree (FolderTree), opened on its msExchPFTree object.
class folder_tree_c : public managed_object_c {
 public:
  static hresult_t create(std::unique_ptr<folder_tree_c>* out);
  hresult_t get_RootFolderURL(std::u16string* out);

 private:
  folder_tree_c() : managed_object_c("tree") {}
  hresult_t _resolve(const std::string& source, std::string* dn) override;
};

// The DN a directory path names: after "LDAP://" and a server part (text up to
// the first "/" that holds no "="), or the whole text. Empty when none.
std::string dn_of_path(const std::string& path);

}  // namespace exstore
