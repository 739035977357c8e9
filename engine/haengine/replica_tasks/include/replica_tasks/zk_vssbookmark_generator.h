// Consistency bookmarks through the maker's VSS provider: while a snapshot
// set with the provider's volumes is committed, the provider signals
// "Global\{SET}", the bookmark routine runs (the writer's data is frozen) and
// "Global\{SET}_DONE" lets the provider go on. The snapshot is only the
// vehicle: a backup-context copy that goes with the requestor.
//
//   BookmarkInfo info{scenario_id, "name", scenario};
//   if (!zkvss::GenerateVssBookmark(writer_id, info, &queue_bookmark)) notify_user();
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "named_event/named_event.h"
#include "named_event/named_mutex.h"
#include "platform/vss.h"

// A namespace of its own: the scenario runtime's narrow requestor interface
// carries the name CVssBookmarkRequestor in the global namespace.
namespace zkvss {

struct BookmarkInfo {
  int32_t scenario_id = 0;
  std::string name;
  void* context = nullptr;  // the caller's scenario object
};

// 0 when the bookmark was queued.
using BookmarkRoutine = uint32_t (*)(BookmarkInfo* info);

class IVssLogger {
 public:
  enum { LEVEL_NONE = 0, LEVEL_ERROR = 1, LEVEL_WARNING = 2, LEVEL_INFO = 3 };
  virtual void Trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual ~IVssLogger() = default;
  virtual void Release() { delete this; }
};

// Writes to the engine trace, at most 4095 characters a line.
class zk_vss_logger : public IVssLogger {
 public:
  void Trace(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
};

class CVssSimpleMutexWrapper {
 public:
  CVssSimpleMutexWrapper(const char* name, IVssLogger* logger);
  ~CVssSimpleMutexWrapper();
  // 0 or 128 (abandoned): owned; 258 time-out; 87 without a mutex.
  uint32_t Wait(uint32_t ms);
  void Release();

 private:
  IVssLogger* m_logger;
  plat::named_mutex_c m_mutex;
  bool m_owned = false;
};

inline constexpr plat::vss::id_s hyperv_writer_id = {0x66841CD4, 0x6DED, 0x4F4B, {0x8F, 0x17, 0xFD, 0x23, 0xF8, 0xDD, 0xC3, 0xDE}};
inline constexpr const char* bookmark_mutex_name = "Global\\Keldrane TDX VSS Bookmark Event Object";

class CVssBookmarkRequestor {
 public:
  explicit CVssBookmarkRequestor(IVssLogger* logger, plat::vss::id_s provider = plat::vss::bookmark_provider_id());
  ~CVssBookmarkRequestor();

  static bool CheckWriterExisted(const plat::vss::id_s& writer, int* exists, int* has_no_volume);

  int SetWriterSelected(const plat::vss::id_s& writer);
  int Initialize();
  int UnInitialize();
  int PrepareSnapshot();
  int CreateSnashot();
  int CompleteSnapshot();

  const plat::vss::id_s& SnapshotSetId() const { return m_setId; }
  const plat::vss::id_s& WriterId() const { return m_writerId; }
  plat::vss::HRESULT LastResult() const { return m_lastResult; }
  // How long PrepareSnapshot waits for the global mutex.
  void SetMutexWait(uint32_t ms) { m_mutexWaitMs = ms; }

 private:
  struct volume_s {
    std::string name;
    plat::vss::id_s snapshot;
    plat::vss::id_s provider;
  };
  struct component_s {
    plat::vss::id_s instance, writer;
    int32_t type;
    std::string path, name;
  };

  int InitVss();
  void UnInitVss();
  int GatherVssWriterMetadata();
  const plat::vss::writer_s* GetWriterMetadata(const plat::vss::id_s& writer, plat::vss::id_s* instance);
  int AddWriterComponentForBackup();
  int AddWriterComponent(const plat::vss::writer_s& meta, const plat::vss::id_s& instance, const char* path,
                         const char* name, int depth);
  int AddComponent(const plat::vss::writer_s& meta, const plat::vss::id_s& instance,
                   const plat::vss::component_s& c, bool add_itself, int depth);
  int CheckWriterStatus();
  int AsyncWaitVss(std::unique_ptr<plat::vss::async_c>& async, const char* what);
  void RemoveVolumeSnapshotMapList() { m_volumes.clear(); }
  int Fail(plat::vss::HRESULT hr) {
    m_lastResult = hr;
    return 0;
  }

  plat::vss::id_s m_providerId;
  uint32_t m_context = 0;
  std::unique_ptr<plat::vss::backup_components_c> m_backup;
  int32_t m_backupType = 5;  // copy backup
  plat::vss::id_s m_writerId;
  plat::vss::id_s m_setId;
  std::vector<volume_s> m_volumes;
  std::vector<component_s> m_components;
  bool m_metadataGathered = false;
  IVssLogger* m_logger;
  plat::vss::HRESULT m_lastResult = 0;
  uint32_t m_mutexWaitMs = 300000;
};

class CVssBookmarkGenerator {
 public:
  explicit CVssBookmarkGenerator(IVssLogger* logger);
  ~CVssBookmarkGenerator();

  int SetBookmarkInfo(const BookmarkInfo* info);
  int SetBookmarkRoutine(BookmarkRoutine routine);
  int SetBookmarkVssWriter(const plat::vss::id_s& writer);
  int GenerateBookmark();
  // The length of each of the six waits for the provider's signal.
  void SetWaitSlice(uint32_t ms) { m_waitSliceMs = ms; }
  CVssBookmarkRequestor* Requestor() { return m_requestor.get(); }

 private:
  int CreateBookmarkEvents();
  int StartBookmarkThread();
  uint32_t BookmarkThreadFunc();

  BookmarkInfo m_info;
  BookmarkRoutine m_routine = nullptr;
  IVssLogger* m_logger;
  std::unique_ptr<CVssBookmarkRequestor> m_requestor;
  plat::named_event_c m_bookmarkEvent, m_doneEvent, m_nonHyperVEvent;
  std::thread m_thread;
  uint32_t m_exitCode = 0;
  uint32_t m_waitSliceMs = 10000;
};

bool GenerateVssBookmark(const plat::vss::id_s& writer, const BookmarkInfo& info, BookmarkRoutine routine);

}  // namespace zkvss
