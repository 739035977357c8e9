#include "replica_tasks/zk_vssbookmark_generator.h"

#include <cstdarg>
#include <cstdio>
#include <strings.h>

#include <cctype>
#include <system_error>

#include "named_event/vss_bookmark_provider.h"
#include "platform/com.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace vss = plat::vss;

namespace zkvss {

#define VLOG(level, ...) \
  do {                   \
    if (m_logger) m_logger->Trace((level), __VA_ARGS__); \
  } while (0)

namespace {

using plat::com::hresult_from_win32;

bool same_text(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// The volume that holds a path of a file descriptor: its drive root, or its
// volume GUID root.
std::string volume_of(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return std::string(1, char(std::toupper(path[0]))) + ":\\";
  const auto close = path.find("}\\");
  if (path.rfind("\\\\?\\Volume{", 0) == 0 && close != std::string::npos) return path.substr(0, close + 2);
  return {};
}

}  // namespace

void zk_vss_logger::Trace(int level, const char* format, ...) {
  if (level == LEVEL_NONE) return;
  char buf[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  ZKTR_ENTRY("zk_vss_logger::Trace");
  ZKTR_PRINT(level == LEVEL_ERROR ? TR_ERROR : level == LEVEL_WARNING ? TR_WARNING : TR_DEBUG, "%s\n", buf);
}

CVssSimpleMutexWrapper::CVssSimpleMutexWrapper(const char* name, IVssLogger* logger) : m_logger(logger) {
  if (!m_mutex.open(name))
    VLOG(IVssLogger::LEVEL_ERROR, "CVssSimpleMutexWrapper::CVssSimpleMutexWrapper() : open '%s' failed, rc=%u", name,
         plat::last_error());
}

CVssSimpleMutexWrapper::~CVssSimpleMutexWrapper() { Release(); }

uint32_t CVssSimpleMutexWrapper::Wait(uint32_t ms) {
  if (!m_mutex.is_open()) return plat::ERROR_INVALID_PARAMETER;
  if (m_owned) {
    VLOG(IVssLogger::LEVEL_WARNING, "CVssSimpleMutexWrapper::Wait() : mutex is already owned by this thread.");
    return 0;
  }
  const uint32_t r = m_mutex.wait(ms);
  if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED) m_owned = true;
  return r;
}

void CVssSimpleMutexWrapper::Release() {
  if (m_owned) m_mutex.release();
  m_owned = false;
}

CVssBookmarkRequestor::CVssBookmarkRequestor(IVssLogger* logger, vss::id_s provider)
    : m_providerId(provider), m_logger(logger) {}

CVssBookmarkRequestor::~CVssBookmarkRequestor() { UnInitialize(); }

int CVssBookmarkRequestor::SetWriterSelected(const vss::id_s& writer) {
  if (writer.is_null()) return Fail(vss::VSS_E_INVALIDARG);
  m_writerId = writer;
  return 1;
}

int CVssBookmarkRequestor::AsyncWaitVss(std::unique_ptr<vss::async_c>& async, const char* what) {
  vss::HRESULT hr = async ? async->Wait(vss::INFINITE_WAIT) : vss::VSS_E_BAD_STATE;
  vss::HRESULT status = 0;
  if (hr >= 0) hr = async->QueryStatus(&status);
  async.reset();
  if (hr < 0 || status < 0) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::AsyncWaitVss() : %s failed, hr=0x%08X", what,
         uint32_t(hr < 0 ? hr : status));
    return Fail(hr < 0 ? hr : status);
  }
  return 1;
}

int CVssBookmarkRequestor::Initialize() {
  VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkRequestor::Initialize() : Entered");
  // COM has no part on this host: the requestor facade needs no initialisation.
  if (!InitVss() || !GatherVssWriterMetadata()) return 0;
  VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkRequestor::Initialize() : Exited successfully");
  return 1;
}

int CVssBookmarkRequestor::InitVss() {
  vss::HRESULT hr = vss::CreateVssBackupComponents(&m_backup);
  const char* step = "CreateVssBackupComponents()";
  if (hr >= 0) hr = m_backup->InitializeForBackup(), step = "InitializeForBackup()";
  if (hr >= 0) hr = m_backup->SetContext(m_context), step = "SetContext()";
  if (hr >= 0) hr = m_backup->SetBackupState(true, true, m_backupType, false), step = "SetBackupState()";
  if (hr < 0) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::InitVss() : %s call failed, hr=0x%08X", step, uint32_t(hr));
    m_backup.reset();
    return Fail(hr);
  }
  return 1;
}

void CVssBookmarkRequestor::UnInitVss() { m_backup.reset(); }  // removes the backup-context copy

int CVssBookmarkRequestor::GatherVssWriterMetadata() {
  std::unique_ptr<vss::async_c> async;
  const vss::HRESULT hr = m_backup->GatherWriterMetadata(&async);
  if (hr < 0) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::GatherVssWriterMetadata() : GatherWriterMetadata() call failed, hr=0x%08X",
         uint32_t(hr));
    return Fail(hr);
  }
  if (!AsyncWaitVss(async, "GatherWriterMetadata()")) return 0;
  m_metadataGathered = true;
  return 1;
}

int CVssBookmarkRequestor::UnInitialize() {
  m_components.clear();
  RemoveVolumeSnapshotMapList();
  m_metadataGathered = false;
  UnInitVss();
  return 1;
}

const vss::writer_s* CVssBookmarkRequestor::GetWriterMetadata(const vss::id_s& writer, vss::id_s* instance) {
  uint32_t count = 0;
  if (m_backup && m_backup->GetWriterMetadataCount(&count) >= 0)
    for (uint32_t i = 0; i < count; ++i) {
      const vss::writer_s* meta = nullptr;
      if (m_backup->GetWriterMetadata(i, instance, &meta) >= 0 && meta && meta->class_id == writer) return meta;
    }
  VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::GetWriterMetadata() : Selected writer could not be found in this system");
  Fail(vss::VSS_E_INVALIDARG);
  return nullptr;
}

int CVssBookmarkRequestor::AddComponent(const vss::writer_s& meta, const vss::id_s& instance,
                                        const vss::component_s& c, bool add_itself, int depth) {
  for (const auto& d : c.dependencies) {
    if (d.logical_path.rfind("\\\\", 0) == 0) continue;
    vss::id_s other_instance;
    const vss::writer_s* other = GetWriterMetadata(d.writer_class, &other_instance);
    // A cycle of dependencies ends here instead of recursing for good.
    if (!other || depth > 16 ||
        !AddWriterComponent(*other, other_instance, d.logical_path.c_str(), d.component_name.c_str(), depth + 1))
      return 0;
  }
  if (add_itself) {
    const vss::HRESULT hr = m_backup->AddComponent(instance, meta.class_id, c.type, c.logical_path, c.name);
    if (hr < 0) {
      VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::AddWriterComponent() : AddComponent() call failed, hr=0x%08X",
           uint32_t(hr));
      return Fail(hr);
    }
    m_components.push_back({instance, meta.class_id, c.type, c.logical_path, c.name});
  }
  for (const auto& file : c.files) {
    const std::string volume = volume_of(file);
    if (volume.empty()) continue;
    bool known = false;
    for (const auto& v : m_volumes) known = known || same_text(v.name, volume);
    if (!known) m_volumes.push_back({volume, {}, m_providerId});
  }
  return 1;
}

int CVssBookmarkRequestor::AddWriterComponent(const vss::writer_s& meta, const vss::id_s& instance, const char* path,
                                              const char* name, int depth) {
  if (meta.components.empty()) return Fail(vss::VSS_E_INVALIDARG);
  const bool all = (!path || !*path) && (!name || !*name);
  for (const auto& c : meta.components) {
    if (!all && !same_text(c.name, name ? name : "")) continue;
    if (!AddComponent(meta, instance, c, true, depth)) return 0;
    const std::string below = c.logical_path.empty() ? c.name : c.logical_path + "\\" + c.name;
    for (const auto& child : meta.components)
      if (same_text(child.logical_path, below) && !AddComponent(meta, instance, child, false, depth)) return 0;
  }
  return 1;
}

int CVssBookmarkRequestor::AddWriterComponentForBackup() {
  vss::id_s instance;
  const vss::writer_s* meta = GetWriterMetadata(m_writerId, &instance);
  if (!meta || !AddWriterComponent(*meta, instance, nullptr, nullptr, 0)) return 0;
  if (m_volumes.empty()) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::AddWriterComponentForBackup() : No volume is added for snapshot");
    return Fail(vss::VSS_E_INVALIDARG);
  }
  return 1;
}

int CVssBookmarkRequestor::CheckWriterStatus() {
  std::unique_ptr<vss::async_c> async;
  vss::HRESULT hr = m_backup->GatherWriterStatus(&async);
  if (hr < 0) return Fail(hr);
  if (!AsyncWaitVss(async, "GatherWriterStatus()")) return 0;
  uint32_t count = 0;
  if ((hr = m_backup->GetWriterStatusCount(&count)) < 0) return Fail(hr);
  for (uint32_t i = 0; i < count; ++i) {
    vss::id_s inst, cls;
    std::string name;
    int32_t state = 0;
    vss::HRESULT failure = 0;
    if ((hr = m_backup->GetWriterStatus(i, &inst, &cls, &name, &state, &failure)) < 0) return Fail(hr);
    if ((state >= 6 && state <= 16) || failure < 0) {
      VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::CheckWriterStatus() : Find writer '%s' in bad state", name.c_str());
      return Fail(failure < 0 ? failure : vss::VSS_E_BAD_STATE);
    }
  }
  return 1;
}

int CVssBookmarkRequestor::PrepareSnapshot() {
  VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkRequestor::PrepareSnapshot() : Entered");
  if (!m_backup || !AddWriterComponentForBackup()) return 0;
  CVssSimpleMutexWrapper mutex(bookmark_mutex_name, m_logger);
  const uint32_t w = mutex.Wait(m_mutexWaitMs);
  if (w != plat::WAIT_OBJECT_0 && w != plat::WAIT_ABANDONED) {
    VLOG(IVssLogger::LEVEL_ERROR,
         "CVssBookmarkRequestor::PrepareSnapshot() : Can not create or open the global mutex for snapshot creation, "
         "there might be another thread is in the process of snapshot creation, rc=%u", w);
    return Fail(hresult_from_win32(w == plat::WAIT_TIMEOUT ? plat::ERROR_WAIT_TIMEOUT : plat::last_error()));
  }
  vss::HRESULT hr = m_backup->StartSnapshotSet(&m_setId);
  if (hr < 0) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::PrepareSnapshot() : StartSnapshotSet() call failed, hr=0x%08X", uint32_t(hr));
    return Fail(hr);
  }
  bool ok = true;
  {
    // Tells the provider the set is a bookmark's; it exists only while the volumes are added.
    plat::named_event_c requestor;
    if (!requestor.open(plat::bookmark_requestor_event, plat::event_reset_e::automatic)) {
      Fail(hresult_from_win32(plat::last_error()));
      ok = false;
    }
    for (auto& v : m_volumes) {
      if (!ok) break;
      VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkRequestor::PrepareSnapshot() : Add volume '%s' for snapshot using provider '%s'",
           v.name.c_str(), v.provider.text().c_str());
      if ((hr = m_backup->AddToSnapshotSet(v.name, v.provider, &v.snapshot)) < 0) {
        VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::PrepareSnapshot() : AddToSnapshotSet() call failed, hr=0x%08X",
             uint32_t(hr));
        ok = Fail(hr);
      }
    }
  }
  if (ok) {
    std::unique_ptr<vss::async_c> async;
    hr = m_backup->PrepareForBackup(&async);
    ok = hr >= 0 ? AsyncWaitVss(async, "PrepareForBackup()") && CheckWriterStatus() : Fail(hr);
  }
  if (!ok) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::PrepareSnapshot() : Error occurred during the prepare snapshot, abort the snapshot");
    m_backup->AbortBackup();
    return 0;
  }
  VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkRequestor::PrepareSnapshot() : Exited successfully");
  return 1;
}

int CVssBookmarkRequestor::CreateSnashot() {
  std::unique_ptr<vss::async_c> async;
  const vss::HRESULT hr = m_backup ? m_backup->DoSnapshotSet(&async) : vss::VSS_E_BAD_STATE;
  const bool ok = hr >= 0 ? AsyncWaitVss(async, "DoSnapshotSet()") && CheckWriterStatus() : Fail(hr);
  if (!ok) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkRequestor::CreateSnashot() : Error occurred during the snapshot creation, abort the snapshot");
    if (m_backup) m_backup->AbortBackup();
    return 0;
  }
  return 1;
}

int CVssBookmarkRequestor::CompleteSnapshot() {
  for (const auto& c : m_components) {
    const vss::HRESULT hr = m_backup->SetBackupSucceeded(c.instance, c.writer, c.type, c.path, c.name, true);
    if (hr < 0) return Fail(hr);
  }
  std::unique_ptr<vss::async_c> async;
  const vss::HRESULT hr = m_backup->BackupComplete(&async);
  if (hr < 0) return Fail(hr);
  return AsyncWaitVss(async, "BackupComplete()") && CheckWriterStatus();
}

bool CVssBookmarkRequestor::CheckWriterExisted(const vss::id_s& writer, int* exists, int* has_no_volume) {
  CVssBookmarkRequestor r(nullptr);
  if (exists) *exists = 0;
  if (has_no_volume) *has_no_volume = 1;
  if (!r.Initialize()) return false;
  vss::id_s instance;
  if (const vss::writer_s* meta = r.GetWriterMetadata(writer, &instance)) {
    if (exists) *exists = 1;
    if (!meta->components.empty() && r.AddWriterComponent(*meta, instance, nullptr, nullptr, 0) && !r.m_volumes.empty() &&
        has_no_volume)
      *has_no_volume = 0;
  }
  return r.UnInitialize() != 0;
}

CVssBookmarkGenerator::CVssBookmarkGenerator(IVssLogger* logger)
    : m_logger(logger), m_requestor(std::make_unique<CVssBookmarkRequestor>(logger)) {}

CVssBookmarkGenerator::~CVssBookmarkGenerator() {
  if (m_thread.joinable()) m_thread.join();
}

int CVssBookmarkGenerator::SetBookmarkInfo(const BookmarkInfo* info) {
  if (!info || info->name.empty()) return 0;
  m_info = *info;
  return 1;
}

int CVssBookmarkGenerator::SetBookmarkRoutine(BookmarkRoutine routine) {
  if (!routine) return 0;
  m_routine = routine;
  return 1;
}

int CVssBookmarkGenerator::SetBookmarkVssWriter(const vss::id_s& writer) {
  return m_requestor && m_requestor->SetWriterSelected(writer);
}

int CVssBookmarkGenerator::CreateBookmarkEvents() {
  const vss::id_s& set = m_requestor->SnapshotSetId();
  if (set.is_null()) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkGenerator::CreateBookmarkEvents() : Invalid snapshot identity returned");
    return 0;
  }
  const std::string name = "Global\\" + set.text();
  bool ok = m_bookmarkEvent.open(name, plat::event_reset_e::automatic) &&
            m_doneEvent.open(name + "_DONE", plat::event_reset_e::automatic);
  if (ok && m_requestor->WriterId() != hyperv_writer_id)
    ok = m_nonHyperVEvent.open(name + "_NON-HYPER-V", plat::event_reset_e::automatic);
  if (!ok)
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkGenerator::CreateBookmarkEvents() : CreateEvent() call failed, rc=%u",
         plat::last_error());
  return ok;
}

uint32_t CVssBookmarkGenerator::BookmarkThreadFunc() {
  if (!m_bookmarkEvent.is_open()) return plat::ERROR_INVALID_PARAMETER;
  uint32_t r = plat::WAIT_TIMEOUT;
  for (int i = 0; i < 6 && r != plat::WAIT_OBJECT_0; ++i) r = m_bookmarkEvent.wait(m_waitSliceMs);
  const uint32_t code = r == plat::WAIT_OBJECT_0 ? (m_routine ? m_routine(&m_info) : 0) : r;
  m_doneEvent.set();
  VLOG(IVssLogger::LEVEL_INFO,
       "CVssBookmarkGenerator::BookmarkThreadFunc() : Set the bookmark completion event signal for Keldrane TDX VSS "
       "Provider to continue rest operations");
  return code;
}

int CVssBookmarkGenerator::StartBookmarkThread() {
  try {
    m_thread = std::thread([this] { m_exitCode = BookmarkThreadFunc(); });
  } catch (const std::system_error& e) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkGenerator::StartBookmarkThread() : CreateThread() call failed, rc=%d",
         e.code().value());
    return 0;
  }
  return 1;
}

int CVssBookmarkGenerator::GenerateBookmark() {
  VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkGenerator::GenerateBookmark() : Entered");
  if (!m_requestor->Initialize() || !m_requestor->PrepareSnapshot() || !CreateBookmarkEvents() ||
      !StartBookmarkThread())
    return 0;
  const int created = m_requestor->CreateSnashot();
  m_thread.join();
  if (created && !m_requestor->CompleteSnapshot())
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkGenerator::GenerateBookmark() : CompleteSnapshot() failed, hr=0x%08X",
         uint32_t(m_requestor->LastResult()));
  if (!created || m_exitCode != 0) {
    VLOG(IVssLogger::LEVEL_ERROR, "CVssBookmarkGenerator::GenerateBookmark() : bookmark not taken, rc=%d", int(m_exitCode));
    return 0;
  }
  VLOG(IVssLogger::LEVEL_INFO, "CVssBookmarkGenerator::GenerateBookmark() : Exited successfully");
  return 1;
}

bool GenerateVssBookmark(const vss::id_s& writer, const BookmarkInfo& info, BookmarkRoutine routine) {
  if (!routine) return false;
  IVssLogger* logger = new zk_vss_logger;
  bool ok;
  {
    CVssBookmarkGenerator generator(logger);
    ok = generator.SetBookmarkInfo(&info) && generator.SetBookmarkRoutine(routine) &&
         generator.SetBookmarkVssWriter(writer) && generator.GenerateBookmark();
  }
  logger->Release();
  return ok;
}

}  // namespace zkvss
