/*
 * Keeps a simulated server in files under the root's "vplat" folder and reads them anew at each
 * call, since server_c holds nothing but the root. The configuration, machine and disk list files
 * go through read_bounded and lines_of, and the parsers turn the resulting words into structures.
 * The reading methods such as vm, disk_files and snapshots take no lock, which lets the changing
 * ones call them while they hold the server's lock file. A uuid or disk path passes is_plain_uuid
 * or disk_host_path before it becomes part of a file name.
 */
#include "vplat_sim/vplat_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/unique_fd.h"

namespace plat::vplat {

namespace {

// The size is checked before the buffer is made, so a huge file costs no memory. O_NOFOLLOW
// refuses a symbolic link as the last part of the path, and S_ISREG a folder or device. An empty
// file is a success with empty text.
bool read_bounded(const std::string& path, std::string& out) {
  plat::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > max_config_bytes) return false;
  out.resize(size_t(st.st_size));
  return plat::read_all_at(plat::fs(), fd.get(), out.data(), out.size(), 0);
}

// The words of each line (at most max_lines lines, names at most
// max_name_bytes), '#' lines left out.
std::vector<std::vector<std::string>> lines_of(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in{std::string(text)};
  // The bound counts the lines kept, so blank lines and comments do not use it up.
  for (std::string line; out.size() < max_lines && std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    bool too_long = false;
    for (std::string word; words >> word;) {
      // One word over the limit drops its whole line, not just the word.
      too_long = too_long || word.size() > max_name_bytes;
      w.push_back(word);
    }
    // A line of blanks alone gives no words and is dropped here, which is why callers may read
    // w[0] without a check.
    if (!w.empty() && !too_long) out.push_back(std::move(w));
  }
  return out;
}

// Takes plain decimal digits only, so a sign, a blank or an empty string fails and a result is
// never negative. Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum cannot
// overflow. On failure out keeps its value.
bool to_int(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Without dots and slashes a name that passes cannot be "." or ".." or lead out of its folder, so
// callers join it to a path as it is. Machine ids, snapshot ids and datastore names are all held
// to this.
bool is_plain_uuid(std::string_view uuid) {
  if (uuid.empty() || uuid.size() > 64) return false;
  for (char c : uuid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Gives 64 lower-case digits, high half of each byte first: a byte 0xaf becomes "af".
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

// Each line stands alone: the first word chooses the case, and the word count is tested before a
// later word is read. A repeated "kind", "version", "host" or "storage" overwrites the earlier
// one, while the other entries add up in file order.
server_config_s parse_server_config(std::string_view text) {
  server_config_s c;
  for (const std::vector<std::string>& w : lines_of(text)) {
    if (w[0] == "kind" && w.size() == 2) c.kind = w[1];
    if (w[0] == "version" && w.size() == 2) c.version = w[1];
    if (w[0] == "datacenter" && w.size() == 2) c.data_centres.push_back(w[1]);
    if (w[0] == "user" && w.size() == 3) c.users.push_back({w[1], w[2]});
    if (w[0] == "appliance" && w.size() >= 3 && is_plain_uuid(w[1]))
      c.appliances.push_back({w[1], std::vector<std::string>(w.begin() + 2, w.end())});
    int64_t cpus = 0, total = 0, free = 0;
    // All three numbers must parse before one is stored, so a malformed host line leaves the
    // earlier values as they were.
    if (w[0] == "host" && w.size() == 4 && to_int(w[1], cpus) && cpus <= 4096 && to_int(w[2], total) &&
        to_int(w[3], free)) {
      c.processors = int32_t(cpus);
      c.memory_mb = total;
      c.free_memory_mb = free;
    }
    if (w[0] == "storage" && w.size() == 2 && to_int(w[1], free)) c.free_storage_bytes = free;
    if (w[0] == "network" && w.size() == 2 && c.networks.size() < 256) c.networks.push_back(w[1]);
    int64_t kind = 0;
    if (w[0] == "object" && w.size() >= 4 && to_int(w[1], kind) && kind <= 3 && c.inventory.size() < max_lines) {
      inventory_object_s o;
      o.kind = int32_t(kind);
      o.parent = w[2] == "-" ? std::string() : w[2];
      o.name = w[3];
      for (size_t i = 4; i < w.size() && o.properties.size() < 64; ++i) {
        // Splits at the first '=', so "a=b=c" is the property "a" with the value "b=c". A word
        // without '=' or with nothing before it is skipped, and the object is still kept.
        const size_t eq = w[i].find('=');
        if (eq != std::string::npos && eq > 0) o.properties.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
      }
      c.inventory.push_back(std::move(o));
    }
  }
  return c;
}

// Fails only for a uuid that is not plain. Unknown keys are ignored and numbers out of range leave
// the defaults of vm_s, so an empty text gives a registered, powered-off machine with one
// processor and 512 MB.
std::optional<vm_s> parse_vm_config(std::string_view uuid, std::string_view text) {
  if (!is_plain_uuid(uuid)) return std::nullopt;
  vm_s vm;
  vm.uuid = std::string(uuid);
  for (const std::vector<std::string>& w : lines_of(text)) {
    int64_t n = 0;
    if (w.size() < 2) continue;
    if (w[0] == "name") vm.name = w[1];
    if (w[0] == "folder") vm.folder = w[1];
    if (w[0] == "registered") vm.registered = w[1] == "1";
    if (w[0] == "power") vm.powered_on = w[1] == "on";
    if (w[0] == "processors" && to_int(w[1], n) && n <= 1024) vm.processors = int32_t(n);
    if (w[0] == "memory" && to_int(w[1], n)) vm.memory_mb = n;
    if (w[0] == "firmware" && to_int(w[1], n) && n <= 1) vm.firmware = int32_t(n);
    if (w[0] == "disk" && vm.disks.size() < 256) vm.disks.push_back(w[1]);
  }
  return vm;
}

// An empty name or folder is not written: the parser skips a key without a value, and empty is the
// default anyway. Keys added here need their counterpart in parse_vm_config.
std::string vm_config_text(const vm_s& vm) {
  std::string t;
  if (!vm.name.empty()) t += "name " + vm.name + "\n";
  if (!vm.folder.empty()) t += "folder " + vm.folder + "\n";
  t += std::string("registered ") + (vm.registered ? "1" : "0") + "\n";
  t += std::string("power ") + (vm.powered_on ? "on" : "off") + "\n";
  t += "processors " + std::to_string(vm.processors) + "\n";
  t += "memory " + std::to_string(vm.memory_mb) + "\n";
  t += "firmware " + std::to_string(vm.firmware) + "\n";
  for (const std::string& d : vm.disks) t += "disk " + d + "\n";
  return t;
}

// On failure out is left untouched.
bool server_c::load(server_config_s& out) const {
  std::string text;
  if (!read_bounded(_path("server.cfg"), text)) return false;
  out = parse_server_config(text);
  return true;
}

// The comparison is by text, so the digest in server.cfg has to be lower-case hex as sha256_hex
// writes it. When a name is listed twice, either entry's password logs in.
int server_c::log_in(std::string_view user, std::string_view password) const {
  server_config_s c;
  if (!load(c)) return 1;
  const std::string hash = sha256_hex(password);
  for (const server_config_s::user_s& u : c.users)
    if (u.name == user && u.password_sha256 == hash) return 0;
  return 2;
}

void server_c::journal(std::string_view line) const {
  plat::make_dirs(_root + "/vplat");
  plat::lock_file_c lock(_path("lock"));
  plat::unique_fd fd(::open(_path("journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  std::string text(line);
  // Line breaks become spaces so that one call stays one line, whatever text the caller passes on.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  text += '\n';
  plat::write_all(plat::fs(), fd.get(), text.data(), text.size());
}

// The lock covers both the read and the rewrite, so two callers cannot use up the same count.
// Lines are copied to kept as they are read, except the matched one if it is counted.
std::optional<fault_s> server_c::fault(std::string_view slot, std::string_view object) const {
  plat::lock_file_c lock(_path("lock"));
  std::string text;
  if (!read_bounded(_path("faults.cfg"), text)) return std::nullopt;
  std::istringstream in(text);
  std::string kept, line;
  std::optional<fault_s> found;
  size_t count = 0;
  while (count++ < max_lines && std::getline(in, line)) {
    std::istringstream words(line);
    std::string s, o, code_text, count_text;
    words >> s >> o >> code_text >> count_text;
    int64_t code = 0, left = 0;
    // Only the first matching line is taken. Later ones are kept unchanged and get their turn once
    // a counted line before them is gone.
    const bool matches = !found && s == slot && (o == "*" || o == object) && to_int(code_text, code);
    if (matches) {
      fault_s f;
      f.code = int32_t(code);
      std::getline(words, f.text);
      if (!f.text.empty() && f.text[0] == ' ') f.text.erase(0, 1);
      found = f;
      // With "power_on vm1 5 2 no power" the first call gives code 5 and writes the line back with
      // count 1. The second call finds 1 left and drops the line.
      if (to_int(count_text, left)) {
        if (left > 1) kept += s + " " + o + " " + code_text + " " + std::to_string(left - 1) + " " + f.text + "\n";
        continue;
      }
      // The fourth word was no number, so it belongs to the text: "get_vm * 7 not found" has no
      // count, and "not" is put back before "found".
      if (!count_text.empty()) found->text = count_text + (f.text.empty() ? "" : " " + f.text);
    }
    kept += line + "\n";
  }
  // An uncounted fault normally leaves the text as it was, and then nothing is written.
  if (found && kept != text) plat::write_file_atomic(_path("faults.cfg"), kept, 0600);
  return found;
}

std::vector<vm_s> server_c::vms() const {
  std::vector<vm_s> out;
  DIR* d = ::opendir(_path("vms").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= max_lines) break;
    // The entries "." and ".." fall out here too, as a dot is not allowed in a plain name.
    if (!is_plain_uuid(e->d_name)) continue;
    if (std::optional<vm_s> vm = this->vm(e->d_name)) out.push_back(*vm);
  }
  ::closedir(d);
  return out;
}

std::optional<vm_s> server_c::vm(std::string_view uuid) const {
  if (!is_plain_uuid(uuid)) return std::nullopt;
  std::string text;
  if (!read_bounded(_path("vms/" + std::string(uuid) + "/vm.cfg"), text)) return std::nullopt;
  return parse_vm_config(uuid, text);
}

bool server_c::save_vm(const vm_s& vm) const {
  if (!is_plain_uuid(vm.uuid)) return false;
  const std::string dir = _path("vms/" + vm.uuid);
  plat::lock_file_c lock(_path("lock"));
  return plat::make_dirs(dir) && plat::write_file_atomic(dir + "/vm.cfg", vm_config_text(vm), 0600);
}

bool server_c::remove_vm(std::string_view uuid) const {
  if (!is_plain_uuid(uuid)) return false;
  plat::lock_file_c lock(_path("lock"));
  const std::string dir = _path("vms/" + std::string(uuid));
  ::unlink((dir + "/vm.cfg").c_str());
  // rmdir removes only an empty folder, so the result is false if the machine was not there or its
  // folder holds anything besides vm.cfg.
  return ::rmdir(dir.c_str()) == 0;
}

// A missing or unreadable list counts as an empty one.
std::vector<std::string> server_c::disk_files() const {
  std::string text;
  std::vector<std::string> out;
  if (!read_bounded(_path("disks"), text)) return out;
  for (const std::vector<std::string>& w : lines_of(text)) out.push_back(w[0]);
  return out;
}

bool server_c::has_disk_file(std::string_view path) const {
  for (const std::string& d : disk_files())
    if (d == path) return true;
  return false;
}

// Takes the path out of the list, with its duplicates, and leaves the image under datastores where
// it is.
bool server_c::remove_disk_file(std::string_view path) const {
  plat::lock_file_c lock(_path("lock"));
  std::string kept;
  bool found = false;
  for (const std::string& d : disk_files()) {
    if (d == path) {
      found = true;
      continue;
    }
    kept += d + "\n";
  }
  return found && plat::write_file_atomic(_path("disks"), kept, 0600);
}

// "[ds1]/rep/d.vmdk" has its bracket at 4, so the store is "ds1" and the parts "rep" and "d.vmdk"
// start from 6. The result is "datastores/ds1/rep/d.vmdk" under the vplat folder. Nothing is
// looked up on disk, and out is set only on success.
bool server_c::disk_host_path(std::string_view path, std::string* out) const {
  if (path.size() < 4 || path.size() > 1024 || path[0] != '[') return false;
  const size_t close = path.find(']');
  if (close == std::string_view::npos || close < 2 || close + 2 >= path.size() || path[close + 1] != '/') return false;
  const std::string_view store = path.substr(1, close - 1);
  std::string rel;
  size_t at = close + 2;
  // The bound includes path.size() so that a trailing '/' gives one more round with an empty part,
  // which is refused. After a normal last part, at is one past the size and the loop ends.
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    rel += "/" + std::string(part);
    at = end + 1;
  }
  if (!is_plain_uuid(store)) return false;
  *out = _path("datastores/" + std::string(store)) + rel;
  return true;
}

bool server_c::add_disk_file(std::string_view path, uint64_t bytes) const {
  std::string file;
  if (!disk_host_path(path, &file) || bytes > max_disk_bytes) return false;
  plat::lock_file_c lock(_path("lock"));
  std::string listed;
  for (const std::string& d : disk_files()) {
    if (d == path) return false;
    listed += d + "\n";
  }
  plat::make_dirs(file.substr(0, file.rfind('/')));
  // O_EXCL makes an image that exists without being listed a failure instead of overwriting it.
  plat::unique_fd fd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0 || ::ftruncate(fd.get(), off_t(bytes)) != 0) return false;
  // The list is written last, so a path is added only once its file exists at full size.
  return plat::write_file_atomic(_path("disks"), listed + std::string(path) + "\n", 0600);
}

namespace {

// dst (made or kept: a hard link to it sees the new bytes) gets src's bytes:
// a reflink where the file system has them, else the data of src, its holes
// left holes.
bool clone_into(const std::string& src, const std::string& dst) {
  plat::unique_fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Opened without O_TRUNC, as the content is replaced below, after src has proved to be a regular
  // file.
  plat::unique_fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  struct stat st {};
  if (in.get() < 0 || out.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return true;
  // Cutting to zero first drops the old blocks. The copy skips holes and zero blocks, so without
  // this the old bytes of dst would show through there.
  if (::ftruncate(out.get(), 0) != 0 || ::ftruncate(out.get(), st.st_size) != 0) return false;
  std::vector<char> buffer(1 << 20);
  // Only src's data is read: a disk image is mostly holes, each read as zeros otherwise. A
  // file system that cannot say where its data lies has all of it data.
  for (off_t at = 0; at < st.st_size;) {
    off_t end = st.st_size;
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    // ENXIO means no data from here to the end. The rest is a hole, which the new size already
    // provides.
    if (data < 0 && errno == ENXIO) break;
    if (data >= 0) {
      at = data;
      const off_t hole = ::lseek(in.get(), at, SEEK_HOLE);
      if (hole > at) end = std::min(hole, st.st_size);
    }
    while (at < end) {
      const ssize_t n = ::pread(in.get(), buffer.data(), size_t(std::min<off_t>(off_t(buffer.size()), end - at)), at);
      // Zero bytes before the expected end means src became shorter meanwhile, and that counts as
      // a failure too.
      if (n <= 0) return false;
      // All zero when the first byte is and each equals the next: one memcmp (a byte-wise
      // test took seconds per disk image in the unoptimised sanitizer build of the tests).
      const bool zeros = buffer[0] == 0 && std::memcmp(buffer.data(), buffer.data() + 1, size_t(n) - 1) == 0;
      if (!zeros && !plat::write_all_at(plat::fs(), out.get(), buffer.data(), size_t(n), uint64_t(at)))
        return false;
      at += n;
    }
  }
  return ::fsync(out.get()) == 0;
}

}  // namespace

std::vector<snapshot_record_s> server_c::snapshots(std::string_view vm_uuid) const {
  std::vector<snapshot_record_s> out;
  if (!is_plain_uuid(vm_uuid)) return out;
  const std::string dir = _path("snapshots/" + std::string(vm_uuid));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= max_lines || !is_plain_uuid(e->d_name)) continue;
    snapshot_record_s r;
    r.id = e->d_name;
    std::string text;
    // Both files must be readable, so a snapshot folder that was never completed is not listed.
    // The name is taken whole, not by words, and keeps its blanks.
    if (!read_bounded(dir + "/" + r.id + "/name", r.name) || !read_bounded(dir + "/" + r.id + "/disks", text)) continue;
    for (const std::vector<std::string>& w : lines_of(text)) r.disks.push_back(w[0]);
    out.push_back(std::move(r));
  }
  ::closedir(d);
  // Shorter ids come first, which puts snap-9 before snap-10; plain text order would reverse them.
  std::sort(out.begin(), out.end(), [](const snapshot_record_s& a, const snapshot_record_s& b) {
    return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
  });
  return out;
}

std::optional<snapshot_record_s> server_c::take_snapshot(std::string_view vm_uuid, std::string_view name) const {
  const std::optional<vm_s> machine = vm(vm_uuid);
  if (!machine || name.size() > max_name_bytes) return std::nullopt;
  plat::lock_file_c lock(_path("lock"));
  size_t next = 1;
  for (const snapshot_record_s& r : snapshots(vm_uuid)) {
    int64_t n = 0;
    // Numbers continue after the highest one listed: with snap-1 and snap-3 the next is snap-4,
    // and the gap stays.
    if (r.id.rfind("snap-", 0) == 0 && to_int(r.id.substr(5), n)) next = std::max<size_t>(next, size_t(n) + 1);
  }
  snapshot_record_s r;
  r.id = "snap-" + std::to_string(next);
  r.name = std::string(name);
  r.disks = machine->disks;
  const std::string dir = _path("snapshots/" + std::string(vm_uuid) + "/" + r.id);
  if (!plat::make_dirs(dir)) return std::nullopt;
  std::string listed;
  for (size_t i = 0; i < r.disks.size(); ++i) {
    std::string file;
    // The image's number is the disk's position in the list, and revert_snapshot pairs them by
    // that same position.
    if (!disk_host_path(r.disks[i], &file) || !clone_into(file, dir + "/" + std::to_string(i) + ".img"))
      return std::nullopt;
    listed += r.disks[i] + "\n";
  }
  // Written after the images, because snapshots() lists a folder only when both files are there.
  if (!plat::write_file_atomic(dir + "/disks", listed, 0600) || !plat::write_file_atomic(dir + "/name", r.name, 0600))
    return std::nullopt;
  return r;
}

bool server_c::revert_snapshot(std::string_view vm_uuid, std::string_view id) const {
  std::optional<vm_s> machine = vm(vm_uuid);
  if (!machine) return false;
  for (const snapshot_record_s& r : snapshots(vm_uuid)) {
    if (r.id != id) continue;
    const std::string dir = _path("snapshots/" + std::string(vm_uuid) + "/" + r.id);
    for (size_t i = 0; i < r.disks.size(); ++i) {
      std::string file;
      if (!disk_host_path(r.disks[i], &file) || !clone_into(dir + "/" + std::to_string(i) + ".img", file)) return false;
    }
    // Only the disk list goes back. Name, power state and the rest stay as they are now, and
    // vm.cfg is saved only after all disks are copied.
    machine->disks = r.disks;
    return save_vm(*machine);
  }
  return false;
}

bool server_c::remove_snapshot(std::string_view vm_uuid, std::string_view id) const {
  if (!is_plain_uuid(vm_uuid) || !is_plain_uuid(id)) return false;
  plat::lock_file_c lock(_path("lock"));
  const std::string dir = _path("snapshots/" + std::string(vm_uuid) + "/" + std::string(id));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused rather than
  // emptied.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ::unlink((dir + "/" + e->d_name).c_str());
    ::closedir(d);
  }
  return ::rmdir(dir.c_str()) == 0;
}

}  // namespace plat::vplat
