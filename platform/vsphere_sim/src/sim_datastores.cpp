// The fake endpoint's search by address, datastores and the files on them:
// every file operation works on the datastore directories under the root.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "sim_service.h"

namespace vsphere_sim {

namespace {

namespace fs = std::filesystem;

// A file of a datastore path that stays beneath the datastore directories
// once links are followed; empty otherwise.
std::string contained_file(const endpoint_c& ep, const std::string& path) {
  const std::string file = datastore_file(ep, path);
  if (file.empty()) return file;
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(ep.root + "/vsphere/datastores", ec);
  const fs::path real = fs::weakly_canonical(fs::path(file).parent_path(), ec);
  if (ec) return std::string();
  const std::string t = top.string() + "/", r = real.string() + "/";
  return r.compare(0, t.size(), t) == 0 ? file : std::string();
}

// The datastore's name of a path "[name] ...".
std::string datastore_of(const std::string& path) {
  const size_t close = path.find(']');
  return path.size() > 1 && path[0] == '[' && close != std::string::npos ? path.substr(1, close - 1) : std::string();
}

// A folder of a datastore: "[ds] " or "[ds] a/b/"; empty when it would leave it.
std::string folder_dir(const endpoint_c& ep, const std::string& folder) {
  const std::string ds = datastore_of(folder);
  if (ds.empty() || folder.compare(ds.size() + 2, 1, " ") != 0) return std::string();
  const std::string inside = folder.substr(ds.size() + 3);
  if (inside.empty()) return contained_file(ep, "[" + ds + "] .probe").empty() ? std::string()
                                                                             : ep.root + "/vsphere/datastores/" + ds;
  if (inside.back() != '/') return std::string();
  return contained_file(ep, folder.substr(0, folder.size() - 1));
}

bool safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\[]\0", 5)) == std::string::npos;
}

}  // namespace

object_s* service_c::datastore(const ns1__ManagedObjectReference* r) {
  if (!r) return nullptr;
  auto o = ep->objects.find(r->__item);
  return o == ep->objects.end() || o->second.type != "Datastore" ? nullptr : &o->second;
}

int service_c::FindAllByIp(ns1__FindAllByIpRequestType* req, _ns1__FindAllByIpResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("FindAllByIp _this=" + show(req->_USCOREthis) + " datacenter=" + show(req->datacenter) + " ip=" + req->ip +
          " vmSearch=" + (req->vmSearch ? "true" : "false"));
  if (int f = check("FindAllByIp", true)) return f;
  // In the inventory's order, depth first as the file nests the objects.
  std::vector<std::string> todo{ep->root_folder};
  size_t seen = 0;
  while (!todo.empty() && ++seen <= ep->objects.size()) {
    const object_s& o = ep->objects[todo.front()];
    todo.erase(todo.begin());
    todo.insert(todo.begin(), o.children.begin(), o.children.end());
    if (o.type != "VirtualMachine" || !req->vmSearch) continue;
    auto guest = o.xml.find("guest");
    if (guest != o.xml.end() && element(guest->second.body, "ipAddress") == xml_escape(req->ip))
      resp.returnval.push_back(ref("VirtualMachine", o.id));
  }
  return SOAP_OK;
}

int service_c::CreateNasDatastore(ns1__CreateNasDatastoreRequestType* req, _ns1__CreateNasDatastoreResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  const ns1__HostNasVolumeSpec* s = req->settings;
  auto opt = [](const std::string* v) { return v ? "\"" + *v + "\"" : std::string("-"); };
  ep->log("CreateNasDatastore _this=" + show(req->_USCOREthis) +
          (s ? " remoteHost=" + s->remoteHost + " remotePath=" + s->remotePath + " localPath=" + s->localPath +
                   " accessMode=" + s->accessMode + " type=" + opt(s->type) + " userName=" + opt(s->userName) +
                   " password=" + (s->password ? "\"***\"" : "-")
             : std::string()));
  if (int f = check("CreateNasDatastore", true)) return f;
  const std::string system = req->_USCOREthis ? req->_USCOREthis->__item : std::string();
  const std::string host_id = system.compare(0, 16, "datastoreSystem-") == 0 ? system.substr(16) : std::string();
  auto host = ep->objects.find(host_id);
  if (!s || host == ep->objects.end() || host->second.type != "HostSystem") return fault("NotFound");
  if (!safe_name(s->localPath)) return fault("InvalidArgument");
  for (const auto& kv : ep->objects)
    if (kv.second.type == "Datastore" && kv.second.name == s->localPath) return fault("AlreadyExists");
  // Into the datastore folder of the host's datacenter.
  std::string at = host_id;
  while (!at.empty() && ep->objects[at].type != "Datacenter") at = ep->objects[at].parent;
  std::string folder;
  for (const std::string& c : at.empty() ? std::vector<std::string>() : ep->objects[at].children)
    if (ep->objects[c].role == "datastoreFolder") folder = c;
  if (folder.empty()) return fault("NotFound");
  object_s d;
  d.type = "Datastore";
  d.id = "datastore-" + std::to_string(ep->next_id++);
  d.name = s->localPath;
  d.parent = folder;
  const std::string name = xml_escape(d.name);
  d.xml["summary"] = {"DatastoreSummary", "<datastore type=\"Datastore\">" + d.id + "</datastore><name>" + name +
                                              "</name><url>ds:///vmfs/volumes/" + d.id + "/</url><capacity>1099511627776"
                                              "</capacity><freeSpace>549755813888</freeSpace><accessible>true"
                                              "</accessible><type>NFS</type>"};
  d.xml["info"] = {"NasDatastoreInfo", "<name>" + name + "</name><url>ds:///vmfs/volumes/" + d.id +
                                           "/</url><freeSpace>549755813888</freeSpace><maxFileSize>68719476736"
                                           "</maxFileSize><nas><name>" + name + "</name><capacity>1099511627776"
                                           "</capacity><remoteHost>" + xml_escape(s->remoteHost) + "</remoteHost>"
                                           "<remotePath>" + xml_escape(s->remotePath) + "</remotePath></nas>"};
  host->second.refs["datastore"].push_back("Datastore:" + d.id);
  ep->objects[folder].children.push_back(d.id);
  std::error_code ec;
  fs::create_directories(ep->root + "/vsphere/datastores/" + d.name, ec);
  resp.returnval = ref("Datastore", d.id);
  ep->objects[d.id] = d;
  ep->save();
  return SOAP_OK;
}

int service_c::DestroyDatastore(ns1__DestroyDatastoreRequestType* req, _ns1__DestroyDatastoreResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("DestroyDatastore _this=" + show(req->_USCOREthis));
  if (int f = check("DestroyDatastore", true)) return f;
  object_s* d = datastore(req->_USCOREthis);
  if (!d) return fault("NotFound");
  const std::string id = d->id, ref_text = "Datastore:" + d->id;
  auto& siblings = ep->objects[d->parent].children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
  for (auto& kv : ep->objects)
    for (auto& r : kv.second.refs) r.second.erase(std::remove(r.second.begin(), r.second.end(), ref_text), r.second.end());
  ep->objects.erase(id);
  ep->save();
  return SOAP_OK;
}

int service_c::RenameDatastore(ns1__RenameDatastoreRequestType* req, _ns1__RenameDatastoreResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RenameDatastore _this=" + show(req->_USCOREthis) + " newName=" + req->newName);
  if (int f = check("RenameDatastore", true)) return f;
  object_s* d = datastore(req->_USCOREthis);
  if (!d) return fault("NotFound");
  if (!safe_name(req->newName)) return fault("InvalidArgument");
  for (const auto& kv : ep->objects)
    if (kv.second.type == "Datastore" && kv.second.name == req->newName) return fault("AlreadyExists");
  std::error_code ec;
  fs::rename(ep->root + "/vsphere/datastores/" + d->name, ep->root + "/vsphere/datastores/" + req->newName, ec);
  d->name = req->newName;
  for (const char* p : {"summary", "info"}) {
    auto x = d->xml.find(p);
    if (x == d->xml.end()) continue;
    std::string& body = x->second.body;
    const size_t a = body.find("<name>"), b = body.find("</name>");
    if (a != std::string::npos && b != std::string::npos && b > a) body.replace(a + 6, b - a - 6, xml_escape(d->name));
  }
  ep->save();
  return SOAP_OK;
}

int service_c::RefreshDatastoreStorageInfo(ns1__RefreshDatastoreStorageInfoRequestType* req,
                                           _ns1__RefreshDatastoreStorageInfoResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RefreshDatastoreStorageInfo _this=" + show(req->_USCOREthis));
  if (int f = check("RefreshDatastoreStorageInfo", true)) return f;
  return datastore(req->_USCOREthis) ? SOAP_OK : fault("NotFound");
}

int service_c::SearchDatastore_USCORETask(ns1__SearchDatastore_USCORETaskRequestType* req,
                                          _ns1__SearchDatastore_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  std::string patterns;
  if (req->searchSpec)
    for (const std::string& p : req->searchSpec->matchPattern) patterns += (patterns.empty() ? "" : ",") + p;
  ep->log("SearchDatastore_Task _this=" + show(req->_USCOREthis) + " datastorePath=\"" + req->datastorePath +
          "\" matchPattern=" + patterns);
  if (int f = check("SearchDatastore_Task", true)) return f;
  const std::string browser = req->_USCOREthis ? req->_USCOREthis->__item : std::string();
  const std::string prefix = "datastoreBrowser-";
  auto d = ep->objects.find(browser.compare(0, prefix.size(), prefix) == 0 ? browser.substr(prefix.size()) : "");
  if (d == ep->objects.end() || d->second.type != "Datastore") return fault("NotFound");
  // The browser searches its own datastore only.
  if (datastore_of(req->datastorePath) != d->second.name) return fault("FileNotFound");
  const std::string dir = folder_dir(*ep, req->datastorePath);
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fault("FileNotFound");
  std::string body = "<datastore type=\"Datastore\">" + d->second.id + "</datastore><folderPath>" +
                     xml_escape(req->datastorePath) + "</folderPath>";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    bool match = !req->searchSpec || req->searchSpec->matchPattern.empty();
    if (req->searchSpec)
      for (const std::string& p : req->searchSpec->matchPattern) match = match || fnmatch(p.c_str(), name.c_str(), 0) == 0;
    if (!match) continue;
    std::error_code size_ec;
    const uintmax_t size = e.is_regular_file(size_ec) ? e.file_size(size_ec) : 0;
    body += "<file xsi:type=\"" + std::string("FileInfo") + "\"><path>" +
            xml_escape(name) + "</path><fileSize>" + std::to_string(size) + "</fileSize></file>";
  }
  if (new_task("SearchDatastore_Task", d->second.id, &resp.returnval)) {
    task_s& t = ep->tasks[resp.returnval->__item];
    t.result_body = body;
    t.result_body_type = "HostDatastoreBrowserSearchResults";
  }
  return SOAP_OK;
}

int service_c::DeleteDatastoreFile_USCORETask(ns1__DeleteDatastoreFile_USCORETaskRequestType* req,
                                              _ns1__DeleteDatastoreFile_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("DeleteDatastoreFile_Task _this=" + show(req->_USCOREthis) + " name=" + req->name +
          " datacenter=" + show(req->datacenter));
  if (int f = check("DeleteDatastoreFile_Task", true)) return f;
  const std::string file = contained_file(*ep, req->name);
  if (file.empty()) return fault("InvalidArgument");
  if (!exists(file)) return fault("FileNotFound");
  if (new_task("DeleteDatastoreFile_Task", "", &resp.returnval)) {
    // A folder goes with what it holds; a link is removed, not followed.
    std::error_code ec;
    fs::remove_all(file, ec);
  }
  return SOAP_OK;
}

int service_c::CopyDatastoreFile_USCORETask(ns1__CopyDatastoreFile_USCORETaskRequestType* req,
                                            _ns1__CopyDatastoreFile_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  const bool force = req->force && *req->force;
  ep->log("CopyDatastoreFile_Task _this=" + show(req->_USCOREthis) + " sourceName=" + req->sourceName +
          " destinationName=" + req->destinationName + " force=" + (req->force ? (force ? "true" : "false") : "-"));
  if (int f = check("CopyDatastoreFile_Task", true)) return f;
  const std::string from = contained_file(*ep, req->sourceName), to = contained_file(*ep, req->destinationName);
  if (from.empty() || to.empty()) return fault("InvalidArgument");
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fault("FileNotFound");
  if (exists(to) && !force) return fault("FileAlreadyExists");
  if (new_task("CopyDatastoreFile_Task", "", &resp.returnval)) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) ep->tasks[resp.returnval->__item].error = "Cannot copy: " + ec.message();
  }
  return SOAP_OK;
}

int service_c::DeleteVirtualDisk_USCORETask(ns1__DeleteVirtualDisk_USCORETaskRequestType* req,
                                            _ns1__DeleteVirtualDisk_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("DeleteVirtualDisk_Task _this=" + show(req->_USCOREthis) + " name=" + req->name +
          " datacenter=" + show(req->datacenter));
  if (int f = check("DeleteVirtualDisk_Task", true)) return f;
  const std::string file = contained_file(*ep, req->name);
  if (file.empty()) return fault("InvalidArgument");
  if (!exists(file)) return fault("FileNotFound");
  if (new_task("DeleteVirtualDisk_Task", "", &resp.returnval)) {
    std::error_code ec;
    fs::remove(file, ec);
    if (file.size() > 5 && file.compare(file.size() - 5, 5, ".vmdk") == 0)
      fs::remove(file.substr(0, file.size() - 5) + "-flat.vmdk", ec);
  }
  return SOAP_OK;
}

int service_c::MakeDirectory(ns1__MakeDirectoryRequestType* req, _ns1__MakeDirectoryResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  const bool parents = req->createParentDirectories && *req->createParentDirectories;
  ep->log("MakeDirectory _this=" + show(req->_USCOREthis) + " name=" + req->name + " datacenter=" +
          show(req->datacenter) + " createParentDirectories=" + (parents ? "true" : "false"));
  if (int f = check("MakeDirectory", true)) return f;
  const std::string dir = contained_file(*ep, req->name);
  if (dir.empty()) return fault("InvalidDatastorePath");
  if (exists(dir)) return fault("FileAlreadyExists");
  if (!parents && !exists(fs::path(dir).parent_path().string())) return fault("FileNotFound");
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? fault("CannotCreateFile") : SOAP_OK;
}

int service_c::CreateVirtualDisk_USCORETask(ns1__CreateVirtualDisk_USCORETaskRequestType* req,
                                            _ns1__CreateVirtualDisk_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  const auto* disk = dynamic_cast<const ns1__FileBackedVirtualDiskSpec*>(req->settings);
  ep->log("CreateVirtualDisk_Task _this=" + show(req->_USCOREthis) + " name=" + req->name + " datacenter=" +
          show(req->datacenter) + (disk ? " diskType=" + disk->diskType + " adapterType=" + disk->adapterType +
                                              " capacityKb=" + std::to_string(disk->capacityKb)
                                        : std::string(" settings=-")));
  if (int f = check("CreateVirtualDisk_Task", true)) return f;
  const std::string file = contained_file(*ep, req->name);
  if (file.empty() || !disk) return fault("InvalidArgument");
  // The folder must be there: the API makes no folders for a disk.
  if (!exists(fs::path(file).parent_path().string())) return fault("FileNotFound");
  if (exists(file)) return fault("FileAlreadyExists");
  if (disk->capacityKb <= 0 || (disk->diskType != "thin" && disk->diskType != "preallocated"))
    return fault("InvalidArgument");
  if (new_task("CreateVirtualDisk_Task", "", &resp.returnval) &&
      !make_disk(file, disk->capacityKb, disk->diskType == "thin"))
    return fault("CannotCreateFile");
  return SOAP_OK;
}

}  // namespace vsphere_sim
