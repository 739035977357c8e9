// Replies as a real endpoint writes them, with data objects and fields the
// reduced description does not know: replayed into the client's receive path,
// they decode, unknown types as their declared base, unknown fields skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vim25/vim25.h"

namespace {

// The path is built from __FILE__, so the corpus has to be present in the source tree at run time.
// A file that cannot be opened gives an empty string, and substr(1) then throws std::out_of_range,
// so a missing seed fails the test at once and is not replayed as an empty reply.
std::string seed(const std::string& name) {
  const std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind('/')) + "/../fuzz/corpus/vim_reply/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().substr(1);  // the fuzz target's operation byte
}

// Wraps a bare response body in the envelope and the HTTP head. The xsi prefix is declared here,
// so a body may use xsi:type freely, but each body has to declare the urn:vim25 namespace itself.
std::string http(const std::string& body) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
      body + "</soapenv:Body></soapenv:Envelope>";
  // The length is taken from the finished envelope, not from the body, because the receiver relies
  // on it to know where the reply ends.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" +
         xml;
}

// The soap context keeps a pointer to the stream member, so a replay has to stay where it was
// built. The stream is declared before the proxy and is therefore destroyed after it.
struct replay_s {
  std::istringstream in;
  VimBindingProxy proxy;
  // With raw set, the text is the whole HTTP message; otherwise it is the name of a seed file.
  replay_s(const std::string& text, bool raw) : in(raw ? text : seed(text)) {
    // The limits are set before the first byte is read, so they hold for the whole reply.
    vim25::limit_context(proxy.soap);
    // gSOAP reads from this stream in place of a socket, so no connection is needed to run the
    // real receive code.
    proxy.soap->is = &in;
  }
  explicit replay_s(const std::string& name) : in(seed(name)) {
    vim25::limit_context(proxy.soap);
    proxy.soap->is = &in;
  }
};

TEST(vim_reply, unknown_types_decode_as_their_base_and_unknown_fields_are_skipped) {
  // The decoded objects belong to the soap context inside the replay, so the raw pointers taken
  // below are good only while it lives.
  replay_s r("properties_subtypes");
  _ns1__RetrievePropertiesResponse resp;
  ASSERT_EQ(r.proxy.recv_RetrieveProperties(resp), SOAP_OK);
  ASSERT_EQ(resp.returnval.size(), 2u);
  const ns1__ObjectContent* vm = resp.returnval[0];
  ASSERT_EQ(vm->propSet.size(), 5u);
  EXPECT_EQ(dynamic_cast<xsd__string_*>(vm->propSet[0]->val)->__item, "web01");
  // The value is declared as the any-type base. The cast succeeds only when the reply's xsi:type
  // made the decoder build this very class or one derived from it.
  auto* config = dynamic_cast<ns1__VirtualMachineConfigInfo*>(vm->propSet[1]->val);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->name, "web01");
  EXPECT_EQ(config->hardware->memoryMB, 4096);
  ASSERT_EQ(config->hardware->device.size(), 2u);
  // A network card type the description lacks is still a device with its fields.
  const ns1__VirtualDevice* nic = config->hardware->device[0];
  // soap_type is virtual and names the object's actual class, so equality shows a plain base
  // device and not some subclass of it.
  EXPECT_EQ(nic->soap_type(), SOAP_TYPE_ns1__VirtualDevice);
  EXPECT_EQ(nic->key, 4000);
  // An optional element is held by pointer, and null means that the reply did not have it.
  ASSERT_NE(nic->unitNumber, nullptr);
  EXPECT_EQ(*nic->unitNumber, 7);
  auto* disk = dynamic_cast<const ns1__VirtualDisk*>(config->hardware->device[1]);
  ASSERT_NE(disk, nullptr);
  // 16777216 KB is 16 * 1024 * 1024 KB, a disk of 16 GiB.
  EXPECT_EQ(disk->capacityInKB, 16777216);
  ASSERT_NE(config->files->vmPathName, nullptr);
  EXPECT_EQ(*config->files->vmPathName, "[ds1] web01/web01.vmx");
  // Types outside the set under an anyType value: the base, the reply whole.
  EXPECT_NE(vm->propSet[2]->val, nullptr);
  auto* stores = dynamic_cast<ns1__ArrayOfManagedObjectReference*>(vm->propSet[3]->val);
  ASSERT_NE(stores, nullptr);
  ASSERT_EQ(stores->ManagedObjectReference.size(), 1u);
  EXPECT_EQ(stores->ManagedObjectReference[0]->__item, "datastore-12");
  EXPECT_EQ(vm->propSet[4]->name, "guestHeartbeatStatus");

  auto* task = dynamic_cast<ns1__TaskInfo*>(resp.returnval[1]->propSet[0]->val);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->state, ns1__TaskInfoState__error);
  ASSERT_NE(task->error, nullptr);
  ASSERT_NE(task->error->localizedMessage, nullptr);
  EXPECT_EQ(*task->error->localizedMessage, "Unable to access file [ds1] web01/web01.vmdk since it is locked");
  ASSERT_NE(task->error->fault, nullptr);
  ASSERT_EQ(task->error->fault->faultMessage.size(), 1u);
  EXPECT_EQ(*task->error->fault->faultMessage[0]->message, "Failed to lock the file");
  // The result is an any-type value too, and it is decoded by its own type even though the task
  // ended in an error.
  auto* result = dynamic_cast<ns1__ManagedObjectReference*>(task->result);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->__item, "vm-10");
  EXPECT_EQ(task->eventChainId, 101);
}

TEST(vim_reply, service_content_with_managers_the_set_lacks) {
  replay_s r("service_content");
  _ns1__RetrieveServiceContentResponse resp;
  ASSERT_EQ(r.proxy.recv_RetrieveServiceContent(resp), SOAP_OK);
  ASSERT_NE(resp.returnval, nullptr);
  // Both ids are checked because skipping an unknown manager must not shift a neighbour's
  // reference into the wrong field.
  EXPECT_EQ(resp.returnval->sessionManager->__item, "ha-sessionmgr");
  EXPECT_EQ(resp.returnval->virtualDiskManager->__item, "ha-vdiskmanager");
  EXPECT_EQ(resp.returnval->about->name, "VMware ESXi");
  EXPECT_EQ(resp.returnval->about->apiVersion, "5.5");
}

TEST(vim_reply, faults_carry_their_string_and_detail) {
  struct case_s {
    const char* seed;
    const char* text;
    bool not_found;
  } cases[] = {
      {"fault_not_found", "The object has already been deleted or has not been completely created", true},
      {"login_fault", "Cannot complete login due to an incorrect user name or password.", false},
  };
  for (const case_s& c : cases) {
    // Each case gets a new context, so a fault left by the case before cannot satisfy these
    // checks.
    replay_s r(c.seed);
    _ns1__RetrievePropertiesResponse resp;
    // The reader of one operation serves both seeds, the login fault included, since a fault takes
    // the place of whatever response was expected.
    EXPECT_EQ(r.proxy.recv_RetrieveProperties(resp), SOAP_FAULT) << c.seed;
    ASSERT_NE(r.proxy.soap->fault, nullptr);
    EXPECT_STREQ(r.proxy.soap->fault->faultstring, c.text);
    ASSERT_NE(r.proxy.soap->fault->detail, nullptr);
    // Both replies carry a detail, but its typed not-found member is set only for the first; for
    // the login fault it stays null.
    EXPECT_EQ(r.proxy.soap->fault->detail->ns1__NotFoundFault != nullptr, c.not_found) << c.seed;
  }
}

TEST(vim_reply, hostile_replies_end_in_an_error_within_the_bounds) {
  struct case_s {
    const char* what;
    // The name in the last case has 16 * 1024 * 1024 + 1 = 16777217 characters, one more than the
    // limit.
    std::string body;
    // Every bound has its own gSOAP code, so a reply turned away for some other reason fails the
    // test.
    int status;
  } cases[] = {
      {"nesting past 64 levels", [] {
         // A fault's cause, its cause, ...: each decoded as far as the bound.
         std::string b = "<RetrievePropertiesResponse xmlns=\"urn:vim25\"><returnval><obj type=\"Task\">t</obj>"
                         "<propSet><name>x</name><val xsi:type=\"LocalizedMethodFault\">";
         // Each round opens two elements. With the six around them, from Envelope to val, 29
         // rounds reach level 64 and the 30th goes past it.
         for (int i = 0; i < 50; ++i) b += "<fault><faultCause>";
         // The elements are closed properly, which leaves the depth as the only thing wrong with
         // the reply.
         for (int i = 0; i < 50; ++i) b += "</faultCause></fault>";
         return b + "</val></propSet></returnval></RetrievePropertiesResponse>";
       }(),
       SOAP_LEVEL},
      {"properties past the 100000 bound", [] {
         std::string b = "<RetrievePropertiesResponse xmlns=\"urn:vim25\"><returnval><obj type=\"Folder\">f</obj>";
         for (int i = 0; i < 100002; ++i) b += "<propSet><name>n</name></propSet>";
         return b + "</returnval></RetrievePropertiesResponse>";
       }(),
       SOAP_OCCURS},
      {"a name longer than 16 MiB",
       "<RetrievePropertiesResponse xmlns=\"urn:vim25\"><returnval><obj type=\"Folder\">" +
           std::string(16 * 1024 * 1024 + 1, 'x') + "</obj></returnval></RetrievePropertiesResponse>",
       SOAP_LENGTH},
  };
  for (const case_s& c : cases) {
    replay_s r(http(c.body), true);
    _ns1__RetrievePropertiesResponse resp;
    EXPECT_EQ(r.proxy.recv_RetrieveProperties(resp), c.status) << c.what;
  }
}

}  // namespace
