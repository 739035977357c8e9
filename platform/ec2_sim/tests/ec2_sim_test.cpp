/*
 * Tests the signature check and the request reader at two levels. The first two tests call verify,
 * read_request and parse_form directly, with tables whose rows each carry one input and the
 * expected result. The last one has a separate Python program sign requests and send them to a
 * running endpoint, so signer and checker share no code. It then reads the endpoint's request log
 * for the verdicts.
 */
#include "ec2_sim/ec2_sim.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ec2_fixture.h"

namespace ec2_sim_test {

constexpr int64_t vector_time = 1'440'938'160;  // 2015-08-30T12:36:00Z

// The published example, as the service receives it.
ec2_sim::request_s published() {
  // Built by hand in the shape read_request leaves: lower-case names and trimmed values. The body
  // is 58 bytes, matching content-length, and user-agent is the one header outside SignedHeaders
  // besides authorization itself.
  ec2_sim::request_s r;
  r.method = "POST";
  r.target = "/";
  r.body = "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-1";
  r.headers = {
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/ec2/aws4_request, "
       "SignedHeaders=content-length;content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=97c93523ab0f2925e87e6f2b3841cf9cea0c96170cab2a88cb898ac22cecfff1"},
      {"content-length", "58"},
      {"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
      {"host", "ec2.test.local"},
      {"user-agent", "test"},
      {"x-amz-content-sha256", "03a922e43579bbd21b76f08c369b2056dc2d968e587401f19a762a395d135fca"},
      {"x-amz-date", "20150830T123600Z"},
  };
  return r;
}

// Changes only a header that is present; an unknown name is silently ignored and would leave the
// request valid.
void set_header(ec2_sim::request_s& r, const std::string& name, const std::string& value) {
  for (auto& h : r.headers)
    if (h.first == name) h.second = value;
}

// A file that can't be opened gives an empty string, which then fails the check of the status.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ec2_sim_test
using namespace ec2_sim_test;

// Each row takes the valid request, changes one thing in it or in the endpoint's settings, and
// names the expected code.
TEST(Ec2SimVerify, PublishedVectorAndEachWayOfBreakingIt) {
  const std::map<std::string, std::string> secrets = {{ha_test::ec2_access_key, ha_test::ec2_secret_key}};
  struct row_s {
    const char* name;
    // A plain function pointer, so the lambdas in the rows can't capture anything.
    void (*change)(ec2_sim::request_s&);
    int64_t now;
    // Region and service are what the endpoint believes it is; the request's own scope stays
    // us-east-1 and ec2 in all rows.
    const char* region;
    const char* service;
    const char* code;  // "" accepted
  } rows[] = {
      {"as published", [](ec2_sim::request_s&) {}, vector_time, "us-east-1", "ec2", ""},
      {"five minutes late", [](ec2_sim::request_s&) {}, vector_time + 300, "us-east-1", "ec2", ""},
      {"six minutes late", [](ec2_sim::request_s&) {}, vector_time + 360, "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"six minutes early", [](ec2_sim::request_s&) {}, vector_time - 360, "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"another region", [](ec2_sim::request_s&) {}, vector_time, "eu-west-1", "ec2", "SignatureDoesNotMatch"},
      {"another service", [](ec2_sim::request_s&) {}, vector_time, "us-east-1", "monitoring", "SignatureDoesNotMatch"},
      {"one byte of the body", [](ec2_sim::request_s& r) { r.body.back() = '2'; }, vector_time, "us-east-1", "ec2",
       "SignatureDoesNotMatch"},
      {"body and its hash changed",
       [](ec2_sim::request_s& r) {
         // The body no longer hashes to the signed value, and "00" is not its hash either, so the
         // refusal comes from the comparison of body hashes, before a signature is computed.
         r.body.back() = '2';
         set_header(r, "x-amz-content-sha256", "00");
       },
       vector_time, "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"a signed header changed", [](ec2_sim::request_s& r) { set_header(r, "host", "ec2.other"); }, vector_time,
       "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"an unsigned header changed", [](ec2_sim::request_s& r) { set_header(r, "user-agent", "other"); }, vector_time,
       "us-east-1", "ec2", ""},
      {"scope date not the request's",
       [](ec2_sim::request_s& r) { set_header(r, "x-amz-date", "20150831T000100Z"); }, vector_time + 41'460,
       "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"unknown key",
       [](ec2_sim::request_s& r) {
         std::string a = r.header("authorization");
         // Both ids have 11 characters, so the rest of the header stays as it was; the lookup of
         // the secret fails first.
         a.replace(a.find("AKIDEXAMPLE"), 11, "AKIDUNKNOWN");
         set_header(r, "authorization", a);
       },
       vector_time, "us-east-1", "ec2", "AuthFailure"},
      {"signature cut",
       [](ec2_sim::request_s& r) {
         std::string a = r.header("authorization");
         // Leaves 63 of the 64 hex digits, which the length test ahead of the comparison turns
         // away.
         a.pop_back();
         set_header(r, "authorization", a);
       },
       vector_time, "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"host not signed",
       [](ec2_sim::request_s& r) {
         std::string a = r.header("authorization");
         // The remaining names are still sorted and unique, so it is the search for host in the
         // list that refuses.
         a.replace(a.find("host;"), 5, "");
         set_header(r, "authorization", a);
       },
       vector_time, "us-east-1", "ec2", "SignatureDoesNotMatch"},
      {"no signature", [](ec2_sim::request_s& r) { set_header(r, "authorization", "AWS4-HMAC-SHA256 "); }, vector_time,
       "us-east-1", "ec2", "IncompleteSignature"},
  };
  for (const row_s& row : rows) {
    // A fresh copy for each row, so no change leaks into the next.
    ec2_sim::request_s r = published();
    row.change(r);
    const ec2_sim::verdict_s v = ec2_sim::verify(r, secrets, row.region, row.service, row.now);
    // An empty code stands for acceptance, so held and code are both checked from one column.
    EXPECT_EQ(v.held, std::string(row.code).empty()) << row.name;
    EXPECT_EQ(v.code, row.code) << row.name;
  }
}

// Each row is a whole input buffer with the value read_request must return for it: 1, 0 or -1.
TEST(Ec2SimReader, RequestsAndWhatIsRefused) {
  struct row_s {
    std::string in;
    int result;
    std::string body;
  } rows[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcNEXT", 1, "abc"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", 0, ""},
      {"POST / HTTP/1.1\r\nHost: h", 0, ""},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", -1, ""},  // no length
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nx", -1, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", -1, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", -1, ""},  // beyond the bound
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1, ""},
      {"POST / HTTP/1.1\r\n folded: x\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"POST http://x/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"POST / HTTP/2\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {std::string(ec2_sim::max_head + 1, 'a'), -1, ""},
  };
  for (const row_s& row : rows) {
    ec2_sim::request_s r;
    size_t used = 0;
    EXPECT_EQ(ec2_sim::read_request(row.in, &r, &used), row.result) << row.in.substr(0, 60);
    // The request and used have a meaning only after 1, so they are looked at only then. A new row
    // with result 1 needs a host of "h" and the tail "NEXT" after its body.
    if (row.result == 1) {
      EXPECT_EQ(r.body, row.body);
      // used must stop right behind the counted body, as serve erases that many bytes and reads on
      // from there.
      EXPECT_EQ(row.in.substr(used), "NEXT");
      EXPECT_EQ(r.header("host"), "h");
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // Covers an escaped space and slash, the four marks that need no escape, and an empty value.
  EXPECT_TRUE(ec2_sim::parse_form("A=a%20b%2Fc&B=~-_.&C=", &pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"A", "a b/c"}, {"B", "~-_."}, {"C", ""}}));
  // One escape is cut short and the next has letters that are not hex digits; both must fail the
  // whole form.
  EXPECT_FALSE(ec2_sim::parse_form("A=%2", &pairs));
  EXPECT_FALSE(ec2_sim::parse_form("A=%zz", &pairs));
}

// botocore's signer against the endpoint: accepted, and refused for one byte
// of the body, another region and a clock six minutes away.
TEST(Ec2SimBotocore, ForeignSignerAcceptedAndRefused) {
  ha_test::ec2_fixture_c ec2({});
  // Without a port there is nothing to connect to, so the test ends here.
  ASSERT_NE(ec2.port, 0);
  const std::string script = std::string(EC2_SIM_TESTS_DIR) + "/botocore_sign.py";
  const std::string out = ec2.root + "/answer.txt";
  const std::string body = "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-1";
  struct row_s {
    const char* name;
    const char* region;
    // An offset in seconds handed to the fixture's clock: +360 is past the 300 allowed, and +0
    // puts it back.
    const char* clock;
    bool tamper;
    // The newline belongs to the match: the answer file must begin with a line holding exactly
    // this status.
    const char* status;
    const char* needle;
  } rows[] = {
      {"accepted", "us-east-1", "+0", false, "200\n", "<volumeId>vol-1</volumeId>"},
      {"one byte of the body", "us-east-1", "+0", true, "403\n", "<Code>SignatureDoesNotMatch</Code>"},
      {"another region", "eu-west-1", "+0", false, "403\n", "<Code>SignatureDoesNotMatch</Code>"},
      {"six minutes off", "us-east-1", "+360", false, "403\n", "<Code>SignatureDoesNotMatch</Code>"},
  };
  for (const row_s& row : rows) {
    ec2.clock(row.clock);
    // Removes the previous row's answer, so a run that writes nothing can't pass on an old file.
    std::filesystem::remove(out);
    std::vector<std::string> args{"python3", script, std::to_string(ec2.port), ec2.ca_file, row.region, "ec2", body, out};
    if (row.tamper) args.push_back("--tamper");
    ASSERT_TRUE(ha_test::run_program(args)) << row.name;
    const std::string answer = read_text(out);
    // rfind with position 0 looks only at the start, so a status further inside the answer does
    // not count.
    EXPECT_EQ(answer.rfind(row.status, 0), 0u) << row.name << ": " << answer;
    EXPECT_NE(answer.find(row.needle), std::string::npos) << row.name << ": " << answer;
  }
  const std::string log = ec2.requests();
  // The newline right after "held" pins the end of the log line, so nothing may follow the
  // verdict.
  EXPECT_NE(log.find("DescribeVolumes Version=2016-11-15 VolumeId.1=vol-1 signature held\n"), std::string::npos) << log;
  EXPECT_NE(log.find("signature refused SignatureDoesNotMatch\n"), std::string::npos) << log;
  // The secret must not turn up anywhere in the log, neither for accepted nor for refused
  // requests.
  EXPECT_EQ(log.find(ha_test::ec2_secret_key), std::string::npos);
}
