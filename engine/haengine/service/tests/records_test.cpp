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
struct counted_s {
  // The counter belongs to the caller and must outlive the object, because the destructor writes
  // through the pointer.
  explicit counted_s(int* deletions) : deletions(deletions) {}
  ~counted_s() { ++*deletions; }
  int* deletions;
};

// An address and a port, compared on both.
struct endpoint_s {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const endpoint_s&) const = default;
};

// Declares no operator==, unlike endpoint_s, yet value_array_ct has to find it by value in
// index_of, count_of and remove.
struct day_s {
  uint32_t a, b, c, d;
};

struct row_s {
  const char* what;
  std::function<bool()> holds;
};

// Each lambda builds its own objects and runs only when the test calls it, so rows don't depend on
// their order.
const row_s rows[] = {
    // Shared records.
    {"db_app_info_s keeps service entries for types 1-10 and the custom application only",
     [] {
       std::vector<service_entry_s> e{{"svc", true, 1, false, nullptr, 3}};
       // The third argument is the type: 4 lies within 1-10 and 12 is the custom application,
       // while 0 and 11 sit just outside the range and lose their entry.
       db_app_info_s sql(1, 1, 4, 0, nullptr, "a", e), custom(1, 1, 12, 0, nullptr, "b", e),
           file_server(1, 1, 0, 0, nullptr, "c", e), full_system(1, 1, 11, 0, nullptr, "d", e);
       return sql.services.num() == 1 && custom.services.num() == 1 && file_server.services.num() == 0 &&
              full_system.services.num() == 0 && sql.services.first()->second_text.empty();
     }},
    {"type-number tests",
     [] {
       using namespace engine_records_n;
       // 1099 and 1100 pin the upper edge of the first range; 1001 and 1002 do the same for the
       // second test.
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
       // Read after the inner list is gone and before kept joins the second one, whose remove_all
       // then accounts for both deletions.
       const bool alive = deletions == 0;
       ptr_list_ct<counted_s> l;
       l.append(kept);
       l.append(new counted_s(&deletions));
       l.remove_all();
       return alive && deletions == 2 && l.num() == 0;
     }},
    {"value_list_ct next with synchronisation on an absent value: no current, nothing copied",
     [] {
       value_list_ct<endpoint_s> l;
       l.append({1, 1});
       l.append({2, 2});
       endpoint_s v{9, 9};
       endpoint_s current{};
       // The failed call must leave v at {9, 9} and also leave the list without a current item.
       return !l.next(v, true) && v == endpoint_s{9, 9} && !l.current(current);
     }},
    {"value_list_ct equality needs both fields",
     [] {
       value_list_ct<endpoint_s> l;
       l.append({1, 80});
       return l.find({1, 80}) && !l.find({1, 81});
     }},
    {"value_array_ct: insert past the end appends, index -1 fails, replace hands back the old value",
     [] {
       value_array_ct<day_s> a;
       a.append({1, 1, 1, 1});
       a.append({2, 2, 2, 2});
       const bool past_end = a.insert({3, 3, 3, 3}, 10) && a.index_of({3, 3, 3, 3}) == 2;
       // The array is now 0, 1, 2, 3, so index 4 in the swap below is the first one out of range.
       const bool front = a.insert({0, 0, 0, 0}, 0) && a.index_of({0, 0, 0, 0}) == 0 && a.count() == 4;
       const bool negative = !a.remove_at(-1) && !a.insert({4, 4, 4, 4}, -1) && !a.swap(0, 4);
       // Index 1 holds {1, 1, 1, 1} since the insert at the front; index 7 doesn't exist and
       // yields a zeroed value.
       const day_s old = a.replace_at(1, {5, 5, 5, 5});
       const day_s none = a.replace_at(7, {6, 6, 6, 6});
       // count_of must come before remove, which takes the count from 4 to 3.
       return past_end && front && negative && old.a == 1 && none.a == 0 && a.count_of({5, 5, 5, 5}) == 1 &&
              a.remove({5, 5, 5, 5}) && a.count() == 3 && a.last_index() == 2;
     }},
    {"generic_tree_ct: a parentless node cannot join a tree that has a root",
     [] {
       xml_tree_c t(new xml_item_c("root"));
       // Destroyed before t, so a tree that had linked it would keep a dangling pointer.
       xml_item_c loose("loose");
       return !t.add_child(&loose, nullptr, true) && loose.parent() == nullptr;
     }},
    {"xml_tree_ct equality: missing and empty encoding are equal",
     [] {
       xml_tree_c a(new xml_item_c("r")), b(new xml_item_c("r"));
       b.set_encoding("");
       // Checked both ways, since either side may be the one without an encoding.
       return a.equals(b) && b.equals(a);
     }},
};

}  // namespace

TEST(records_and_templates, EdgeCases) {
  // EXPECT_TRUE lets the remaining rows run after a failure, and the row's text names the one that
  // failed.
  for (const row_s& r : rows) EXPECT_TRUE(r.holds()) << r.what;
}
