// Start values of the shared records and the edge cases of the engine's
// container templates, one row each.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/engine_records.h"
#include "utl/typed_list.h"
#include "utl/value_array.h"
#include "utl/value_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Counts its destructions.
struct counted_s : virtualization::virtual_platform_impl_c {
  explicit counted_s(int* deletions) : deletions(deletions) {}
  ~counted_s() override { ++*deletions; }
  int* deletions;
};

struct day_s {
  uint32_t a, b, c, d;
};

uint32_t be32_at(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

struct row_s {
  const char* what;
  std::function<bool()> holds;
};

const row_s rows[] = {
    // Full-system and virtual-platform records.
    {"new vdisk_info serialises disk_part_type 3, 1 after disk_size, other numbers 0",
     [] {
       p2v::vdisk_info d;
       std::string out;
       d.serialize(out, nullptr);
       // version 16504 and a zero word, is_dynamic, disk_part_type, disk_size, the field after it
       return be32_at(out, 0) == 16504 && be32_at(out, 4) == 0 && out[8] == 0 && be32_at(out, 9) == 3 &&
              be32_at(out, 13) == 0 && be32_at(out, 17) == 0 && be32_at(out, 21) == 1 && be32_at(out, 25) == 0 &&
              d.tracks_per_cylinder == 0 && d.status == 0;
     }},
    {"vdisk_info with a volume reads back what it wrote",
     [] {
       p2v::vdisk_info d;
       d.volumes.emplace_back();
       d.volumes[0].label = u"Data";
       d.name = u"disk0";
       std::string out;
       d.serialize(out, nullptr);
       p2v::vdisk_info back;
       size_t pos = 0;
       return back.deserialize(out, pos, nullptr) && pos == out.size() && back.volumes.size() == 1 &&
              back.volumes[0].label == u"Data" && back.volumes[0].disk_number == -1 && back.name == u"disk0" &&
              back.disk_part_type == 3 && back.disk_count == 1;
     }},
    {"a cut or lying record is refused, not read past its end",
     [] {
       p2v::vsystem_info s;
       s.disks.emplace_back();
       std::string out;
       s.serialize(out, nullptr);
       p2v::vsystem_info back;
       for (size_t cut = 0; cut < out.size(); ++cut) {
         size_t pos = 0;
         if (back.deserialize(out.substr(0, cut), pos, nullptr)) return false;
       }
       std::string lying = out;
       lying[8 + 1] = '\x7f';  // the first text's length
       size_t pos = 0;
       return !back.deserialize(lying, pos, nullptr);
     }},
    {"new vvolume_info: letter blank, field after offset -1",
     [] {
       p2v::vvolume_info v;
       return v.driver_letter == u" " && v.disk_number == -1 && v.serial_version == 16504 && !v.is_boot;
     }},
    {"new vsystem_info is x86; new p2v_disks_info syncs 4 and 4",
     [] {
       p2v::vsystem_info s;
       p2v::p2v_disks_info d;
       return s.is_x86 && d.sync_type == 4 && d.sync_status == 4 && d.system.is_x86 && d.snapshots[1].last == 1;
     }},
    {"p2v_disks_info copy is deep, older records included",
     [] {
       p2v::p2v_disks_info d;
       d.older = std::make_unique<p2v::p2v_disks_info>();
       d.older->sync_type = 1;
       p2v::p2v_disks_info c(d);
       return c.older && c.older.get() != d.older.get() && c.older->sync_type == 1;
     }},
    {"copies of a counted platform handle delete it once",
     [] {
       int deletions = 0;
       {
         virtualization::unified_virtual::uni_virtual_platform_c a(new counted_s(&deletions));
         virtualization::unified_virtual::uni_virtual_platform_c b(a);
         virtualization::unified_virtual::uni_virtual_platform_c c;
         c = b;
         if (a.use_count() != 3 || deletions != 0) return false;
       }
       return deletions == 1;
     }},
    // Shared records.
    {"db_app_info_s keeps service entries for types 1-10 and the custom application only",
     [] {
       std::vector<service_entry_s> e{{"svc", true, 1, false, nullptr, 3}};
       db_app_info_s sql(1, 1, 4, 0, nullptr, "a", e), custom(1, 1, 12, 0, nullptr, "b", e),
           file_server(1, 1, 0, 0, nullptr, "c", e), full_system(1, 1, 11, 0, nullptr, "d", e);
       return sql.services.num() == 1 && custom.services.num() == 1 && file_server.services.num() == 0 &&
              full_system.services.num() == 0 && sql.services.first()->second_text.empty();
     }},
    {"type-number tests",
     [] {
       using namespace engine_records_n;
       return !is_first_type_number(2) && !is_first_type_number(17) && is_first_type_number(1000) &&
              is_first_type_number(1099) && !is_first_type_number(1100) && !is_second_type_number(10) &&
              is_second_type_number(13) && is_second_type_number(1001) && !is_second_type_number(1002);
     }},
    // Templates.
    {"ptr_list_ct leaves its items alive; remove_all deletes them",
     [] {
       int deletions = 0;
       auto* kept = new counted_s(&deletions);
       { ptr_list_ct<counted_s> l; l.append(kept); }
       const bool alive = deletions == 0;
       ptr_list_ct<counted_s> l;
       l.append(kept);
       l.append(new counted_s(&deletions));
       l.remove_all();
       return alive && deletions == 2 && l.num() == 0;
     }},
    {"value_list_ct next with synchronisation on an absent value: no current, nothing copied",
     [] {
       value_list_ct<host_ip_s> l;
       l.append({1, 1});
       l.append({2, 2});
       host_ip_s v{9, 9};
       host_ip_s current{};
       return !l.next(v, true) && v == host_ip_s{9, 9} && !l.current(current);
     }},
    {"value_list_ct equality needs both fields",
     [] {
       value_list_ct<host_ip_s> l;
       l.append({1, 80});
       return l.find({1, 80}) && !l.find({1, 81});
     }},
    {"value_array_ct: insert past the end appends, index -1 fails, replace hands back the old value",
     [] {
       value_array_ct<day_s> a;
       a.append({1, 1, 1, 1});
       a.append({2, 2, 2, 2});
       const bool past_end = a.insert({3, 3, 3, 3}, 10) && a.index_of({3, 3, 3, 3}) == 2;
       const bool front = a.insert({0, 0, 0, 0}, 0) && a.index_of({0, 0, 0, 0}) == 0 && a.count() == 4;
       const bool negative = !a.remove_at(-1) && !a.insert({4, 4, 4, 4}, -1) && !a.swap(0, 4);
       const day_s old = a.replace_at(1, {5, 5, 5, 5});
       const day_s none = a.replace_at(7, {6, 6, 6, 6});
       return past_end && front && negative && old.a == 1 && none.a == 0 && a.count_of({5, 5, 5, 5}) == 1 &&
              a.remove({5, 5, 5, 5}) && a.count() == 3 && a.last_index() == 2;
     }},
    {"generic_tree_ct: a parentless node cannot join a tree that has a root",
     [] {
       xml_tree_c t(new xml_item_c("root"));
       xml_item_c loose("loose");
       return !t.add_child(&loose, nullptr, true) && loose.parent() == nullptr;
     }},
    {"xml_tree_ct equality: missing and empty encoding are equal",
     [] {
       xml_tree_c a(new xml_item_c("r")), b(new xml_item_c("r"));
       b.set_encoding("");
       return a.equals(b) && b.equals(a);
     }},
};

}  // namespace

TEST(records_and_templates, EdgeCases) {
  for (const row_s& r : rows) EXPECT_TRUE(r.holds()) << r.what;
}
