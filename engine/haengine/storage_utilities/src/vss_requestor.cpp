/*
 * Drives the Volume Shadow Copy Service through one backup-components object: it creates sets of
 * copies, selects writers, and lists, exposes, mounts and deletes existing copies. init has to
 * succeed first, as the other calls work on the object and context it sets up. create_snapshot_set
 * fills _volume_list and _snapshot_set_id, which snapshot_id and _delete_old_snapshots build on,
 * while _select fills _selected for SetBackupSucceeded and the writer check. The text forms of an
 * operation parse the id and pass it to the GUID form. Descriptions of failures collect in
 * _error_text.
 */
#include "storage_utilities/vss_requestor.h"

#include "vss_ids.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/filetime.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_system_info.h"
#include "utl/message.h"
#include "utl/sys_info.h"

namespace vss = plat::vss;
using vss::HRESULT;


namespace {

// The precisions pad with zeros, so a Data1 of 0x1a prints as 0000001a and the text has 38
// characters whatever the id. The ordering by text in _query_snapshot_set depends on this fixed
// width.
constexpr const char* guid_format = "{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}";
constexpr uint32_t no_writers = vss::ATTR_NO_WRITERS;
constexpr uint32_t transportable = vss::ATTR_TRANSPORTABLE;


// The lower-case braced text of the trace lines.
std::string lower_text(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, guid_format, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// A version that is not listed makes init, create_snapshot_set and snapshot_id fail before VSS is
// asked anything.
bool os_supported() {
  switch (sys_info_n::os_ver()) {
    case 7: case 8: case 12: case 13: case 15: case 16: case 1000: case 1001: return true;
    default: return false;
  }
}

bool same_nocase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::vector<std::string> config_strings(const char* key) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  // A missing key and an empty setting look the same to the caller: no strings.
  return v ? v->strings() : std::vector<std::string>();
}

// The message id of an HRESULT the texts name.
const char* message_of(HRESULT hr) {
  // Null sends _check_hr to the system's own text for the code.
  switch (hr) {
    case vss::VSS_E_ACCESSDENIED: return "EQ0100";
    case vss::VSS_E_INVALIDARG: return "EQ0101";
    case vss::VSS_E_OUTOFMEMORY: return "EQ0102";
    case plat::com::E_UNEXPECTED: return "EQ0103";
    case vss::VSS_E_BAD_STATE: return "EQ0104";
    case vss::VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED: return "EQ0105";
    case vss::VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED: return "EQ0106";
    case vss::VSS_E_PROVIDER_VETO: return "EQ0107";
    case vss::VSS_E_VOLUME_NOT_SUPPORTED: return "EQ0108";
    case vss::VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER: return "EQ0109";
    case vss::VSS_E_UNEXPECTED_PROVIDER_ERROR: return "EQ0110";
    case vss::VSS_E_INSUFFICIENT_STORAGE: return "EQ0111";
    case vss::VSS_E_FLUSH_WRITES_TIMEOUT: return "EQ0112";
    case vss::VSS_E_HOLD_WRITES_TIMEOUT: return "EQ0113";
    case vss::VSS_E_OBJECT_NOT_FOUND: return "EQ0114";
    case vss::VSS_E_CORRUPT_XML_DOCUMENT: return "EQ0115";
    case vss::VSS_E_SNAPSHOT_SET_IN_PROGRESS: return "EQ0116";
    case vss::VSS_E_WRITER_INFRASTRUCTURE: return "EQ0117";
    default: return nullptr;
  }
}

// Lists failures that may pass when the same call is made again a little later; a bad argument,
// for one, would only fail again. Zero is not among them, so _retry_operation also answers false
// for a success, which _do_snapshot_set counts on.
bool retryable(HRESULT hr) {
  switch (hr) {
    case vss::VSS_E_PROVIDER_VETO: case vss::VSS_E_PROVIDER_IN_USE: case vss::VSS_E_UNEXPECTED_PROVIDER_ERROR:
    case vss::VSS_E_FLUSH_WRITES_TIMEOUT: case vss::VSS_E_HOLD_WRITES_TIMEOUT:
    case vss::VSS_E_UNEXPECTED_WRITER_ERROR: case vss::VSS_E_SNAPSHOT_SET_IN_PROGRESS:
    case vss::VSS_E_WRITER_NOT_RESPONDING: case vss::VSS_E_VOLUME_IN_USE: case vss::VSS_E_WRITERERROR_OUTOFRESOURCES:
    case vss::VSS_E_WRITERERROR_TIMEOUT: case vss::VSS_E_WRITERERROR_RETRYABLE: return true;
    default: return false;
  }
}

// The retry settings, read on first use and kept with the configuration.
struct retry_settings_s {
  uint32_t max_attempts = 3;
  uint32_t pause_ms = 30000;
};
// The number counts attempts in total, the first included, so 0 or 1 means no retry. The timeout
// is configured in seconds and kept in milliseconds: 30 becomes 30000.
retry_settings_s retry_settings() {
  static cfg_setting_ct<retry_settings_s> s([] {
    retry_settings_s r;
    if (cfg_value_c* v = cfg_find_value("MaxNumOfVSSRetries", nullptr)) r.max_attempts = v->as_uint();
    if (cfg_value_c* v = cfg_find_value("VSSRetryTimeout", nullptr)) r.pause_ms = v->as_uint() * 1000;
    return r;
  });
  return s.get();
}

// The limit counts UTF-16 units, not characters.
std::u16string cut(std::u16string s) {
  if (s.size() > 4095) s.resize(4095);
  return s;
}


// The text forms of the operations: a null text is traced, a text that is not
// a braced GUID fails silently, before anything is asked.
bool id_from_text(const char* text, const char* operation, const char* what, GUID* out) {
  if (!text) {
    ZKTR_ENTRY(operation);
    ZKTR_PRINT(TR_ERROR, "Wrong %s.\n", what);
    return false;
  }
  return vss_requestor_c::string_to_GUID(text, out);
}
}  // namespace

namespace vss_n {

// Passes hr through as a bool so that steps can be chained, and turns a failure into "<text>
// (0x…)". Only 0 passes: a positive code, which COM counts as success, fails here too, so a caller
// that must accept one tests the sign itself. A failure replaces error_text, a success leaves it
// alone.
bool check_hresult(utl_stream_c& error_text, HRESULT hr, const char* step, const char* hr_text) {
  if (hr == 0) return true;
  char code[16];
  // The step through uint32_t keeps a negative code at eight digits. Widened directly to a 64-bit
  // unsigned long it would print with eight leading f digits.
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(uint32_t(hr)));
  error_text = utl_stream_c();
  error_text << hr_text << " (" << code << ")";
  ZKTR_ENTRY("vss_n::check_hresult");
  ZKTR_PRINT(TR_ERROR, "Unable to %s. %s (%s)\n", step, hr_text, code);
  return false;
}

// Replaces error_text with the formatted message, cut to 4095 characters. The message is built in
// buf before the stream is reset, so an argument may still point into the old text.
void on_error(utl_stream_c& error_text, const char* format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  error_text = utl_stream_c();
  error_text << buf;
  ZKTR_ENTRY("vss_n::on_error");
  ZKTR_PRINT(TR_ERROR, "%s\n", buf);
}

void pause_ms(uint32_t ms) { plat::sleep_for_ms(ms); }

}  // namespace vss_n

vss_requestor_c::~vss_requestor_c() {
  _backup_components.reset();
  _clear_vol_list();
  // COM is not entered here, so there is nothing to leave.
  _com_initialized = false;
}

// Turns a result into a bool and, on failure, into two texts: _hresult_text gets the bare
// description, and _error_text gets the same with the code. The description comes from the message
// table where the code has an entry, otherwise from the system.
bool vss_requestor_c::_check_hr(HRESULT hr, const char* step) {
  // Only a failed result replaces the description: callers quote the last failure.
  if (hr == 0) return vss_n::check_hresult(_error_text, hr, step, "");
  _hresult_text = utl_stream_c();
  if (const char* id = message_of(hr)) {
    message_c m(id);
    _hresult_text << m.text();
  } else {
    _hresult_text.add_system_error_text(false, hr);
  }
  return vss_n::check_hresult(_error_text, hr, step, _hresult_text.c_str());
}

// Appends to _error_text where on_error would replace it, so the refusals of several volumes can
// gather in one text. The trace line prints that whole text, earlier messages included.
void vss_requestor_c::_message(const char* id, const char* volume, bool error) {
  message_c m(id);
  if (volume) m << volume;
  _error_text << m.text();
  ZKTR_ENTRY("vss_requestor_c::_message");
  ZKTR_PRINT(error ? TR_ERROR : TR_LOG, "%s\n", _error_text.c_str());
}

// Creates the components object and brings it into backup state. VSS wants this order:
// InitializeForBackup before other calls, and the context before SetBackupState. A context of 0 is
// what VSS starts with, so nothing is set for it. _context is stored once VSS accepted it, and its
// bits later decide whether writers take part and whether the new copies are listed.
bool vss_requestor_c::init(uint32_t context) {
  ZKTR_ENTRY("vss_requestor_c::init");
  if (!os_supported()) {
    message_c m("EQ0150");
    _error_text << m.text();
    return false;
  }
  // There is no COM apartment to enter on this host: the calls go to the stand-in.
  _com_initialized = true;
  if (!_check_hr(vss::CreateVssBackupComponents(&_backup_components), "create VssBackupComponents obj")) return false;
  if (!_check_hr(_backup_components->InitializeForBackup(), "initialize VssBackupComponents obj for Backup"))
    return false;
  if (context != 0) {
    ZKTR_PRINT(TR_DEBUG, "- Setting the VSS context to: 0x%08lx\n", static_cast<unsigned long>(context));
    if (!_check_hr(_backup_components->SetContext(context), "set context of the VssBackupComponents obj"))
      return false;
  }
  _context = context;
  ZKTR_PRINT(TR_DEBUG, "- Setting the VSS type: %s\n", _backup_type == 1 ? "Full" : "Copy");
  return _check_hr(_backup_components->SetBackupState(true, true, _backup_type, false), "set backup state");
}

// Drops the volumes together with the ids of their copies, so snapshot_id finds nothing until a
// new set is made.
void vss_requestor_c::_clear_vol_list() {
  _snapshot_set_id = GUID();
  _volume_list.clear();
}

// Rebuilds _volume_list from the names that VSS can copy. A refused volume is reported and left
// out, and the result is true as long as one remains, so a caller that needs the complete list has
// to compare, as supports_volumes does. With asking set, a volume without support is traced as a
// plain answer and not as an error.
bool vss_requestor_c::_check_volume_list(string_list_c* volumes, bool asking) {
  ZKTR_ENTRY("vss_requestor_c::_check_volume_list");
  const bool use_ms = cfg_get_bool("UseMicrosoftProvider", true);
  _clear_vol_list();
  if (!volumes || volumes->num_strings() == 0) {
    vss_n::on_error(_error_text, "Empty volume list\n");
    return false;
  }
  std::vector<std::string> names;
  for (const char* n = volumes->first_string(); n; n = volumes->next_string()) names.emplace_back(n);
  for (const auto& name : names) {
    if (name.empty()) continue;
    bool supported = false;
    HRESULT hr;
    if (use_ms) {
      ZKTR_PRINT(TR_DEBUG, "using MS VSS provider for checking volume support\n");
      hr = _backup_components->IsVolumeSupported(vss::software_provider, name, &supported);
      // The second answer replaces both hr and supported, so a volume the software provider
      // declines is refused only if the default provider declines it too.
      if (!supported) {
        ZKTR_PRINT(TR_DEBUG, " with MS VSS provider volume is not supported trying with default \n");
        hr = _backup_components->IsVolumeSupported(vss::id_s(), name, &supported);
      }
    } else {
      ZKTR_PRINT(TR_DEBUG, "using default VSS provider\n");
      hr = _backup_components->IsVolumeSupported(vss::id_s(), name, &supported);
    }
    if (hr == vss::VSS_E_OBJECT_NOT_FOUND) {
      _message("EQ0151", name.c_str());
      continue;
    }
    if (hr != 0) {
      _check_hr(hr, "check if the specified volume is supported by the VSS default provider");
      continue;
    }
    if (!supported) {
      // NTFS and ReFS are file systems that normally take shadow copies, so a refusal there gets a
      // different message from one on a file system that has none.
      const uint32_t fs = file_system_info_n::path_fs_type(name.c_str());
      // Asked only whether it can: a file system that takes no copies is the answer.
      _message(fs == file_system_info_n::fs_ntfs || fs == file_system_info_n::fs_refs ? "EQ0153" : "EQ0152",
               name.c_str(), !asking);
      continue;
    }
    bool known = false;
    // Names that differ only in case are one volume: "D:\" and "d:\" give a single entry, since a
    // volume can join a set only once.
    for (const auto& v : _volume_list) known = known || same_nocase(v.name, name);
    if (!known) _volume_list.push_back({name, GUID()});
  }
  return !_volume_list.empty();
}

// True only if each non-empty name survives _check_volume_list, whose own result is satisfied with
// one. It works on the shared _volume_list and clears it at the end, so a call after
// create_snapshot_set loses the copy ids that snapshot_id would return.
bool vss_requestor_c::supports_volumes(string_list_c* volumes) {
  if (!_backup_components || !volumes) return false;
  std::vector<std::string> names;
  for (const char* n = volumes->first_string(); n; n = volumes->next_string())
    if (*n) names.emplace_back(n);
  bool all = _check_volume_list(volumes, true);
  for (const auto& name : names) {
    bool kept = false;
    for (const auto& v : _volume_list) kept = kept || same_nocase(v.name, name);
    all = all && kept;
  }
  _clear_vol_list();
  return all;
}

// Adds the listed volumes to the started set and stores with each the id its copy will have. Some
// failures cost just the one volume, others the whole attempt, so on success the set may be
// smaller than the list was at the start.
bool vss_requestor_c::_add_to_snapshot_set() {
  ZKTR_ENTRY("vss_requestor_c::_add_to_snapshot_set");
  const bool use_ms = cfg_get_bool("UseMicrosoftProvider", true);
  for (size_t i = 0; i < _volume_list.size();) {
    auto& v = _volume_list[i];
    ZKTR_PRINT(TR_DEBUG, "- Adding volume %s to the shadow set...\n", v.name.c_str());
    ZKTR_PRINT(TR_DEBUG, use_ms ? "using MS vss provider for addtosnapshot set for volume %s\n"
                                : "using default vss provider for addtosnapshot set for volume %s\n",
               v.name.c_str());
    vss::id_s id;
    const HRESULT hr = _backup_components->AddToSnapshotSet(v.name, use_ms ? vss::software_provider : vss::id_s(), &id);
    if (hr == 0) {
      v.snapshot = guid_of(id);
      ++i;
      continue;
    }
    _check_hr(hr, "add to snapshot-set");
    // These codes concern a single volume or a limit that was reached, so the set can go on
    // without it. The index stays put after the erase because the next volume has moved into this
    // place.
    if (hr == vss::VSS_E_OBJECT_NOT_FOUND || hr == vss::VSS_E_VOLUME_NOT_SUPPORTED ||
        hr == vss::VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED || hr == vss::VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED) {
      _volume_list.erase(_volume_list.begin() + std::ptrdiff_t(i));
      continue;
    }
    // With another failure the set itself is in doubt, so the list is emptied and the caller gives
    // up.
    _clear_vol_list();
    return false;
  }
  return !_volume_list.empty();
}

// Counts a finished attempt and says whether to make another, pausing first. With a limit of 3,
// the first failure makes counter 1 and announces the 2nd time, the second makes it 2 and
// announces the 3rd, and the third reaches the limit and gives false. The caller must start
// counter at 0 for each operation and repeat the call itself.
bool vss_requestor_c::_retry_operation(HRESULT hr, uint32_t& counter, const char* operation) {
  const auto& s = retry_settings();
  ++counter;
  if (counter >= s.max_attempts) return false;
  if (!retryable(hr)) return false;
  vss_n::pause_ms(s.pause_ms);
  ZKTR_ENTRY("vss_requestor_c::_retry_operation");
  ZKTR_PRINT(TR_DEBUG, "Retrying to %s for the %d%s time\n", operation, int(counter + 1),
             counter == 1 ? "nd" : counter == 2 ? "rd" : "th");
  return true;
}

bool vss_requestor_c::_wait_and_check_for_async_operation(vss::async_c* async) {
  ZKTR_ENTRY("vss_requestor_c::_wait_and_check_for_async_operation");
  ZKTR_PRINT(TR_DEBUG, "(Waiting for the asynchronous operation to finish...)\n");
  const HRESULT w = async->Wait(vss::INFINITE_WAIT);
  // A failed wait is recorded but does not decide the outcome; the status asked for next does.
  if (w != 0) _check_hr(w, "wait for the asynchronous operation to finish");
  HRESULT status = 0;
  const HRESULT q = async->QueryStatus(&status);
  if (q != 0) return _check_hr(q, "query the status of the last asynchronous operation");
  // The status of a finished operation is a positive success code in VSS, which _check_hr would
  // take for a failure. Hence the test of the sign before it is called.
  if (status < 0) return _check_hr(status, "query the status of the last asynchronous operation");
  return true;
}

// Finishes a call that VSS runs in the background. Callers start the operation inside the first
// argument, which is evaluated before this body runs; async is a reference, so it shows the object
// that call has stored. A successful start without an object is reported as E_UNEXPECTED.
bool vss_requestor_c::_async_call(HRESULT hr, std::unique_ptr<vss::async_c>& async, const char* step) {
  if (!_check_hr(hr, step)) return false;
  if (!async) return _check_hr(plat::com::E_UNEXPECTED, step);
  const bool ok = _wait_and_check_for_async_operation(async.get());
  async.reset();
  return ok;
}

bool vss_requestor_c::_do_snapshot_set() {
  ZKTR_ENTRY("vss_requestor_c::_do_snapshot_set");
  ZKTR_PRINT(TR_DEBUG, "Creating the shadow (DoSnapshotSet) ... \n");
  std::unique_ptr<vss::async_c> async;
  HRESULT hr = _backup_components->DoSnapshotSet(&async);
  uint32_t attempts = 0;
  while (async) {
    // The helper is asked with a zero hr as well and then answers false, which leads on to the
    // wait below. The old object is released before its pointer is handed out again for the next
    // attempt.
    if (_retry_operation(hr, attempts, "do snapshot-set")) {
      async.reset();
      hr = _backup_components->DoSnapshotSet(&async);
      continue;
    }
    if (hr != 0) {
      _check_hr(hr, "do snapshot-set");
      return false;
    }
    const bool ok = _wait_and_check_for_async_operation(async.get());
    if (ok) ZKTR_PRINT(TR_DEBUG, "Shadow copy set successfully created.\n");
    return ok;
  }
  ZKTR_PRINT(TR_ERROR,
             "Some UNEXPECTED error occurred while creating the shadow (DoSnapshotSet) ... \nPlease check the "
             "\"Event Viewer\" for more details.\nAborting.\n");
  return false;
}

// Takes a complete snapshot of the volumes and returns 0, or 3 when a step fails. The order
// follows the VSS protocol: writers are gathered and their components chosen before the set is
// started, volumes are added before PrepareForBackup, and the copy is made after that. The results
// of the writer steps are not tested, so trouble there leaves its text in _error_text but does not
// stop the copy.
int vss_requestor_c::create_snapshot_set(string_list_c* volumes, ptr_list_ct<vss_n::vsm_writer_info_c>* writers,
                                         char* set_id_out) {
  ZKTR_ENTRY("vss_requestor_c::create_snapshot_set");
  if (!os_supported() || !_backup_components) return 3;
  if (!_check_volume_list(volumes)) return 3;
  const bool with_writers = !(_context & no_writers);
  if (with_writers) {
    GatherWriterMetadata();
    SelectComponentsForBackup(writers);
  }
  vss::id_s set;
  HRESULT hr = _backup_components->StartSnapshotSet(&set);
  // The first attempt is already made above, so the loop body is the retry. The test for 0 ends it
  // before the helper is called on a success.
  for (uint32_t attempts = 0; hr != 0 && _retry_operation(hr, attempts, "start snapshot set");)
    hr = _backup_components->StartSnapshotSet(&set);
  if (!_check_hr(hr, "start snapshot set")) return 3;
  _snapshot_set_id = guid_of(set);
  ZKTR_PRINT(TR_DEBUG, "Creating shadow set %s ...\n", lower_text(_snapshot_set_id).c_str());
  if (!_add_to_snapshot_set()) return 3;
  if (with_writers) PrepareForBackup();
  if (!_do_snapshot_set()) return 3;
  // A transportable copy is not usable on this machine until it is imported, so it is not listed
  // here.
  if (!(_context & transportable)) {
    ZKTR_PRINT(TR_DEBUG, "\nList of created shadow copies: \n");
    _query_snapshot_set(_snapshot_set_id, 0, nullptr);
  }
  if (set_id_out) GUID_to_string(_snapshot_set_id, set_id_out);
  // Ends the backup for the writers, so it comes after the last step that can still fail the call.
  if (with_writers) BackupComplete();
  return 0;
}

// Gives the copy's id as lower-case braced text. The buffer must take 64 bytes, and the volume has
// to be named as it was for create_snapshot_set, apart from case. Volumes that were dropped on the
// way are not found.
bool vss_requestor_c::snapshot_id(const char* volume, char* out) {
  if (!volume || !out || !os_supported()) return false;
  for (const auto& v : _volume_list)
    if (same_nocase(v.name, volume)) {
      std::snprintf(out, 64, "%s", lower_text(v.snapshot).c_str());
      return true;
    }
  return false;
}

// A text that does not parse leaves out untouched.
bool vss_requestor_c::string_to_GUID(const char* text, GUID* out) {
  vss::id_s id;
  if (!text || !out || !vss::id_s::parse(text, &id)) return false;
  *out = guid_of(id);
  return true;
}

// Clears and then fills 256 bytes, so a buffer sized for the 38 characters alone would be overrun.
// A null buffer is allowed and counts as success.
bool vss_requestor_c::GUID_to_string(const GUID& id, char* out) {
  if (!out) return true;
  std::memset(out, 0, 256);
  std::snprintf(out, 256, "%s", id_of(id).text().c_str());
  return true;
}

bool vss_requestor_c::PrepareForBackup() {
  std::unique_ptr<vss::async_c> async;
  return _async_call(_backup_components->PrepareForBackup(&async), async, "prepare for Backup");
}

bool vss_requestor_c::GatherWriterMetadata() {
  ZKTR_ENTRY("vss_requestor_c::GatherWriterMetadata");
  ZKTR_PRINT(TR_DEBUG, "(Gathering writer metadata...)\n");
  std::unique_ptr<vss::async_c> async;
  if (!_async_call(_backup_components->GatherWriterMetadata(&async), async, "gather writer metadata")) return false;
  ZKTR_PRINT(TR_DEBUG, "Initialize writer metadata ...\n");
  return true;
}

bool vss_requestor_c::GatherWriterStatus() {
  // In a context without writers there is no status to gather, so that is a success and not an
  // error.
  if (_context & no_writers) return true;
  std::unique_ptr<vss::async_c> async;
  return _async_call(_backup_components->GatherWriterStatus(&async), async, "gather writer status");
}

bool vss_requestor_c::BackupComplete() {
  ZKTR_ENTRY("vss_requestor_c::BackupComplete");
  ZKTR_PRINT(TR_DEBUG, "- Mark all writers as successfully backed up... \n");
  // The components are marked before BackupComplete, because that call is what tells the writers
  // how the backup went.
  SetBackupSucceeded();
  ZKTR_PRINT(TR_DEBUG, "Completing the backup (BackupComplete) ... \n");
  std::unique_ptr<vss::async_c> async;
  return _async_call(_backup_components->BackupComplete(&async), async, "Backup complete");
}

// ---- writer selection

bool vss_requestor_c::get_writer_list(ptr_list_ct<vss_n::vsm_writer_info_c>* out, bool listed_only,
                                      bool dir_snapshot) {
  ZKTR_ENTRY("vss_requestor_c::get_writer_list");
  if (!cfg_get_bool("EnableVSSWriters", true) || !_backup_components) return false;
  const auto include = config_strings(dir_snapshot ? "IncludedWriterListForDirSnapshot" : "IncludedWriterList");
  const auto exclude = config_strings("ExcludedWriterList");
  // VSS needs the metadata gathered before it can be asked for the status of the writers.
  if (!GatherWriterMetadata() || !GatherWriterStatus()) return false;
  uint32_t count = 0;
  if (!_check_hr(_backup_components->GetWriterStatusCount(&count), "get writer status count")) return false;
  auto holds = [](const std::vector<std::string>& list, const std::string& name, const std::string& id) {
    for (const auto& e : list)
      if (same_nocase(e, name) || same_nocase(e, id)) return true;
    return false;
  };
  for (uint32_t i = 0; i < count; ++i) {
    writer_status_s status;
    if (!_writer_status(i, &status)) continue;
    std::string& name = status.name;
    // The name is cut before it is compared, so a list entry has to match the cut form; the id is
    // compared in full.
    if (name.size() > 1023) name.resize(1023);
    const std::string id = status.writer.text();
    if (holds(exclude, name, id)) continue;
    // An excluded writer is already gone at this point. One that the include list names is taken.
    // Another is taken only if the include list is empty and listed_only is off, so an empty list
    // with listed_only set selects nobody.
    if (!holds(include, name, id) && (listed_only || !include.empty())) continue;
    auto* w = new vss_n::vsm_writer_info_c(id.c_str());
    w->name = name;
    // The entry passes to the caller's list. Without a list it is freed, and the call just shows
    // whether the writers could be read.
    if (out) out->append(w);
    else delete w;
  }
  return true;
}

// Appends one entry per component with its texts in UTF-16, the form in which
// _is_covered_by_parent compares them.
void vss_requestor_c::_get_components(const vss::writer_s& md, const GUID& instance, const GUID& writer,
                                      std::vector<vss_writer_s>* out) {
  for (const auto& c : md.components) {
    vss_writer_s r;
    r.instance_id = instance;
    r.writer_id = writer;
    r.component_type = c.type;
    r.selectable = c.selectable;
    r.logical_path = cut(plat::utf8_to_utf16(c.logical_path));
    r.component_name = cut(plat::utf8_to_utf16(c.name));
    out->push_back(std::move(r));
  }
}

// An entry for the writer that names no components asks for the whole writer; otherwise the name
// has to be in one of its entries. The writer may appear several times in the list, so a miss in
// one entry does not end the search.
bool vss_requestor_c::_is_component_requested(ptr_list_ct<vss_n::vsm_writer_info_c>* writers,
                                              const std::string& id_text, const std::string& name) {
  for (auto* w = writers->first(); w; w = writers->next(w)) {
    if (!same_nocase(w->id, id_text)) continue;
    if (w->components.num_strings() == 0) return true;
    if (w->components.find_string(name.c_str(), false)) return true;
  }
  return false;
}

// Tells whether a selectable component higher up already brings this one in, so that it need not
// be added itself. The path is shortened from its end: for "A\B" the first step looks for a
// component named "B" with the path "A". A component that is not selectable cannot cover another.
// An empty path has no parent and gives false.
bool vss_requestor_c::_is_covered_by_parent(const std::vector<vss_writer_s>& components, const vss::component_s& c) {
  if (c.logical_path.empty()) return false;
  std::u16string path = plat::utf8_to_utf16(c.logical_path);
  for (auto slash = path.rfind(u'\\'); slash != std::u16string::npos; slash = path.rfind(u'\\')) {
    const std::u16string last = path.substr(slash + 1);
    path.resize(slash);
    for (const auto& r : components) {
      if (!r.selectable) continue;
      if (r.logical_path.empty()) return true;
      if (r.component_name == last && r.logical_path == path) return true;
    }
  }
  return false;
}

void vss_requestor_c::SelectComponentsForBackup(ptr_list_ct<vss_n::vsm_writer_info_c>* writers) {
  // Starts with no writer walked; the recursion in _select shares this one list through its depth.
  std::vector<std::string> walked;
  _select(writers, walked);
}

// walked: the writer ids whose dependencies were followed already, so that
// writers that depend on each other end the walk.
void vss_requestor_c::_select(ptr_list_ct<vss_n::vsm_writer_info_c>* writers, std::vector<std::string>& walked) {
  ZKTR_ENTRY("vss_requestor_c::SelectComponentsForBackup");
  if (!writers || writers->num() == 0 || !_backup_components) return;
  uint32_t count = 0;
  if (const HRESULT hr = _backup_components->GetWriterMetadataCount(&count); hr != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to obtain writer count 0x%x\n", unsigned(hr));
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    vss::id_s instance;
    const vss::writer_s* md = nullptr;
    if (const HRESULT hr = _backup_components->GetWriterMetadata(i, &instance, &md); hr != 0 || !md) {
      ZKTR_PRINT(TR_ERROR, "Failed to get writer meta data for writer %ld hr = 0x%x\n", long(i), unsigned(hr));
      continue;
    }
    const std::string id_text = md->class_id.text();
    bool asked = false;
    // Metadata comes for the writers of the whole system, so those the caller did not ask for are
    // passed over here.
    for (auto* w = writers->first(); w; w = writers->next(w)) asked = asked || same_nocase(w->id, id_text);
    if (!asked) continue;
    ZKTR_PRINT(TR_DEBUG, "Writer Name %s,writer id is %s\n", md->name.c_str(), id_text.c_str());
    std::vector<vss_writer_s> components;
    // The complete component list is needed before the loop, because a parent may stand after its
    // child.
    _get_components(*md, guid_of(instance), guid_of(md->class_id), &components);
    for (const auto& c : md->components) {
      if (!_is_component_requested(writers, id_text, c.name) || _is_covered_by_parent(components, c)) continue;
      if (!c.caption.empty()) ZKTR_PRINT(TR_DEBUG, "    Caption - %s\n", c.caption.c_str());
      ZKTR_PRINT(TR_DEBUG, "    Name    - %s\n", c.name.c_str());
      ZKTR_PRINT(TR_DEBUG, "    Path    - %s\n", c.logical_path.empty() ? "root path" : c.logical_path.c_str());
      const HRESULT added =
          _backup_components->AddComponent(instance, md->class_id, c.type, c.logical_path, c.name);
      for (const auto& d : c.dependencies) {
        ZKTR_PRINT(TR_DEBUG, "    Dependency component name    - %s\n", d.component_name.c_str());
        ZKTR_PRINT(TR_DEBUG, "    Dependency Path    - %s\n", d.logical_path.c_str());
        // For writers A and B that depend on each other: A's component names B, so A and B are
        // noted and B is walked. B's component names A, which is noted by now, and the walk ends.
        // A dependency inside the same writer is not followed either.
        const std::string dep = d.writer_class.text();
        bool seen = same_nocase(dep, id_text);
        for (const auto& w : walked) seen = seen || same_nocase(w, dep);
        if (seen) continue;
        walked.push_back(id_text);
        walked.push_back(dep);
        // The dependency is asked for through a list with this one writer and no component names
        // added, so _is_component_requested takes it whole.
        ptr_list_ct<vss_n::vsm_writer_info_c> one;
        one.append(new vss_n::vsm_writer_info_c(dep.c_str()));
        _select(&one, walked);
        one.remove_all();
      }
      // Tested after the dependencies, so these are selected even if the component itself was
      // refused. Only an accepted component goes into _selected, since SetBackupSucceeded later
      // reports each entry back to VSS.
      if (added != 0) {
        ZKTR_PRINT(TR_ERROR, "Failed to add %s component hr = 0x%x\n", c.name.c_str(), unsigned(added));
        continue;
      }
      vss_writer_s r;
      r.instance_id = guid_of(instance);
      r.writer_id = guid_of(md->class_id);
      r.component_type = c.type;
      r.selectable = c.selectable;
      r.logical_path = cut(plat::utf8_to_utf16(c.logical_path));
      r.component_name = cut(plat::utf8_to_utf16(c.name));
      _selected.push_back(std::move(r));
    }
  }
}

// Reports the components in _selected as backed up, with paths and names turned back into UTF-8
// for the call. A refusal is traced and the remaining ones are still reported.
void vss_requestor_c::SetBackupSucceeded() {
  ZKTR_ENTRY("vss_requestor_c::SetBackupSucceeded");
  for (const auto& r : _selected) {
    const HRESULT hr = _backup_components->SetBackupSucceeded(
        id_of(r.instance_id), id_of(r.writer_id), r.component_type, plat::utf16_to_utf8(r.logical_path),
        plat::utf16_to_utf8(r.component_name), true);
    if (hr < 0) ZKTR_PRINT(TR_DEBUG, "SetBackupSucceeded failed! hr = 0x%x.\n", unsigned(hr));
  }
}

bool vss_requestor_c::IsWriterSelected(const GUID& instance) {
  // The comparison is by instance and not by writer class, because several instances of one class
  // can run at the same time.
  for (const auto& r : _selected)
    if (std::memcmp(&r.instance_id, &instance, sizeof instance) == 0) return true;
  return false;
}

bool vss_requestor_c::_writer_status(uint32_t i, writer_status_s* out) {
  return _check_hr(
      _backup_components->GetWriterStatus(i, &out->instance, &out->writer, &out->name, &out->state, &out->failure),
      "get writer status");
}

// Asks the writers afresh and fails at the first selected one in a failed state. Writers that were
// not selected cannot fail the check, and a context without writers passes at once.
bool vss_requestor_c::CheckSelectedWriterStatus() {
  if (_context & no_writers) return true;
  if (!GatherWriterStatus()) return false;
  uint32_t count = 0;
  if (!_check_hr(_backup_components->GetWriterStatusCount(&count), "get writer status count")) return false;
  for (uint32_t i = 0; i < count; ++i) {
    writer_status_s w;
    if (!_writer_status(i, &w)) return false;
    // States 6 to 15 count as failed; 5 and below, or 16 and above, do not.
    if (IsWriterSelected(guid_of(w.instance)) && w.state > 5 && w.state < 16) {
      char buf[1024];
      std::snprintf(buf, sizeof buf,
                    "Selected writer '%s' is in failed state!\n   - Status: %d\n   - Writer Failure code: 0x%08lx\n"
                    "   - Writer ID: %s\n   - Instance ID: %s\n",
                    w.name.c_str(), int(w.state), static_cast<unsigned long>(uint32_t(w.failure)),
                    lower_text(guid_of(w.writer)).c_str(), lower_text(guid_of(w.instance)).c_str());
      // The finished text goes in as an argument and not as the format, since a writer's name may
      // contain a percent sign.
      vss_n::on_error(_error_text, "%s", buf);
      return false;
    }
  }
  return true;
}

// ---- existing shadow copies

void vss_requestor_c::_print_snapshot_properties(const vss::snapshot_prop_s& p) {
  // The creation time is a FILETIME, so it is brought to Unix seconds before localtime_r can print
  // it in local time.
  const time_t t = time_t(plat::filetime_seconds(p.created));
  char when[64] = {};
  struct tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%d-%b-%y %H:%M:%S", &tm);
  std::printf("\n* SNAPSHOT ID = %s ...", lower_text(guid_of(p.snapshot_id)).c_str());
  std::printf("\n   - Shadow copy Set: %s", lower_text(guid_of(p.set_id)).c_str());
  std::printf("\n   - Original count of shadow copies = %d", int(p.snapshot_count));
  std::printf("\n   - Original Volume name: %s", p.original_volume.c_str());
  std::printf("\n   - Snapshot Device Object name: %s", p.device.c_str());
  if (!p.volume.empty()) std::printf("\n   - Original Volume path: %s", p.volume.c_str());
  std::printf("\n   - Shadow copy timestamp: %s\n", when);
  std::printf("   - Shadow copy device name: %s\n", p.device.c_str());
  std::printf("   - Originating machine: %s\n", p.originating_machine.c_str());
  std::printf("   - Service machine: %s\n", p.service_machine.c_str());
  if (p.attributes & vss::ATTR_EXPOSED_LOCALLY) std::printf("   - Exposed locally as: %s\n", p.exposed_name.c_str());
  else if (p.attributes & vss::ATTR_EXPOSED_REMOTELY) std::printf("   - Exposed remotely as %s\n", p.exposed_name.c_str());
  else std::printf("   - Not Exposed\n");
  std::printf("   - Provider id: %s", lower_text(guid_of(p.provider)).c_str());
  std::printf("\n   - Attributes: ");
  const uint32_t a = p.attributes;
  if (a & vss::ATTR_TRANSPORTABLE) std::printf(" Transportable");
  std::printf(a & vss::ATTR_NO_AUTO_RELEASE ? " No_Auto_Release" : " Auto_Release");
  if (a & vss::ATTR_PERSISTENT) std::printf(" Persistent");
  if (a & vss::ATTR_CLIENT_ACCESSIBLE) std::printf(" Client_accessible");
  if (a & vss::ATTR_HARDWARE_ASSISTED) std::printf(" Hardware");
  if (a & vss::ATTR_NO_WRITERS) std::printf(" No_Writers");
  if (a & vss::ATTR_IMPORTED) std::printf(" Imported");
  if (a & vss::ATTR_PLEX) std::printf(" Plex");
  if (a & vss::ATTR_DIFFERENTIAL) std::printf(" Differential");
  std::printf("\n");
  std::fflush(stdout);
}

// Walks the shadow copies of the system and treats those of set_id, or of any set when the id is
// null, according to mode. Mode 0 prints them and needs no list. Modes 1 and 2 fill a vector of
// shadow_copy_summary_s, in the order found or sorted. Mode 3 collects distinct volume names and
// mode 4 the ids, both into a string_list_c. The list is an untyped pointer, so a mode that does
// not fit its type corrupts memory. A failed query is traced and leaves the list unchanged.
void vss_requestor_c::_query_snapshot_set(const GUID& set_id, int mode, void* list) {
  ZKTR_ENTRY("vss_requestor_c::_query_snapshot_set");
  const bool all = id_of(set_id).is_null();
  if (all) ZKTR_PRINT(TR_DEBUG, "\nQuerying all shadow copies in the system ...\n");
  else ZKTR_PRINT(TR_DEBUG, "\nQuerying all shadow copies with the SnapshotSetID \n%s ...\n", lower_text(set_id).c_str());
  if (!_backup_components) return;
  std::unique_ptr<vss::enum_object_c> e;
  const HRESULT hr = _backup_components->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e);
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "\nUnable to Query shadow copies in the system. Error code: 0x%X\n", unsigned(hr));
    return;
  }
  vss::snapshot_prop_s p;
  uint32_t fetched = 0;
  bool any = false;
  while (e->Next(&p, &fetched) == 0 && fetched == 1) {
    any = true;
    // VSS is asked for the copies of the whole system, so the restriction to one set is made here.
    if (!all && !(guid_of(p.set_id) == set_id)) continue;
    if (mode == 0) {
      _print_snapshot_properties(p);
    } else if ((mode == 1 || mode == 2) && list) {
      auto* out = static_cast<std::vector<shadow_copy_summary_s>*>(list);
      shadow_copy_summary_s s;
      s.snapshot_set_id = guid_of(p.set_id);
      s.snapshot_id = guid_of(p.snapshot_id);
      s.creation_time = plat::filetime_seconds(p.created);
      s.attributes = int32_t(p.attributes);
      s.snapshot_count = p.snapshot_count;
      s.volume_path = p.volume.empty() ? p.original_volume : p.volume;
      s.device_object = p.device;
      if (mode == 1) {
        out->push_back(std::move(s));
        continue;
      }
      // Oldest first; at equal times a member goes after the first record of its
      // set, sets in the order of their identifier texts.
      const std::string key = lower_text(s.snapshot_set_id);
      // Without a better place the record goes to the end. Copies of a set share a creation time
      // and so stay side by side, which _delete_old_snapshots and print_snapshot_set need. With A1
      // in the list, A2 gives A1, A2, and a third member goes behind the first: A1, A3, A2. A set
      // B of the same time follows them.
      auto at = out->end();
      for (auto it = out->begin(); it != out->end(); ++it) {
        if (it->creation_time > s.creation_time) {
          at = it;
          break;
        }
        if (it->creation_time < s.creation_time) continue;
        if (it->snapshot_set_id == s.snapshot_set_id) {
          at = it + 1;
          break;
        }
        if (key < lower_text(it->snapshot_set_id)) {
          at = it;
          break;
        }
      }
      out->insert(at, std::move(s));
    } else if (mode == 3 && list) {
      auto* out = static_cast<string_list_c*>(list);
      // A plain drive root such as "D:\", three characters with a colon, is preferred; otherwise
      // the name of the original volume is used.
      const std::string& v = p.volume.size() == 3 && p.volume[1] == ':' ? p.volume : p.original_volume;
      if (!out->find_string(v.c_str(), false)) out->add_string(v.c_str());
    } else if (mode == 4 && list) {
      char text[256];
      GUID_to_string(guid_of(p.snapshot_id), text);
      static_cast<string_list_c*>(list)->add_string(text);
    }
  }
  if (!any && all) ZKTR_PRINT(TR_DEBUG, "\nThere are no shadow copies in the system.\n");
}

bool vss_requestor_c::query_all_snapshots(std::vector<shadow_copy_summary_s>* list) {
  // Works with a requestor of its own, set to the context that sees copies of whatever kind, so
  // the context of the calling object plays no part.
  vss_requestor_c r;
  if (!r.init(vss::VSS_CTX_ALL)) return false;
  r._query_snapshot_set(GUID(), 1, list);
  return true;
}

bool vss_requestor_c::get_all_snapshots_GUID(string_list_c* list) {
  // True means a list was given; a query that failed shows only as ids that are not there.
  if (!list) return false;
  _query_snapshot_set(GUID(), 4, list);
  return true;
}

bool vss_requestor_c::get_snapshot_properties(const char* id, vss_snapshot_props_s* props) {
  GUID g;
  return id_from_text(id, "vss_requestor_c::get_snapshot_properties", "Snapshot ID", &g) && get_snapshot_properties(g, props);
}

// Fills props from VSS and, for a copy exposed locally, from the volume table. props is cleared
// only after VSS has answered, so a failure leaves the caller's values alone.
bool vss_requestor_c::get_snapshot_properties(const GUID& id, vss_snapshot_props_s* props) {
  if (!_backup_components || !props) return false;
  vss::snapshot_prop_s p;
  const HRESULT hr = _backup_components->GetSnapshotProperties(id_of(id), &p);
  if (hr == vss::VSS_E_OBJECT_NOT_FOUND) {
    vss_n::on_error(_error_text, "There is no snapshot with the given ID %s\n", lower_text(id).c_str());
    return false;
  }
  if (!_check_hr(hr, "get snapshot properties")) return false;
  props->clear();
  props->snapshot_set_id = p.set_id.text();
  props->snapshot_count = p.snapshot_count;
  props->volume_path = p.volume;
  props->creation_time = plat::filetime_seconds(p.created);
  if (p.attributes & vss::ATTR_EXPOSED_LOCALLY) {
    props->exposed = true;
    std::string volume, path;
    // If no volume belongs to the device, the copy is still reported as exposed, just without a
    // name. A volume without a path gives the name but leaves mounted unset.
    if (_find_exposed_volume_name(p.device, &volume)) {
      props->exposed_name = volume;
      if (vss_n::get_drive_letter_from_volume_name(volume.c_str(), &path) && !path.empty()) {
        props->mount_path = path;
        props->mounted = true;
      }
    }
  } else if (p.attributes & vss::ATTR_EXPOSED_REMOTELY) {
    props->exposed = true;
    if (!p.exposed_path.empty()) props->exposed_name = p.exposed_name;
  }
  return true;
}

bool vss_requestor_c::delete_snapshot(const char* id) {
  GUID g;
  return id_from_text(id, "vss_requestor_c::delete_snapshot", "Snapshot ID", &g) && delete_snapshot(g);
}

// Deletes one copy. One that VSS no longer knows counts as deleted, so a repeated call succeeds,
// although _error_text then holds a note about it.
bool vss_requestor_c::delete_snapshot(const GUID& id) {
  ZKTR_ENTRY("vss_requestor_c::delete_snapshot");
  if (!_backup_components) return false;
  ZKTR_PRINT(TR_DEBUG, "- Deleting shadow copy %s ...\n", lower_text(id).c_str());
  int32_t deleted = 0;
  vss::id_s non_deleted;
  const HRESULT hr = _backup_components->DeleteSnapshots(id_of(id), vss::VSS_OBJECT_SNAPSHOT, false, &deleted, &non_deleted);
  if (hr == vss::VSS_E_OBJECT_NOT_FOUND) {
    vss_n::on_error(_error_text, "There is no snapshot with the given ID %s, consider ok.\n", lower_text(id).c_str());
    return true;
  }
  return _check_hr(hr, "delete shadow copy");
}

bool vss_requestor_c::delete_snapshot_set(const char* id) {
  GUID g;
  return id_from_text(id, "vss_requestor_c::delete_snapshot_set", "Snapshot Set ID", &g) && delete_snapshot_set(g, nullptr);
}

// Works like delete_snapshot for a complete set, with an unknown set also counted as success. The
// label only decorates the trace line and may be null.
bool vss_requestor_c::delete_snapshot_set(const GUID& id, const char* label) {
  ZKTR_ENTRY("vss_requestor_c::delete_snapshot_set");
  if (!_backup_components) return false;
  ZKTR_PRINT(TR_DEBUG, "- Deleting shadow copy set %s %s...\n", lower_text(id).c_str(), label ? label : "");
  int32_t deleted = 0;
  vss::id_s non_deleted;
  const HRESULT hr =
      _backup_components->DeleteSnapshots(id_of(id), vss::VSS_OBJECT_SNAPSHOT_SET, false, &deleted, &non_deleted);
  if (hr == vss::VSS_E_OBJECT_NOT_FOUND) {
    vss_n::on_error(_error_text, "There is no snapshot-set with the given ID %s\n", lower_text(id).c_str());
    return true;
  }
  return _check_hr(hr, "delete shadow copy set");
}

// Collects the copies first and deletes afterwards, so the enumeration is over before the first
// one goes. Failures of single deletions are not passed on, and the result is true in any case.
bool vss_requestor_c::delete_all_snapshots(bool keep_client_accessible) {
  ZKTR_ENTRY("vss_requestor_c::delete_all_snapshots");
  std::vector<shadow_copy_summary_s> list;
  _query_snapshot_set(GUID(), 1, &list);
  if (list.empty()) ZKTR_PRINT(TR_DEBUG, "There are no shadow copies on the system\n");
  for (const auto& s : list)
    if (!(keep_client_accessible && (s.attributes & vss::ATTR_CLIENT_ACCESSIBLE))) delete_snapshot(s.snapshot_id);
  return true;
}

// ---- exposing

namespace vss_n {

// False means the volume is unknown; true with an empty path means it exists but is mounted
// nowhere. Mounting and unmounting both depend on that difference. With several mount paths the
// first one is given.
bool get_drive_letter_from_volume_name(const char* volume_name, std::string* path) {
  if (!volume_name || plat::volume_dir(volume_name).empty()) return false;
  const auto paths = plat::volume_mount_paths(volume_name);
  if (path) *path = paths.empty() ? std::string() : paths.front();
  return true;
}

bool get_volume_name_from_drive_letter(const char* path, std::string* volume_name) {
  ZKTR_ENTRY("vss_n::get_volume_name_from_drive_letter");
  if (path && plat::get_volume_name_for_volume_mount_point(path, volume_name)) return true;
  ZKTR_PRINT(TR_DEBUG, "Unable to retrieve the volume name for %s drive letter (%d)", path ? path : "",
             int(plat::last_error()));
  return false;
}

// Appends the volume names of the drive table, each once, without clearing the list before. Two
// entries may lead to the same volume, a drive letter and the volume's own name, which is why
// duplicates are looked for.
bool enum_volumes(std::vector<std::string>* volumes) {
  if (!volumes) return false;
  for (const auto& n : plat::volume_table_names()) {
    std::string v;
    // Three characters are a drive root such as "D:\", whose volume name has to be looked up. A
    // longer entry is the bare name and just gets the prefix and the closing backslash of a volume
    // name.
    if (n.size() == 3) {
      if (!plat::get_volume_name_for_volume_mount_point(n, &v)) continue;
    } else {
      v = "\\\\?\\" + n + "\\";
    }
    bool known = false;
    for (const auto& k : *volumes) known = known || same_nocase(k, v);
    if (!known) volumes->push_back(v);
  }
  return true;
}

}  // namespace vss_n

// The shared way to a copy's properties for the exposing, mounting and printing calls: an unknown
// id gets its own message, other failures go through _check_hr.
bool vss_requestor_c::_read_properties(const GUID& id, vss::snapshot_prop_s* p) {
  if (!_backup_components) return false;
  const HRESULT hr = _backup_components->GetSnapshotProperties(id_of(id), p);
  if (hr == vss::VSS_E_OBJECT_NOT_FOUND) {
    vss_n::on_error(_error_text, "There is no snapshot with the given ID %s\n", lower_text(id).c_str());
    return false;
  }
  return _check_hr(hr, "get snapshot properties");
}

// Checks that a copy may be exposed or mounted at path. A drive letter, with or without its
// backslash, must be free; anything else must be an existing empty directory on a mapped drive.
bool vss_requestor_c::_check_expose_path(const std::string& path) {
  ZKTR_ENTRY("vss_requestor_c::_check_expose_path");
  if (path.empty()) return false;
  if (path.size() <= 3 && path.size() >= 2 && path[1] == ':') {
    ZKTR_PRINT(TR_DEBUG, "- Checking if '%s' is a valid drive letter ...\n", path.c_str());
    std::string device;
    // Failure is the good case here: a letter that has no device behind it is free. The letter is
    // asked for as "X:", without the backslash.
    if (!plat::query_dos_device(path.substr(0, 2), &device)) return true;
    _message("EQ0155", path.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "- Checking if '%s' is a valid empty directory ...\n", path.c_str());
  // Through the drive table only: nothing outside a drive's directory qualifies.
  // Nor does a name with a control character, which no Windows directory has
  // (a host folder may, and its line ends would split the mount table's lines).
  std::string host;
  struct stat st{};
  const bool windows_name =
      std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  // lstat does not follow a symbolic link, so a link to a directory is refused like a plain file.
  if (path.size() < 2 || path[1] != ':' || !windows_name || !plat::map_engine_path(path, &host, false) ||
      ::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    _message("EQ0156", path.c_str());
    return false;
  }
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    vss_n::on_error(_error_text, "Unable to enumerate all the files/subdirectories in directory %s\n", path.c_str());
    return false;
  }
  bool empty = true;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(d);
  if (!empty) {
    _message("EQ0157", path.c_str());
    return false;
  }
  return true;
}

// Finds the volume whose device is that of the shadow copy, starting at the end of the volume
// table. A volume that cannot be queried is noted in _error_text and skipped, so that text may be
// set even when a match follows; callers go by the result.
bool vss_requestor_c::_find_exposed_volume_name(const std::string& device_object, std::string* volume_name) {
  // The device object may carry a prefix that query_dos_device does not return:
  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7" is compared as
  // "\Device\HarddiskVolumeShadowCopy7".
  const auto at = device_object.find("\\Device");
  const std::string key = at == std::string::npos ? device_object : device_object.substr(at);
  std::vector<std::string> volumes;
  if (!vss_n::enum_volumes(&volumes)) {
    vss_n::on_error(_error_text, "Unable to retrieve volumes on the computer\n");
    return false;
  }
  for (auto it = volumes.rbegin(); it != volumes.rend(); ++it) {
    // Takes off the four characters "\\?\" and the closing backslash, five in all, because the
    // device lookup wants the bare name.
    const std::string bare = it->substr(4, it->size() - 5);
    std::string device;
    if (!plat::query_dos_device(bare, &device)) {
      vss_n::on_error(_error_text, "Unable to query dos device name for volume %s (%d)\n", it->c_str(),
                      int(plat::last_error()));
      continue;
    }
    if (same_nocase(device, key)) {
      if (volume_name) *volume_name = *it;
      return true;
    }
  }
  vss_n::on_error(_error_text, "Unable to find volume name that matches the snapshot device object name\n");
  return false;
}

namespace {

// Separators as the engine writes them.
std::string backslashed(const char* path) {
  // A null path becomes an empty text, which the callers refuse.
  std::string p(path ? path : "");
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

}  // namespace

bool vss_requestor_c::expose_snapshot_locally(const char* id, const char* path) {
  GUID g;
  return id_from_text(id, "vss_requestor_c::expose_snapshot_locally", "Snapshot ID", &g) && expose_snapshot_locally(g, path);
}

// Asks VSS to show a copy as a drive letter or in an empty directory. The path is checked first,
// then the copy: client-accessible copies cannot be exposed, and one that is exposed already is
// refused.
bool vss_requestor_c::expose_snapshot_locally(const GUID& id, const char* path_in) {
  ZKTR_ENTRY("vss_requestor_c::expose_snapshot_locally");
  std::string path = backslashed(path_in);
  if (path.empty()) return false;
  // VSS expects a drive letter without the trailing backslash, so "X:\" becomes "X:".
  if (path.size() == 3 && path[1] == ':' && path[2] == '\\') path.resize(2);
  if (!_check_expose_path(path)) return false;
  ZKTR_PRINT(TR_DEBUG, "- Exposing shadow copy %s under the path '%s'\n", lower_text(id).c_str(), path.c_str());
  vss::snapshot_prop_s p;
  if (!_read_properties(id, &p)) return false;
  if (p.attributes & vss::ATTR_CLIENT_ACCESSIBLE) {
    vss_n::on_error(_error_text,
                    "The snapshot ID %s identifies a Client Accessible snapshot which cannot be exposed\n",
                    lower_text(id).c_str());
    return false;
  }
  if (!p.exposed_name.empty() || !p.exposed_path.empty()) {
    vss_n::on_error(_error_text, "Snapshot ID %s is already exposed\n", lower_text(id).c_str());
    return false;
  }
  std::string exposed;
  if (!_check_hr(_backup_components->ExposeSnapshot(id_of(id), "", vss::ATTR_EXPOSED_LOCALLY, path, &exposed),
                 "expose snapshot"))
    return false;
  ZKTR_PRINT(TR_DEBUG, "- Shadow copy exposed as '%s'\n", exposed.c_str());
  return true;
}

bool vss_requestor_c::mount_locally_exposed_snapshot(const char* id, const char* path) {
  ZKTR_ENTRY("vss_requestor_c::mount_locally_exposed_snapshot");
  // The missing path is reported with the id. A null id skips this test and is reported by
  // id_from_text.
  if (id && (!path || !*path)) {
    ZKTR_PRINT(TR_ERROR, "Mount path is not specified for snapshot %s\n", id);
    return false;
  }
  GUID g;
  return id_from_text(id, "vss_requestor_c::mount_locally_exposed_snapshot", "Snapshot ID", &g) &&
         mount_locally_exposed_snapshot(g, path);
}

// Finds the volume under which a locally exposed copy appears. unexposed_text is a printf format
// for the case that it is not exposed, and needs exactly one %s, which receives the id.
bool vss_requestor_c::_exposed_volume(const GUID& id, const char* unexposed_text, std::string* volume) {
  vss::snapshot_prop_s p;
  if (!_read_properties(id, &p)) return false;
  if (p.device.empty() || !(p.attributes & vss::ATTR_EXPOSED_LOCALLY)) {
    vss_n::on_error(_error_text, unexposed_text, lower_text(id).c_str());
    return false;
  }
  return _find_exposed_volume_name(p.device, volume);
}

// Gives a path to a copy that is already exposed as a volume; expose_snapshot_locally or its like
// has to come first. A copy that has a path already is refused, with that path in the message.
bool vss_requestor_c::mount_locally_exposed_snapshot(const GUID& id, const char* path_in) {
  ZKTR_ENTRY("vss_requestor_c::mount_locally_exposed_snapshot");
  std::string path = backslashed(path_in);
  if (path.empty()) return false;
  // A volume mount point has to end in a backslash, the opposite of what exposing wants: "X:"
  // becomes "X:\", which _check_expose_path still takes for a drive letter.
  if (path.back() != '\\') path += '\\';
  if (!_check_expose_path(path)) return false;
  ZKTR_PRINT(TR_DEBUG, "- Mounting locally-exposed shadow copy %s under the path '%s'\n", lower_text(id).c_str(),
             path.c_str());
  std::string volume, mounted;
  if (!_exposed_volume(id, "Unable to mount unexposed snapshot %s\n", &volume)) return false;
  if (vss_n::get_drive_letter_from_volume_name(volume.c_str(), &mounted) && !mounted.empty()) {
    vss_n::on_error(_error_text, "Unable to mount snapshot %s already mounted on %s\n", lower_text(id).c_str(),
                    mounted.c_str());
    return false;
  }
  if (!plat::set_volume_mount_point(path, volume)) {
    message_c m("EQ0154");
    m << volume.c_str() << path.c_str() << plat::last_error();
    _error_text << m.text();
    ZKTR_PRINT(TR_ERROR, "%s\n", _error_text.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "- Shadow copy on volume '%s' mounted as '%s'\n", volume.c_str(), path_in);
  return true;
}

bool vss_requestor_c::dismount_locally_exposed_snapshot(const char* id) {
  GUID g;
  return id_from_text(id, "vss_requestor_c::dismount_locally_exposed_snapshot", "Snapshot ID", &g) &&
         dismount_locally_exposed_snapshot(g);
}

// Takes the mount path away and leaves the copy itself exposed. If the volume has several paths,
// the first one is removed.
bool vss_requestor_c::dismount_locally_exposed_snapshot(const GUID& id) {
  ZKTR_ENTRY("vss_requestor_c::dismount_locally_exposed_snapshot");
  ZKTR_PRINT(TR_DEBUG, "- Unmounting locally-exposed shadow copy %s\n", lower_text(id).c_str());
  std::string volume, path;
  if (!_exposed_volume(id, "Unable to unmount not exposed snapshot %s\n", &volume)) return false;
  if (!vss_n::get_drive_letter_from_volume_name(volume.c_str(), &path)) {
    vss_n::on_error(_error_text, "Unable to retrieve the path name for %s volume name\n", volume.c_str());
    return false;
  }
  // A copy that is mounted nowhere counts as unmounted, so the caller can go on and bring its own
  // records up to date.
  if (path.empty()) {
    ZKTR_PRINT(TR_DEBUG,
               "Path name is NULL for %s, snapshot hasn't been mounted before unmount. Return to update the snap_db\n",
               volume.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Delet Volume Mount Point %s\n", path.c_str());
  if (!plat::delete_volume_mount_point(path)) {
    vss_n::on_error(_error_text, "Unable to unmounting the volume at %s %u", path.c_str(), unsigned(plat::last_error()));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "- '%s' mount-point was unmounted\n", path.c_str());
  return true;
}

// Thins out older sets that cover the same volumes as _volume_list, which therefore has to be
// filled. With two volumes and eight records there are four sets of two; if one of them holds a
// client-accessible copy, three qualify, the two older are deleted and the newest stays.
int vss_requestor_c::_delete_old_snapshots() {
  ZKTR_ENTRY("vss_requestor_c::_delete_old_snapshots");
  std::vector<shadow_copy_summary_s> list;
  // Mode 2 delivers the oldest first and set members side by side, and both the grouping and the
  // choice below rest on that.
  _query_snapshot_set(GUID(), 2, &list);
  const size_t initial = list.size(), n = _volume_list.size();
  if (list.empty() || n == 0) return 0;
  constexpr int32_t excluded = vss::ATTR_TRANSPORTABLE | vss::ATTR_HARDWARE_ASSISTED | vss::ATTR_IMPORTED | vss::ATTR_PLEX |
                               vss::ATTR_CLIENT_ACCESSIBLE;
  auto drive_form = [](const std::string& p) { return p.size() >= 2 && p[1] == ':'; };
  // The volume a record is of, as this requestor's list names it; false when none.
  auto matches = [&](shadow_copy_summary_s& r) {
    for (const auto& v : _volume_list) {
      // Where both sides are drive paths the letter decides, so "d:" and "D:\" match. Otherwise
      // both are brought to volume names and those are compared.
      if (drive_form(r.volume_path) && drive_form(v.name)) {
        if (std::tolower(static_cast<unsigned char>(r.volume_path[0])) ==
            std::tolower(static_cast<unsigned char>(v.name[0])))
          return true;
        continue;
      }
      std::string mine, theirs = r.volume_path;
      // The lookup needs "D:\" and not "D:". The temporary string lives until the call has
      // returned, so its c_str stays valid.
      if (!vss_n::get_volume_name_from_drive_letter(drive_form(v.name) && v.name.size() == 2 ? (v.name + "\\").c_str()
                                                                                              : v.name.c_str(),
                                                    &mine))
        continue;
      if (drive_form(theirs) && !vss_n::get_volume_name_from_drive_letter(theirs.c_str(), &theirs)) continue;
      if (!same_nocase(mine, theirs)) continue;
      if (!drive_form(r.volume_path)) r.volume_path = std::string(1, v.name[0]) + ":\\";
      return true;
    }
    return false;
  };
  // A record qualifies when its set was made with as many copies as there are volumes, without
  // writers and with none of the excluded attributes. An exposed copy must also have no mount
  // path. If its volume cannot be determined it does not qualify, so in doubt nothing is deleted.
  auto keep = [&](const shadow_copy_summary_s& r) {
    if (size_t(r.snapshot_count) != n || (r.attributes & excluded) || !(r.attributes & vss::ATTR_NO_WRITERS))
      return false;
    if (!(r.attributes & (vss::ATTR_EXPOSED_LOCALLY | vss::ATTR_EXPOSED_REMOTELY))) return true;
    vss::snapshot_prop_s p;
    std::string volume, path;
    if (!_read_properties(r.snapshot_id, &p) || p.device.empty() || !_find_exposed_volume_name(p.device, &volume))
      return false;
    return !vss_n::get_drive_letter_from_volume_name(volume.c_str(), &path) || path.empty();
  };
  // Whole sets only: a set with a record that does not qualify goes from the list.
  std::vector<std::vector<shadow_copy_summary_s>> sets;
  for (auto& r : list) {
    // Only the last group is compared, which is enough because the members of a set are neighbours
    // in the sorted list.
    if (sets.empty() || !(sets.back().front().snapshot_set_id == r.snapshot_set_id)) sets.emplace_back();
    sets.back().push_back(r);
  }
  std::vector<std::vector<shadow_copy_summary_s>> kept;
  for (auto& set : sets) {
    // Copies may have been deleted from a set singly, so the records found are counted as well as
    // the number the set was made with.
    bool good = set.size() == n;
    for (auto& r : set) good = good && keep(r) && matches(r);
    if (good) kept.push_back(std::move(set));
  }
  const size_t deletable = std::min(kept.size(), initial / n);
  size_t deleted = 0;
  // The newest set is never deleted.
  for (size_t i = 0; i + 1 < kept.size() && deleted < deletable; ++i) {
    const time_t t = time_t(kept[i].front().creation_time);
    struct tm tm{};
    ::localtime_r(&t, &tm);
    char when[64] = {}, label[96];
    std::strftime(when, sizeof when, "%d-%b-%y %H:%M:%S", &tm);
    std::snprintf(label, sizeof label, "timestamp [%s] ", when);
    delete_snapshot_set(kept[i].front().snapshot_set_id, label);
    ++deleted;
  }
  return deleted == 0 || deleted >= deletable ? 0 : 2;
}

// In full mode each copy is printed with its properties in the order VSS gives. Otherwise the
// sorted list is used, with one heading per set and a short line per copy.
void vss_requestor_c::print_snapshot_set(const GUID& set_id, bool full) {
  if (full) {
    _query_snapshot_set(set_id, 0, nullptr);
    return;
  }
  std::vector<shadow_copy_summary_s> list;
  _query_snapshot_set(set_id, 2, &list);
  // Points into list, which does not change during the loop, so the address stays valid. A new
  // heading is due when the set id differs from the one before.
  const GUID* previous = nullptr;
  for (const auto& r : list) {
    if (!previous || !(*previous == r.snapshot_set_id)) {
      const time_t t = time_t(r.creation_time);
      struct tm tm{};
      ::localtime_r(&t, &tm);
      char when[64] = {};
      std::strftime(when, sizeof when, "%d-%b-%y %H:%M:%S", &tm);
      std::printf("\n\n* SHADOW COPY SET: %s\n  Timestamp: %s", lower_text(r.snapshot_set_id).c_str(), when);
    }
    std::printf("\n\t- %s Snapshot ID = %s", r.volume_path.c_str(), lower_text(r.snapshot_id).c_str());
    previous = &r.snapshot_set_id;
  }
  std::printf("\n");
  std::fflush(stdout);
}

bool vss_requestor_c::print_snapshot_properties(const GUID& id) {
  vss::snapshot_prop_s p;
  if (!_read_properties(id, &p)) return false;
  _print_snapshot_properties(p);
  return true;
}

bool vss_requestor_c::device_object_snapshot(const char* id, std::u16string* device) {
  GUID g;
  return id_from_text(id, "vss_requestor_c::device_object_snapshot", "Snapshot ID", &g) &&
         device_object_snapshot(g, device);
}

// Gives the device name under which the copy can be opened, in UTF-16 and cut to 4095 units. A
// copy without a device gives false, and the output is then left untouched.
bool vss_requestor_c::device_object_snapshot(const GUID& id, std::u16string* device) {
  if (!device) {
    vss_n::on_error(_error_text, "The parameter is invalid.\n");
    return false;
  }
  vss::snapshot_prop_s p;
  if (!_read_properties(id, &p) || p.device.empty()) return false;
  *device = cut(plat::utf8_to_utf16(p.device));
  return true;
}
