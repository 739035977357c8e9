// The EC2 repository against the simulated endpoint: its settings from the
// connection record, the launch with its relaunches, the start and stop with
// their waits, the state wait's reports, limit and read retries, names. The
// pauses move a test clock, and the endpoint's clock with it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "ec2/cloud_account.h"
#include "ec2/ec2_repository.h"
#include "ec2/ec2_snapshot_volume.h"
#include "ec2_fixture.h"
#include "ec2_manager_fixture.h"
#include "network_services/gui_notifier.h"
#include "platform/clock.h"
#include "platform/fault_fs.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "transport/ssl_utility.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "tlog/zktr_api.h"

namespace ec2_repository_test {

// The stop reason in the form the endpoint's script takes: it follows "stopped~", with plus signs
// for the spaces, since a space separates one scripted answer from the next.
constexpr const char* internal = "Server.InternalError:+Internal+error+on+launch";

// Each pause moves the clock at once and tells the endpoint its new time, so
// that a wait of half an hour is signed as the endpoint expects.
class endpoint_clock_c : public plat::test_clock_c {
 public:
  // Starts from the system's time in milliseconds, so that the first requests, sent before any
  // pause, carry a time the endpoint accepts.
  explicit endpoint_clock_c(const ha_test::ec2_fixture_c& ec2)
      : plat::test_clock_c(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()),
        _ec2(ec2) {}
  // The deadline is on the monotonic clock. One already reached returns without an entry, so
  // pauses holds real waits alone. The endpoint is told the wall time in whole seconds after the
  // clock has moved, and the next request is signed with that same time.
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms <= 0) return;
    pauses.push_back(ms);
    advance(ms);
    _ec2.clock(std::to_string(wall_ms() / 1000));
  }
  // Milliseconds, in the order of the waits. Tests compare the list or its sum, and clear it first
  // when earlier steps have paused.
  std::vector<int64_t> pauses;

 private:
  // A reference, so the endpoint must outlive the clock.
  const ha_test::ec2_fixture_c& _ec2;
};

struct posted_s {
  int64_t scenario;
  std::string id;
  std::vector<std::string> params;
  int64_t at_s;  // on the test clock, from the start of the case
};

// Takes the place of the notifier's destination and keeps what notify is given. Direct messages
// are accepted and dropped, so the tests see the scenario notes alone.
class recorder_c : public notif_destination_interface_c {
 public:
  bool send_notify_msg_directly(int64_t, uint64_t, const char*, const char*, const std::vector<std::string>&) override {
    return true;
  }
  bool notify(int64_t scenario, uint64_t, const char* id, const std::vector<std::string>& params) override {
    // Guards posted, which the fixture's posted() swaps out under the same lock.
    std::lock_guard<std::mutex> g(lock);
    posted.push_back({scenario, id, params, plat::clock().mono_ms() / 1000 - start_s});
    return true;
  }
  std::mutex lock;
  std::vector<posted_s> posted;
  int64_t start_s = 0;
};

void load_manager(cloud_account_mng_c* m, const std::string& ec2_api, const std::string& region) {
  ha_test::load_ec2_manager(m, "repository_test.xml", ec2_api, region);
}

// The password stays empty, so the region comes from the account. The model gives i-own no zone;
// tests that create volumes or filter subnets put i-app in its place.
virtual_platform_conn_s conn(const std::u16string& account, const std::u16string& scenario) {
  virtual_platform_conn_s c;
  c.server = u"i-own";
  c.user = account;
  c.scenario_key = scenario;
  return c;
}

virtualization::vm_create_params_s vm_create(uint32_t os) {
  virtualization::vm_create_params_s p;
  p.os_type = os;
  return p;
}

// Counts matches that do not overlap, moving on by the length of part each time. The part must not
// be empty, or the search would not advance.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The number includes the root: devices(3) is "/dev/sda1=vol-0;xvd1=vol-1;xvd2=vol-2". These
// entries serve to be counted, not to be detached.
std::string devices(int n) {
  std::string out = "/dev/sda1=vol-0";
  for (int i = 1; i < n; ++i) out += ";xvd" + std::to_string(i) + "=vol-" + std::to_string(i);
  return out;
}

// The appliance "i-app" with its root volume; "i-full" with every device
// taken; volumes free and attached elsewhere.
std::string volumes_model() {
  // The root and xvdf to xvdz make 22 devices. The length of the text so far serves as the
  // volume's number, which grows with each entry and so gives distinct names: vol-f0, then
  // vol-f16.
  std::string full;
  for (const char* d : {"/dev/sda1", "xvdf", "xvdg", "xvdh", "xvdi", "xvdj", "xvdk", "xvdl", "xvdm", "xvdn", "xvdo",
                        "xvdp", "xvdq", "xvdr", "xvds", "xvdt", "xvdu", "xvdv", "xvdw", "xvdx", "xvdy", "xvdz"})
    full += std::string(full.empty() ? "" : ";") + d + "=vol-f" + std::to_string(full.size());
  // A volume that is attached from the start and detached by a test is entered from both sides: in
  // the devices of its instance, and as a volume with that instance and device. A new one needs
  // both, so that the two views the repository reads agree. Many tests share this model, so
  // changing an element's state or devices can move the counts expected elsewhere.
  return "<instance id=\"i-app\" state=\"running\" zone=\"us-east-1a\" devices=\"/dev/sda1=vol-root\"/>"
         "<instance id=\"i-full\" state=\"running\" devices=\"" + full + "\"/>"
         "<instance id=\"i-mixed\" state=\"running\" devices=\"/dev/sda1=vol-r;xvdf=vol-p:attaching;xvdg=vol-q\"/>"
         "<instance id=\"i-other\" state=\"running\" devices=\"xvdf=vol-b\"/>"
         "<volume id=\"vol-root\" size=\"30\" state=\"in-use\" instance=\"i-app\" device=\"/dev/sda1\"/>"
         "<volume id=\"vol-a\" size=\"8\" state=\"available\"/><volume id=\"vol-c\" size=\"8\" state=\"available\"/>"
         "<volume id=\"vol-b\" size=\"8\" state=\"in-use\" instance=\"i-other\" device=\"xvdf\"/>"
         "<instance id=\"i-term\" state=\"terminated\"/><instance id=\"i-stopping\" state=\"stopping\"/>"
         "<instance id=\"i-dest\" state=\"running\" devices=\"/dev/sda1=vol-d0;xvdf=vol-d1\"/>"
         "<volume id=\"vol-d0\" state=\"in-use\" instance=\"i-dest\" device=\"/dev/sda1\"/>"
         "<volume id=\"vol-d1\" state=\"in-use\" instance=\"i-dest\" device=\"xvdf\"/>"
         "<instance id=\"i-shut\" state=\"shutting-down\" devices=\"xvdf=vol-s\"/>"
         "<volume id=\"vol-s\" state=\"in-use\" instance=\"i-shut\" device=\"xvdf\"/>"
         "<volume id=\"vol-e\" size=\"8\" snapshot_state=\"error\"/><volume id=\"vol-m\" size=\"8\"/>"
         "<snapshot id=\"snap-c1\" state=\"completed\" size=\"8\"/><snapshot id=\"snap-c2\" state=\"completed\"/>"
         "<snapshot id=\"snap-p\" state=\"pending\"/><snapshot id=\"snap-slow\" state=\"pending\" polls=\"2\" then=\"completed\"/><snapshot id=\"snap-m\" state=\"completed\"/>"
         "<volume id=\"vol-t1\"/><volume id=\"vol-t2\"/><volume id=\"vol-t3\"/><volume id=\"vol-t4\"/>"
         "<instance id=\"i-rep\" state=\"running\" type=\"m4.large\" image=\"ami-rec\" subnet=\"subnet-a\" "
         "groups=\"sg-1\" system_status=\"ok\" instance_status=\"initializing\"/>"
         "<instance id=\"i-sick\" state=\"running\" system_status=\"impaired\"/>"
         "<subnet id=\"subnet-b\" cidr=\"10.0.2.0/24\" zone=\"us-east-1b\"/><subnet id=\"subnet-c\" cidr=\"10.0.3.0/24\"/>"
         "<subnet id=\"subnet-a\" cidr=\"10.0.1.0/24\" zone=\"us-east-1a\"/>"
         "<volume id=\"vol-u1\"/><volume id=\"vol-u2\"/><volume id=\"vol-u3\"/><volume id=\"vol-u4\"/>"
         "<security_group id=\"sg-1\" name=\"web\" owner=\"111\"/><security_group id=\"sg-2\" name=\"db\" owner=\"111\"/>"
         "<instance id=\"i-xvda\" state=\"running\" root=\"/dev/xvda\" devices=\"/dev/xvda=vol-x;xvdf=vol-y\"/>"
         "<volume id=\"vol-x\" state=\"in-use\" instance=\"i-xvda\" device=\"/dev/xvda\"/>"
         "<volume id=\"vol-y\" state=\"in-use\" instance=\"i-xvda\" device=\"xvdf\"/>"
         "<snapshot id=\"snap-1\" state=\"completed\" size=\"2\"/>";
}

// Gives each test a simulated endpoint, a clock on which pauses take no real time, and a recorder
// for the notes. Tests script the endpoint's answers, call the repository, then read the request
// log, the endpoint's model, the pauses and the notes.
class Ec2Repository : public ::testing::Test {
 protected:
  // Static and returned by value, so that tests can start further endpoints from the same model,
  // changed where they need it.
  static ha_test::ec2_fixture_c::options_s model() {
    ha_test::ec2_fixture_c::options_s o;
    // i-own holds three devices and i-big 25, which is more than the 22 points of the book.
    o.model = "<model><instance id=\"i-own\" state=\"running\" devices=\"" + devices(3) +
              "\"/><instance id=\"i-big\" state=\"running\" devices=\"" + devices(25) +
              "\"/><instance id=\"i-run\" state=\"running\"/><instance id=\"i-stop\" state=\"stopped\"/>"
              "<instance id=\"i-wait\" state=\"pending\"/>" + volumes_model() + "</model>\n";
    return o;
  }
  void SetUp() override {
    // The tests build expected errors with message_c, which needs the message texts loaded.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    ASSERT_NE(_ec2.port, 0);
    ssl_utility_c::uninitialize_ssl();
    load_manager(&_accounts, "127.0.0.1:" + std::to_string(_ec2.port), "us-east-1");
    // Seconds on the test clock, subtracted from the time of each note.
    _recorder->start_s = _clock.mono_ms() / 1000;
    // The holder is shared by the whole process, so what it held before is kept here and put back
    // by TearDown.
    _previous = gui_notifier_holder().set(_recorder);
  }
  void TearDown() override { gui_notifier_holder().set(_previous); }
  // A null provider leaves the repository with its own, whose requests reach the endpoint through
  // the address in _accounts.
  std::unique_ptr<ec2_repository_c> repository(const std::u16string& scenario = u"1234") {
    return std::make_unique<ec2_repository_c>(conn(u"Acct", scenario), ec2_repository_env_s{_accounts, _book, nullptr});
  }
  // The requests of an action since the last look.
  size_t sent(const std::string& action) {
    const std::string log = _ec2.requests();
    // The log is read whole each time and cut at the place remembered for this action. The first
    // look at an action counts from the start of the test, which is why some tests call sent()
    // once and ignore the result. The minimum keeps substr within the text.
    const std::string fresh = log.substr(std::min(_seen[action], log.size()));
    _seen[action] = log.size();
    // The added newline lets the first line match, and the space after the name keeps an action
    // from matching a longer one.
    return count_of("\n" + fresh, "\n" + action + " ");
  }
  // Hands over the notes so far and leaves the recorder empty.
  std::vector<posted_s> posted() {
    std::lock_guard<std::mutex> g(_recorder->lock);
    std::vector<posted_s> out;
    out.swap(_recorder->posted);
    return out;
  }

  // The order of these members matters: the clock refers to the endpoint, and the scope installs
  // the clock. They are destroyed the other way round, so the clock is taken out of use before it
  // and the endpoint go.
  ha_test::ec2_fixture_c _ec2{model()};
  endpoint_clock_c _clock{_ec2};
  plat::clock_scope_c _installed{_clock};
  cloud_account_mng_c _accounts;
  ec2_instance_attachment_mng_c _book;
  std::shared_ptr<recorder_c> _recorder = std::make_shared<recorder_c>();
  std::shared_ptr<notif_destination_interface_c> _previous;
  // For each action, the length of the log at the last look.
  std::map<std::string, size_t> _seen;
};

}  // namespace ec2_repository_test
using namespace ec2_repository_test;

// The region is the record's own if given, else the account's, else us-east-1 for an unknown
// account. The scenario number is read from the leading digits, so "77x" gives 77; an empty text
// or one beyond 32 bits, such as 99999999999, gives 0. The object name keeps the scenario as it
// was written.
TEST_F(Ec2Repository, SettingsFromTheConnectionRecord) {
  cloud_account_mng_c eu;
  load_manager(&eu, "127.0.0.1:1", "eu-west-1");
  const struct {
    const char* name;
    std::u16string account, region, scenario;
    const char* want_region;
    uint32_t number;
    const char* object_name;
  } cases[] = {
      {"the account's region", u"Acct", u"", u"1234", "eu-west-1", 1234, "Created by Keldrane TDX (Scenario ID: 1234)"},
      {"no such account", u"Other", u"", u"", "us-east-1", 0, "Created by Keldrane TDX (Scenario ID: )"},
      {"the record's region", u"Acct", u"ap-south-1", u"77x", "ap-south-1", 77, "Created by Keldrane TDX (Scenario ID: 77x)"},
      {"a number too large", u"Acct", u"", u"99999999999", "eu-west-1", 0,
       "Created by Keldrane TDX (Scenario ID: 99999999999)"},
  };
  for (const auto& c : cases) {
    virtual_platform_conn_s record = conn(c.account, c.scenario);
    record.password = c.region;
    ec2_repository_c r(record, {eu, _book, nullptr});
    EXPECT_EQ(r.region, c.want_region) << c.name;
    EXPECT_EQ(r.scenario_number, c.number) << c.name;
    EXPECT_EQ(r.object_name, c.object_name) << c.name;
  }
}

// The first repository decides the book's points; a later one finds them decided.
TEST_F(Ec2Repository, FreeVolumesAndTheBooksPoints) {
  std::filesystem::create_directories(plat::host_path("services"));
  std::ofstream(plat::host_path("services/backend")) << "standin\n";
  // Removes a service that may be left over, so that the first repository decides without it.
  plat::scm::delete_service(ec2_instance_attachment_mng_c::redhat_service);
  auto first = repository();
  EXPECT_EQ(_book.point_count(), 22);
  ASSERT_TRUE(plat::scm::create_service({ec2_instance_attachment_mng_c::redhat_service, "PV", "\"/opt/pv\""}));
  ASSERT_TRUE(plat::scm::set_start_script(ec2_instance_attachment_mng_c::redhat_service, {0, 0}));
  ASSERT_TRUE(plat::scm::start_service(ec2_instance_attachment_mng_c::redhat_service, {}));
  // The service runs by now, but the shared book keeps the 22 points it was given.
  auto second = repository();
  EXPECT_EQ(_book.point_count(), 22);
  // 22 points less the three devices of i-own.
  EXPECT_EQ(first->get_free_volume_num(), 19u);
  first->own_instance_id = "i-big";
  // 25 devices on 22 points give 0; the count is unsigned and must not wrap below zero.
  EXPECT_EQ(first->get_free_volume_num(), 0u);
  first->own_instance_id = "i-gone";
  // An instance the endpoint does not know has no free places either.
  EXPECT_EQ(first->get_free_volume_num(), 0u);
  ec2_instance_attachment_mng_c redhat;
  // An undecided book, met while the service runs, gets 12 points instead of 22.
  ec2_repository_c third(conn(u"Acct", u"1"), {_accounts, redhat, nullptr});
  EXPECT_EQ(redhat.point_count(), 12);
  // Leaves no service behind for a later test.
  plat::scm::delete_service(ec2_instance_attachment_mng_c::redhat_service);
}

// create_instance launches, waits until the instance runs, then stops it and returns its id. An
// instance that ends as terminated, or stops with the internal error, is replaced by one more
// launch; the internal-error one is terminated first. When the second is lost too, the id is empty
// and last_error holds the message. A stop for another reason counts as success, with no stop
// request needed.
TEST_F(Ec2Repository, LaunchAndItsRelaunches) {
  message_c lost("ER04998");
  lost << "Acct" << ec2_repository_c::internal_error;
  const std::string document = "<instances><instance ami_id=\"ami-1\" type=\"t2.micro\"/></instances>";
  const struct {
    const char* name;
    std::string script;
    const char* id;
    // Requests as the endpoint logged them, refused ones included: a refused RunInstances is still
    // one launch, a refused StopInstances one stop.
    size_t launches, stops, terminations;
    // Each is the message id and its first parameter. IR00604 comes with an instance that was
    // made, IR00607 with one that is terminated.
    std::vector<std::string> notes;
  } cases[] = {
      {"terminated twice",
       "DescribeInstances ticks i-new1 pending terminated\nDescribeInstances ticks i-new2 terminated\n", "", 2, 0, 0, {}},
      {"the internal error, then terminated",
       std::string("DescribeInstances ticks i-new1 pending stopped~") + internal +
           "\nDescribeInstances ticks i-new2 terminated\n",
       "", 2, 0, 1, {"IR00607 i-new1"}},
      {"stopped for another reason", "DescribeInstances ticks i-new1 pending stopped~Client.UserInitiatedShutdown\n",
       "i-new1", 1, 0, 0, {"IR00604 i-new1"}},
      // create's two polls; the stop's first wait, the provider's look after
      // the stop request, the wait after it.
      {"running, then stopped", "DescribeInstances ticks i-new1 pending running running stopping stopped\n", "i-new1", 1,
       1, 0, {"IR00604 i-new1"}},
      // Not stoppable after its creation: terminated, not left running unseen.
      {"running, then the stop refused",
       "DescribeInstances ticks i-new1 pending running running\nStopInstances error 1 IncorrectInstanceState\n", "", 1, 1,
       1, {"IR00604 i-new1", "IR00607 i-new1"}},
      {"the launch refused", "RunInstances error 1 InsufficientInstanceCapacity\n", "", 1, 0, 0, {}},
  };
  // Each case on an endpoint of its own: its instances are the first launched.
  for (const auto& c : cases) {
    ha_test::ec2_fixture_c ec2(model());
    ASSERT_NE(ec2.port, 0);
    cloud_account_mng_c accounts;
    load_manager(&accounts, "127.0.0.1:" + std::to_string(ec2.port), "us-east-1");
    // A clock for this case's endpoint: the fixture's clock would tell the time to the other one,
    // and requests after a long wait would no longer fit.
    endpoint_clock_c clock(ec2);
    plat::clock_scope_c installed(clock);
    ec2.script(c.script);
    // Drops the notes of the case before.
    posted();
    ec2_repository_c r(conn(u"Acct", u"1234"), {accounts, _book, nullptr});
    EXPECT_EQ(r.create_instance(document), c.id) << c.name << " " << r.last_error;
    const std::string log = ec2.requests();
    EXPECT_EQ(count_of(log, "RunInstances "), c.launches) << c.name << "\n" << log;
    EXPECT_EQ(count_of(log, "StopInstances "), c.stops) << c.name << "\n" << log;
    EXPECT_EQ(count_of(log, "TerminateInstances "), c.terminations) << c.name << "\n" << log;
    // Two launches happen in just those rows where both instances are lost, so these must end with
    // the message built above.
    if (c.launches == 2) EXPECT_EQ(r.last_error, lost.text()) << c.name;
    if (std::string(c.name) == "the launch refused")
      EXPECT_NE(r.last_error.find("InsufficientInstanceCapacity"), std::string::npos) << r.last_error;
    std::vector<std::string> notes;
    for (const posted_s& p : posted()) {
      EXPECT_EQ(p.scenario, 1234) << c.name;
      notes.push_back(p.id + " " + (p.params.empty() ? "" : p.params[0]));
    }
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

// The provider's answer for every state read: "pending" for ever. (Six
// hundred reads over TLS would take half a minute; what the wait does with
// them does not depend on the road.)
class pending_provider_c : public ec2_vm_provider_c {
 public:
  explicit pending_provider_c(cloud_account_mng_c& m) : ec2_vm_provider_c(m) {}
  // Ignores the request and counts it, so the test can set the number of reads against the number
  // of pauses.
  int get_instances(const char*, ec2_rest_result_s* result) override {
    ++reads;
    result->output = "<instances><instance id=\"i-wait\" state=\"pending\"/></instances>";
    return 0;
  }
  // Would accept a start; the count shows that none is sent while the instance is pending.
  int start_instance(const char*, ec2_rest_result_s*) override { return ++starts, 0; }
  int reads = 0, starts = 0;
};

// "pending" for ever: IR00601 after each further 120 s, failure past 1800 s.
TEST_F(Ec2Repository, WaitReportsAndGivesUp) {
  // The reference is taken before the provider is moved away, and holds as long as r does.
  auto provider = std::make_unique<pending_provider_c>(_accounts);
  pending_provider_c& p = *provider;
  ec2_repository_c r(conn(u"Acct", u"1234"), {_accounts, _book, std::move(provider)});
  // A start first waits for the pending state to end. Since it does not, the call fails before any
  // start request.
  EXPECT_FALSE(r.start_instance("i-wait"));
  EXPECT_EQ(p.starts, 0);
  const std::vector<posted_s> notes = posted();
  // With a read every 3 s, the first one past 120 s comes at 123 s. Fourteen such spans are 1722
  // s; a fifteenth would end at 1845 s, after the wait has given up.
  ASSERT_EQ(notes.size(), 14u);
  int64_t last = 0;
  for (const posted_s& n : notes) {
    EXPECT_EQ(n.id, "IR00601");
    EXPECT_EQ(n.scenario, 1234);
    EXPECT_EQ(n.params, (std::vector<std::string>{"i-wait", "pending"}));
    // The times are whole seconds, so the bounds leave room for rounding around the 123 s.
    EXPECT_GT(n.at_s - last, 120);
    EXPECT_LE(n.at_s - last, 126);
    last = n.at_s;
  }
  const int64_t waited = std::accumulate(_clock.pauses.begin(), _clock.pauses.end(), int64_t(0));
  // The limit is passed by less than one pause: 601 pauses make 1803 s.
  EXPECT_GT(waited, 1800 * 1000);
  EXPECT_LE(waited, 1803 * 1000);
  EXPECT_EQ(_clock.pauses, std::vector<int64_t>(size_t(waited / 3000), 3000));
  // One read before the first pause and one after each: 602 for 601 pauses.
  EXPECT_EQ(p.reads, int(waited / 3000) + 1);
}

// A failed state read is read again 5 times, 3 s apart.
TEST_F(Ec2Repository, StateReadRetries) {
  const struct {
    const char* name;
    int failures;
    bool result;
  } cases[] = {{"five retries fail", 6, false}, {"the fifth retry reads it", 5, true}};
  // An empty scenario gives number 0, for which no note is posted.
  auto r = repository(u"");
  for (const auto& c : cases) {
    // The first read and five retries are six in all. Six failures use them up, while five leave
    // the last one to succeed.
    _ec2.script("DescribeInstances error " + std::to_string(c.failures) + " UnauthorizedOperation\n");
    _clock.pauses.clear();
    // Moves the mark, so that the count below covers this case alone.
    sent("DescribeInstances");
    char buf[256];
    size_t size = sizeof buf;
    // Error traces of the repository's source, printed to the standard output by the verbose
    // setting, where the capture picks them up.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ec2_repository.cpp +error")) << buf;
    zktr_set_verbose(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r->start_instance("i-run"), c.result) << c.name;
    const std::string trace = testing::internal::GetCapturedStdout();
    // The trace settings are global and would otherwise stay in force for the tests that follow.
    zktr_set_verbose(0);
    zktr_reset();
    // Six for both rows: success comes on the sixth read, and failure after it.
    EXPECT_EQ(sent("DescribeInstances"), size_t(c.result ? 6 : 6)) << c.name;
    EXPECT_EQ(_clock.pauses, std::vector<int64_t>(5, 3000)) << c.name;
    // The trace appears when all the reads have failed; a retry that succeeds leaves none of it.
    EXPECT_EQ(trace.find("Fail to get the status of the instance i-run, ") != std::string::npos, !c.result)
        << c.name << "\n" << trace;
    EXPECT_EQ(sent("StartInstances"), 0u) << c.name;  // running: nothing to start
  }
  EXPECT_TRUE(posted().empty());  // scenario 0
}

// The steps share one endpoint and build on each other: i-stop is running after its second start,
// and i-run stays stopped once the forced stop is through.
TEST_F(Ec2Repository, StartAndStop) {
  auto r = repository();
  EXPECT_TRUE(r->start_instance("i-run"));
  EXPECT_EQ(sent("StartInstances"), 0u);
  // Back "stopped" after every start: three starts, then the failure.
  _ec2.script("DescribeInstances ticks i-stop stopped stopped stopped stopped\n");
  // An accepted start is not enough: the state is read again, and an instance that falls back to
  // stopped is started anew, up to three times.
  EXPECT_FALSE(r->start_instance("i-stop"));
  EXPECT_EQ(sent("StartInstances"), 3u);
  // Without wait: true at once after the accepted request.
  EXPECT_TRUE(r->stop_instance("i-run", false));
  EXPECT_EQ(sent("StopInstances"), 1u);
  // Started at once; then still running after the first stop: sent again.
  _ec2.script("DescribeInstances ticks i-stop stopped running\nDescribeInstances ticks i-run running running running "
              "stopping stopped\n");
  EXPECT_TRUE(r->start_instance("i-stop"));
  EXPECT_EQ(sent("StartInstances"), 1u);
  // The arguments ask for waiting and for force. An accepted stop after which the instance still
  // runs is repeated, and the wait goes on until it reads stopped.
  EXPECT_TRUE(r->stop_instance("i-run", true, true));
  EXPECT_EQ(sent("StopInstances"), 2u);
  EXPECT_NE(_ec2.requests().find("StopInstances Force=true"), std::string::npos) << _ec2.requests();
  // Already stopped, so the call succeeds without a request.
  EXPECT_TRUE(r->stop_instance("i-run", true));
  EXPECT_EQ(sent("StopInstances"), 0u);
  EXPECT_TRUE(r->is_instance_stopped("i-run"));
  EXPECT_FALSE(r->is_instance_running("i-wait"));
  std::u16string state;
  EXPECT_TRUE(r->get_live_instance_state("i-stop", &state));
  EXPECT_EQ(state, u"running");
  EXPECT_TRUE(r->_delete_instance("i-stop"));
  // A terminated instance counts as stopped here, yet has no live state: the read below returns
  // false and leaves the caller's text alone.
  EXPECT_TRUE(r->is_instance_stopped("i-stop"));
  state = u"kept";
  EXPECT_FALSE(r->get_live_instance_state("i-stop", &state));
  EXPECT_EQ(state, u"kept");
  const std::vector<posted_s> notes = posted();
  // The one note is the termination; the waits of this test are too short for a progress report.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "IR00607");
  EXPECT_EQ(notes[0].scenario, 1234);
}

// An empty name is success without a request. A refused rename returns false but leaves last_error
// as it was, so the error of an earlier step is not covered up. The same call names instances and
// volumes.
TEST_F(Ec2Repository, Rename) {
  auto r = repository();
  r->last_error = "kept";
  EXPECT_TRUE(r->rename("i-run", ""));
  EXPECT_EQ(sent("CreateTags"), 0u);
  EXPECT_TRUE(r->rename("vol-a", "web <1>"));
  EXPECT_EQ(sent("CreateTags"), 1u);
  // The angle brackets arrive as they were given, though they pass through an XML request on the
  // way.
  EXPECT_NE(_ec2.requests().find("CreateTags ResourceId.1=vol-a Tag.1.Key=Name Tag.1.Value=web <1>"), std::string::npos)
      << _ec2.requests();
  _ec2.script("CreateTags error 1 InvalidID\n");
  EXPECT_FALSE(r->rename("vol-a", "x"));
  EXPECT_EQ(r->last_error, "kept");
}

// What CreateVolume carries, read from the endpoint's log.
TEST_F(Ec2Repository, VolumeRules) {
  // Type names are matched without regard to case, and an unknown or empty one becomes gp2. io1
  // needs 4 GiB: with 3 GiB, or a snapshot of 2 GiB, gp2 is sent without Iops. Above 16384 GiB no
  // request is made.
  const struct {
    const char* name;
    // In GiB; 0 takes the size from the snapshot, and then no Size is sent.
    uint32_t size;
    const char* type;
    // Iops is size times ratio, kept between 100 and 20000: 4 GiB at 30 give 120, 1000 GiB at 30
    // would be 30000 and are capped, 4 GiB at 1 are raised to 100.
    int32_t ratio;
    const char* snapshot;
    bool encryption, no_encryption;
    std::vector<std::string> sent, not_sent;  // "" in sent: no request at all
    // The repository keeps the ratio it corrected: 0 becomes 1 and 50 becomes 30, which for 4 GiB
    // gives 120 again.
    int32_t ratio_after;
  } cases[] = {
      {"the largest size", 16384, "gp2", 30, nullptr, false, false, {"Size=16384", "VolumeType=gp2", "AvailabilityZone=us-east-1a"}, {"Iops"}, 30},
      {"one more", 16385, "gp2", 30, nullptr, false, false, {""}, {}, 30},
      {"IO1", 4, "IO1", 30, nullptr, false, false, {"VolumeType=io1", "Iops=120"}, {}, 30},
      {"Standard", 8, "Standard", 30, nullptr, false, false, {"VolumeType=standard"}, {"Iops"}, 30},
      {"another name", 8, "x", 30, nullptr, false, false, {"VolumeType=gp2"}, {}, 30},
      {"no name", 8, "", 30, nullptr, false, false, {"VolumeType=gp2"}, {}, 30},
      {"io1 of 3 GiB", 3, "io1", 30, nullptr, false, false, {"VolumeType=gp2", "Size=3"}, {"Iops"}, 30},
      {"capped", 1000, "io1", 30, nullptr, false, false, {"Iops=20000"}, {}, 30},
      {"raised", 4, "io1", 1, nullptr, false, false, {"Iops=100"}, {}, 1},
      {"ratio 0", 4, "io1", 0, nullptr, false, false, {"Iops=100"}, {}, 1},
      {"ratio 50", 4, "io1", 50, nullptr, false, false, {"Iops=120"}, {}, 30},
      {"io1 from a 2-GiB snapshot", 0, "io1", 30, "snap-1", true, false, {"SnapshotId=snap-1", "VolumeType=gp2"},
       {"Size=", "Iops", "Encrypted"}, 30},
      {"encrypted", 8, "gp2", 30, nullptr, true, false, {"Encrypted=true"}, {}, 30},
      {"not when the caller says", 8, "gp2", 30, nullptr, true, true, {"VolumeType=gp2"}, {"Encrypted"}, 30},
  };
  for (const auto& c : cases) {
    virtual_platform_conn_s record = conn(u"Acct", u"1234");
    // The new volume is made in the appliance's zone, and i-app has one, us-east-1a.
    record.server = u"i-app";
    ec2_repository_c r(record, {_accounts, _book, nullptr});
    r.volume_type = c.type;
    r.iops_ratio = c.ratio;
    r.encryption = c.encryption;
    sent("CreateVolume");
    const std::string snapshot = c.snapshot ? c.snapshot : "";
    const std::string id = r.create_volume(c.size, c.snapshot ? &snapshot : nullptr, c.no_encryption);
    const std::string log = _ec2.requests();
    if (c.sent == std::vector<std::string>{""}) {
      EXPECT_EQ(id, "") << c.name;
      EXPECT_EQ(sent("CreateVolume"), 0u) << c.name;
      continue;
    }
    // The prefix alone is compared, as the endpoint numbers its new volumes on from case to case.
    EXPECT_EQ(id.compare(0, 7, "vol-new"), 0) << c.name << " " << r.last_error;
    ASSERT_EQ(sent("CreateVolume"), 1u) << c.name;
    // The last CreateVolume line is this case's. The newline in front is searched for with it, so
    // the text is found at the start of a line, and skipped when the line is cut out.
    const size_t at = log.rfind("\nCreateVolume ");
    const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    for (const std::string& part : c.sent) EXPECT_NE(line.find(part), std::string::npos) << c.name << "\n" << line;
    for (const std::string& part : c.not_sent) EXPECT_EQ(line.find(part), std::string::npos) << c.name << "\n" << line;
    EXPECT_EQ(r.iops_ratio, c.ratio_after) << c.name;
  }
  // Each new volume named.
  EXPECT_NE(_ec2.requests().find("Tag.1.Value=Created by Keldrane TDX (Scenario ID: 1234)"), std::string::npos);
}

// A new volume answers "creating" for a while: the id comes back once it
// reads "available", one look a second.
TEST_F(Ec2Repository, NewVolumeCreatingThenAvailable) {
  // The number of times the new volume answers "creating" before it is available; 0 covers a
  // volume ready at the first look.
  for (const int polls : {0, 1, 4}) {
    ha_test::ec2_fixture_c::options_s o = model();
    // Goes inside the model, just before its closing tag.
    o.model.insert(o.model.rfind("</model>"), "<new_volume polls=\"" + std::to_string(polls) + "\"/>");
    ha_test::ec2_fixture_c ec2(o);
    ASSERT_NE(ec2.port, 0);
    cloud_account_mng_c accounts;
    load_manager(&accounts, "127.0.0.1:" + std::to_string(ec2.port), "us-east-1");
    endpoint_clock_c clock(ec2);
    plat::clock_scope_c installed(clock);
    virtual_platform_conn_s record = conn(u"Acct", u"");
    record.server = u"i-app";
    ec2_repository_c r(record, {accounts, _book, nullptr});
    const std::string id = r.create_volume(8, nullptr, false);
    EXPECT_EQ(id, "vol-new1") << polls << " " << r.last_error;
    const std::string log = ec2.requests();
    // Each "creating" answer costs one look, and one more reads "available": five looks for 4
    // polls.
    EXPECT_EQ(count_of(log, "\nDescribeVolumes Version=2016-11-15 VolumeId.1=vol-new1 "), size_t(polls + 1))
        << polls << "\n" << log;
    // After the request, each look that found it creating, after the last.
    std::vector<int64_t> pauses{1000};
    pauses.insert(pauses.end(), size_t(polls), 1000);
    pauses.push_back(2000);
    // For 4 polls the list is 1000, four times 1000, then 2000; for 0 polls it is 1000 and 2000.
    EXPECT_EQ(clock.pauses, pauses) << polls;
    const std::string model = ec2.model();
    const size_t at = model.find("id=\"vol-new1\"");
    ASSERT_NE(at, std::string::npos) << model;
    EXPECT_NE(model.substr(at, model.find('\n', at) - at).find("state=\"available\""), std::string::npos)
        << polls << "\n" << model;
  }
}

// The steps follow on from each other: vol-a goes to xvdf and vol-b to xvdg, and later checks of
// devices and counts rest on that. A new step is best added where it leaves this state unchanged.
TEST_F(Ec2Repository, AttachDetachRemove) {
  message_c full("ER04910");
  full << "i-full";
  virtual_platform_conn_s record = conn(u"Acct", u"1234");
  record.server = u"i-app";
  ec2_repository_c r(record, {_accounts, _book, nullptr});
  // i-app holds only its root, so the first free device is xvdf.
  EXPECT_TRUE(r.attach_volume("i-app", "vol-a"));
  EXPECT_NE(_ec2.requests().find("AttachVolume Device=xvdf InstanceId=i-app"), std::string::npos) << _ec2.requests();
  EXPECT_EQ(sent("AttachVolume"), 1u);
  // Already here: confirmed only.
  EXPECT_TRUE(r.attach_volume("i-app", "vol-a"));
  EXPECT_EQ(sent("AttachVolume"), 0u);
  // Attached elsewhere: detached there first.
  sent("DetachVolume");
  EXPECT_TRUE(r.attach_volume("i-app", "vol-b"));
  EXPECT_EQ(sent("DetachVolume"), 1u);
  EXPECT_EQ(sent("AttachVolume"), 1u);
  // xvdf is taken by vol-a, so vol-b gets the next device.
  EXPECT_NE(_ec2.model().find("device=\"xvdg\" id=\"vol-b\" instance=\"i-app\""), std::string::npos) << _ec2.model();
  // Every device taken: three tries a second apart, ER04910.
  _clock.pauses.clear();
  EXPECT_FALSE(r.attach_volume("i-full", "vol-c"));
  EXPECT_EQ(sent("AttachVolume"), 0u);
  // The full instance is looked at again before giving up, since a device may become free
  // meanwhile; no request is sent for a volume that has no place.
  EXPECT_EQ(_clock.pauses, std::vector<int64_t>(3, 1000));
  EXPECT_EQ(r.last_error, full.text());
  // Free already: nothing sent.
  EXPECT_TRUE(r.detach_volume("i-app", "vol-c"));
  EXPECT_EQ(sent("DetachVolume"), 0u);
  // Three refusals, then exactly one forced detach.
  _ec2.script("DetachVolume error 3 IncorrectState\n");
  EXPECT_TRUE(r.detach_volume("i-app", "vol-a"));
  // Three refused plain requests and the forced one make four.
  EXPECT_EQ(sent("DetachVolume"), 4u);
  EXPECT_EQ(count_of(_ec2.requests(), "Force=true"), 1u) << _ec2.requests();
  EXPECT_TRUE(r.is_disk_attached("i-app", "vol-b"));
  EXPECT_FALSE(r.is_disk_attached("i-app", "vol-a"));
  // vol-p is still attaching, which does not count as attached; the list of i-mixed below leaves
  // it out for the same reason.
  EXPECT_FALSE(r.is_disk_attached("i-mixed", "vol-p"));
  EXPECT_EQ(r.disk_images("i-mixed"), (std::vector<std::u16string>{u"vol-r", u"vol-q"}));
  EXPECT_EQ(r.disk_images("i-app"), (std::vector<std::u16string>{u"vol-root", u"vol-b"}));
  // Never the appliance's own system disk.
  EXPECT_FALSE(r.remove_volume("vol-root"));
  EXPECT_EQ(sent("DeleteVolume"), 0u);
  // An appliance whose root EC2 reports as "/dev/xvda": that one kept too;
  // its data volume still goes once detached.
  r.own_instance_id = "i-xvda";
  EXPECT_FALSE(r.remove_volume("vol-x"));
  EXPECT_EQ(sent("DeleteVolume"), 0u);
  EXPECT_NE(_ec2.model().find("id=\"vol-x\""), std::string::npos);
  // The volume must be detached before its removal.
  EXPECT_TRUE(r.detach_volume("i-xvda", "vol-y"));
  EXPECT_TRUE(r.remove_volume("vol-y"));
  EXPECT_EQ(sent("DeleteVolume"), 1u);
  r.own_instance_id = "i-app";
  EXPECT_TRUE(r.remove_volume("vol-c"));
  // The second request finds no volume, and that answer is taken as success, so a removal can be
  // repeated. Both requests are in the count.
  EXPECT_TRUE(r.remove_volume("vol-c"));  // gone is done
  EXPECT_EQ(sent("DeleteVolume"), 2u);
  bool changed = true;
  std::string now;
  // The state given is the one to leave. vol-a is available, not in-use, so changed is true at
  // once. In the next call it stays in the given state until the limit: the result is still true,
  // but changed is false. A volume that cannot be read gives false.
  EXPECT_TRUE(r._poll_volume_state("vol-a", "in-use", 10, &changed, &now));
  EXPECT_TRUE(changed);
  EXPECT_EQ(now, "available");
  EXPECT_TRUE(r._poll_volume_state("vol-a", "AVAILABLE", 4, &changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(r._poll_volume_state("vol-gone", "available", 4, &changed));
}

// An instance that never lists the attached volume: each of the three tries
// confirms for 300 s, then the failure.
class unlisting_provider_c : public ec2_vm_provider_c {
 public:
  explicit unlisting_provider_c(cloud_account_mng_c& m) : ec2_vm_provider_c(m) {}
  // Lists the root volume alone, whatever was attached. The other calls go to the base class and
  // so reach the endpoint, where the attachment does succeed.
  int get_instances(const char*, ec2_rest_result_s* result) override {
    result->output = "<instances><instance id=\"i-app\" state=\"running\" "
                     "block_devices=\"/dev/sda1=vol-root:attached:2027-01-01T00:00:00.000Z:true\"/></instances>";
    return 0;
  }
};

TEST_F(Ec2Repository, AttachNeverConfirmed) {
  ec2_repository_c r(conn(u"Acct", u""), {_accounts, _book, std::make_unique<unlisting_provider_c>(_accounts)});
  EXPECT_FALSE(r.attach_volume("i-app", "vol-a"));
  // One request for three tries: the later tries find the volume already at the instance and just
  // wait for it to be listed.
  EXPECT_EQ(sent("AttachVolume"), 1u);
  const int64_t waited = std::accumulate(_clock.pauses.begin(), _clock.pauses.end(), int64_t(0));
  // Each of the three waits runs a little past its 300 s, hence a total above 900 s and below 930
  // s.
  EXPECT_GT(waited, 3 * 300 * 1000);
  EXPECT_LT(waited, 3 * 310 * 1000);
}

// destroy_instance stops with force, detaches and then terminates, in that order.
// if_instance_exist has effects as well: it waits for an instance in between states, and clears
// the volumes of one that is shutting down.
TEST_F(Ec2Repository, RemovalAndExistence) {
  auto r = repository();
  // Ended already: nothing sent.
  EXPECT_TRUE(r->destroy_instance("i-term"));
  EXPECT_EQ(sent("StopInstances") + sent("DetachVolume") + sent("TerminateInstances"), 0u);
  // Running: a forced stop, each volume detached, then the termination.
  _ec2.script("DescribeInstances ticks i-dest running running stopping stopped\n");
  EXPECT_TRUE(r->destroy_instance("i-dest"));
  const std::string log = _ec2.requests();
  const size_t stop = log.find("StopInstances Force=true InstanceId.1=i-dest"),
               first = log.find("DetachVolume Version=2016-11-15 VolumeId=vol-d0"),
               second = log.find("DetachVolume Version=2016-11-15 VolumeId=vol-d1"),
               end = log.find("TerminateInstances InstanceId.1=i-dest");
  // A text that is not found has the largest position there is. With each position below the next
  // and the last one found, all four requests must be in the log.
  EXPECT_TRUE(stop < first && first < second && second < end && end != std::string::npos) << log;
  EXPECT_EQ(sent("TerminateInstances"), 1u);
  // Stopping: it exists, after a poll for "stopped".
  _ec2.script("DescribeInstances ticks i-stopping stopping stopping stopped\n");
  _clock.pauses.clear();
  EXPECT_TRUE(r->if_instance_exist("i-stopping"));
  // Two pauses of 2 s, one for each "stopping" read before "stopped".
  EXPECT_EQ(_clock.pauses, (std::vector<int64_t>{2000, 2000}));
  // Shutting down: gone, its volumes detached once it is terminated.
  sent("DetachVolume");
  _ec2.script("DescribeInstances ticks i-shut shutting-down terminated\n");
  EXPECT_FALSE(r->if_instance_exist("i-shut"));
  // The one volume of i-shut, vol-s.
  EXPECT_EQ(sent("DetachVolume"), 1u);
  EXPECT_FALSE(r->if_instance_exist("i-term"));
  // An id the endpoint does not know counts as gone, like a terminated one.
  EXPECT_FALSE(r->if_instance_exist("i-never"));
  // The wanted state is compared without regard to case.
  EXPECT_TRUE(r->_poll_instance_state("i-stop", "STOPPED"));
}

TEST_F(Ec2Repository, InstancePollGivesUp) {
  auto provider = std::make_unique<pending_provider_c>(_accounts);
  ec2_repository_c r(conn(u"Acct", u""), {_accounts, _book, std::move(provider)});
  EXPECT_FALSE(r._poll_instance_state("i-wait", "running"));
  const int64_t waited = std::accumulate(_clock.pauses.begin(), _clock.pauses.end(), int64_t(0));
  // The poll gives up at the first look past 300 s, at most one 2 s pause later.
  EXPECT_GT(waited, 300 * 1000);
  EXPECT_LE(waited, 302 * 1000);
}

TEST_F(Ec2Repository, Snapshots) {
  auto r = repository();
  std::string id;
  // Still pending after the brief wait: made.
  EXPECT_TRUE(r->create_snapshot("vol-a", "nightly", &id));
  EXPECT_EQ(id.compare(0, 8, "snap-new"), 0) << id;
  const int64_t waited = std::accumulate(_clock.pauses.begin(), _clock.pauses.end(), int64_t(0));
  EXPECT_GE(waited, 10 * 1000);
  EXPECT_LE(waited, 14 * 1000);
  EXPECT_NE(_ec2.requests().find("CreateTags ResourceId.1=" + id + " Tag.1.Key=Name"), std::string::npos);
  id.clear();
  // The snapshot of vol-e ends in the error state. The call fails, yet the id is filled in, so the
  // caller knows what was left behind; last_error stays empty because no request was refused.
  EXPECT_FALSE(r->create_snapshot("vol-e", "", &id));
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(r->last_error, "");

  // In a list separated by commas one existing snapshot is enough: snap-zz is unknown, snap-c1 is
  // there.
  EXPECT_TRUE(r->if_p2v_disk_exist("snap-zz,snap-c1"));
  EXPECT_FALSE(r->if_p2v_disk_exist("snap-zz"));
  EXPECT_TRUE(r->if_p2v_disk_exist("vol-a"));
  EXPECT_FALSE(r->if_p2v_disk_exist("vol-zz"));

  std::u16string error = u"kept";
  // A volume id is not a snapshot to wait for, so it passes and the error text is left alone.
  EXPECT_TRUE(r->validate_snapshot(u"vol-a", &error));
  EXPECT_EQ(error, u"kept");
  message_c incomplete("ER05020");
  incomplete << "snap-p";
  // Starts as true, so that the false below must have been written by the call.
  bool completed = true;
  sent("DescribeSnapshots");
  EXPECT_FALSE(r->validate_snapshot(u"snap-c1,snap-p,snap-c2", &error, &completed));
  EXPECT_EQ(error, plat::utf8_to_utf16(incomplete.text()));
  EXPECT_FALSE(completed);
  EXPECT_EQ(sent("DescribeSnapshots"), 2u);  // not past the first incomplete one
  // Pending for two answers, then completed.
  EXPECT_FALSE(r->validate_snapshot(u"snap-slow", &error));
  EXPECT_FALSE(r->validate_snapshot(u"snap-slow", &error));
  // The endpoint answers "pending" twice, then "completed": each call reads the state anew and
  // none of them waits for it.
  EXPECT_TRUE(r->validate_snapshot(u"snap-slow", &error));
}

// The mapping file's replacements (its renames into place).
class mapping_saves_c : public plat::fault_fs_c {
 public:
  int saves = 0;

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    // A save puts the finished file in place with one rename, so counting renames onto this name
    // counts saves. Other steps and other files are ignored.
    if (step == plat::fs_step_e::rename && path.find(ec2_snapshot_volume_info_mng_c::file_name) != std::string::npos)
      ++saves;
  }
};

TEST_F(Ec2Repository, DestroySnapshotsWithTheirVolumes) {
  auto r = repository();
  r->data_folder = _ec2.root + "/vpdata/";
  std::filesystem::create_directories(r->data_folder);
  {
    ec2_snapshot_volume_info_mng_c m(r->data_folder);
    // The second field is the snapshot, the third the volume made for it.
    m.records() = {{u"", u"snap-m", u"vol-m"}, {u"", u"snap-x", u"vol-x"}};
    ASSERT_TRUE(m.save_snapshot_volume_info());
  }
  // Reads the file again through a manager of its own, so the check sees what is on disk.
  auto records = [&] {
    ec2_snapshot_volume_info_mng_c m(r->data_folder);
    return m.load_snapshot_volume_info().records;
  };
  mapping_saves_c saves;
  // Installed after the save above, which must not be counted.
  plat::fs_scope_c seam(saves);
  // The whole list costs one save. vol-m is recorded for snap-m and goes with it; snap-c2 has no
  // record, so one volume and two snapshots are deleted, and the record of snap-x stays.
  EXPECT_TRUE(r->destroy_snapshot("snap-m,snap-c2", false));
  EXPECT_EQ(saves.saves, 1);
  EXPECT_EQ(sent("DeleteVolume"), 1u);
  EXPECT_EQ(sent("DeleteSnapshot"), 2u);
  EXPECT_EQ(_ec2.model().find("vol-m"), std::string::npos);
  EXPECT_EQ(records(), (std::vector<ec2_snapshot_volume_record>{{u"", u"snap-x", u"vol-x"}}));
  // Volumes kept: records kept.
  EXPECT_TRUE(r->destroy_snapshot("snap-x", true));
  EXPECT_EQ(sent("DeleteVolume"), 0u);
  EXPECT_EQ(sent("DeleteSnapshot"), 1u);
  EXPECT_EQ(records().size(), 1u);
  // Nothing named: the file read and written, nothing sent.
  saves.saves = 0;
  EXPECT_TRUE(r->destroy_snapshot("", false));
  EXPECT_EQ(sent("DeleteVolume") + sent("DeleteSnapshot"), 0u);
  EXPECT_EQ(saves.saves, 1);
  // A deletion that fails is told, after the others were tried.
  _ec2.script("DeleteSnapshot error 1 InvalidSnapshot.InUse\n");
  // The single refusal hits snap-c1, which stays, while snap-p after it is deleted. The result is
  // false for the list as a whole.
  EXPECT_FALSE(r->destroy_snapshot("snap-c1,snap-p", false));
  EXPECT_EQ(sent("DeleteSnapshot"), 2u);
  EXPECT_NE(_ec2.model().find("snap-c1"), std::string::npos);
  EXPECT_EQ(_ec2.model().find("snap-p"), std::string::npos);
}

// Sleeps of two threads move one clock (the endpoint keeps the system's time:
// the few seconds moved stay within its allowed skew).
class shared_pausing_clock_c : public plat::test_clock_c {
 public:
  shared_pausing_clock_c()
      : plat::test_clock_c(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()) {}
  void sleep_until(int64_t deadline_ms) override {
    // The time left and the advance are one step under the lock. When both threads wait for the
    // same moment, the second finds it reached and does not move the clock again.
    std::lock_guard<std::mutex> g(_lock);
    const int64_t ms = deadline_ms - mono_ms();
    if (ms > 0) advance(ms);
  }

 private:
  std::mutex _lock;
};

// Two scenarios' repositories attach to one appliance at once through the
// one book: no device is asked for twice, every volume ends at its own.
TEST_F(Ec2Repository, TwoRepositoriesOneAppliance) {
  // The fixture's clock adds to its list of pauses without a lock and so cannot serve two threads.
  shared_pausing_clock_c clock;
  plat::clock_scope_c installed(clock);
  virtual_platform_conn_s record = conn(u"Acct", u"");
  record.server = u"i-app";
  // Both repositories get the same book, where the devices given out are kept apart. Two books
  // could choose the same free device.
  ec2_repository_c a(record, {_accounts, _book, nullptr}), b(record, {_accounts, _book, nullptr});
  bool done[2] = {true, true};
  auto attach = [&](ec2_repository_c* r, const char* prefix, int n) {
    // attach_volume stands before the &&, so the remaining volumes are tried even after a failure.
    // Each thread writes its own element of done, which is read after both joins.
    for (int i = 1; i <= 4; ++i) done[n] = r->attach_volume("i-app", std::string(prefix) + std::to_string(i)) && done[n];
  };
  std::thread one(attach, &a, "vol-t", 0), two(attach, &b, "vol-u", 1);
  one.join();
  two.join();
  EXPECT_TRUE(done[0] && done[1]);
  const std::string log = _ec2.requests();
  std::set<std::string> asked;
  size_t attaches = 0;
  // 20 is the length of "AttachVolume Device="; the name of the device runs from there to the next
  // space.
  for (size_t at = log.find("AttachVolume Device="); at != std::string::npos;
       at = log.find("AttachVolume Device=", at + 1), ++attaches)
    asked.insert(log.substr(at + 20, log.find(' ', at + 20) - at - 20));
  EXPECT_EQ(attaches, 8u) << log;
  // As many different devices as requests, so none was asked for twice.
  EXPECT_EQ(asked.size(), 8u) << log;
  const std::string model = _ec2.model();
  std::set<std::string> held;
  for (size_t at = model.find("instance=\"i-app\""); at != std::string::npos; at = model.find("instance=\"i-app\"", at + 1)) {
    // In the endpoint's model an element's device stands before its instance, so the search goes
    // backwards. 8 is the length of the attribute's opening, quote included.
    const size_t d = model.rfind("device=\"", at);
    held.insert(model.substr(d + 8, model.find('"', d + 8) - d - 8));
  }
  EXPECT_EQ(held.size(), 9u) << model;  // the root volume and the eight
}

// A replica instance checked, repaired and asked for its statuses, and the
// appliance zone's subnets, over the endpoint's ModifyInstanceAttribute,
// DescribeInstanceStatus and DescribeSubnets.
TEST_F(Ec2Repository, ReplicaChecksOverTheEndpoint) {
  cloud_account_mng_c accounts;
  ha_test::load_ec2_manager(&accounts, "replica_checks.xml", "127.0.0.1:" + std::to_string(_ec2.port), "us-east-1",
                            "<recovery_instance_image><ebs_ami ami_id=\"ami-rec\" region=\"us-east-1\" "
                            "platform=\"windows 2012\" arch=\"x86_64\"/></recovery_instance_image>");
  virtual_platform_conn_s c = conn(u"Acct", u"1234");
  // The appliance must have a zone, or the subnets at the end would not be filtered.
  c.server = u"i-app";
  c.instance_type = u"m4.xlarge";
  c.subnet_id = u"subnet-a";
  c.security_group = u"sg-2";
  ec2_repository_c r(c, ec2_repository_env_s{accounts, _book, nullptr});
  sent("ModifyInstanceAttribute");
  EXPECT_TRUE(r.is_vm_validate("i-rep", 1));
  // Image and subnet of i-rep fit. Its type m4.large and its group sg-1 do not, and each is
  // changed by a request of its own.
  EXPECT_EQ(sent("ModifyInstanceAttribute"), 2u);
  const std::string log = _ec2.requests();
  EXPECT_NE(log.find("ModifyInstanceAttribute InstanceId=i-rep InstanceType.Value=m4.xlarge"), std::string::npos) << log;
  EXPECT_NE(log.find("ModifyInstanceAttribute GroupId.1=sg-2 InstanceId=i-rep"), std::string::npos) << log;
  // Repaired: the next check asks for nothing (EC2 names the groups "web"
  // and "db" beside their ids; the check compares ids).
  EXPECT_TRUE(r.is_vm_validate("i-rep", 1));
  EXPECT_EQ(sent("ModifyInstanceAttribute"), 0u);
  EXPECT_TRUE(r.is_vm_validate("i-rep", 1));
  EXPECT_EQ(sent("ModifyInstanceAttribute"), 0u);
  EXPECT_EQ(sent("TerminateInstances"), 0u);
  // A launch of this system names the image of the region.
  std::string document;
  ASSERT_TRUE(r.get_instance_params(vm_create(8), &document));
  EXPECT_NE(document.find("ami_id=\"ami-rec\" type=\"m4.xlarge\" subnet_id=\"subnet-a\" security_group=\"sg-2\""),
            std::string::npos) << document;

  bool stop = true;
  // i-rep has a good system status but its instance status is initializing: not alive yet, and no
  // reason to stop. The impaired i-sick sets stop. i-run, for which the model names no statuses,
  // is alive.
  EXPECT_FALSE(r.is_vm_alive("i-rep", &stop));
  EXPECT_FALSE(stop);
  EXPECT_FALSE(r.is_vm_alive("i-sick", &stop));
  EXPECT_TRUE(stop);
  EXPECT_TRUE(r.is_vm_alive("i-run", &stop));
  EXPECT_FALSE(stop);
  EXPECT_EQ(sent("DescribeInstanceStatus"), 3u);

  std::map<std::string, std::string> subnets;
  EXPECT_TRUE(r.get_virtual_network_list(&subnets, true, nullptr));
  // subnet-b lies in us-east-1b and is dropped; subnet-c has no zone and stays.
  EXPECT_EQ(subnets, (std::map<std::string, std::string>{{"subnet-a", "10.0.1.0/24"}, {"subnet-c", "10.0.3.0/24"}}));
}
