// What the bookmarks of a scenario call outside the scenario runtime: VSS
// snapshots of the scenario's volumes with the applications' writers, the VSS
// bookmark requestor and the SharePoint configuration. Each is a narrow
// interface with only the calls the scenario object makes.
//
// They are reached through one provider, the engine environment's
// "bookmarks" (engine_env.h). The program's is host_bookmark_subsystems_c:
// shadow copies through the host's VSS, no bookmark requestor or SharePoint
// configuration; tests set doubles.
//
//   volume_snapshot_man_c request(provider->new_vss_snapshot(), id, name);
//   if (request.implementation()->is_available())   // under volume_snapshot_man_c::lock()
//     ok = request.create_snapshot(&volumes, "ConsistencyBookmark", 128, &ids);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage_utilities/volume_snapshot_man.h"

// Asks VSS whether a writer is registered.
class CVssBookmarkRequestor {
 public:
  virtual ~CVssBookmarkRequestor() = default;
  // registered; no_volume: the writer has no volume for a snapshot.
  virtual bool CheckWriterExisted(const std::string& writer_id, bool* registered, bool* no_volume) = 0;
};

// The SharePoint farm of this server as a bookmark needs it (sharepoint_iis's
// sps_config_c is the farm itself).
class sps_bookmark_config_i {
 public:
  virtual ~sps_bookmark_config_i() = default;
  // False when SharePoint is not installed or the server is in no farm.
  virtual bool initialize() = 0;
  virtual bool register_vss_writer() = 0;
};

// The provider; every member gives null by default.
class bookmark_subsystems_c {
 public:
  virtual ~bookmark_subsystems_c() = default;
  // A new VSS implementation, owned by the caller.
  virtual volume_snapshot_c* new_vss_snapshot() { return nullptr; }
  virtual CVssBookmarkRequestor* vss_bookmark_requestor() { return nullptr; }
  // A new SharePoint configuration, owned by the caller.
  virtual sps_bookmark_config_i* new_sps_config() { return nullptr; }
};

// The program's provider.
class host_bookmark_subsystems_c : public bookmark_subsystems_c {
 public:
  volume_snapshot_c* new_vss_snapshot() override { return new vss_snapshot_c; }
};
