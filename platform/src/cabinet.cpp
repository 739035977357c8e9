#include "platform/cabinet.h"

#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace plat {

namespace {

struct decompressor_d {
  void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Opens the cabinet and hands its entries to each(file) until it returns false.
template <class F>
bool walk(const std::string& cab, std::string* why, F each) {
  std::unique_ptr<mscab_decompressor, decompressor_d> d(mspack_create_cab_decompressor(nullptr));
  if (!d) return *why = "libmspack: no decompressor", false;
  mscabd_cabinet* c = d->open(d.get(), const_cast<char*>(cab.c_str()));
  if (!c) return *why = "not a readable cabinet (libmspack error " + std::to_string(d->last_error(d.get())) + ")", false;
  size_t count = 0;
  bool ok = true;
  for (mscabd_file* f = c->files; f && ok; f = f->next) {
    if (++count > cab_max_entries) {
      *why = "more than " + std::to_string(cab_max_entries) + " entries";
      ok = false;
    } else if (uint64_t(f->length) > cab_max_entry_bytes) {
      *why = "an entry over " + std::to_string(cab_max_entry_bytes) + " bytes";
      ok = false;
    } else if (!f->filename) {
      *why = "an entry without a name";
      ok = false;
    }
  }
  for (mscabd_file* f = c->files; f && ok; f = f->next)
    if (!each(d.get(), f)) break;
  d->close(d.get(), c);
  return ok;
}

}  // namespace

bool cab_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

bool cab_list(const std::string& cab, std::vector<cab_entry_s>* out, std::string* why) {
  out->clear();
  const bool ok = walk(cab, why, [&](mscab_decompressor*, mscabd_file* f) {
    cab_entry_s e;
    e.name = f->filename;
    e.size = f->length;
    e.attribs = uint16_t(f->attribs);
    e.date = uint16_t(((f->date_y - 1980) << 9) | (f->date_m << 5) | f->date_d);
    e.time = uint16_t((f->time_h << 11) | (f->time_m << 5) | (f->time_s / 2));
    out->push_back(std::move(e));
    return true;
  });
  if (!ok) out->clear();
  return ok;
}

bool cab_extract(const std::string& cab, std::string_view name, const std::string& folder, std::string_view as_name,
                 std::string* why) {
  if (!cab_plain_name(name) || !cab_plain_name(as_name)) return *why = "a name that is not plain", false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return *why = "folder " + folder + " cannot be opened", false;
  bool found = false, done = false;
  const bool ok = walk(cab, why, [&](mscab_decompressor* d, mscabd_file* f) {
    if (!ascii_iequals(f->filename, name)) return true;
    found = true;
    static std::atomic<unsigned> serial{0};
    const std::string tmp = ".cab." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return *why = "cannot create a file in " + folder, false;
    // libmspack writes by name: the descriptor's own entry, so no link on the way is taken.
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    const int rc = d->extract(d, f, const_cast<char*>(via.c_str()));
    ::close(fd);
    if (rc != MSPACK_ERR_OK) {
      ::unlinkat(dir, tmp.c_str(), 0);
      *why = "extraction failed (libmspack error " + std::to_string(rc) + ")";
      return false;
    }
    if (::renameat(dir, tmp.c_str(), dir, std::string(as_name).c_str()) != 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      *why = "cannot rename into " + std::string(as_name);
      return false;
    }
    done = true;
    return false;
  });
  ::close(dir);
  if (ok && !found) *why = "no entry " + std::string(name);
  return ok && done;
}

}  // namespace plat
