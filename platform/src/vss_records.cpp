#include "platform/vss.h"
#include "platform/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <openssl/rand.h>

#include "platform/atomic_file.h"
#include "platform/capture_protocol.h"
#include "platform/decimal.h"
#include "platform/filetime.h"
#include "platform/filter_port.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/mount_table.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"

#include "vss_files.h"

namespace plat::vss {

using namespace detail;

bool id_s::operator==(const id_s& o) const {
  return d1 == o.d1 && d2 == o.d2 && d3 == o.d3 && std::memcmp(d4, o.d4, sizeof d4) == 0;
}

std::string id_s::text() const { return com::guid_text(d1, d2, d3, d4); }

// With a null out this only checks the text. On bad text it returns before out is touched, so the
// old value stays.
bool id_s::parse(std::string_view t, id_s* out) {
  com::guid_s g;
  if (!com::guid_from_text(t, &g)) return false;
  if (!out) return true;
  out->d1 = g.data1;
  out->d2 = g.data2;
  out->d3 = g.data3;
  std::memcpy(out->d4, g.data4, sizeof out->d4);
  return true;
}

id_s id_s::fresh() {
  uint8_t b[16] = {};
  RAND_bytes(b, sizeof b);
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10, so d4 starts with 0x80 to 0xBF: a
  // random 0xFF becomes 0xBF, 0x12 becomes 0x92.
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  id_s id;
  std::memcpy(&id.d1, b, 4);
  std::memcpy(&id.d2, b + 4, 2);
  std::memcpy(&id.d3, b + 6, 2);
  std::memcpy(id.d4, b + 8, 8);
  return id;
}

copies_record_s parse_copies(std::string_view text, std::string* why) {
  copies_record_s rec;
  const auto lines = lines_of(text);
  std::set<uint64_t> numbers;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string kind;
    const auto f = fields_of(lines[i], &kind);
    uint64_t n = 0;
    // The counter line has no tab, so its number is still part of kind: "next 7" leaves "7" after
    // the five characters of the prefix.
    if (kind.rfind("next ", 0) == 0) {
      // The larger value wins, so a counter line cannot lower next below what copy lines before it
      // have already required.
      if (parse_u64(std::string_view(kind).substr(5), &n) && n > 0) rec.next = std::max(rec.next, n);
      else note(why, i, "bad next number");
      continue;
    }
    if (kind != "copy") {
      note(why, i, "unknown line");
      continue;
    }
    snapshot_prop_s p;
    uint32_t attrs = 0, count = 0, status = 0;
    // The number must not be zero and the count must be 1 to 64. A copy that fails any test is
    // dropped whole and does not reserve its number, which is claimed only below.
    if (!id_s::parse(field(f, "id"), &p.snapshot_id) || !id_s::parse(field(f, "set"), &p.set_id) ||
        !id_s::parse(field(f, "provider"), &p.provider) || !parse_u64(field(f, "n"), &p.number) || p.number == 0 ||
        !parse_u32(field(f, "attributes"), &attrs) || !parse_u32(field(f, "count"), &count) || count == 0 ||
        count > 64 || !parse_i64(field(f, "created"), &p.created) || !parse_u32(field(f, "status"), &status) ||
        root_of(field(f, "volume")).empty()) {
      note(why, i, "bad copy");
      continue;
    }
    // The number names the device, so two copies may not share one; the first line holding it
    // wins.
    if (!numbers.insert(p.number).second) {
      note(why, i, "copy number twice");
      continue;
    }
    p.attributes = attrs;
    p.snapshot_count = int32_t(count);
    p.status = int32_t(status);
    p.volume = root_of(field(f, "volume"));
    p.original_volume = field(f, "original");
    p.originating_machine = field(f, "machine");
    // The text holds one machine field, so after a reload both names are the same.
    p.service_machine = p.originating_machine;
    p.exposed_name = field(f, "exposed");
    p.exposed_path = field(f, "exposed_path");
    // Derived from the number and so not stored: n=3 gives a device name ending in ShadowCopy3,
    // and next becomes at least 4.
    p.device = device_prefix + std::to_string(p.number);
    rec.next = std::max(rec.next, p.number + 1);
    rec.copies.push_back(std::move(p));
  }
  return rec;
}

std::string format_copies(const copies_record_s& rec) {
  std::string out = "next " + std::to_string(rec.next) + "\n";
  for (const auto& c : rec.copies) {
    char attrs[16];
    std::snprintf(attrs, sizeof attrs, "0x%x", c.attributes);
    // Free text passes through clean, since a tab or line end inside a value would split the field
    // or the line when read back.
    out += "copy\tid=" + c.snapshot_id.text() + "\tset=" + c.set_id.text() + "\tn=" + std::to_string(c.number) +
           "\tcount=" + std::to_string(c.snapshot_count) + "\tvolume=" + clean(c.volume) +
           "\toriginal=" + clean(c.original_volume) + "\tprovider=" + c.provider.text() + "\tattributes=" + attrs +
           "\tcreated=" + std::to_string(c.created) + "\tstatus=" + std::to_string(c.status) +
           "\tmachine=" + clean(c.originating_machine) + "\texposed=" + clean(c.exposed_name) +
           "\texposed_path=" + clean(c.exposed_path) + "\n";
  }
  return out;
}

std::vector<writer_s> parse_writers(std::string_view text, std::string* why) {
  std::vector<writer_s> out;
  const auto lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string kind;
    const auto f = fields_of(lines[i], &kind);
    if (kind == "writer") {
      writer_s w;
      w.name = field(f, "name");
      // An absent state or failure keeps these defaults, while one that is present but unreadable
      // rejects the writer.
      uint32_t state = 1, failure = 0;
      const std::string st = field(f, "state"), fl = field(f, "failure");
      if (w.name.empty() || !id_s::parse(field(f, "class"), &w.class_id) ||
          !id_s::parse(field(f, "instance"), &w.instance_id) || (!st.empty() && !parse_u32(st, &state)) ||
          state > 15 || (!fl.empty() && !parse_u32(fl, &failure))) {
        note(why, i, "bad writer");
        continue;
      }
      w.state = int32_t(state);
      w.failure = HRESULT(failure);
      out.push_back(std::move(w));
    } else if (kind == "component") {
      // A component line names no writer; it joins the last one accepted, so the order of the
      // lines matters.
      if (out.empty()) {
        note(why, i, "component before any writer");
        continue;
      }
      component_s c;
      c.name = field(f, "name");
      c.logical_path = field(f, "path");
      c.caption = field(f, "caption");
      uint32_t type = 1;
      const std::string t = field(f, "type"), sel = lower(field(f, "selectable"));
      if (c.name.empty() || (!t.empty() && (!parse_u32(t, &type) || type < 1 || type > 2))) {
        note(why, i, "bad component");
        continue;
      }
      c.type = int32_t(type);
      // Without the field a component is selectable; with it, only these three words, in any
      // letter case, make it so.
      c.selectable = sel.empty() || sel == "1" || sel == "yes" || sel == "true";
      bool good = true;
      // Each dependency reads class|path|name and needs exactly three parts. One bad entry ends
      // the loop and, once the file lists are read, drops the whole component rather than keeping
      // part of its dependencies.
      for (auto [it, end] = f.equal_range("depends"); it != end; ++it) {
        const auto parts = split(it->second, '|');
        dependency_s d;
        if (parts.size() != 3 || !id_s::parse(parts[0], &d.writer_class)) {
          good = false;
          break;
        }
        d.logical_path = std::string(parts[1]);
        d.component_name = std::string(parts[2]);
        c.dependencies.push_back(std::move(d));
      }
      for (auto [it, end] = f.equal_range("file"); it != end; ++it) c.files.push_back(it->second);
      for (auto [it, end] = f.equal_range("dbfile"); it != end; ++it) c.database_files.push_back(it->second);
      for (auto [it, end] = f.equal_range("rfile"); it != end; ++it) c.recursive_files.push_back(it->second);
      if (!good) {
        note(why, i, "bad dependency");
        continue;
      }
      out.back().components.push_back(std::move(c));
    } else {
      note(why, i, "unknown line");
    }
  }
  return out;
}

std::vector<scripted_s> parse_script(std::string_view text, std::string* why) {
  std::vector<scripted_s> out;
  const auto lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Any white space may part the words here, not just tabs, and what follows the third is
    // ignored: "Name 0x80004005 2" gives that result with a count of 2.
    std::istringstream words{std::string(lines[i])};
    std::string method, result, count;
    scripted_s s;
    uint32_t r = 0, n = 0;
    if (!(words >> method >> result >> count) || !parse_u32(result, &r) || !parse_u32(count, &n)) {
      note(why, i, "bad scripted result");
      continue;
    }
    s.method = method;
    s.result = HRESULT(r);
    s.count = n;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace plat::vss
