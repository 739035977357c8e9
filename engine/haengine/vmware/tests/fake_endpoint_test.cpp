// The fake endpoint checked without our client: requests written by hand as
// the API reference gives them, sent by curl over TLS against the test
// authority, get the replies the description promises.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
using ha_test::vsphere_inventory;
namespace vn = ha_test::vsphere_n;

// The step bodies are pasted in behind this as they are, so the prefixes they use, urn and xsi,
// must be declared here; xsi carries the type of the traversal's selectSet.
const char* const envelope_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:urn=\"urn:vim25\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
const char* const envelope_tail = "</soapenv:Body></soapenv:Envelope>\n";

// curl's exit status; the reply body in *reply. The cookie jar keeps the
// session between calls.
int post(const vsphere_fixture_c& esx, const std::string& body, std::string* reply) {
  // The request, the reply and the cookie jar have fixed names in one directory, so calls must
  // follow one another and never overlap.
  const std::string dir = plat::host_path("curl");
  vn::write_text(dir + "/request.xml", envelope_head + body + envelope_tail);
  // Given to both -b and -c, the jar is read before and written after each call, which is how the
  // log-in carries over to the next process. The CA file makes curl check the fake's certificate.
  // Without a fail option curl exits with 0 for an HTTP error too, so the steps that expect a SOAP
  // fault still get its body.
  std::vector<std::string> args{"curl", "-s", "--cacert", esx.ca_file(), "-b", dir + "/jar", "-c", dir + "/jar",
                                "-H", "Content-Type: text/xml; charset=utf-8", "-H", "SOAPAction: \"urn:vim25/5.5\"",
                                "--data-binary", "@" + dir + "/request.xml", "-o", dir + "/reply.xml",
                                "https://localhost:" + std::to_string(esx.port) + "/sdk"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
  // null pointer pushed afterwards ends the list as exec requires.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns an error number rather than setting errno, so anything but 0 means that
  // no child was started and there is nothing to wait for.
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  *reply = vn::read_text(dir + "/reply.xml");
  // A curl ended by a signal has no exit status and gives -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The steps form one session and their order counts: properties are refused before the log-in, a
// wrong password must not open the session, the two property steps after the log-in need it, and
// the log-out comes last.
TEST(fake_endpoint, answers_hand_written_requests_as_the_api_does) {
  vsphere_fixture_c esx({.inventory = vsphere_inventory("pw")});
  struct step_s {
    const char* what;
    std::string body;
    // Fragments rather than the whole reply, so other elements may stand between them.
    std::vector<std::string> reply;  // parts of the reply, in order
  } steps[] = {
      {"service content",
       "<urn:RetrieveServiceContent><urn:_this type=\"ServiceInstance\">ServiceInstance</urn:_this>"
       "</urn:RetrieveServiceContent>",
       {"RetrieveServiceContentResponse", "<ns1:returnval>", "type=\"Folder\">group-d1</ns1:rootFolder>",
        "type=\"PropertyCollector\">propertyCollector<", "<ns1:name>VMware ESXi</ns1:name>",
        "<ns1:apiType>HostAgent</ns1:apiType>", "type=\"SessionManager\">SessionManager</ns1:sessionManager>"}},
      {"properties before the log-in",
       "<urn:RetrieveProperties><urn:_this type=\"PropertyCollector\">propertyCollector</urn:_this><urn:specSet>"
       "<urn:propSet><urn:type>Folder</urn:type><urn:pathSet>name</urn:pathSet></urn:propSet>"
       "<urn:objectSet><urn:obj type=\"Folder\">group-d1</urn:obj></urn:objectSet></urn:specSet>"
       "</urn:RetrieveProperties>",
       {"<faultstring>The session is not authenticated.</faultstring>", "NotAuthenticatedFault"}},
      {"wrong password",
       "<urn:Login><urn:_this type=\"SessionManager\">SessionManager</urn:_this><urn:userName>root</urn:userName>"
       "<urn:password>not-it</urn:password></urn:Login>",
       {"<faultstring>Cannot complete login due to an incorrect user name or password.</faultstring>",
        "InvalidLoginFault"}},
      {"log-in",
       "<urn:Login><urn:_this type=\"SessionManager\">SessionManager</urn:_this><urn:userName>root</urn:userName>"
       "<urn:password>pw</urn:password></urn:Login>",
       {"LoginResponse", "<ns1:userName>root</ns1:userName>"}},
      {"a folder's children, one level",
       "<urn:RetrieveProperties><urn:_this type=\"PropertyCollector\">propertyCollector</urn:_this><urn:specSet>"
       "<urn:propSet><urn:type>ManagedEntity</urn:type><urn:pathSet>name</urn:pathSet></urn:propSet>"
       "<urn:objectSet><urn:obj type=\"Folder\">group-d1</urn:obj><urn:skip>true</urn:skip>"
       "<urn:selectSet xsi:type=\"urn:TraversalSpec\"><urn:name>traverseChild</urn:name><urn:type>Folder</urn:type>"
       "<urn:path>childEntity</urn:path></urn:selectSet></urn:objectSet></urn:specSet></urn:RetrieveProperties>",
       {"type=\"Datacenter\">datacenter-2</ns1:obj>", "<ns1:name>name</ns1:name>",
        "<ns1:val xsi:type=\"xsd:string\">DC1</ns1:val>"}},
      {"a deleted object",
       "<urn:RetrieveProperties><urn:_this type=\"PropertyCollector\">propertyCollector</urn:_this><urn:specSet>"
       "<urn:propSet><urn:type>VirtualMachine</urn:type></urn:propSet>"
       "<urn:objectSet><urn:obj type=\"VirtualMachine\">vm-99</urn:obj></urn:objectSet></urn:specSet>"
       "</urn:RetrieveProperties>",
       {"<faultcode>ServerFaultCode</faultcode>", "NotFoundFault"}},
      {"log-out",
       "<urn:Logout><urn:_this type=\"SessionManager\">SessionManager</urn:_this></urn:Logout>",
       {"LogoutResponse"}},
  };
  for (const step_s& s : steps) {
    std::string reply;
    // Stops at the first call that does not get through, because the later steps depend on the
    // session the earlier ones left.
    ASSERT_EQ(post(esx, s.body, &reply), 0) << s.what;
    size_t at = 0;
    // Each part is searched from where the one before it was found, so the order is checked too:
    // "<ns1:returnval>" counts only behind "RetrieveServiceContentResponse". A missing part leaves
    // the position alone, and the parts after it are still checked.
    for (const std::string& part : s.reply) {
      const size_t found = reply.find(part, at);
      EXPECT_NE(found, std::string::npos) << s.what << ": " << part << "\n" << reply;
      if (found != std::string::npos) at = found;
    }
  }
  const std::string log = esx.requests();
  // The password of the refused log-in must not reach the request log either; the log shows
  // asterisks in its place.
  EXPECT_EQ(log.find("not-it"), std::string::npos);
  EXPECT_NE(log.find("userName=root password=***"), std::string::npos);
  // The traversal as the fake read it: the start skipped, one level along childEntity.
  EXPECT_NE(log.find("obj=Folder:group-d1 skip=true traverse=Folder.childEntity type=ManagedEntity all=- paths=name"),
            std::string::npos)
      << log;
}

}  // namespace
