// The attachment book: the point count from the "rhelsvc" service, decided
// once; the four passes over the points as the instance's devices, the
// reservation's age and the instance's state leave them; two threads on two
// instances.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "ec2/ec2_attachment.h"
#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "tlog/zktr_api.h"
#include "utl/file.h"

namespace ec2_attachment_test {

namespace scm = plat::scm;

// Drives ec2_instance_attachment_mng_c on its own, with no endpoint behind it. props() and
// all_but() build device listings that reach the book through update_instance_devices;
// get_available_attachment_point then proposes a device, and occupy_attachment_point reserves it
// for a volume. Reservations age by the fixture's test clock, moved by hand. Several passes can
// return the same device, so the pass that chose it is read from the trace captured on the
// standard output.
class Ec2Attachment : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  // "rhelsvc" installed; running, or answering start pending for a while.
  static void redhat_service(bool start, uint32_t pending) {
    // ASSERT_* needs a function returning void, and a failure in it leaves this helper alone: the
    // calling test carries on.
    scm::service_config_s c{ec2_instance_attachment_mng_c::redhat_service, "Red Hat PV", "\"/opt/rhelsvc\""};
    ASSERT_TRUE(scm::create_service(c));
    ASSERT_TRUE(scm::set_start_script(c.name, {pending, 0}));
    if (start) ASSERT_TRUE(scm::start_service(c.name, {}));
  }

  // The clock is declared ahead of the scope that installs it, so it is built first and destroyed
  // last.
  plat::test_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
};

// Volume ids are derived from the device, "xvdg" giving "vol-xvdg", so no listed volume can be
// mistaken for the vol-A or vol-B of the rows below.
ec2_instance_props_s props(const std::string& id, const std::string& state, const std::vector<std::string>& devices) {
  ec2_instance_props_s p;
  p.id = id;
  p.state = state;
  for (const std::string& d : devices) p.block_devices.push_back({d, "vol-" + d, "attached", ""});
  return p;
}

// Every device of the table but those named.
std::vector<std::string> all_but(std::initializer_list<const char*> left) {
  // The root device and the 21 letters f to z make 22 names, the full table of points;
  // all_but({"xvdf"}) therefore lists 21 and leaves one point open.
  std::vector<std::string> out{"/dev/sda1"};
  for (char c = 'f'; c <= 'z'; ++c) out.push_back(std::string("xvd") + c);
  for (const char* l : left) std::erase(out, std::string(l));
  return out;
}

}  // namespace ec2_attachment_test
using namespace ec2_attachment_test;

TEST_F(Ec2Attachment, PointCountFromTheRedHatServiceDecidedOnce) {
  const struct {
    const char* name;
    bool installed, started;
    uint32_t pending;
    int points;
  } cases[] = {
      {"absent", false, false, 0, 22},
      {"stopped", true, false, 0, 22},
      {"running", true, true, 0, 12},
      {"start pending", true, true, 5, 12},
  };
  for (const auto& c : cases) {
    // Clears what the row before left installed. The result is not checked, since the first row
    // has nothing to delete.
    scm::delete_service(ec2_instance_attachment_mng_c::redhat_service);
    if (c.installed) redhat_service(c.started, c.pending);
    ec2_instance_attachment_mng_c book;
    EXPECT_EQ(book.point_count(), 22) << c.name;  // before the check
    book._check_if_use_citrix_pv_drivers();
    EXPECT_EQ(book.point_count(), c.points) << c.name;
    // The service changes; the book keeps what it decided.
    scm::delete_service(ec2_instance_attachment_mng_c::redhat_service);
    // The service is turned to the opposite of what was decided: running where the book settled on
    // 22 points, gone where it settled on 12. A second check that decided afresh would change the
    // count.
    if (c.points == 22) redhat_service(true, 0);
    book._check_if_use_citrix_pv_drivers();
    EXPECT_EQ(book.point_count(), c.points) << c.name;
    std::string device;
    // Asked for its effect on the book: the entry for i-1 read next holds the table of points
    // built with the decided count.
    book.get_available_attachment_point("i-1", "vol-1", &device);
    ec2_instance_attachment_mng_c::instance_devices_s entry;
    ASSERT_TRUE(book.instance_entry("i-1", &entry));
    ASSERT_EQ(entry.points.size(), size_t(c.points)) << c.name;
    // Both tables start with /dev/sda1 and go on from xvdf: 21 letters more end at xvdz (22
    // points), 11 more at xvdp (12 points).
    EXPECT_EQ(entry.points.back().device, c.points == 22 ? "xvdz" : "xvdp") << c.name;
  }
}

// vol-A was attached at "xvdf" while the instance ran; then EC2 lists the
// devices of the row, and the row's volume asks for a point.
TEST_F(Ec2Attachment, PassesOverReservedPoints) {
  const struct {
    const char* name;
    std::vector<std::string> devices;
    int64_t age_s;
    const char* state;
    const char* volume;
    bool found;
    const char* device;
    // The dots that end the trace number the pass: one for a point with no reservation, two for a
    // reservation older than 300 s, three for one held for the same volume, four for a young one
    // of another volume.
    const char* trace;
  } cases[] = {
      {"a never reserved point first", {"/dev/sda1"}, 10, "running", "vol-B", true, "xvdg", "Get available device xvdg."},
      {"reserved, young, other volume", all_but({"xvdf"}), 10, "running", "vol-B", true, "xvdf",
       "Get available device xvdf...."},
      {"reserved 300 s: not yet old", all_but({"xvdf"}), 300, "running", "vol-B", true, "xvdf",
       "Get available device xvdf...."},
      {"reserved 301 s: old", all_but({"xvdf"}), 301, "Running", "vol-B", true, "xvdf", "Get available device xvdf.."},
      {"reserved for this volume", all_but({"xvdf"}), 10, "running", "VOL-a", true, "xvdf",
       "Get available device xvdf..."},
      {"cleared once stopped", all_but({"xvdf"}), 10, "stopped", "vol-B", true, "xvdf", "Get available device xvdf."},
      {"cleared once pending", all_but({"xvdf"}), 10, "pending", "vol-B", true, "xvdf", "Get available device xvdf."},
      {"everything in use", all_but({}), 10, "running", "vol-B", false, "", ""},
      {"another root leaves /dev/sda1 free", {"/dev/xvda", "xvdf"}, 10, "running", "vol-B", true, "/dev/sda1",
       "Get available device /dev/sda1."},
  };
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ec2_attachment.cpp +debug")) << buf;
  for (const auto& c : cases) {
    ec2_instance_attachment_mng_c book;
    // With /dev/sda1 listed as in use, the first open point is xvdf, the one each row then
    // reserves for vol-A.
    const ec2_instance_props_s first = props("i-1", "running", {"/dev/sda1"});
    book.update_instance_devices(&first);
    std::string device;
    // The id is given as "I-1" on purpose: were case to count, this would be another instance with
    // nothing in use, and /dev/sda1 would be offered.
    ASSERT_TRUE(book.get_available_attachment_point("I-1", "vol-A", &device));
    ASSERT_EQ(device, "xvdf");
    book.occupy_attachment_point("i-1", "vol-A", device);
    _clock.set_wall(_clock.wall_ms() + c.age_s * 1000);
    const ec2_instance_props_s now = props("i-1", c.state, c.devices);
    book.update_instance_devices(&now);
    // A refusal has to empty the output as well, which the row with everything in use checks
    // against this value.
    device = "stale";
    zktr_set_verbose(1);
    testing::internal::CaptureStdout();
    const bool found = book.get_available_attachment_point("i-1", c.volume, &device);
    const std::string trace = testing::internal::GetCapturedStdout();
    zktr_set_verbose(0);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(device, c.device) << c.name;
    // The pass by its dots: the trace ends there.
    const size_t at = trace.find(c.trace);
    // "xvdf.." is also found inside "xvdf....", so the character after the match must not be
    // another dot. A match at the very end reads the string's terminating null, which is allowed.
    // The row that finds no point has no trace to compare.
    if (*c.trace)
      EXPECT_TRUE(at != std::string::npos && trace[at + strlen(c.trace)] != '.') << c.name << "\n" << trace;
  }
  zktr_reset();
}

TEST_F(Ec2Attachment, TwoThreadsTwoInstances) {
  ec2_instance_attachment_mng_c book;
  book._check_if_use_citrix_pv_drivers();
  std::vector<std::string> taken[2];
  bool refused[2] = {false, false};
  // Each thread writes its own elements of taken and refused, so the book is the one object they
  // share; the joins come before the main thread reads the results.
  auto take = [&](int n) {
    const std::string id = "i-" + std::to_string(n);
    for (int i = 0; i < 22; ++i) {
      std::string device;
      // An early return leaves taken short and refused false, so a failure in the thread shows in
      // the checks after the joins.
      if (!book.get_available_attachment_point(id, "vol-" + std::to_string(i), &device)) return;
      book.occupy_attachment_point(id, "vol-" + std::to_string(i), device);
      taken[n].push_back(device);
    }
    // No listing was given, so /dev/sda1 counts as open too and 22 requests succeed; this one, the
    // 23rd, must be refused with an empty device.
    std::string device;
    refused[n] = !book.get_available_attachment_point(id, "vol-x", &device) && device.empty();
  };
  std::thread a(take, 0), b(take, 1);
  a.join();
  b.join();
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(taken[n].size(), 22u);
    EXPECT_EQ(std::set<std::string>(taken[n].begin(), taken[n].end()).size(), 22u);
    EXPECT_TRUE(refused[n]);
  }
}
