#include <unistd.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "platform/cluster.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace {

using namespace plat::clus;

// One group "FS Group": an IP Address, the Network Name on it and a File
// Server on the name; the name is online.
const char* const kCluster =
    "cluster\tCLUS1\n"
    "node\t19\n"
    "resource\tIP 10.0.0.5\tIP Address\tFS Group\t2\t0\n"
    "property\tAddress\t10.0.0.5\n"
    "resource\tName FS1\tNetwork Name\tFS Group\t2\t0\n"
    "property\tName\tFS1\n"
    "depends\tIP 10.0.0.5\n"
    "resource\tFile Server FS1\tFile Server\tFS Group\t3\t0\n"
    "depends\tName FS1\n";

class ClusterResources : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    write(kCluster);
    _c = OpenCluster(nullptr);
    ASSERT_NE(_c, nullptr);
  }
  void TearDown() override {
    CloseCluster(_c);
    host_root_fixture::TearDown();
  }
  void write(const std::string& text, const char* file = state_file_name) {
    std::ofstream(_root + "/" + file, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const char* file) {
    std::ifstream in(_root + "/" + file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  cluster_s state() {
    cluster_s c;
    EXPECT_TRUE(read_cluster_state(&c));
    return c;
  }
  const resource_s* resource(const cluster_s& c, const std::string& name) {
    for (const auto& r : c.resources)
      if (r.name == name) return &r;
    return nullptr;
  }
  std::vector<std::u16string> names(HCLUSENUM e, uint32_t* last = nullptr) {
    std::vector<std::u16string> out;
    for (uint32_t i = 0;; ++i) {
      char16_t buf[64];
      uint32_t chars = 64, type = 0;
      const uint32_t err = ClusterEnum(e, i, &type, buf, &chars);
      if (err != plat::ERROR_SUCCESS) {
        if (last) *last = err;
        break;
      }
      out.emplace_back(buf);
    }
    ClusterCloseEnum(e);
    return out;
  }
  HCLUSTER _c = nullptr;
};

TEST_F(ClusterResources, ClusterNameNodeStateAndABadFile) {
  char16_t name[260];
  uint32_t chars = 260;
  ASSERT_EQ(GetClusterInformation(_c, name, &chars), plat::ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"CLUS1");
  chars = 5;  // no room for the terminator
  EXPECT_EQ(GetClusterInformation(_c, name, &chars), plat::ERROR_MORE_DATA);
  EXPECT_EQ(chars, 5u);
  uint32_t node = 0;
  ASSERT_EQ(GetNodeClusterState(nullptr, &node), plat::ERROR_SUCCESS);
  EXPECT_EQ(node, node_running);
  EXPECT_EQ(OpenCluster(u"OTHER"), nullptr);

  // Without the file the host is no node and has no cluster to open.
  ::unlink((_root + "/" + state_file_name).c_str());
  ASSERT_EQ(GetNodeClusterState(nullptr, &node), plat::ERROR_SUCCESS);
  EXPECT_EQ(node, node_not_installed);
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(plat::last_error(), plat::RPC_S_SERVER_UNAVAILABLE);

  const char* bad[] = {
      "cluster\tA\ncluster\tB\n",                                  // named twice
      "property\tName\tx\n",                                       // before any resource
      "resource\tR\tIP Address\tG\t2\n",                           // a field short
      "resource\tR\tIP Address\tG\t2\t0\nresource\tr\tFile Server\tG\t3\t0\n",  // a name twice (any case)
      "resource\tR\tIP Address\tG\tonline\t0\n",                   // a state that is no number
      "nodes\t19\n",                                               // unknown line
      "resource\tR\tIP Address\tG\t2\t0\nproperty\tAddress\t10.0.0.5\r\r\n",  // a CR kept in a value
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_cluster_state(text, nullptr));
    write(text);
    EXPECT_EQ(OpenCluster(nullptr), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_DATA);
  }
}

TEST_F(ClusterResources, EnumerationsAndTheGroupOfAResource) {
  HGROUP g = OpenClusterGroup(_c, u"fs group");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(names(ClusterGroupOpenEnum(g, CLUSTER_GROUP_ENUM_CONTAINS)),
            (std::vector<std::u16string>{u"IP 10.0.0.5", u"Name FS1", u"File Server FS1"}));
  EXPECT_EQ(OpenClusterGroup(_c, u"No Group"), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_GROUP_NOT_FOUND);
  uint32_t last = 0;
  EXPECT_EQ(names(ClusterOpenEnum(_c, CLUSTER_ENUM_GROUP), &last), std::vector<std::u16string>{u"FS Group"});
  EXPECT_EQ(last, plat::ERROR_NO_MORE_ITEMS);

  HRESOURCE fs = OpenClusterResource(_c, u"File Server FS1");
  HRESOURCE nn = OpenClusterResource(_c, u"Name FS1");
  ASSERT_TRUE(fs && nn);
  EXPECT_EQ(names(ClusterResourceOpenEnum(fs, CLUSTER_RESOURCE_ENUM_DEPENDS)), std::vector<std::u16string>{u"Name FS1"});
  EXPECT_EQ(names(ClusterResourceOpenEnum(nn, CLUSTER_RESOURCE_ENUM_PROVIDES)),
            std::vector<std::u16string>{u"File Server FS1"});
  // A name longer than the buffer: ERROR_MORE_DATA with the length needed.
  HRESENUM e = ClusterResourceOpenEnum(fs, CLUSTER_RESOURCE_ENUM_DEPENDS);
  char16_t small[4];
  uint32_t chars = 4, type = 0;
  EXPECT_EQ(ClusterResourceEnum(e, 0, &type, small, &chars), plat::ERROR_MORE_DATA);
  EXPECT_EQ(chars, 8u);
  ClusterResourceCloseEnum(e);

  char16_t group[256];
  uint32_t group_chars = 256;
  EXPECT_EQ(GetClusterResourceState(nn, nullptr, nullptr, group, &group_chars), resource_online);
  EXPECT_EQ(std::u16string(group), u"FS Group");
  EXPECT_EQ(OpenClusterResource(_c, u"Nothing"), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_RESOURCE_NOT_FOUND);
  CloseClusterResource(fs);
  CloseClusterResource(nn);
  CloseClusterGroup(g);
}

TEST_F(ClusterResources, CreateSetNameDependAndDelete) {
  HGROUP g = OpenClusterGroup(_c, u"FS Group");
  HRESOURCE ip = OpenClusterResource(_c, u"IP 10.0.0.5");
  HRESOURCE nn = OpenClusterResource(_c, u"Name FS1");
  HRESOURCE fs = OpenClusterResource(_c, u"File Server FS1");
  ASSERT_TRUE(g && ip && nn && fs);

  EXPECT_EQ(CreateClusterResource(g, u"Name FS1", u"Network Name", 0), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(CreateClusterResource(g, u"Odd", u"Print Spooler", 0), nullptr);
  HRESOURCE fresh = CreateClusterResource(g, u"Name FS2", u"Network Name", 0);
  ASSERT_NE(fresh, nullptr);

  const std::string list = property_list({{u"Name", u"FS2"}});
  EXPECT_EQ(ClusterResourceControl(fresh, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                   static_cast<uint32_t>(list.size()), nullptr, 0, nullptr),
            plat::ERROR_SUCCESS);
  // A list cut short or of another syntax is refused and changes nothing.
  EXPECT_EQ(ClusterResourceControl(fresh, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                   static_cast<uint32_t>(list.size() - 4), nullptr, 0, nullptr),
            plat::ERROR_INVALID_PARAMETER);
  char out[256];
  uint32_t returned = 0;
  ASSERT_EQ(ClusterResourceControl(fresh, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out,
                                   sizeof out, &returned),
            plat::ERROR_SUCCESS);
  std::vector<std::pair<std::u16string, std::u16string>> values;
  ASSERT_TRUE(parse_property_list(std::string_view(out, returned), &values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].second, u"FS2");
  char16_t type[32];
  ASSERT_EQ(ClusterResourceControl(fresh, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, type, sizeof type,
                                   &returned),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(type), u"Network Name");
  EXPECT_EQ(returned, 26u);
  ASSERT_EQ(ClusterResourceControl(fresh, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, type, sizeof type, &returned),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(type), u"Name FS2");
  EXPECT_EQ(ClusterResourceControl(fresh, nullptr, 0x1234, nullptr, 0, nullptr, 0, nullptr), plat::ERROR_INVALID_FUNCTION);

  EXPECT_EQ(AddClusterResourceDependency(fresh, ip), plat::ERROR_SUCCESS);
  EXPECT_EQ(AddClusterResourceDependency(fresh, ip), plat::ERROR_DEPENDENCY_ALREADY_EXISTS);
  EXPECT_EQ(RemoveClusterResourceDependency(fs, ip), plat::ERROR_DEPENDENCY_NOT_FOUND);

  // The old name: refused while online, then while the file server depends on it.
  EXPECT_EQ(DeleteClusterResource(nn), plat::ERROR_RESOURCE_ONLINE);
  ASSERT_EQ(OfflineClusterResource(nn), plat::ERROR_SUCCESS);
  EXPECT_EQ(DeleteClusterResource(nn), plat::ERROR_DEPENDENT_RESOURCE_EXISTS);
  ASSERT_EQ(RemoveClusterResourceDependency(fs, nn), plat::ERROR_SUCCESS);
  ASSERT_EQ(DeleteClusterResource(nn), plat::ERROR_SUCCESS);
  EXPECT_EQ(OfflineClusterResource(nn), plat::ERROR_RESOURCE_NOT_FOUND);
  ASSERT_EQ(AddClusterResourceDependency(fs, fresh), plat::ERROR_SUCCESS);

  const cluster_s c = state();
  EXPECT_EQ(resource(c, "Name FS1"), nullptr);
  const resource_s* n = resource(c, "Name FS2");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->state, resource_offline);
  EXPECT_EQ(n->properties, (std::vector<std::pair<std::string, std::string>>{{"Name", "FS2"}}));
  EXPECT_EQ(n->depends, std::vector<std::string>{"IP 10.0.0.5"});
  EXPECT_EQ(resource(c, "File Server FS1")->depends, std::vector<std::string>{"Name FS2"});
  // What was written reads back the same.
  cluster_s again;
  ASSERT_TRUE(parse_cluster_state(format_cluster_state(c), &again));
  EXPECT_EQ(format_cluster_state(again), read(state_file_name));
  for (HRESOURCE r : {ip, nn, fs, fresh}) CloseClusterResource(r);
  CloseClusterGroup(g);
}

TEST_F(ClusterResources, APendingMoveCompletesAfterItsStateQueries) {
  write(std::string(kCluster) + "resource\tSlow\tPhysical Disk\tFS Group\t2\t2\n");
  HRESOURCE r = OpenClusterResource(_c, u"Slow");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(OfflineClusterResource(r), plat::ERROR_IO_PENDING);
  EXPECT_EQ(GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr), resource_offline_pending);
  EXPECT_EQ(GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr), resource_offline);
  // Pending is spent: the way back online is at once.
  EXPECT_EQ(OnlineClusterResource(r), plat::ERROR_SUCCESS);
  EXPECT_EQ(GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr), resource_online);
  CloseClusterResource(r);
}

TEST_F(ClusterResources, ScriptedFailuresCountDownPerCallAndResource) {
  write("AddClusterResourceDependency:File Server FS1\t5007\t1\nOfflineClusterResource\t5019\t2\n",
        script_file_name);
  HRESOURCE ip = OpenClusterResource(_c, u"IP 10.0.0.5");
  HRESOURCE nn = OpenClusterResource(_c, u"Name FS1");
  HRESOURCE fs = OpenClusterResource(_c, u"File Server FS1");
  ASSERT_TRUE(ip && nn && fs);
  EXPECT_EQ(AddClusterResourceDependency(fs, ip), plat::ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(AddClusterResourceDependency(fs, ip), plat::ERROR_SUCCESS);
  EXPECT_EQ(OfflineClusterResource(nn), plat::ERROR_RESOURCE_ONLINE);
  EXPECT_EQ(OfflineClusterResource(ip), plat::ERROR_RESOURCE_ONLINE);
  EXPECT_EQ(OfflineClusterResource(nn), plat::ERROR_SUCCESS);
  EXPECT_EQ(read(script_file_name),
            "AddClusterResourceDependency:File Server FS1\t5007\t0\nOfflineClusterResource\t5019\t0\n");
  for (HRESOURCE r : {ip, nn, fs}) CloseClusterResource(r);
}

TEST_F(ClusterResources, NodesSharingOneFileThroughALinkSeeEachOthersChanges) {
  const std::string shared = _root + "/shared_cluster.cfg";
  ASSERT_EQ(::rename((_root + "/" + state_file_name).c_str(), shared.c_str()), 0);
  ASSERT_EQ(::symlink(shared.c_str(), (_root + "/" + state_file_name).c_str()), 0);
  HRESOURCE nn = OpenClusterResource(_c, u"Name FS1");
  ASSERT_EQ(OfflineClusterResource(nn), plat::ERROR_SUCCESS);
  CloseClusterResource(nn);
  std::ifstream in(shared);
  std::stringstream s;
  s << in.rdbuf();
  cluster_s c;
  ASSERT_TRUE(parse_cluster_state(s.str(), &c));
  EXPECT_EQ(resource(c, "Name FS1")->state, resource_offline);
  char target[512] = {};
  EXPECT_GT(::readlink((_root + "/" + state_file_name).c_str(), target, sizeof target - 1), 0);
}

// A port hands out the changes made after it was opened, in order and of its
// filter only; it times out, wakes when closed and fails once it fell behind.
TEST_F(ClusterResources, NotificationPortsHandOutTheChangesMadeAfterThem) {
  constexpr uint32_t all = CLUSTER_CHANGE_HANDLE_CLOSE | CLUSTER_CHANGE_GROUP_PROPERTY | CLUSTER_CHANGE_GROUP_ADDED |
                           CLUSTER_CHANGE_GROUP_DELETED | CLUSTER_CHANGE_GROUP_STATE | CLUSTER_CHANGE_RESOURCE_STATE;
  HCHANGE every = CreateClusterNotifyPort(nullptr, _c, all, 7);
  HCHANGE groups = CreateClusterNotifyPort(nullptr, _c, CLUSTER_CHANGE_GROUP_STATE, 8);
  ASSERT_TRUE(every && groups);
  const auto next = [](HCHANGE p, uint32_t timeout = 0) {
    char16_t name[64];
    uint32_t chars = 64, filter = 0;
    uintptr_t key = 0;
    const uint32_t e = GetClusterNotify(p, &key, &filter, name, &chars, timeout);
    if (e) return std::to_string(e);
    return std::to_string(filter) + " " + plat::utf16_to_utf8(name) + " " + std::to_string(key);
  };
  EXPECT_EQ(next(every), "258");
  // The group goes from partly online to offline with its two online resources.
  HGROUP g = OpenClusterGroup(_c, u"FS Group");
  ASSERT_EQ(OfflineClusterGroup(g), plat::ERROR_SUCCESS);
  ASSERT_TRUE(post_notification(CLUSTER_CHANGE_GROUP_PROPERTY, "FS Group 2"));
  for (const char* want : {"256 IP 10.0.0.5 7", "256 Name FS1 7", "4096 FS Group 7", "32768 FS Group 2 7", "258"})
    EXPECT_EQ(next(every), want);
  EXPECT_EQ(next(groups), "4096 FS Group 8");
  EXPECT_EQ(next(groups), "258");

  // A name buffer too small keeps the event for the next call.
  HRESOURCE ip = OpenClusterResource(_c, u"IP 10.0.0.5");
  ASSERT_EQ(OnlineClusterResource(ip), plat::ERROR_SUCCESS);
  CloseClusterResource(ip);
  char16_t tiny[2];
  uint32_t chars = 2;
  EXPECT_EQ(GetClusterNotify(every, nullptr, nullptr, tiny, &chars, 0), plat::ERROR_MORE_DATA);
  EXPECT_EQ(chars, 11u);
  EXPECT_EQ(next(every), "256 IP 10.0.0.5 7");
  EXPECT_EQ(next(every), "4096 FS Group 7");  // partly online again
  CloseClusterGroup(g);

  // Scripted, the call fails once; closed from another thread, a waiting call ends at once.
  write("GetClusterNotify\t6\t1\n", script_file_name);
  EXPECT_EQ(next(every), "6");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseClusterNotifyPort(every);
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(next(every, 30000), "6");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  closer.join();

  // More changes than the database keeps: the port that missed some fails;
  // the database keeps the last ones only.
  std::string full = kCluster + std::string("change\t") + std::to_string(5000 + notify_keep - 1) + "\n";
  for (size_t i = 0; i < notify_keep; ++i) full += "event\t" + std::to_string(5000 + i) + "\t4096\tFS Group\n";
  write(full);
  EXPECT_EQ(next(groups), "6");
  CloseClusterNotifyPort(groups);
  ASSERT_TRUE(post_notification(CLUSTER_CHANGE_GROUP_PROPERTY, "FS Group"));
  const cluster_s kept = state();
  ASSERT_EQ(kept.events.size(), notify_keep);
  EXPECT_EQ(kept.events.front().seq, 5001u);
  EXPECT_EQ(kept.events.back().seq, 5000u + notify_keep);
}

}  // namespace

namespace {

// The cluster registry of a resource: keys made on the way, read-only keys,
// the buffer answers of enumeration and query, and the state file's form.
TEST_F(ClusterResources, AResourcesKeysHoldTheirValuesAndAnswerForTheirBuffers) {
  HRESOURCE r = OpenClusterResource(_c, u"File Server FS1");
  ASSERT_NE(r, nullptr);
  HCLUSKEY read_only = GetClusterResourceKey(r, plat::KEY_READ);
  HCLUSKEY key = GetClusterResourceKey(r, plat::KEY_READ | plat::KEY_WRITE);
  ASSERT_NE(read_only, nullptr);
  ASSERT_NE(key, nullptr);
  HCLUSKEY params = nullptr, sub = nullptr, denied = nullptr;
  EXPECT_EQ(ClusterRegOpenKey(key, u"Parameters", plat::KEY_WRITE, &params), 0u);  // every resource has it
  EXPECT_EQ(ClusterRegOpenKey(key, u"Missing", plat::KEY_READ, &denied), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ClusterRegCreateKey(read_only, u"Parameters\\x", 0, plat::KEY_WRITE, nullptr, &denied, nullptr),
            plat::ERROR_ACCESS_DENIED);
  for (const char16_t* bad : {u"a\\", u"\\a", u"a\\\\b"})
    EXPECT_EQ(ClusterRegCreateKey(params, bad, 0, plat::KEY_WRITE, nullptr, &denied, nullptr),
              plat::ERROR_INVALID_PARAMETER);
  uint32_t disposition = 0;
  ASSERT_EQ(ClusterRegCreateKey(params, u"a long share name", 0, plat::KEY_WRITE, nullptr, &sub, &disposition), 0u);
  EXPECT_EQ(disposition, 1u);
  const char value[] = "\x01\x02\x03\x04\x05";
  ASSERT_EQ(ClusterRegSetValue(sub, u"Blob", 3, value, 5), 0u);
  char16_t name[4];
  uint32_t chars = 4;
  EXPECT_EQ(ClusterRegEnumKey(params, 0, name, &chars, nullptr), plat::ERROR_MORE_DATA);
  EXPECT_EQ(chars, 17u);
  char16_t whole[18];
  chars = 18;
  ASSERT_EQ(ClusterRegEnumKey(params, 0, whole, &chars, nullptr), 0u);
  EXPECT_EQ(std::u16string(whole), u"a long share name");
  EXPECT_EQ(ClusterRegEnumKey(params, 1, whole, &chars, nullptr), plat::ERROR_NO_MORE_ITEMS);
  char small[4];
  uint32_t type = 0, size = sizeof small;
  EXPECT_EQ(ClusterRegQueryValue(sub, u"blob", &type, small, &size), plat::ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  char big[8] = {};
  size = sizeof big;
  ASSERT_EQ(ClusterRegQueryValue(sub, u"BLOB", &type, big, &size), 0u);
  EXPECT_EQ(std::string(big, size), std::string(value, 5));
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(ClusterRegQueryValue(sub, u"none", &type, big, &size), plat::ERROR_FILE_NOT_FOUND);
  const cluster_s now = state();
  const resource_s* fs = resource(now, "File Server FS1");
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->keys.size(), 1u);
  EXPECT_EQ(fs->keys[0].path, "Parameters\\a long share name");
  for (HCLUSKEY k : {sub, params, key, read_only}) ClusterRegCloseKey(k);
  CloseClusterResource(r);
}

}  // namespace
