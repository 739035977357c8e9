/*
 * Answers the Virtual Disk Service's COM interfaces from the disk model. A client goes from
 * create_vds_loader to a loader, a service, its providers, their packs, and from those to disks
 * and volumes. These objects keep an identity (a disk number, a volume GUID, a pack number) and
 * look the model up again in their calls, so two objects for one disk agree and one whose disk has
 * gone answers VDS_E_OBJECT_NOT_FOUND. Objects reached from one service share its counters. Long
 * work is handed out as an async object: a format runs on that object's thread, while a clean or a
 * new partition is done before the call returns. Settings can script failures and delays.
 */
#include "storage/vds.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "disk_model.h"
#include "platform/atomic_file.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "storage/disk_attach.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "vds_model.h"

namespace plat::vds {

using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::guid_s;
using com::S_FALSE;
using com::S_OK;

// clang-format off
const IID IID_IVdsServiceLoader = {0xe0393303, 0x90d4, 0x4a97, {0xab, 0x71, 0xe9, 0xb6, 0x71, 0xee, 0x27, 0x29}};
// The QueryInterface methods below compare these ids whole, so one changed digit turns a client's
// request into E_NOINTERFACE.
const IID IID_IVdsService = {0x0818a8ef, 0x9ba9, 0x40d8, {0xa6, 0xf9, 0xe2, 0x28, 0x33, 0xcc, 0x77, 0x1e}};
const IID IID_IVdsProvider = {0x10c5e575, 0x7984, 0x4e81, {0xa5, 0x6b, 0x43, 0x1f, 0x5f, 0x92, 0xae, 0x42}};
const IID IID_IVdsSwProvider = {0x9aa58360, 0xce33, 0x4f92, {0xb6, 0x58, 0xed, 0x24, 0xb1, 0x44, 0x25, 0xb8}};
// No class in this file offers this interface; a provider asked for it answers E_NOINTERFACE.
const IID IID_IVdsHwProvider = {0xd99bdaae, 0xb13a, 0x4178, {0x9f, 0xdb, 0xe2, 0x7f, 0x16, 0xb4, 0x60, 0x3e}};
const IID IID_IVdsPack = {0x3b69d7f5, 0x9d94, 0x4648, {0x91, 0xca, 0x79, 0x93, 0x9b, 0xa2, 0x63, 0xbf}};
const IID IID_IVdsDisk = {0x07e5c822, 0xf00c, 0x47a1, {0x8f, 0xce, 0xb2, 0x44, 0xda, 0x56, 0xfd, 0x06}};
const IID IID_IVdsAdvancedDisk = {0x6e6f6b40, 0x977c, 0x4069, {0xbd, 0xdd, 0xac, 0x71, 0x00, 0x59, 0xf8, 0xc0}};
const IID IID_IVdsCreatePartitionEx = {0x9882f547, 0xcfc3, 0x420b, {0x97, 0x50, 0x00, 0xdf, 0xbe, 0xc5, 0x06, 0x62}};
const IID IID_IVdsDiskOnline = {0x90681b1d, 0x6a7f, 0x48e8, {0x90, 0x61, 0x31, 0xb7, 0xaa, 0x12, 0x53, 0x22}};
const IID IID_IVdsVolume = {0x88306bb2, 0xe71f, 0x478c, {0x86, 0xa2, 0x79, 0xda, 0x20, 0x0a, 0x0f, 0x11}};
const IID IID_IVdsVolumeMF = {0xee2d5ded, 0x6236, 0x4169, {0x93, 0x1d, 0xb9, 0x77, 0x8c, 0xe0, 0x3d, 0xc6}};
const IID IID_IVdsVolumeOnline = {0x1be2275a, 0xb315, 0x4f70, {0x9e, 0x44, 0x87, 0x9b, 0x3a, 0x2a, 0x53, 0xf2}};
const IID IID_IVdsVolumePlex = {0x4daa0135, 0xe1d1, 0x40f1, {0xaa, 0xa5, 0x3c, 0xc1, 0x92, 0x3b, 0xef, 0xa5}};
const IID IID_IVdsAsync = {0xd5d23b6d, 0x5a55, 0x4492, {0x98, 0x89, 0x39, 0x7a, 0x3c, 0x2d, 0x2d, 0xbc}};
const IID IID_IEnumVdsObject = {0x118610b7, 0x8d94, 0x4030, {0xb5, 0xb8, 0x50, 0x08, 0x89, 0x78, 0x8e, 0x4e}};
const com::CLSID CLSID_VdsLoader = {0x9c38ed61, 0xd565, 0x4728, {0xae, 0xee, 0xc8, 0x09, 0x52, 0xf0, 0xec, 0xde}};
// clang-format on

namespace {

using namespace detail;

// ---- the objects ----

struct service_state_s {
  // Calls of IsServiceReady that got past its scripted fault. Atomic, because clients may call
  // from several threads.
  std::atomic<long> ready_answers{0};
  // Calls of QueryVolumes over all packs of one service together, the dynamic pack's included.
  std::atomic<long> volume_queries{0};
};
using state_ptr = std::shared_ptr<service_state_s>;

// Joins several interfaces to one reference count: the single AddRef and Release override those of
// each base, so it does not matter through which interface pointer a client counts. The code below
// hands out new objects without an AddRef, relying on a new object to hold one reference for its
// receiver.
template <class... I>
class object : public I..., public com::ref_counted {
 public:
  uint32_t AddRef() override { return add_ref(); }
  uint32_t Release() override { return release(); }

 protected:
  // The caller casts `this` to the exact interface first. With several bases each interface sits
  // at its own address, and once stored as void* the pointer can no longer be adjusted. The
  // reference is added only when there is somewhere to put the pointer.
  template <class T>
  HRESULT give(T* p, void** out) {
    if (!out) return E_POINTER;
    *out = p;
    add_ref();
    return S_OK;
  }
};

// An object that offers nothing but IUnknown (an enumeration's stray element).
class bare_object final : public object<IUnknown> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown) return give(static_cast<IUnknown*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
};

// Walks a list fixed at construction, so disks or volumes that appear later are not seen by an
// enumeration already handed out.
class enumerator final : public object<IEnumVdsObject> {
 public:
  // Takes the objects' references.
  enumerator(std::vector<IUnknown*> items, const char* kind) : _items(std::move(items)) {
    // The setting stray_object holds a kind and a position counted from 1. With "disks 2" an
    // enumeration of disks A and B becomes A, a bare object, B; enumerations of other kinds stay
    // as they are.
    const auto s = vds_settings();
    const auto it = s.find("stray_object");
    if (it == s.end()) return;
    const size_t sp = it->second.find(' ');
    if (sp == std::string::npos || it->second.substr(0, sp) != kind) return;
    const long i = std::strtol(it->second.c_str() + sp + 1, nullptr, 10);
    // Position size + 1 appends. Text that is no number reads as 0, falls outside the range and
    // adds nothing.
    if (i >= 1 && size_t(i) <= _items.size() + 1) _items.insert(_items.begin() + (i - 1), new bare_object);
  }
  // Releases only what Next has not handed out; the references before _next belong to the callers
  // by now.
  ~enumerator() override {
    for (size_t i = _next; i < _items.size(); ++i) _items[i]->Release();
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IEnumVdsObject) return give(static_cast<IEnumVdsObject*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  // Hands over the enumerator's own references, so there is no AddRef here. With three items and a
  // count of 2, the first call gives two and S_OK, the second one and S_FALSE, the third none and
  // S_FALSE. `fetched` is required even for a count of 1.
  HRESULT Next(uint32_t count, IUnknown** objects, uint32_t* fetched) override {
    if (!objects || !fetched) return E_POINTER;
    *fetched = 0;
    while (*fetched < count && _next < _items.size()) objects[(*fetched)++] = _items[_next++];
    return *fetched == count ? S_OK : S_FALSE;
  }

 private:
  std::vector<IUnknown*> _items;
  // Ownership boundary: items before it are the callers', items from it on are still the
  // enumerator's.
  size_t _next = 0;
};

// Takes over the references in `items` whatever happens. Without an `out` it releases them itself,
// which lets callers build their list before anyone has checked the pointer.
template <class T>
HRESULT hand_enumerator(std::vector<IUnknown*> items, const char* kind, T** out) {
  if (!out) {
    for (auto* i : items) i->Release();
    return E_POINTER;
  }
  *out = new enumerator(std::move(items), kind);
  return S_OK;
}

// Ends the calling method with the scripted result for that name. Any nonzero value counts, so a
// success code such as S_FALSE is returned as well. It mostly stands ahead of the argument checks
// and then wins over E_POINTER; where journal is called before it, a call that is made to fail is
// still journalled.
#define VDS_FAULT(name)                   \
  if (const HRESULT f_ = fault(name)) \
  return f_

class provider_obj;
class pack_obj;

// One operation in one of two forms: run starts a worker that delivers the result later, finish
// stores a result that is already known. An object gets one of them, once. The mutex guards the
// result, the flags and the poll count.
class async_obj final : public object<IVdsAsync> {
 public:
  // The output is marked as a format's from the start, because run never sets an output; finish
  // replaces it.
  async_obj() : _polls(number_of(vds_settings(), "job_polls")) { _output.type = VDS_ASYNCOUT_FORMAT; }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IVdsAsync) return give(static_cast<IVdsAsync*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  // A held worker waits for Cancel, so the join would hang without it, and destroying a thread
  // that is still joinable ends the process. Work already under way is not interrupted: the last
  // Release blocks until it returns.
  ~async_obj() override {
    Cancel();
    if (_worker.joinable()) _worker.join();
  }
  template <class F>
  void run(F work, bool hold) {
    // Written before the thread exists, so the worker sees it without the lock.
    _hold = hold;
    _worker = std::thread([this, work] {
      HRESULT hr = work();
      std::unique_lock<std::mutex> l(_m);
      // Without a hold this passes at once. With one, the work is finished but its result is kept
      // back until someone cancels.
      _cv.wait(l, [&] { return !_hold || _cancelled; });
      // Cancelling changes the result only of a held operation. One that is not held reports what
      // the work returned, even if Cancel came while it ran.
      if (_cancelled && _hold) hr = com::E_FAIL;
      _result = hr;
      _done = true;
      _cv.notify_all();
    });
  }
  // An operation done before it is handed out.
  void finish(HRESULT hr, const VDS_ASYNC_OUTPUT& output) {
    // No notify is needed, since nobody can be waiting on an object that has not been handed out.
    std::lock_guard<std::mutex> l(_m);
    _result = hr;
    _output = output;
    _done = true;
  }
  HRESULT Cancel() override {
    std::lock_guard<std::mutex> l(_m);
    _cancelled = true;
    _cv.notify_all();
    return S_OK;
  }
  // Two results travel here: the return value is about the waiting, `*hr` about the operation. The
  // scripted fault is looked at after the wait, so by the time it is returned the work has ended.
  // The stored result stays, and Wait can be called again.
  HRESULT Wait(HRESULT* hr, VDS_ASYNC_OUTPUT* output) override {
    if (!hr || !output) return E_POINTER;
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [&] { return _done; });
    if (const HRESULT f = fault("Wait")) return f;
    *hr = _result;
    *output = _output;
    return S_OK;
  }
  // Lets the setting job_polls delay what a poller sees. With 2, the first two calls report 0
  // percent even if the work is done, and the third may report 100. No value between 0 and 100 is
  // given, and an unfinished operation shows S_OK in `*hr`.
  HRESULT QueryStatus(HRESULT* hr, uint32_t* percent) override {
    if (!hr || !percent) return E_POINTER;
    std::lock_guard<std::mutex> l(_m);
    const bool shown_done = _done && _polls <= 0;
    if (_polls > 0) --_polls;
    *hr = shown_done ? _result : S_OK;
    *percent = shown_done ? 100 : 0;
    return S_OK;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::thread _worker;
  long _polls = 0;
  bool _done = false, _cancelled = false, _hold = false;
  HRESULT _result = S_OK;
  VDS_ASYNC_OUTPUT _output;
};

// The scratch file's bytes onto the partition: its holes (what the maker
// left zero) become holes of the image where the file system lets them, so
// a large partition costs its metadata, not its size.
bool copy_back(int tmp, int image, uint64_t offset, uint64_t length) {
  std::vector<char> buf(1 << 20);
  // Short reads are carried on from where they stopped. A read of nothing before `end`, or a write
  // that takes fewer bytes than were read, is a failure. Positions in the scratch start at 0,
  // those in the image at `offset`.
  const auto copy = [&](uint64_t at, uint64_t end) {
    while (at < end) {
      const size_t want = size_t(std::min<uint64_t>(buf.size(), end - at));
      const ssize_t r = ::pread(tmp, buf.data(), want, off_t(at));
      if (r <= 0 || ::pwrite(image, buf.data(), size_t(r), off_t(offset + at)) != r) return false;
      at += uint64_t(r);
    }
    return true;
  };
  // The range has to read as zeros afterwards, since the partition's old bytes are still in the
  // image. A punched hole does that without writing; KEEP_SIZE, which the kernel demands with it,
  // leaves the image's length alone.
  const auto zero = [&](uint64_t at, uint64_t end) {
    if (end <= at) return true;
    if (::fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset + at), off_t(end - at)) == 0)
      return true;
    return copy(at, end);  // the scratch holds zeros there
  };
  // Alternates between holes and data. Take a length of 10 MiB with data at 0-1 and 4-5 MiB: the
  // first round copies 0-1, the second zeroes 1-4 and copies 4-5, and the third finds no more data
  // and zeroes 5-10.
  for (uint64_t at = 0; at < length;) {
    const off_t data = ::lseek(tmp, off_t(at), SEEK_DATA);
    // ENXIO means there is no data from here to the end. Any other error means that holes cannot
    // be asked for, and the rest is copied byte by byte.
    if (data < 0) return errno == ENXIO ? zero(at, length) : copy(at, length);
    const uint64_t d = std::min<uint64_t>(uint64_t(data), length);
    if (!zero(at, d)) return false;
    const off_t hole = ::lseek(tmp, data, SEEK_HOLE);
    // Both ends are cut to `length`, so nothing is written past the partition into its neighbour.
    // If the end of the data cannot be found, all that remains is treated as data.
    const uint64_t h = hole < 0 ? length : std::min<uint64_t>(uint64_t(hole), length);
    if (!copy(d, h)) return false;
    at = h;
  }
  return true;
}

// Runs a file-system maker over a partition's bytes: they are copied to a
// scratch file beside the image, made there and copied back.
HRESULT make_file_system(const disk_s& d, const partition_s& p, uint32_t type, const std::string& label,
                         uint32_t unit_size, bool quick) {
  // One scratch file a partition, so that formats of two volumes of a disk do not meet.
  const std::string scratch = d.image + "." + std::to_string(p.offset) + ".format";
  const int src = ::open(d.image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // Starts empty and is then extended to the partition's length, so it begins as one single hole.
  // None of the partition's old bytes are read into it, and what the maker does not write goes
  // back as zeros.
  const int tmp = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Stays a failure until the tool has succeeded, so that a failed open, truncate or start falls
  // through to the same clean-up.
  HRESULT hr = com::E_FAIL;
  if (src >= 0 && tmp >= 0 && ::ftruncate(tmp, off_t(p.length)) == 0) {
    std::vector<std::string> argv;
    // The tool sees a file that starts at 0, so it has to be told where the partition begins on
    // the disk. An offset of 1048576 with 512-byte sectors gives 2048.
    const std::string sectors = std::to_string(p.offset / d.bytes_per_sector);
    if (type == VDS_FST_NTFS) {
      argv = {"/usr/sbin/mkntfs", "-F", "-s", std::to_string(d.bytes_per_sector), "-p", sectors, "-H",
              std::to_string(d.heads), "-S", std::to_string(d.sectors_per_track)};
      if (quick) argv.push_back("-Q");
      if (unit_size) argv.insert(argv.end(), {"-c", std::to_string(unit_size)});
      if (!label.empty()) argv.insert(argv.end(), {"-L", label});
      argv.push_back(scratch);
    } else {
      // VDS_FST_FAT is made as FAT16; only VDS_FST_FAT32 asks for 32.
      argv = {"/usr/sbin/mkfs.fat", "-F", type == VDS_FST_FAT32 ? "32" : "16", "-S",
              std::to_string(d.bytes_per_sector), "-h", sectors};
      // The tool wants sectors per cluster: a unit of 4096 over 512-byte sectors becomes 8. A unit
      // of 0 or one below a sector would come out as 0 and is left to the tool's own choice.
      if (unit_size && unit_size >= d.bytes_per_sector)
        argv.insert(argv.end(), {"-s", std::to_string(unit_size / d.bytes_per_sector)});
      if (!label.empty()) argv.insert(argv.end(), {"-n", label});
      // A full format has the tool check for bad blocks first.
      if (!quick) argv.push_back("-c");
      argv.push_back(scratch);
    }
    process_c proc;
    process_options_s o;
    o.capture = true;
    uint32_t code = 1;
    if (proc.start(argv, o) && proc.wait(process_c::infinite) && proc.exit_code(&code) && code == 0) {
      // The image is first touched here, so a tool that fails leaves the partition as it was.
      // Success is reported only once the bytes have been synced.
      hr = S_OK;
      if (!copy_back(tmp, src, p.offset, p.length)) hr = com::E_FAIL;
      if (hr == S_OK && ::fsync(src) != 0) hr = com::E_FAIL;
    }
    std::string out, err;
    proc.take_output(&out, &err);
  }
  if (src >= 0) ::close(src);
  if (tmp >= 0) ::close(tmp);
  ::unlink(scratch.c_str());
  return hr;
}

// A format of a partition's bytes on the operation's worker; the volume is
// mounted once it succeeds.
HRESULT start_format(const disk_s& d, const partition_s& p, uint32_t type, const char16_t* label, uint32_t unit_size,
                     bool quick, const char* result_fault, IVdsAsync** async) {
  // What is wrong with the request is returned at once and no operation is made. From the worker's
  // start on, failures reach the caller only through the async object.
  if (type != VDS_FST_FAT && type != VDS_FST_FAT32 && type != VDS_FST_NTFS) return VDS_E_NOT_SUPPORTED;
  if (d.current_read_only) return com::hresult_from_win32(19);  // ERROR_WRITE_PROTECT
  const std::string text = narrow(label);
  // A label goes to the tool as one argument; only printable ASCII reaches it.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c < 0x20 || c == 0x7f || c == '?'; }))
    return E_INVALIDARG;
  // Asked for now and not on the worker, so it belongs to this call. A scripted result replaces
  // the making: the volume is unmounted, but the partition's bytes stay.
  const HRESULT scripted = fault(result_fault);
  const bool hold = storage::setting_is_yes(vds_settings(), "format_hold");
  const guid_s id = volume_id(d, p);
  // Set before the worker starts, so a client that holds the operation sees the volume as
  // formatting; the worker clears it on success and on failure alike.
  set_volume_flag(id, "formatting", true);
  auto* op = new async_obj;
  // Captures by value, since the caller's disk, partition and label may be gone while the worker
  // still runs.
  op->run(
      [=] {
        // No file system's daemon writes over the new one.
        storage::unmount_volume(d.number, p.offset);
        HRESULT hr = scripted ? scripted : make_file_system(d, p, type, text, unit_size, quick);
        // The partition table has to name the new file system too; if that fails, the format
        // counts as failed.
        if (com::succeeded(hr) && !scripted) hr = set_partition_type_for(d.number, p.offset, type);
        // A host disk's FAT volume keeps its files in its folder: the format empties it too,
        // or the next write-back would bring the old files back.
        storage::model_volume_s fat;
        if (com::succeeded(hr) && !scripted && host_fat_volume(id, &fat) && !empty_fat_volume_folder(id))
          hr = com::E_FAIL;
        set_volume_flag(id, "formatting", false);
        if (com::succeeded(hr)) set_volume_flag(id, "mounted", true);
        // A volume without a directory is only flagged as mounted. One that has a directory must
        // really mount, or the operation ends in E_FAIL although the file system was made.
        if (com::succeeded(hr) && !volume_dir(volume_guid_name(id)).empty() && !mount_attached_volume(id)) hr = com::E_FAIL;
        return hr;
      },
      hold);
  *async = op;
  return S_OK;
}

// Holds a volume's GUID and offers the volume and its plex as one object. A volume is either a
// partition, found by find_volume, or a dynamic one, found by find_dynamic_volume. Only the
// volume's GetProperties, QueryExtents and GetPack try the second; the other methods that look the
// volume up answer VDS_E_OBJECT_NOT_FOUND for a dynamic one.
class volume_obj final : public object<IVdsVolume, IVdsVolumeMF, IVdsVolumeOnline, IVdsVolumePlex> {
 public:
  volume_obj(state_ptr s, guid_s id) : _s(std::move(s)), _id(id) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    // IUnknown is answered through one fixed base, because COM clients compare IUnknown pointers
    // to tell whether two interfaces are the same object.
    if (iid == com::IID_IUnknown || iid == IID_IVdsVolume) return give(static_cast<IVdsVolume*>(this), out);
    if (iid == IID_IVdsVolumeMF) return give(static_cast<IVdsVolumeMF*>(this), out);
    if (iid == IID_IVdsVolumeOnline) return give(static_cast<IVdsVolumeOnline*>(this), out);
    if (iid == IID_IVdsVolumePlex) return give(static_cast<IVdsVolumePlex*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  // IVdsVolume and IVdsVolumePlex share the name.
  HRESULT GetProperties(VDS_VOLUME_PROP* prop) override;
  HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* prop) override {
    VDS_FAULT("VolumePlex.GetProperties");
    if (!prop) return E_POINTER;
    disk_s d;
    partition_s p;
    if (!find_volume(_id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
    *prop = VDS_VOLUME_PLEX_PROP();
    // The plex has no identity of its own: its id is the volume's with data2 replaced.
    // QueryExtents builds the plexId the same way, and the two must stay equal for a client to
    // match them.
    prop->id = _id;
    prop->id.data2 = 0x504c;  // "PL": the plex of the volume
    prop->type = VDS_VPT_SIMPLE;
    prop->status = VDS_VPS_ONLINE;
    prop->health = VDS_H_HEALTHY;
    prop->TransitionState = VDS_TS_STABLE;
    prop->ullSize = p.length;
    prop->ulNumberOfMembers = 1;
    return S_OK;
  }
  HRESULT GetPack(IVdsPack** pack) override;
  // The read-only test comes before the unmount, so a refused delete leaves the volume mounted.
  // The unmount comes before the partition goes, while its offset still leads to it. `force`
  // reaches only the journal.
  HRESULT Delete(bool force) override {
    journal("Delete " + id_text(_id) + (force ? " force" : ""));
    VDS_FAULT("Delete");
    disk_s d;
    partition_s p;
    if (!find_volume(_id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
    if (d.current_read_only) return com::hresult_from_win32(19);
    storage::unmount_volume(d.number, p.offset);
    return delete_partition_at(d.number, p.offset);
  }
  // A partition gives one extent, a dynamic volume one for each of its pieces. The array comes
  // from CoTaskMemAlloc and is the caller's to free; on failure the outputs are null and 0.
  HRESULT QueryExtents(VDS_DISK_EXTENT** extents, int32_t* count) override {
    VDS_FAULT("VolumePlex.QueryExtents");
    if (!extents || !count) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    disk_s d;
    partition_s p;
    storage::model_volume_s dyn;
    if (!find_volume(_id, &d, &p)) {
      if (!find_dynamic_volume(_id, &dyn)) return VDS_E_OBJECT_NOT_FOUND;
      // The first piece is kept in the volume itself and the others in `more`. With two in `more`
      // the result has three extents, with memberIdx 0, 1 and 2.
      std::vector<storage::model_volume_s::extent_s> all{{dyn.disk, dyn.offset, dyn.length}};
      all.insert(all.end(), dyn.more.begin(), dyn.more.end());
      *extents = static_cast<VDS_DISK_EXTENT*>(com::CoTaskMemAlloc(all.size() * sizeof(VDS_DISK_EXTENT)));
      if (!*extents) return E_OUTOFMEMORY;
      for (const auto& x : all) {
        VDS_DISK_EXTENT e;
        e.diskId = tagged_id(0x4449534b, x.disk);
        e.type = VDS_DET_DATA;
        e.ullOffset = x.offset;
        e.ullSize = x.length;
        e.volumeId = _id;
        e.plexId = _id;
        e.plexId.data2 = 0x504c;
        e.memberIdx = uint32_t(*count);
        (*extents)[(*count)++] = e;
      }
      return S_OK;
    }
    *extents = static_cast<VDS_DISK_EXTENT*>(com::CoTaskMemAlloc(sizeof(VDS_DISK_EXTENT)));
    if (!*extents) return E_OUTOFMEMORY;
    VDS_DISK_EXTENT e;
    e.diskId = tagged_id(0x4449534b, d.number);
    e.type = VDS_DET_DATA;
    e.ullOffset = p.offset;
    e.ullSize = p.length;
    e.volumeId = _id;
    e.plexId = _id;
    e.plexId.data2 = 0x504c;
    (*extents)[0] = e;
    *count = 1;
    return S_OK;
  }
  HRESULT QueryPlexes(IEnumVdsObject** plexes) override {
    VDS_FAULT("QueryPlexes");
    // The volume serves as its own plex, so the list needs a reference of its own. hand_enumerator
    // takes it over, and releases it if `plexes` is null.
    add_ref();
    // The object has several IUnknown bases and a direct conversion would be ambiguous; going
    // through IVdsVolumePlex picks the plex's one.
    return hand_enumerator({static_cast<IUnknown*>(static_cast<IVdsVolumePlex*>(this))}, "plexes", plexes);
  }
  // Reads the facts from the image at each call, so a format shows up without any notice. An
  // offline volume or disk and an unmounted volume are told apart by their errors, offline being
  // tested first.
  HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* prop) override {
    journal("GetFileSystemProperties " + id_text(_id));
    VDS_FAULT("GetFileSystemProperties");
    if (!prop) return E_POINTER;
    disk_s d;
    partition_s p;
    if (!find_volume(_id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
    if (d.offline || volume_flag(_id, "offline")) return VDS_E_VOLUME_NOT_ONLINE;
    if (!volume_flag(_id, "mounted")) return VDS_E_VOLUME_NOT_MOUNTED;
    file_system_facts_s f;
    std::vector<uint8_t> sector(4096);
    const int fd = ::open(d.image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return com::E_FAIL;
    const ssize_t r = ::pread(fd, sector.data(), sector.size(), off_t(p.offset));
    if (r > 0 && read_boot_sector(sector.data(), size_t(r), &f)) {
      if (f.fat_sectors && f.type == VDS_FST_FAT) {
        // The cap of 256 KiB does not cut a FAT16 table short: its clusters number fewer than
        // 65536, at 2 bytes each, which is below 128 KiB.
        std::vector<uint8_t> fat(std::min<uint64_t>(uint64_t(f.fat_sectors) * d.bytes_per_sector, 1u << 18));
        const ssize_t n = ::pread(fd, fat.data(), fat.size(), off_t(p.offset + uint64_t(f.fat_sectors_start) * d.bytes_per_sector));
        if (n > 0) f.available_units = count_free_clusters(f, fat.data(), size_t(n));
      } else if (f.fsinfo_sector) {
        uint8_t info[512];
        if (::pread(fd, info, 512, off_t(p.offset + uint64_t(f.fsinfo_sector) * d.bytes_per_sector)) == 512) {
          // FAT32 keeps a free count in its information sector, which spares reading the whole
          // table. It is believed only with both signatures in place and when it is no larger than
          // the volume: 0xFFFFFFFF, the mark for "not known", fails that last test.
          uint32_t sig1, sig2, free_count;
          std::memcpy(&sig1, info, 4);
          std::memcpy(&sig2, info + 484, 4);
          std::memcpy(&free_count, info + 488, 4);
          if (sig1 == 0x41615252 && sig2 == 0x61417272 && free_count <= f.total_units) f.available_units = free_count;
        }
      }
    } else {
      // A partition without a file system that is recognised is still an answer, RAW with no
      // units, and not an error. The facts are reset in case the failed parse filled some of them.
      f = file_system_facts_s();
      f.type = VDS_FST_RAW;
    }
    ::close(fd);
    *prop = VDS_FILE_SYSTEM_PROP();
    prop->type = f.type;
    prop->volumeId = _id;
    prop->ullTotalAllocationUnits = f.total_units;
    prop->ullAvailableAllocationUnits = f.available_units;
    prop->ulAllocationUnitSize = f.unit_size;
    prop->pwszLabel = com::task_string(widen(f.label));
    return S_OK;
  }
  HRESULT Format(uint32_t type, const char16_t* label, uint32_t unit_size, bool, bool quick, bool,
                 IVdsAsync** async) override {
    VDS_FAULT("Format");
    if (!async) return E_POINTER;
    // start_format tests this as well; here it makes an unsupported type win over a missing or
    // offline volume.
    if (type != VDS_FST_FAT && type != VDS_FST_FAT32 && type != VDS_FST_NTFS) return VDS_E_NOT_SUPPORTED;
    disk_s d;
    partition_s p;
    if (!find_volume(_id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
    if (d.offline || volume_flag(_id, "offline")) return VDS_E_VOLUME_NOT_ONLINE;
    if (d.current_read_only) return com::hresult_from_win32(19);  // ERROR_WRITE_PROTECT
    return start_format(d, p, type, label, unit_size, quick, "Format.result", async);
  }
  HRESULT AddAccessPath(const char16_t* path) override {
    VDS_FAULT("AddAccessPath");
    if (!path || !*path) return E_INVALIDARG;
    disk_s d;
    partition_s p;
    if (!find_volume(_id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
    const std::string name = volume_guid_name(_id);
    // The mount point refers to the volume by its GUID name, so the volume has to be known by that
    // name first.
    if (!make_volume_known(_id)) return com::E_FAIL;
    if (!set_volume_mount_point(utf16_to_utf8(path), name)) return com::hresult_from_win32(last_error());
    return S_OK;
  }
  // A volume without paths is a success with null and 0. Otherwise the caller owns the array and
  // each string in it.
  HRESULT QueryAccessPaths(char16_t*** paths, int32_t* count) override {
    VDS_FAULT("QueryAccessPaths");
    if (!paths || !count) return E_POINTER;
    *paths = nullptr;
    *count = 0;
    const auto list = volume_mount_paths(volume_guid_name(_id));
    if (list.empty()) return S_OK;
    *paths = static_cast<char16_t**>(com::CoTaskMemAlloc(list.size() * sizeof(char16_t*)));
    if (!*paths) return E_OUTOFMEMORY;
    for (const auto& l : list) (*paths)[(*count)++] = com::task_string(utf8_to_utf16(l));
    return S_OK;
  }
  HRESULT DeleteAccessPath(const char16_t* path, bool) override {
    VDS_FAULT("DeleteAccessPath");
    if (!path) return E_POINTER;
    const std::string want = utf16_to_utf8(path);
    // Paths are compared whole and without regard to case, so "c:\" finds "C:\" but "C:" does not.
    const auto same = [&](const std::string& a) { return strcasecmp(a.c_str(), want.c_str()) == 0; };
    const auto list = volume_mount_paths(volume_guid_name(_id));
    if (std::none_of(list.begin(), list.end(), same)) return VDS_E_ACCESS_PATH_NOT_FOUND;
    // What the volume holds reaches its disk before a path to it goes.
    if (const uint32_t e = write_back_fat_volume(_id)) return com::hresult_from_win32(e);
    if (!delete_volume_mount_point(want)) return com::hresult_from_win32(last_error());
    return S_OK;
  }
  // Only records the flag that GetFileSystemProperties tests. Mount itself does not attach the
  // file system to a directory.
  HRESULT Mount() override {
    VDS_FAULT("Mount");
    disk_s d;
    partition_s p;
    if (!find_volume(_id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
    if (d.offline || volume_flag(_id, "offline")) return VDS_E_VOLUME_NOT_ONLINE;
    return set_volume_flag(_id, "mounted", true) ? S_OK : com::E_FAIL;
  }
  HRESULT Dismount(bool force, bool permanent) override {
    journal("Dismount " + id_text(_id) + (force ? " force" : "") + (permanent ? " permanent" : ""));
    VDS_FAULT("Dismount");
    // The write-back comes first, and if it fails the volume stays flagged as mounted. `force`
    // does not skip it; like `permanent` it is only journalled.
    if (const uint32_t e = write_back_fat_volume(_id)) return com::hresult_from_win32(e);
    return set_volume_flag(_id, "mounted", false) ? S_OK : com::E_FAIL;
  }
  // Clears the volume's own flag. The disk's offline state is separate, so a volume on an offline
  // disk still answers VDS_E_VOLUME_NOT_ONLINE afterwards.
  HRESULT Online() override {
    VDS_FAULT("VolumeOnline");
    return set_volume_flag(_id, "offline", false) ? S_OK : com::E_FAIL;
  }

 private:
  state_ptr _s;
  guid_s _id;
};

// Stands for one software provider. The kind decides which disks its packs are drawn from and
// which id it shows.
class provider_obj final : public object<IVdsProvider, IVdsSwProvider> {
 public:
  // kind: 0 basic, 1 the dynamic provider, 2 the second dynamic one.
  provider_obj(state_ptr s, int kind) : _s(std::move(s)), _dynamic(kind != 0), _kind(kind) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IVdsProvider) return give(static_cast<IVdsProvider*>(this), out);
    if (iid == IID_IVdsSwProvider) return give(static_cast<IVdsSwProvider*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetProperties(VDS_PROVIDER_PROP* prop) override {
    VDS_FAULT("Provider.GetProperties");
    if (!prop) return E_POINTER;
    *prop = VDS_PROVIDER_PROP();
    // The two dynamic kinds share name, version and flags; the id is what tells them apart.
    prop->id = _kind == 2 ? second_dynamic_provider_id : _dynamic ? dynamic_provider_id : basic_provider_id;
    prop->pwszName = com::task_string(_dynamic ? u"Microsoft Virtual Disk Service Dynamic Provider"
                                               : u"Microsoft Virtual Disk Service Basic Provider");
    prop->guidVersionId = provider_version_id;
    prop->pwszVersion = com::task_string(u"1.0");
    prop->type = VDS_PT_SOFTWARE;
    prop->ulFlags = _dynamic ? VDS_PF_DYNAMIC | VDS_PF_SUPPORT_DYNAMIC : 0;
    return S_OK;
  }
  // Defined further down with CreatePack, since both create a pack_obj, which is only declared up
  // to here.
  HRESULT QueryPacks(IEnumVdsObject** packs) override;
  HRESULT CreatePack(IVdsPack** pack) override;

 private:
  state_ptr _s;
  bool _dynamic;
  int _kind;
};

// Holds a disk number and reads the disk afresh in its methods. Changes to the partitions go
// through a whole layout that is read, edited and written back, or through the device's control
// codes.
class disk_obj final : public object<IVdsDisk, IVdsAdvancedDisk, IVdsCreatePartitionEx, IVdsDiskOnline> {
 public:
  disk_obj(state_ptr s, uint64_t n) : _s(std::move(s)), _n(n) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IVdsDisk) return give(static_cast<IVdsDisk*>(this), out);
    if (iid == IID_IVdsAdvancedDisk) return give(static_cast<IVdsAdvancedDisk*>(this), out);
    if (iid == IID_IVdsCreatePartitionEx) return give(static_cast<IVdsCreatePartitionEx*>(this), out);
    if (iid == IID_IVdsDiskOnline) return give(static_cast<IVdsDiskOnline*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetProperties(VDS_DISK_PROP* prop) override {
    VDS_FAULT("Disk.GetProperties");
    if (!prop) return E_POINTER;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    *prop = VDS_DISK_PROP();
    // Tag and disk number together make the id. Extents carry the same id in diskId, and GetObject
    // takes the number out of it again.
    prop->id = tagged_id(0x4449534b, _n);  // "DISK"
    prop->status = d.offline ? VDS_DS_OFFLINE : VDS_DS_ONLINE;
    prop->health = VDS_H_HEALTHY;
    prop->dwDeviceType = d.device_type;
    prop->dwMediaType = d.media_type;
    prop->ullSize = d.size;
    prop->ulBytesPerSector = d.bytes_per_sector;
    prop->ulSectorsPerTrack = d.sectors_per_track;
    prop->ulTracksPerCylinder = d.heads;
    // Two separate facts: the read-only attribute, and whether the disk refuses writes now. The
    // methods that change the disk test the second.
    prop->ulFlags = (d.read_only_flag ? VDS_DF_READ_ONLY : 0) | (d.current_read_only ? VDS_DF_CURRENT_READ_ONLY : 0) |
                    (d.clustered ? VDS_DF_CLUSTERED : 0);
    prop->BusType = d.bus_type;
    prop->PartitionStyle = d.style;
    // A disk without a partition table takes the signature branch too.
    if (d.style == VDS_PST_GPT)
      prop->DiskGuid = d.disk_guid;
    else
      prop->dwSignature = d.signature;
    const std::u16string name = drive_path(_n);
    prop->pwszDiskAddress = com::task_string(u"Port0Path0Target0Lun" + widen(std::to_string(_n)));
    prop->pwszName = com::task_string(name);
    prop->pwszFriendlyName = com::task_string(widen(d.friendly_name), true);
    prop->pwszAdaptorName = com::task_string(u"Virtual Storage Adapter");
    prop->pwszDevicePath = com::task_string(name);
    return S_OK;
  }
  HRESULT GetPack(IVdsPack** pack) override;
  // Lists free ranges and partitions together, ordered by offset, so a client can read the disk
  // from start to end.
  HRESULT QueryExtents(VDS_DISK_EXTENT** extents, int32_t* count) override {
    VDS_FAULT("QueryExtents");
    if (!extents || !count) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    const auto free = free_ranges(d);
    // With nothing to list, the answer is null and 0 without an allocation of zero bytes.
    if (d.partitions.empty() && free.empty()) return S_OK;
    *extents = static_cast<VDS_DISK_EXTENT*>(
        com::CoTaskMemAlloc((d.partitions.size() + free.size()) * sizeof(VDS_DISK_EXTENT)));
    if (!*extents) return E_OUTOFMEMORY;
    for (const auto& f : free) {
      VDS_DISK_EXTENT e;
      e.diskId = tagged_id(0x4449534b, _n);
      e.type = VDS_DET_FREE;
      e.ullOffset = f.offset;
      e.ullSize = f.length;
      (*extents)[(*count)++] = e;
    }
    for (const auto& p : d.partitions) {
      VDS_DISK_EXTENT e;
      e.diskId = tagged_id(0x4449534b, _n);
      e.type = VDS_DET_DATA;
      e.ullOffset = p.offset;
      e.ullSize = p.length;
      // Only a data partition of a basic disk is a volume by itself. For the others the ids stay
      // at their defaults, which tells a client that there is no volume behind the extent.
      if (p.data && !d.dynamic) {
        e.volumeId = volume_id(d, p);
        e.plexId = e.volumeId;
        e.plexId.data2 = 0x504c;
      }
      (*extents)[(*count)++] = e;
    }
    // The free ranges were put in first, and a stable sort keeps them ahead of a partition with
    // the same offset.
    std::stable_sort(*extents, *extents + *count,
                     [](const VDS_DISK_EXTENT& a, const VDS_DISK_EXTENT& b) { return a.ullOffset < b.ullOffset; });
    return S_OK;
  }
  HRESULT SetFlags(uint32_t flags) override { return change_flags(flags, true); }
  HRESULT ClearFlags(uint32_t flags) override { return change_flags(flags, false); }
  // The offset must be a partition's exact start; one that lies inside a partition finds nothing.
  HRESULT GetPartitionProperties(uint64_t offset, VDS_PARTITION_PROP* prop) override {
    VDS_FAULT("GetPartitionProperties");
    if (!prop) return E_POINTER;
    const disk_s d = read_disk(_n);
    for (const auto& p : d.partitions)
      if (p.offset == offset) {
        *prop = partition_prop(d, p);
        return S_OK;
      }
    return VDS_E_OBJECT_NOT_FOUND;
  }
  HRESULT QueryPartitions(VDS_PARTITION_PROP** props, int32_t* count) override {
    VDS_FAULT("QueryPartitions");
    if (!props || !count) return E_POINTER;
    *props = nullptr;
    *count = 0;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    // A disk without a table is an error, whereas one with an empty table is a success with no
    // entries.
    if (d.style == VDS_PST_UNKNOWN) return VDS_E_DISK_NOT_INITIALIZED;
    if (d.partitions.empty()) return S_OK;
    *props = static_cast<VDS_PARTITION_PROP*>(com::CoTaskMemAlloc(d.partitions.size() * sizeof(VDS_PARTITION_PROP)));
    if (!*props) return E_OUTOFMEMORY;
    for (const auto& p : d.partitions) (*props)[(*count)++] = partition_prop(d, p);
    return S_OK;
  }
  HRESULT DeletePartition(uint64_t offset, bool force, bool force_protected) override {
    journal("DeletePartition " + disk_tag(_n) + " " + std::to_string(offset) + (force ? " force" : "") +
            (force_protected ? " protected" : ""));
    VDS_FAULT("DeletePartition");
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    if (d.current_read_only) return com::hresult_from_win32(19);
    // The volume goes before its partition does. For an offset that is no partition, the answer
    // comes from delete_partition_at.
    storage::unmount_volume(_n, offset);
    return delete_partition_at(_n, offset);
  }
  HRESULT ChangeAttributes(uint64_t offset, const CHANGE_ATTRIBUTES_PARAMETERS* params) override {
    journal("ChangeAttributes " + disk_tag(_n) + " " + std::to_string(offset));
    VDS_FAULT("ChangeAttributes");
    if (!params) return E_POINTER;
    layout_s l;
    if (const HRESULT hr = read_layout(_n, &l); com::failed(hr)) return hr;
    const bool gpt = l.head.PartitionStyle == storage::PARTITION_STYLE_GPT;
    // Has to come before the style test: a raw disk is not GPT either and would pass there as MBR.
    if (l.head.PartitionStyle == storage::PARTITION_STYLE_RAW) return VDS_E_DISK_NOT_INITIALIZED;
    if (params->style != (gpt ? VDS_PST_GPT : VDS_PST_MBR)) return E_INVALIDARG;
    // Points into the layout's own entries, so the edits below change what write_layout stores.
    // Adding or removing entries before that would leave the pointer dangling.
    auto* e = entry_at(l, offset);
    if (!e) return VDS_E_OBJECT_NOT_FOUND;
    if (gpt) {
      // The attributes are replaced as a whole, so a caller who wants to change one bit must pass
      // the others too.
      e->Gpt.Attributes = params->GptPartInfo.attributes;
    } else {
      if (is_container(e->Mbr.PartitionType)) return VDS_E_NOT_SUPPORTED;
      // One active partition on a disk.
      if (params->MbrPartInfo.bootIndicator)
        for (auto& x : l.entries) x.Mbr.BootIndicator = 0;
      e->Mbr.BootIndicator = params->MbrPartInfo.bootIndicator ? 1 : 0;
    }
    return write_layout(_n, std::move(l));
  }
  // Here only a data partition that starts exactly at the offset is accepted. The type, the label
  // and write protection are judged by start_format.
  HRESULT FormatPartition(uint64_t offset, uint32_t type, const char16_t* label, uint32_t unit_size, bool, bool quick,
                          bool, IVdsAsync** async) override {
    journal("FormatPartition " + disk_tag(_n) + " " + std::to_string(offset) + " " + std::to_string(type) + " " +
            std::to_string(unit_size));
    VDS_FAULT("FormatPartition");
    if (!async) return E_POINTER;
    *async = nullptr;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    if (d.offline) return VDS_E_VOLUME_NOT_ONLINE;
    for (const auto& p : d.partitions)
      if (p.offset == offset && p.data)
        return start_format(d, p, type, label, unit_size, quick, "FormatPartition.result", async);
    return VDS_E_OBJECT_NOT_FOUND;
  }
  HRESULT Clean(bool force, bool force_oem, bool full_clean, IVdsAsync** async) override {
    journal("Clean " + disk_tag(_n) + (force ? " force" : "") + (force_oem ? " oem" : "") +
            (full_clean ? " full" : ""));
    VDS_FAULT("Clean");
    if (!async) return E_POINTER;
    *async = nullptr;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    // A scripted result spares the disk's bytes, but its volumes are unmounted all the same.
    const HRESULT scripted = fault("Clean.result");
    // Volumes still mounted could write to the disk after it has been cleaned, so they go first.
    for (const auto& m : storage::mounted_volumes())
      if (m.disk == _n) storage::unmount_volume(m.disk, m.offset);
    auto* op = new async_obj;
    // The cleaning happens in this argument, before the call returns. Its failure is still
    // reported through the async object, and the method itself returns S_OK.
    op->finish(scripted ? scripted : clean_disk_bytes(d), VDS_ASYNC_OUTPUT());
    *async = op;
    return S_OK;
  }
  // Checks the request against the disk as read, rounds it to the alignment, finds a free range
  // that holds it, adds an entry to the layout and writes the layout. Bad requests and a failed
  // write are returned directly; the async object that comes back is already finished.
  HRESULT CreatePartitionEx(uint64_t offset, uint64_t size, uint32_t alignment,
                            const CREATE_PARTITION_PARAMETERS* params, IVdsAsync** async) override {
    journal("CreatePartitionEx " + disk_tag(_n) + " " + std::to_string(offset) + " " + std::to_string(size) + " " +
            std::to_string(alignment));
    VDS_FAULT("CreatePartitionEx");
    if (!params || !async) return E_POINTER;
    *async = nullptr;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    if (d.style == VDS_PST_UNKNOWN) return VDS_E_DISK_NOT_INITIALIZED;
    if (d.current_read_only) return com::hresult_from_win32(19);
    // An alignment that the settings want refused; -1 means none. An alignment of 0 passes the
    // sector test and means that the offset is used as it is.
    const long refused = number_of(vds_settings(), "refuse_alignment", -1);
    if (alignment % d.bytes_per_sector || (refused >= 0 && uint64_t(refused) == alignment)) return VDS_E_BAD_ALIGNMENT;
    if (params->style != d.style || offset % d.bytes_per_sector) return E_INVALIDARG;
    // Rounds the start up and takes what is lost off the size. Offset 17408, size 10485760 and
    // alignment 1048576 give a start of 1048576; 1031168 bytes are lost and the length is 9454592,
    // which is 18466 sectors of 512.
    const uint64_t start = alignment ? (offset + alignment - 1) / alignment * alignment : offset;
    // The numbers are unsigned, so without this test the subtraction below would wrap to a huge
    // length.
    if (start - offset >= size) return E_INVALIDARG;
    const uint64_t length = (size - (start - offset)) / d.bytes_per_sector * d.bytes_per_sector;
    const auto free = free_ranges(d);
    // The partition must fit into a single free range. The range found also tells, by `inside`,
    // whether the new entry belongs in the extended container.
    const auto room = std::find_if(free.begin(), free.end(), [&](const range_s& r) {
      return r.offset <= start && start + length <= r.offset + r.length;
    });
    if (!length || room == free.end()) return E_INVALIDARG;
    storage::PARTITION_INFORMATION_EX e{};
    e.StartingOffset = int64_t(start);
    e.PartitionLength = int64_t(length);
    layout_s l;
    if (const HRESULT hr = read_layout(_n, &l); com::failed(hr)) return hr;
    const HRESULT scripted = fault("CreatePartitionEx.result");
    VDS_ASYNC_OUTPUT out;
    out.type = VDS_ASYNCOUT_CREATEPARTITION;
    if (!scripted) {
      if (d.style == VDS_PST_GPT) {
        e.PartitionStyle = storage::PARTITION_STYLE_GPT;
        std::memcpy(&e.Gpt.PartitionType, &params->GptPartInfo.partitionType, sizeof(guid_s));
        std::memcpy(&e.Gpt.PartitionId, &params->GptPartInfo.partitionId, sizeof(guid_s));
        e.Gpt.Attributes = params->GptPartInfo.attributes;
        std::copy_n(params->GptPartInfo.name, 24, e.Gpt.Name);
        if (e.Gpt.PartitionType.data1 == 0 && e.Gpt.PartitionType.data2 == 0) return E_INVALIDARG;
        l.entries.push_back(e);
      } else {
        const uint8_t type = params->MbrPartInfo.partitionType;
        // Type 0 marks an unused entry and cannot be asked for. A disk holds one container, and a
        // container cannot lie inside another.
        if (!type || (is_container(type) && (room->inside || std::any_of(d.partitions.begin(), d.partitions.end(),
                                                                         [](const partition_s& p) {
                                                                           return is_container(p.mbr_type);
                                                                         }))))
          return E_INVALIDARG;
        e.PartitionStyle = storage::PARTITION_STYLE_MBR;
        e.Mbr.PartitionType = type;
        e.Mbr.BootIndicator = params->MbrPartInfo.bootIndicator ? 1 : 0;
        if (e.Mbr.BootIndicator)
          for (auto& x : l.entries) x.Mbr.BootIndicator = 0;
        // Inside the container the entry goes after those already there. Outside it must take one
        // of the first four places, which are the primaries.
        if (room->inside) {
          l.entries.push_back(e);
        } else {
          // Stops at the first place not in use: with used, used, unused, used it is the third. A
          // layout with fewer than four entries is extended to make room.
          size_t slot = 0;
          while (slot < 4 && slot < l.entries.size() && used_entry(l, l.entries[slot])) ++slot;
          if (slot == 4) return VDS_E_NOT_SUPPORTED;  // four primaries already
          if (slot >= l.entries.size()) l.entries.resize(slot + 1);
          l.entries[slot] = e;
        }
      }
      if (const HRESULT hr = write_layout(_n, std::move(l)); com::failed(hr)) return hr;
      // Reads the disk again, because the volume's id must come from the partition as it now
      // stands and not from the state before the write.
      const disk_s after = read_disk(_n);
      for (const auto& p : after.partitions)
        if (p.offset == start) {
          out.cp.ullOffset = start;
          // A container is reported by its offset alone, as it is no volume.
          if (p.data) out.cp.volumeId = volume_id(after, p);
        }
    }
    auto* op = new async_obj;
    // Without a scripted fault the value is S_OK. With one, nothing was written and the output
    // carries only its type.
    op->finish(scripted, out);
    *async = op;
    return S_OK;
  }
  HRESULT ConvertStyle(uint32_t style) override {
    journal("ConvertStyle " + disk_tag(_n) + " " + std::to_string(style));
    VDS_FAULT("ConvertStyle");
    if (style != VDS_PST_MBR && style != VDS_PST_GPT) return E_INVALIDARG;
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    // The conversion writes a new table and would lose what the old one lists, so a dynamic disk
    // or one with a data partition is refused.
    if (d.dynamic || std::any_of(d.partitions.begin(), d.partitions.end(), [](const partition_s& p) { return p.data; }))
      return VDS_E_NOT_SUPPORTED;
    if (d.current_read_only) return com::hresult_from_win32(19);
    storage::CREATE_DISK c{};
    if (style == VDS_PST_MBR) {
      c.PartitionStyle = storage::PARTITION_STYLE_MBR;
      // A disk that is MBR already keeps its signature. A new one has its lowest bit set, so it
      // can never be 0, the value treated here as no signature.
      c.Mbr.Signature = d.style == VDS_PST_MBR && d.signature ? d.signature : uint32_t(random_bits() | 1);
    } else {
      c.PartitionStyle = storage::PARTITION_STYLE_GPT;
      const uint64_t a = random_bits(), b = random_bits();
      std::memcpy(&c.Gpt.DiskId, &a, 8);
      std::memcpy(reinterpret_cast<uint8_t*>(&c.Gpt.DiskId) + 8, &b, 8);
      // Stamps the random bytes as a version 4 GUID: the top four bits of data3 become 4, and the
      // top two bits of data4[0] the standard variant.
      c.Gpt.DiskId.data3 = uint16_t((c.Gpt.DiskId.data3 & 0x0fff) | 0x4000);
      c.Gpt.DiskId.data4[0] = uint8_t((c.Gpt.DiskId.data4[0] & 0x3f) | 0x80);
      c.Gpt.MaxPartitionCount = 128;
    }
    const int fd = storage::create_file(drive_path(_n), storage::GENERIC_READ | storage::GENERIC_WRITE);
    if (fd < 0) return last_hresult();
    uint32_t got = 0;
    const bool ok = storage::device_io_control(fd, storage::IOCTL_DISK_CREATE_DISK, &c, sizeof c, nullptr, 0, &got);
    // The error is turned into a result before the handle is closed, since closing may change the
    // last error.
    const HRESULT hr = ok ? S_OK : last_hresult();
    storage::close_handle(fd);
    return hr;
  }
  HRESULT Online() override {
    VDS_FAULT("Online");
    return set_offline(false);
  }
  HRESULT Offline() override {
    VDS_FAULT("Offline");
    return set_offline(true);
  }

 private:
  // Goes through the device's control code, as any other user of the disk would. The mask names
  // the one bit to change, so the disk's other attributes stay as they are.
  HRESULT set_attribute(uint64_t bit, bool on) {
    const int fd = storage::create_file(drive_path(_n), storage::GENERIC_READ | storage::GENERIC_WRITE);
    if (fd < 0) return com::hresult_from_win32(last_error());
    storage::SET_DISK_ATTRIBUTES s{};
    s.Version = sizeof s;
    s.Persist = 1;
    s.Attributes = on ? bit : 0;
    s.AttributesMask = bit;
    uint32_t got = 0;
    const bool ok =
        storage::device_io_control(fd, storage::IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof s, nullptr, 0, &got);
    // Read before close_handle, which may set an error of its own.
    const uint32_t e = last_error();
    storage::close_handle(fd);
    return ok ? S_OK : com::hresult_from_win32(e);
  }
  HRESULT set_offline(bool offline) {
    const disk_s d = read_disk(_n);
    if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
    // Asking for the state the disk is in already is an error, with a code for each direction.
    if (d.offline == offline) return offline ? VDS_E_DISK_NOT_ONLINE_OFFLINE_ALREADY : VDS_E_DISK_ONLINE_ALREADY;
    return set_attribute(storage::DISK_ATTRIBUTE_OFFLINE, offline);
  }
  HRESULT change_flags(uint32_t flags, bool on) {
    VDS_FAULT(on ? "SetFlags" : "ClearFlags");
    // One unsupported bit refuses the whole request, so read-only is not changed on the way. Flags
    // of 0 succeed without opening the disk.
    if (flags & ~VDS_DF_READ_ONLY) return VDS_E_NOT_SUPPORTED;
    if (!flags) return S_OK;
    return set_attribute(storage::DISK_ATTRIBUTE_READ_ONLY, on);
  }

  state_ptr _s;
  uint64_t _n;
};

// A pack is no more than a number: its members are the disks that name this number when asked, so
// moving a disk to another pack needs no change here.
class pack_obj final : public object<IVdsPack> {
 public:
  pack_obj(state_ptr s, uint32_t number) : _s(std::move(s)), _number(number) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IVdsPack) return give(static_cast<IVdsPack*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetProperties(VDS_PACK_PROP* prop) override {
    VDS_FAULT("Pack.GetProperties");
    if (!prop) return E_POINTER;
    const auto disks = members();
    // A basic or foreign pack exists through its disks and is gone with the last one. The dynamic
    // pack may be empty, as CreatePack hands it out without any disk.
    if (disks.empty() && !dynamic()) return VDS_E_OBJECT_NOT_FOUND;
    *prop = VDS_PACK_PROP();
    prop->id = tagged_id(0x5041434b, _number);  // "PACK"
    prop->pwszName = com::task_string(foreign()   ? u"Foreign Pack"
                                      : dynamic() ? u"Dynamic Pack"
                                                  : u"Basic Pack " + widen(std::to_string(_number)));
    // One disk that is online is enough; a pack with no disks counts as offline.
    const bool online = std::any_of(disks.begin(), disks.end(), [](const disk_s& d) { return !d.offline; });
    prop->status = online ? VDS_PS_ONLINE : VDS_PS_OFFLINE;
    // Another machine's pack is not this one's to use until it is imported.
    if (foreign()) {
      prop->ulFlags = VDS_PKF_FOREIGN;
      prop->status = VDS_PS_OFFLINE;
    }
    return S_OK;
  }
  // A foreign pack belongs to the first dynamic provider, just as the dynamic pack does. The
  // second dynamic provider is never the answer.
  HRESULT GetProvider(IVdsProvider** provider) override {
    VDS_FAULT("GetProvider");
    if (!provider) return E_POINTER;
    *provider = new provider_obj(_s, dynamic() || foreign() ? 1 : 0);
    return S_OK;
  }
  HRESULT QueryVolumes(IEnumVdsObject** volumes) override {
    VDS_FAULT("QueryVolumes");
    std::vector<IUnknown*> items;
    const long after = number_of(vds_settings(), "volumes_after");
    // With volumes_after at 2, the first two queries of the service list no partition volumes and
    // the third does. The count rises on the dynamic pack too, whose own volumes are not held
    // back.
    if (_s->volume_queries++ >= after && !dynamic())
      for (const auto& d : members())
        for (const auto& p : d.partitions)
          if (p.data) {
            // The number is not used here; the call is made for its effect, ahead of
            // GetProperties, which builds the device name from that same number.
            volume_number(volume_id(d, p));
            items.push_back(static_cast<IVdsVolume*>(new volume_obj(_s, volume_id(d, p))));
          }
    // The dynamic pack's volumes are those of dynamic.cfg that begin on one of its disks.
    if (dynamic()) {
      const auto disks = members();
      for (const auto& v : storage::model_volumes())
        if (v.image.empty() &&
            std::any_of(disks.begin(), disks.end(), [&](const disk_s& d) { return d.number == v.disk; }))
          items.push_back(static_cast<IVdsVolume*>(new volume_obj(_s, v.guid)));
    }
    return hand_enumerator(std::move(items), "volumes", volumes);
  }
  HRESULT QueryDisks(IEnumVdsObject** disks) override {
    VDS_FAULT("QueryDisks");
    std::vector<IUnknown*> items;
    for (const auto& d : members()) items.push_back(static_cast<IVdsDisk*>(new disk_obj(_s, d.number)));
    return hand_enumerator(std::move(items), "disks", disks);
  }
  // Each disk gets its own entry in `results`, and the call returns S_OK even if some of them
  // failed, so a caller has to read them all.
  HRESULT MigrateDisks(const VDS_OBJECT_ID* ids, int32_t count, const VDS_OBJECT_ID& target, bool force,
                       bool query_only, HRESULT* results, bool* reboot) override {
    VDS_FAULT("MigrateDisks");
    if (!ids || !results || !reboot || count < 1) return E_INVALIDARG;
    *reboot = false;
    // Only into this host's dynamic pack, from another pack.
    if (target != tagged_id(0x5041434b, dynamic_pack_number) || dynamic()) return VDS_E_OBJECT_NOT_FOUND;
    // Taken once before any disk moves, so an id given twice is still found the second time.
    const auto disks = members();
    for (int32_t i = 0; i < count; ++i) {
      const auto it = std::find_if(disks.begin(), disks.end(),
                                   [&](const disk_s& d) { return tagged_id(0x4449534b, d.number) == ids[i]; });
      results[i] = it == disks.end() ? VDS_E_OBJECT_NOT_FOUND : S_OK;
      // A query only tells which disks could move: it fills the results and changes nothing.
      if (it == disks.end() || query_only) continue;
      if (!set_disk_pack(it->number, "dynamic")) results[i] = com::E_FAIL;
      journal("MigrateDisks " + id_text(ids[i]) + " " + id_text(target) + (force ? " force" : ""));
    }
    return S_OK;
  }

 private:
  bool dynamic() const { return _number == dynamic_pack_number; }
  bool foreign() const { return _number == foreign_pack_number; }
  // Unallocated disks are left out here and are listed by QueryUnallocatedDisks instead.
  std::vector<disk_s> members() const {
    std::vector<disk_s> out;
    for (auto& d : all_disks())
      if (d.allocated() && d.pack() == _number) out.push_back(std::move(d));
    return out;
  }
  state_ptr _s;
  uint32_t _number;
};

HRESULT provider_obj::QueryPacks(IEnumVdsObject** packs) {
  VDS_FAULT("QueryPacks");
  std::vector<IUnknown*> items;
  bool dynamic_pack = false, foreign_pack = false;
  for (const auto& d : all_disks()) {
    // The second dynamic provider lists no packs, and each of the others skips the disks that
    // belong to its counterpart.
    if (_kind == 2 || !d.allocated() || d.in_dynamic_provider() != _dynamic) continue;
    // All dynamic disks share one pack and all foreign ones another, so only the first of each
    // adds an item. With disk 0 basic and disks 1 and 2 dynamic, the basic provider lists one pack
    // and the dynamic provider one, not two.
    if (d.dynamic && dynamic_pack) continue;
    if (d.foreign && foreign_pack) continue;
    dynamic_pack = dynamic_pack || d.dynamic;
    foreign_pack = foreign_pack || d.foreign;
    items.push_back(new pack_obj(_s, d.pack()));
  }
  return hand_enumerator(std::move(items), "packs", packs);
}

// Nothing is stored: the new object refers to the host's one dynamic pack, and a second call gives
// another object for that same pack.
HRESULT provider_obj::CreatePack(IVdsPack** pack) {
  VDS_FAULT("CreatePack");
  if (!pack) return E_POINTER;
  *pack = nullptr;
  if (!_dynamic) return VDS_E_NOT_SUPPORTED;
  // Only the id is wanted, but GetProperties also allocates two strings, which have to be freed
  // here.
  VDS_PROVIDER_PROP p;
  GetProperties(&p);
  com::CoTaskMemFree(p.pwszName);
  com::CoTaskMemFree(p.pwszVersion);
  journal("CreatePack " + id_text(p.id));
  *pack = new pack_obj(_s, dynamic_pack_number);
  return S_OK;
}

HRESULT disk_obj::GetPack(IVdsPack** pack) {
  VDS_FAULT("Disk.GetPack");
  if (!pack) return E_POINTER;
  *pack = nullptr;
  const disk_s d = read_disk(_n);
  if (!d.present) return VDS_E_OBJECT_NOT_FOUND;
  // An unallocated disk is present but in no pack, and a client gets the same answer as for a
  // missing disk.
  if (!d.allocated()) return VDS_E_OBJECT_NOT_FOUND;
  *pack = new pack_obj(_s, d.pack());
  return S_OK;
}

HRESULT volume_obj::GetProperties(VDS_VOLUME_PROP* prop) {
  VDS_FAULT("Volume.GetProperties");
  if (!prop) return E_POINTER;
  disk_s d;
  partition_s p;
  storage::model_volume_s dyn;
  // Partitions are tried first. What follows this block can rely on `d` and `p` being filled.
  if (!find_volume(_id, &d, &p)) {
    if (!find_dynamic_volume(_id, &dyn)) return VDS_E_OBJECT_NOT_FOUND;
    *prop = VDS_VOLUME_PROP();
    prop->id = _id;
    // A volume with further pieces is spanned. With none it is simple, as partition volumes are.
    prop->type = dyn.more.empty() ? VDS_VT_SIMPLE : VDS_VT_SPAN;
    prop->status = VDS_VS_ONLINE;
    prop->health = VDS_H_HEALTHY;
    prop->TransitionState = VDS_TS_STABLE;
    prop->ullSize = dyn.size;
    prop->pwszName = com::task_string(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + widen(std::to_string(dyn.number)));
    return S_OK;
  }
  *prop = VDS_VOLUME_PROP();
  prop->id = _id;
  prop->type = VDS_VT_SIMPLE;
  // Either the disk or the volume's own flag can take it offline; Online on the volume clears only
  // the latter.
  prop->status = d.offline || volume_flag(_id, "offline") ? VDS_VS_OFFLINE : VDS_VS_ONLINE;
  prop->health = VDS_H_HEALTHY;
  prop->TransitionState = VDS_TS_STABLE;
  prop->ullSize = p.length;
  prop->ulFlags = (volume_flag(_id, "formatting") ? VDS_VF_FORMATTING : 0) |
                  (volume_flag(_id, "system") ? VDS_VF_SYSTEM_VOLUME : 0) |
                  (volume_flag(_id, "boot") ? VDS_VF_BOOT_VOLUME : 0);
  prop->RecommendedFileSystemType = VDS_FST_NTFS;
  prop->pwszName =
      com::task_string(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + widen(std::to_string(volume_number(_id))));
  return S_OK;
}

HRESULT volume_obj::GetPack(IVdsPack** pack) {
  VDS_FAULT("Volume.GetPack");
  if (!pack) return E_POINTER;
  disk_s d;
  partition_s p;
  storage::model_volume_s dyn;
  if (find_volume(_id, &d, &p))
    *pack = new pack_obj(_s, d.pack());
  else if (find_dynamic_volume(_id, &dyn))
    *pack = new pack_obj(_s, dynamic_pack_number);
  else
    return VDS_E_OBJECT_NOT_FOUND;
  return S_OK;
}

// Creates the counters that its providers, packs, disks and volumes then share. Each service
// starts its own from zero, so loading the service again begins the scripted delays anew.
class service_obj final : public object<IVdsService> {
 public:
  service_obj() : _s(std::make_shared<service_state_s>()) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IVdsService) return give(static_cast<IVdsService*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT IsServiceReady() override {
    VDS_FAULT("IsServiceReady");
    const auto s = vds_settings();
    // Counts from 0. With not_ready_for at 2 and ready_calls at 3, calls 0 and 1 fail, calls 2 to
    // 4 succeed and calls from 5 on fail again. A ready_calls below 0 sets no end.
    const long n = _s->ready_answers++;
    if (n < number_of(s, "not_ready_for")) return VDS_E_INITIALIZED_FAILED;
    const long limit = number_of(s, "ready_calls", -1);
    if (limit >= 0 && n - number_of(s, "not_ready_for") >= limit) return VDS_E_INITIALIZED_FAILED;
    return S_OK;
  }
  // Does not wait and does not look at the counters of IsServiceReady; the setting alone gives the
  // result.
  HRESULT WaitForServiceReady() override {
    VDS_FAULT("WaitForServiceReady");
    return HRESULT(number_of(vds_settings(), "wait_result"));
  }
  // There is nothing to refresh, because the objects read the model when they are asked.
  HRESULT Reenumerate() override {
    VDS_FAULT("Reenumerate");
    journal("Reenumerate");
    return S_OK;
  }
  HRESULT QueryProviders(uint32_t mask, IEnumVdsObject** providers) override {
    VDS_FAULT("QueryProviders");
    std::vector<IUnknown*> items;
    // Only software providers here: no hardware provider serves this host.
    if (mask & VDS_QUERY_SOFTWARE_PROVIDERS) {
      items.push_back(static_cast<IVdsProvider*>(new provider_obj(_s, 0)));
      items.push_back(static_cast<IVdsProvider*>(new provider_obj(_s, 1)));
      // The third provider appears only on request and has no packs, which gives a client two
      // dynamic providers to choose between.
      if (number_of(vds_settings(), "dynamic_providers") >= 2)
        items.push_back(static_cast<IVdsProvider*>(new provider_obj(_s, 2)));
    }
    return hand_enumerator(std::move(items), "providers", providers);
  }
  HRESULT QueryUnallocatedDisks(IEnumVdsObject** disks) override {
    VDS_FAULT("QueryUnallocatedDisks");
    std::vector<IUnknown*> items;
    for (const auto& d : all_disks())
      if (!d.allocated()) items.push_back(static_cast<IVdsDisk*>(new disk_obj(_s, d.number)));
    return hand_enumerator(std::move(items), "unallocated", disks);
  }
  HRESULT GetObject(const VDS_OBJECT_ID& id, uint32_t type, IUnknown** object) override {
    VDS_FAULT("GetObject");
    if (!object) return E_POINTER;
    *object = nullptr;
    if (type == VDS_OT_VOLUME) {
      disk_s d;
      partition_s p;
      // Looks among partitions only, so the id of a dynamic volume is not found here although
      // QueryVolumes lists it.
      if (!find_volume(id, &d, &p)) return VDS_E_OBJECT_NOT_FOUND;
      *object = static_cast<IVdsVolume*>(new volume_obj(_s, id));
      return S_OK;
    }
    if (type == VDS_OT_DISK) {
      // The disk number is in the last eight bytes of the id, highest first: seven zeros and a 3
      // give disk 3.
      uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n = n << 8 | id.data4[i];
      // Building the id again from the number and comparing it whole rejects ids that carry
      // another tag, such as a pack's.
      if (id != tagged_id(0x4449534b, n) || !read_disk(n).present) return VDS_E_OBJECT_NOT_FOUND;
      *object = static_cast<IVdsDisk*>(new disk_obj(_s, n));
      return S_OK;
    }
    return E_INVALIDARG;
  }

 private:
  state_ptr _s;
};

class loader_obj final : public object<IVdsServiceLoader> {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == IID_IVdsServiceLoader)
      return give(static_cast<IVdsServiceLoader*>(this), out);
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  // A remote machine is refused before the scripted faults are looked at, so such a call uses up
  // none of the load_fail failures.
  HRESULT LoadService(const char16_t* machine, IVdsService** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    if (machine && *machine) return com::hresult_from_win32(1722);  // RPC_S_SERVER_UNAVAILABLE: no remote hosts
    VDS_FAULT("LoadService");
    if (const HRESULT hr = take_counted_failure("load_fail")) return hr;
    *service = new service_obj;
    return S_OK;
  }
};

}  // namespace

// The way in from outside. `*loader` is null after any failure, and on success the caller owns the
// one reference.
HRESULT create_vds_loader(IVdsServiceLoader** loader) {
  if (!loader) return E_POINTER;
  *loader = nullptr;
  VDS_FAULT("CoCreateInstance");
  if (const HRESULT hr = take_counted_failure("loader_fail")) return hr;
  *loader = new loader_obj;
  return S_OK;
}

}  // namespace plat::vds
