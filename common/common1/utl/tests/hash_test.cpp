/*
 * Tests two hash tables: one that files bare pointers under text keys, and one that files records
 * under both a path and a group id. Both keep a single current position that finds, walks and
 * removals move, so the outcome of a call often depends on the one before it. The text table's
 * data are plain numbers cast to pointers and are never followed. The record table deletes the
 * records it removes, which a count of live records makes visible.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "utl/hash.h"

namespace {

typedef utl_hash_base_ct<ptr_string_list_c, const char*> text_hash_t;

// Distinct non-null data pointers 1, 2, 3 ...
void* hash_data(uintptr_t n) { return reinterpret_cast<void*>(n); }
// Numbers have to start at 1, because a null pointer is how the table reports "not found" and the
// end of a walk.
uintptr_t num_of(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Data of every entry in walk order, with their keys.
std::vector<std::pair<std::string, uintptr_t>> hash_walk(text_hash_t& h) {
  std::vector<std::pair<std::string, uintptr_t>> v;
  // The key is read before next() moves on. The walk ends with no current entry, so an earlier
  // find has to be repeated before remove_current.
  for (void* p = h.first(); p; p = h.next()) v.emplace_back(h.get_current_name(), num_of(p));
  return v;
}

TEST(UtlHash, BucketIsByteSumPlusLength) {
  struct {
    size_t buckets;
    bool case_sensitive;
    const char* key;
    // For "ab" this is 197 % 101 = 96. "AB" gives the same bucket when case is ignored, as the key
    // is hashed in lower case. Bytes count as unsigned: 0xC3 and 0xA9 give (195 + 169 + 2) % 50 =
    // 16, while signed bytes would give a negative sum.
    size_t bucket;
  } cases[] = {
      {101, true, "ab", (97 + 98 + 2) % 101},
      {101, true, "AB", (65 + 66 + 2) % 101},
      {101, false, "AB", (97 + 98 + 2) % 101},
      {101, true, "", 0},
      {3, true, "a", (97 + 1) % 10},  // fewer than 10 buckets become 10
      {50, true, "\xC3\xA9", (0xC3 + 0xA9 + 2) % 50},
  };
  for (auto& c : cases) {
    text_hash_t h(c.buckets, false, c.case_sensitive);
    EXPECT_EQ(h.bucket_of(c.key), c.bucket) << c.key;
    EXPECT_EQ(h.buckets(), c.buckets < 10 ? 10u : c.buckets);
  }
}

TEST(UtlHash, DuplicatesKeptInOrderAndFirstIsFound) {
  text_hash_t h(101, false, true);
  h.append("k", hash_data(1));
  h.append("other", hash_data(9));
  h.append("k", hash_data(2));
  h.append("k", hash_data(3));
  EXPECT_EQ(h.num(), 4u);
  EXPECT_EQ(h.find("k"), hash_data(1));
  EXPECT_STREQ(h.get_current_name(), "k");
  // The walk meets the duplicates in the order they were added.
  std::vector<uintptr_t> ks;
  for (auto& e : hash_walk(h))
    if (e.first == "k") ks.push_back(e.second);
  EXPECT_EQ(ks, (std::vector<uintptr_t>{1, 2, 3}));
  // After taking the first out, the next one added is found.
  ASSERT_EQ(h.find("k"), hash_data(1));
  // Works on the entry the find just made current; without that repeated find there would be none,
  // since hash_walk ran to its end.
  h.remove_current();
  EXPECT_EQ(h.find("k"), hash_data(2));
  EXPECT_EQ(h.num(), 3u);
}

TEST(UtlHash, CaseRule) {
  struct {
    bool case_sensitive;
    const char* lookup;
    void* found;
  } cases[] = {
      {true, "Message", hash_data(1)}, {true, "message", nullptr}, {true, "MESSAGE", nullptr},
      {false, "message", hash_data(1)}, {false, "MESSAGE", hash_data(1)}, {false, "Messages", nullptr},
  };
  for (auto& c : cases) {
    text_hash_t h(101, false, c.case_sensitive);
    h.append("Message", hash_data(1));
    EXPECT_EQ(h.find(c.lookup), c.found) << c.case_sensitive << " " << c.lookup;
    if (!c.found) {
      // A failed find also drops the current position, so a walk cannot go on from where it stood
      // before.
      EXPECT_EQ(h.current(), nullptr);
      EXPECT_EQ(h.get_current_name(), nullptr);
      EXPECT_EQ(h.next(), nullptr);
    }
  }
}

TEST(UtlHash, WalkOrderIsBucketThenArrival) {
  text_hash_t h(10, false, true);
  // Buckets: "b" 9, "a" 8, "Q" 2, "P" 1, "Z" (90 + 1) % 10 = 1.
  for (auto k : {"b", "a", "Q", "P", "Z"}) h.append(k, hash_data(static_cast<uintptr_t>(k[0])));
  std::vector<std::string> keys;
  for (auto& e : hash_walk(h)) keys.push_back(e.first);
  // P and Z share bucket 1 and keep their order of arrival; the other keys follow by bucket
  // number, not by the order in which they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"P", "Z", "Q", "a", "b"}));
  EXPECT_EQ(h.next(), nullptr);
  text_hash_t empty(10, false, true);
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_EQ(empty.find("x"), nullptr);
  EXPECT_EQ(empty.remove_current(), nullptr);
}

TEST(UtlHash, WalkVisitsEveryEntryOnce) {
  text_hash_t h(13, false, false);
  std::map<uintptr_t, int> seen;
  // 300 entries share 120 keys: "key1" to "key60" occur three times and the rest twice. With 13
  // buckets the chains mix equal and different keys, and the distinct data tell the entries apart.
  for (uintptr_t i = 1; i <= 300; ++i) h.append(("key" + std::to_string(i % 120)).c_str(), hash_data(i));
  for (void* p = h.first(); p; p = h.next()) ++seen[num_of(p)];
  EXPECT_EQ(seen.size(), 300u);
  for (auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
  EXPECT_EQ(h.num(), 300u);
}

TEST(UtlHash, RemoveCurrentThenWalkContinues) {
  text_hash_t h(10, false, true);
  // Seven keys spread over the ten buckets, and the numbers under one key alternate between odd
  // and even, such as 1, 8, 15, 22, 29, 36. Removals therefore hit the first, middle and last
  // entries of chains.
  for (uintptr_t i = 1; i <= 40; ++i) h.append(("k" + std::to_string(i % 7)).c_str(), hash_data(i));
  // Take out every even entry during one walk: remove_current answers the
  // entry after the removed one, from which the walk goes on.
  std::set<uintptr_t> visited;
  for (void* p = h.first(); p;) {
    EXPECT_TRUE(visited.insert(num_of(p)).second) << num_of(p);
    // The loop header has no step because both calls already move on. Calling next() after
    // remove_current would skip an entry.
    p = num_of(p) % 2 == 0 ? h.remove_current() : h.next();
  }
  EXPECT_EQ(visited.size(), 40u);
  EXPECT_EQ(h.num(), 20u);
  std::set<uintptr_t> left;
  for (auto& e : hash_walk(h)) left.insert(e.second);
  EXPECT_EQ(left.size(), 20u);
  for (uintptr_t v : left) EXPECT_EQ(v % 2, 1u);
  // Removing the last entry of the last bucket ends the walk.
  void* last = nullptr;
  for (void* p = h.first(); p; p = h.next()) last = p;
  // The loop above ended without a current entry, so the walk has to start again to reach the last
  // one.
  h.first();
  while (h.current() != last) h.next();
  EXPECT_EQ(h.remove_current(), nullptr);
  EXPECT_EQ(h.current(), nullptr);
  EXPECT_EQ(h.num(), 19u);
}

TEST(UtlHash, ClearAndLocks) {
  text_hash_t h(101, false, true);
  // The second constructor argument asks for a lock. Without it cs() is null, and lock() and
  // unlock() can still be called.
  EXPECT_EQ(h.cs(), nullptr);
  {
    mtk_lock_c l(h.cs());  // holds nothing
    EXPECT_FALSE(static_cast<bool>(l));
  }
  h.lock();
  h.unlock();
  h.append("a", hash_data(1));
  h.append("b", hash_data(2));
  h.clear();
  EXPECT_EQ(h.num(), 0u);
  EXPECT_EQ(h.current(), nullptr);
  EXPECT_EQ(h.first(), nullptr);
  text_hash_t locked(101, true, true);
  ASSERT_NE(locked.cs(), nullptr);
  mtk_lock_c l(locked.cs());
  EXPECT_TRUE(static_cast<bool>(l));
}

struct link_s {
  // Rises and falls with construction and destruction, which lets the tests see whether the table
  // deleted a record.
  static int alive;
  std::string path;
  uint64_t group;
  link_s(std::string p, uint64_t g) : path(std::move(p)), group(g) { ++alive; }
  ~link_s() { --alive; }
  // insert is given the path and the record but no group, so the second key has to come from the
  // record.
  uint64_t group_id() const { return group; }
};
int link_s::alive = 0;

class Hash2 : public ::testing::Test {
 protected:
  utl_hash2_ct<link_s> h{10};
  link_s* add(const char* path, uint64_t group) {
    // From insert on, the record belongs to the table. The returned pointer is good until the
    // record is removed.
    link_s* r = new link_s(path, group);
    h.insert(path, r);
    return r;
  }
  void TearDown() override {
    h.remove_all();
    // Fails if a record was leaked. Records made outside h must be gone by now as well, since the
    // count is shared.
    EXPECT_EQ(link_s::alive, 0);
  }
  // Paths of a group in travel order.
  std::vector<std::string> group(uint64_t id) {
    std::vector<std::string> v;
    // The visitor answers false to go on, so the walk covers the whole group. Its state travels
    // through the void pointer, as a lambda with captures would not convert to a plain function
    // pointer.
    h.travel_by(
        id,
        [](link_s* r, void* s) {
          static_cast<std::vector<std::string>*>(s)->push_back(r->path);
          return false;
        },
        &v);
    return v;
  }
};

TEST_F(Hash2, FindByPathAndTravelByGroup) {
  link_s* a = add("C:/d/a", 1);
  add("C:/d/b", 2);
  link_s* c = add("C:/d/c", 1);
  add("C:/d/x", 11);  // same id bucket as 1
  EXPECT_EQ(h.num(), 4u);
  EXPECT_EQ(h.find("c:/D/A"), a);  // paths ignore case by default
  EXPECT_EQ(h.current(), a);
  EXPECT_EQ(h.find("C:/d/q"), nullptr);
  EXPECT_EQ(group(1), (std::vector<std::string>{"C:/d/a", "C:/d/c"}));
  // Ids 1 and 11 meet in one bucket of ten, so the ids themselves must be compared to keep the
  // groups apart.
  EXPECT_EQ(group(11), (std::vector<std::string>{"C:/d/x"}));
  EXPECT_TRUE(group(5).empty());
  // The walk stops at the first record the visitor accepts.
  std::string skip = "C:/d/a";
  // The record for "C:/d/a" is turned down and the walk goes on to c, which is accepted and
  // returned.
  link_s* t = h.travel_by(
      1, [](link_s* r, void* s) { return r->path != *static_cast<std::string*>(s); }, &skip);
  EXPECT_EQ(t, c);
  EXPECT_EQ(h.travel_by(1, nullptr, nullptr), nullptr);
  utl_hash2_ct<link_s> exact(10, true);
  link_s* e = new link_s("/x/Y", 3);
  exact.insert("/x/Y", e);
  EXPECT_EQ(exact.find("/x/y"), nullptr);
  EXPECT_EQ(exact.find("/x/Y"), e);
  // This table is not the fixture's h, so its record is taken out here, before TearDown checks the
  // count.
  EXPECT_TRUE(exact.remove(e));
}

TEST_F(Hash2, RemoveFromBothKeysAndWalk) {
  link_s* a = add("/r/a", 7);
  link_s* b = add("/r/b", 7);
  add("/r/c", 8);
  EXPECT_TRUE(h.remove(a));
  EXPECT_EQ(link_s::alive, 2);
  EXPECT_EQ(h.find("/r/a"), nullptr);
  EXPECT_EQ(group(7), (std::vector<std::string>{"/r/b"}));
  EXPECT_EQ(h.find("/r/b"), b);
  // Without an argument the current record goes, here b, which the find above selected. The
  // position then moves to the entry behind it.
  EXPECT_TRUE(h.remove());  // the current one
  EXPECT_TRUE(group(7).empty());
  // The entry after b in the walk ("/r/c", next bucket) is current now.
  ASSERT_NE(h.current(), nullptr);
  EXPECT_EQ(h.current()->path, "/r/c");
  link_s stranger("/r/z", 8);
  // The record is on the stack, so deleting it would be an error; the table must find a record
  // among its own before it deletes it.
  EXPECT_FALSE(h.remove(&stranger));  // not in the table: not deleted
  std::vector<std::string> all;
  for (link_s* r = h.first(); r; r = h.next()) all.push_back(r->path);
  EXPECT_EQ(all, (std::vector<std::string>{"/r/c"}));
  ASSERT_NE(h.cs(), nullptr);
  h.lock();
  h.unlock();
}

}  // namespace
