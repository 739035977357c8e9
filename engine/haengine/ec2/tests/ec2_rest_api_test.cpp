// The request documents into parameter lists, and the answers (hand-written
// in the query API's published shape, tests/data/) into response documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../fuzz/ec2_rest_api_access.h"
#include "ec2_fixture.h"
#include "platform/clock.h"
#include "tlog/zktr_api.h"
#include "transport/ssl_utility.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ec2_rest_api_test {

using access = ec2_rest_api_access;

std::string data(const std::string& name) {
  const std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind('/')) + "/data/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

std::string joined(const ec2_parameters_t& list) {
  std::string out;
  for (const auto& [n, v] : list) out += (out.empty() ? "" : " ") + n + "=" + v;
  return out;
}

// An element as one line: name, attributes in order, children; texts only
// where they are not blank, and the answer's request ids left out.
void canon(const xml_item_c* e, std::string* out) {
  *out += "<" + std::string(e->name() ? e->name() : "");
  for (size_t i = 0; i < e->attribute_count(); ++i) {
    labeled_value_c* a = e->attribute_at(i);
    *out += " " + std::string(a->get_label()) + "=\"" + a->as_text() + "\"";
  }
  *out += ">";
  const std::string text = e->text() ? e->text() : "";
  const std::string name = e->name() ? e->name() : "";
  if (text.find_first_not_of(" \t\r\n") != std::string::npos && name != "requestId" && name != "RequestId")
    *out += text;
  for (const xml_item_c* c = e->first_child_item(); c; c = c->next_sibling_item()) canon(c, out);
  *out += "</" + name + ">";
}

std::string canonical(const std::string& text) {
  xml_tree_c tree;
  if (!access::load_answer(text, &tree) || !tree.root()) return "<unreadable: " + text + ">";
  std::string out;
  canon(tree.root(), &out);
  return out;
}

template <class F>
std::string api_trace_of(F&& f) {
  char buf[256];
  size_t size = sizeof buf;
  EXPECT_TRUE(zktr_parse_buffer(buf, size, "File ec2_rest_api.cpp +error +debug")) << buf;
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  zktr_reset();
  return out;
}

}  // namespace ec2_rest_api_test
using namespace ec2_rest_api_test;

TEST(Ec2Convert, RequestDocumentsToParameterLists) {
  plat::test_clock_c clock(1'800'000'000'000);  // 2027-01-15T08:00:00Z
  plat::clock_scope_c installed(clock);
  const std::string long_value(ec2_rest_client_c::max_value + 1, 'v');
  const std::string widest_value(ec2_rest_client_c::max_value, 'v');
  auto instances = [](size_t n) {
    std::string t = "<instances>";
    for (size_t i = 0; i < n; ++i) t += "<instance id=\"i\"/>";
    return t + "</instances>";
  };
  std::string thousand_ids;
  for (int i = 1; i <= 1000; ++i) thousand_ids += " InstanceId." + std::to_string(i) + "=i";
  struct row_s {
    const char* operation;
    std::string text;
    int result;
    std::string list;
  } rows[] = {
      // Empty requests: the Action and the fixed parameters alone.
      {"describe_instances", "", 0, "Action=DescribeInstances"},
      {"describe_snapshots", "", 0, "Action=DescribeSnapshots Owner=self"},
      {"launch_instance", "", 0, "Action=RunInstances MinCount=1"},
      {"monitor_instance", "", 0, ""},
      {"get_metric_statistics", "", 0, "Action=GetMetricStatistics"},
      {"describe_tags", "<ignored/>", 0, "Action=DescribeTags"},
      {"get_owner_id", "", 0, "Action=DescribeSecurityGroups"},
      // The instance lists: only "instance" children with "id", numbered without gaps.
      {"describe_instances", "<instances><instance id=\"a\"/><Instance id=\"b\"/><instance/><instance id=\"c\"/></instances>",
       0, "Action=DescribeInstances InstanceId.1=a InstanceId.2=c"},
      {"terminate_instance", "<request><x><instances><instance id=\"a\"/></instances></x></request>", 0,
       "Action=TerminateInstances InstanceId.1=a"},
      {"stop_instance", "<instances><instance id=\"a\" force=\"true\"/><instance id=\"b\" force=\"1\"/></instances>", 0,
       "Action=StopInstances InstanceId.1=a Force=true InstanceId.2=b Force=1"},
      {"start_instance", "<instances><instance id=\"a\" force=\"true\"/></instances>", 0,
       "Action=StartInstances InstanceId.1=a"},
      {"describe_instances", "<instances><instance id=\"a&amp;Action=Evil\"/></instances>", 0,
       "Action=DescribeInstances InstanceId.1=a&Action=Evil"},
      {"describe_instances", "<instances><instance", -1, "Action=DescribeInstances"},
      {"describe_instances", "just text", -1, "Action=DescribeInstances"},
      // RunInstances.
      {"launch_instance",
       "<instances><x/><instance ami_id=\"ami-1\" type=\"\" subnet_id=\"\" monitoring=\"TRUE\" zone=\"z\" key_pair=\"\" "
       "kernel_id=\"k\" name=\"web\"/><instance ami_id=\"ami-2\"/></instances>",
       0,
       "Action=RunInstances MinCount=1 ImageId=ami-1 MaxCount=1 InstanceType= Placement.AvailabilityZone=z "
       "Monitoring.Enabled=true KernelId=k"},
      {"launch_instance",
       "<instances><instance ami_id=\"ami-1\" launch_count=\"3\" subnet_id=\"s-1\" monitoring=\"yes\" "
       "private_ip=\"10.0.0.9\" security_group=\"sg-1\" ram_disk_id=\"r\"/></instances>",
       0,
       "Action=RunInstances MinCount=1 ImageId=ami-1 MaxCount=3 SubnetId=s-1 PrivateIpAddress=10.0.0.9 "
       "SecurityGroupId.1=sg-1 RamdiskId=r"},
      {"launch_instance", "<instances><instance type=\"t2.micro\"/></instances>", -1, "Action=RunInstances MinCount=1"},
      {"launch_instance", "<other/>", 0, "Action=RunInstances MinCount=1"},
      // Monitoring decides its Action from the first instance.
      {"monitor_instance", "<instances><instance id=\"a\" monitoring=\"True\"/><instance id=\"b\"/></instances>", 0,
       "Action=MonitorInstances InstanceId.1=a"},
      {"monitor_instance", "<instances><instance id=\"a\"/><instance id=\"b\" monitoring=\"true\"/></instances>", 0,
       "Action=UnmonitorInstances InstanceId.1=a"},
      {"monitor_instance", "<instances><instance monitoring=\"true\"/></instances>", -1, ""},
      {"monitor_instance", "<nothing/>", 0, "Action=UnmonitorInstances InstanceId.1="},
      // Images, snapshots, volumes, passwords, metrics, subnets.
      {"describe_images", "<images><image owner=\"self\"/><image ami_id=\"a\"/><image/></images>", 0,
       "Action=DescribeImages Owner=self ImageId.1=a"},
      {"describe_snapshots", "<snapshot id=\"snap-1\"/>", 0, "Action=DescribeSnapshots Owner=self SnapshotId.1=snap-1"},
      {"describe_volumes", "<volume id=\"vol-1\" instance_id=\"i-1\"/>", 0, "Action=DescribeVolumes VolumeId.1=vol-1"},
      {"detach_volume", "<volume id=\"v\" instance_id=\"i\" device=\"/dev/sdf\" force=\"true\"/>", 0,
       "Action=DetachVolume VolumeId=v InstanceId=i Device=/dev/sdf Force=true"},
      {"create_volume", "<volume zone=\"z\" volume_size=\"8\" volume_encrypted=\"false\"/>", 0,
       "Action=CreateVolume Size=8 AvailabilityZone=z Encrypted=false"},
      {"create_snapshot", "<snapshot volume_id=\"vol-1\" description=\"\"/>", 0, "Action=CreateSnapshot VolumeId=vol-1"},
      {"get_password_data",
       "<password_resource><key keyfile_vs_keydata=\"0\" private_key=\"k\"/><instance id=\"i-1\"/><i id=\"i-2\"/>"
       "</password_resource>",
       0, "Action=GetPasswordData InstanceId=i-1"},
      {"get_metric_statistics",
       "<metric period=\"300\" statistic=\"Average\" time_range=\"24\" measure_name=\"CPUUtilization\" "
       "name_space=\"AWS/EC2\" instance_id=\"i-1\"/>",
       0,
       "Action=GetMetricStatistics Period=300 Statistics.member.1=Average StartTime=2027-01-14T08:00:00.000Z "
       "EndTime=2027-01-15T08:00:00.000Z MetricName=CPUUtilization Namespace=AWS/EC2 "
       "Dimensions.member.1.Name=InstanceId Dimensions.member.1.Value=i-1"},
      {"get_metric_statistics", "<metric time_range=\"x\"/>", 0,
       "Action=GetMetricStatistics StartTime=2027-01-15T08:00:00.000Z EndTime=2027-01-15T08:00:00.000Z"},
      {"describe_subnets", "vpc-1", 0, "Action=DescribeSubnets Filter.1.Name=vpcId Filter.1.Value.1=vpc-1"},
      {"describe_subnets", "", 0, "Action=DescribeSubnets"},
      // Tags and instance attributes.
      {"create_tag", "<tag id=\"i-1\" tag_key=\"Name\"/>", -1, "Action=CreateTags ResourceId.1=i-1 Tag.1.Key=Name"},
      {"create_tag", "<tag id=\"i-1\" tag_key=\"Name\" tag_value=\"web\"/>", 0,
       "Action=CreateTags ResourceId.1=i-1 Tag.1.Key=Name Tag.1.Value=web"},
      {"create_tag", "", -1, "Action=CreateTags"},
      {"change_instance_attr", "<x instance_id=\"i-1\"/>", 0, "Action=ModifyInstanceAttribute InstanceId=i-1"},
      {"change_instance_attr", "<x instance_id=\"i-1\" type=\"m1\" security_group=\"sg-1\"/>", 0,
       "Action=ModifyInstanceAttribute InstanceId=i-1 InstanceType.Value=m1 GroupId.1=sg-1"},
      {"change_instance_attr", "<x type=\"m1\"/>", -1, "Action=ModifyInstanceAttribute"},
      // The bounds: a value of 64 KiB and a list of 1000 go, one more does not.
      {"create_keypair", "<k name=\"" + widest_value + "\"/>", 0, "Action=CreateKeyPair KeyName=" + widest_value},
      {"create_keypair", "<k name=\"" + long_value + "\" />", -1, "Action=CreateKeyPair"},
      {"describe_instances", "<instances><instance unread=\"" + long_value + "\"/></instances>", -1,
       "Action=DescribeInstances"},
      {"describe_subnets", long_value, -1, "Action=DescribeSubnets"},
      {"describe_instances", instances(1000), 0, "Action=DescribeInstances" + thousand_ids},
      {"describe_instances", instances(1001), -1, "Action=DescribeInstances" + thousand_ids},
  };
  for (const row_s& row : rows) {
    ec2_parameters_t list;
    EXPECT_EQ(access::convert(row.operation, row.text.c_str(), &list), row.result) << row.operation << " " << row.text.substr(0, 200);
    EXPECT_EQ(joined(list), row.list) << row.operation << " " << row.text.substr(0, 200);
  }
  // An absent text is an empty one; every operation is in the table.
  EXPECT_EQ(access::operations().size(), 36u);
  for (const std::string& op : access::operations()) {
    ec2_parameters_t list;
    const int rc = access::convert(op, nullptr, &list);
    const bool needs_text = op == "create_tag" || op == "change_instance_attr";
    EXPECT_EQ(rc, needs_text ? -1 : 0) << op;
    if (op != "monitor_instance") EXPECT_TRUE(!list.empty() && list[0].first == "Action") << op;
  }
}

TEST(Ec2Convert, SecretsNeverReachTheTrace) {
  const std::string texts[] = {
      "<password_resource><key private_key=\"-----BEGIN RSA PRIVATE KEY-----SECRET\"/><unclosed></password_resource>",
      "<instances><instance ami_id=\"a\" private_key='SECRET'/></instances>"};
  for (const std::string& text : texts) {
    const std::string trace = api_trace_of([&] {
      ec2_parameters_t list;
      access::convert("get_password_data", text.c_str(), &list);
      access::convert("launch_instance", text.c_str(), &list);
    });
    EXPECT_EQ(trace.find("SECRET"), std::string::npos) << trace;
    EXPECT_NE(trace.find("private_key="), std::string::npos) << trace;
  }
}

TEST(Ec2Transform, AnswersToResponseDocuments) {
  const std::string untouched = "<before/>";
  const std::string instance_1 =
      "<instance id=\"i-1\" ami_id=\"ami-1\" state=\"running\" life_cycle=\"normal\" ip=\"10.0.0.5\" reservation=\"r-1\" "
      "owner=\"111\"/>";
  auto instances_answer = [](const std::string& items) {
    return "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>x</requestId>"
           "<reservationSet><item><reservationId>r</reservationId><instancesSet>" +
           items + "</instancesSet></item></reservationSet></DescribeInstancesResponse>";
  };
  struct row_s {
    const char* name;
    const char* operation;
    std::string answer;
    int result;
    std::string expected;  // the output text, canonical; untouched: as it was
  } rows[] = {
      {"one running instance", "describe_instances", data("describe_instances.xml"), 0,
       "<instances count=\"1\" running_count=\"1\">" + instance_1 + "</instances>"},
      {"running, stopped, terminated", "describe_instances", data("describe_instances_states.xml"), 0,
       "<instances count=\"2\" running_count=\"1\">"
       "<instance id=\"i-a\" state=\"running\" life_cycle=\"normal\" ip=\"\" reservation=\"r-2\" owner=\"222\"/>"
       "<instance id=\"i-b\" state=\"stopped\" life_cycle=\"normal\" ip=\"\" reservation=\"r-2\" owner=\"222\"/>"
       "<instance id=\"i-c\" state=\"terminated\" life_cycle=\"normal\" ip=\"\" reservation=\"r-2\" owner=\"222\"/>"
       "</instances>"},
      {"two reservations, every field", "describe_instances", data("describe_instances_full.xml"), 0,
       "<instances count=\"2\" running_count=\"1\">"
       "<instance id=\"i-1\" ami_id=\"ami-1\" state=\"Running\" private_dns=\"ip-10-0-0-5.ec2.internal\" "
       "key_pair=\"key-1\" type=\"t2.micro\" launch_time=\"2027-01-01T10:00:00.000Z\" zone=\"us-east-1a\" "
       "monitoring=\"detailed\" subnet_id=\"subnet-1\" vpc_id=\"vpc-1\" security_group=\"web,db\" "
       "security_group_id=\"sg-1,sg-2\" root_device_type=\"ebs\" root_device_name=\"/dev/sda1\" "
       "block_devices=\"/dev/sda1=vol-1:attached:2027-01-01T10:00:05.000Z:true,"
       "/dev/sdf=vol-2:attached:2027-01-01T10:00:06.000Z:false\" virtualization_type=\"hvm\" name=\"first\" "
       "life_cycle=\"normal\" ip=\"54.1.2.3\" reservation=\"r-1\" owner=\"111\"/>"
       "<instance id=\"i-2\" state=\"running\" life_cycle=\"spot\" security_group=\"\" "
       "security_group_id=\"\" state_reason=\"Client.UserInitiatedShutdown\" ip=\"\" reservation=\"r-2\" owner=\"222\"/>"
       "<instance id=\"i-3\" state=\"TERMINATED\" life_cycle=\"normal\" ip=\"\" reservation=\"r-2\" owner=\"222\"/>"
       "</instances>"},
      {"no reservationSet", "describe_instances", "<DescribeInstancesResponse><requestId>x</requestId></DescribeInstancesResponse>",
       0, "<instances></instances>"},
      {"an empty reservationSet", "describe_instances", "<R><reservationSet/></R>", 0,
       "<instances count=\"0\" running_count=\"0\"></instances>"},
      {"an address without a public one, none at all", "describe_instances",
       instances_answer("<item><instanceId>a</instanceId><ipAddress></ipAddress><privateIpAddress>10.0.0.1</privateIpAddress>"
                        "<dnsName>pub</dnsName></item><item><instanceId>b</instanceId></item><item/>"),
       0,
       "<instances count=\"3\" running_count=\"0\">"
       "<instance id=\"a\" public_dns=\"pub\" life_cycle=\"normal\" ip=\"10.0.0.1\" reservation=\"r\" owner=\"\"/>"
       "<instance id=\"b\" life_cycle=\"normal\" ip=\"\" reservation=\"r\" owner=\"\"/>"
       "<instance life_cycle=\"normal\" ip=\"\" reservation=\"r\" owner=\"\"/></instances>"},
      {"launch: no counters", "launch_instance",
       "<RunInstancesResponse><reservationId>r-9</reservationId><ownerId>9</ownerId><instancesSet><item>"
       "<instanceId>i-9</instanceId><instanceState><name>pending</name></instanceState></item></instancesSet>"
       "</RunInstancesResponse>",
       0,
       "<instances><instance id=\"i-9\" state=\"pending\" life_cycle=\"normal\" ip=\"\" reservation=\"r-9\" owner=\"9\"/>"
       "</instances>"},
      {"state change: the last state", "stop_instance",
       "<StopInstancesResponse><instancesSet><item><instanceId>i-1</instanceId><currentState><code>64</code><name>stopping"
       "</name></currentState><previousState><name>running</name></previousState></item></instancesSet>"
       "</StopInstancesResponse>",
       0, "<instances><instance id=\"i-1\" state=\"stopping\"/></instances>"},
      {"instance status", "describe_instance_status",
       "<R><instanceStatusSet><item><instanceId>i-1</instanceId><availabilityZone>z</availabilityZone><instanceState>"
       "<code>16</code><name>running</name></instanceState><systemStatus><status>ok</status></systemStatus>"
       "<instanceStatus><status>impaired</status><details/></instanceStatus></item></instanceStatusSet></R>",
       0,
       "<instances><instance id=\"i-1\" zone=\"z\" state=\"running\" systemStatus=\"ok\" instanceStatus=\"impaired\"/>"
       "</instances>"},
      {"images: Windows on EBS only", "describe_images", data("describe_images.xml"), 0,
       "<images><image ami_id=\"ami-1\" source=\"amazon/Windows_Server-2016\" state=\"available\" owner=\"801119661308\" "
       "public=\"true\" architecture=\"x86_64\" type=\"machine\" platform=\"Windows\" name=\"Windows_Server-2016\" "
       "root_device_type=\"EBS\" root_device_name=\"/dev/sda1\" volume_size=\"30G\"/></images>"},
      {"images: the size from the root device's mapping", "describe_images",
       "<R><imagesSet><item><imageId>ami-4</imageId><platform>windows</platform><rootDeviceType>ebs</rootDeviceType>"
       "<rootDeviceName>/dev/sda1</rootDeviceName><blockDeviceMapping><item><deviceName>xvdb</deviceName><ebs>"
       "<volumeSize>100</volumeSize></ebs></item><item><deviceName>/dev/sda1</deviceName><ebs><volumeSize>30"
       "</volumeSize></ebs></item></blockDeviceMapping></item><item><imageId>ami-5</imageId><platform>windows"
       "</platform><rootDeviceType>ebs</rootDeviceType><blockDeviceMapping><item><deviceName>xvdc</deviceName>"
       "<virtualName>ephemeral0</virtualName></item><item><deviceName>xvdb</deviceName><ebs><volumeSize>50"
       "</volumeSize></ebs></item></blockDeviceMapping></item></imagesSet></R>",
       0,
       "<images><image ami_id=\"ami-4\" platform=\"windows\" root_device_type=\"ebs\" root_device_name=\"/dev/sda1\" "
       "volume_size=\"30G\"/><image ami_id=\"ami-5\" platform=\"windows\" root_device_type=\"ebs\" volume_size=\"50G\"/>"
       "</images>"},
      {"security groups", "describe_security_groups", data("describe_security_groups.xml"), 0,
       "<security_groups count=\"2\"><security_group id=\"sg-1\" description=\"web servers\" vpc_id=\"vpc-1\" "
       "name=\"web (sg-1)\"/><security_group name=\"web ()\"/></security_groups>"},
      {"owner id", "get_owner_id", data("describe_security_groups.xml"), 0, "<cloud_account id=\"111\"/>"},
      {"owner id absent", "get_owner_id", "<R><securityGroupInfo><item><groupId>sg</groupId></item></securityGroupInfo></R>",
       0, untouched},
      {"key pairs", "describe_keypairs",
       "<R><keySet><item><keyName>a</keyName><keyFingerprint>f</keyFingerprint></item><item><keyName>b</keyName></item>"
       "</keySet></R>",
       0, "<key_pairs count=\"2\"><key_pair name=\"a\"/><key_pair name=\"b\"/></key_pairs>"},
      {"password data", "get_password_data",
       "<R><instanceId>i-1</instanceId><timestamp>t</timestamp><passwordData>AAAA</passwordData></R>", 0,
       "<password_data id=\"i-1\" password=\"AAAA\"/>"},
      {"reboot TRUE", "reboot_instance", data("reboot_instances.xml"), 0, untouched},
      {"reboot false", "reboot_instance", "<R><return>false</return></R>", -1, untouched},
      {"reboot empty", "create_tag", "<R><return/></R>", -1, untouched},
      {"reboot none", "change_instance_attr", "<R><x><return>true</return></x></R>", -1, untouched},
      {"volume attached", "describe_volumes", data("describe_volumes.xml"), 0,
       "<volumes count=\"1\"><volume id=\"vol-1\" volume_size=\"8\" snapshot_id=\"\" status=\"in-use\" "
       "instance_id=\"i-1\" device=\"/dev/sdf\" state=\"attached\"/></volumes>"},
      {"empty volumeSet", "describe_volumes", "<R><volumeSet/></R>", 0, "<volumes count=\"0\"></volumes>"},
      {"no volumeSet", "describe_volumes", "<R/>", 0, "<volumes></volumes>"},
      {"snapshot size from Describe", "describe_snapshots", data("describe_snapshots.xml"), 0,
       "<snapshots count=\"1\"><snapshot id=\"snap-1\" volume_id=\"vol-1\" status=\"completed\" "
       "start_time=\"2027-01-01T00:00:00.000Z\" progress=\"100%\" owner=\"111\" volume_size=\"8G\" "
       "description=\"daily\"/></snapshots>"},
      {"snapshot size from Create", "create_snapshot", data("create_snapshot.xml"), 0,
       "<snapshot id=\"snap-1\" volume_id=\"vol-1\" status=\"pending\" timestamp=\"2027-01-01T00:00:00.000Z\" "
       "progress=\"60%\" owner=\"111\" volume_size=\"8\" description=\"daily\"/>"},
      {"two addresses", "describe_elastic_IPs", data("describe_addresses.xml"), 0,
       "<elastic_ips count=\"2\"><snapshot ip=\"203.0.113.41\" id=\"i-1\"/><snapshot ip=\"198.51.100.2\" id=\"\"/>"
       "</elastic_ips>"},
      {"no placement groups", "describe_placement_groups", "<R/>", 0, "<placement_groups count=\"0\"></placement_groups>"},
      {"three placement groups", "describe_placement_groups", data("describe_placement_groups.xml"), 0,
       "<placement_groups count=\"3\"></placement_groups>"},
      {"snapshot attribute: public", "describe_snapshot_attribute", data("describe_snapshot_attribute.xml"), 0,
       "<snapshot id=\"snap-1\"><createVolumePermission><cloud_account group=\"all\"/></createVolumePermission></snapshot>"},
      {"snapshot attribute: two accounts", "describe_snapshot_attribute",
       "<R><createVolumePermission><item><userId>1</userId></item><item><userId>2</userId></item></createVolumePermission>"
       "<snapshotId>s</snapshotId></R>",
       0,
       "<snapshot id=\"s\"><createVolumePermission><cloud_account user_id=\"1\"/><cloud_account user_id=\"2\"/>"
       "</createVolumePermission></snapshot>"},
      {"metric statistics", "get_metric_statistics", data("get_metric_statistics.xml"), 0,
       "<metric_statistic count=\"3\" name=\"CPUUtilization\">"
       "<sample timestamp=\"2027-01-01T10:00:00Z\" unit=\"Percent\" count=\"2.0\" value=\"12.5\"/>"
       "<sample timestamp=\"2027-01-01T10:05:00Z\" unit=\"Percent\" value=\"30.0\"/>"
       "<sample timestamp=\"2027-01-01T10:10:00Z\" unit=\"Percent\" value=\"7.5\"/></metric_statistic>"},
      {"metric of another label", "get_metric_statistics",
       "<R><GetMetricStatisticsResult><Label>MemoryUse</Label></GetMetricStatisticsResult></R>", 0,
       "<metric_statistic></metric_statistic>"},
      {"metric list", "list_metrics", data("list_metrics.xml"), 0,
       "<Metrics count=\"1\"><Metric instance_type=\"m1.small\" name=\"CPUUtilization\" namespace=\"AWS/EC2\"/></Metrics>"},
      {"delete volume", "delete_volume", data("delete_volume.xml"), 0, "<volume return=\"true\"/>"},
      {"delete volume without return", "delete_volume", "<R/>", 0, "<volume/>"},
      {"zones and regions", "describe_availability_zones",
       "<R><availabilityZoneInfo><item><zoneName>a</zoneName><zoneState>available</zoneState><regionName>r</regionName>"
       "</item></availabilityZoneInfo></R>",
       0, "<availability_zones><availability_zone name=\"a\" state=\"available\" region_name=\"r\"/></availability_zones>"},
      {"load balancers", "describe_load_balancers",
       "<R><DescribeLoadBalancersResult><LoadBalancerDescriptions><member/><member/></LoadBalancerDescriptions>"
       "</DescribeLoadBalancersResult></R>",
       0, "<load_balancers count=\"2\"></load_balancers>"},
      {"subnets", "describe_subnets",
       "<R><subnetSet><item><subnetId>s</subnetId><vpcId>v</vpcId><availabilityZone>z</availabilityZone></item></subnetSet></R>",
       0, "<subnets><subnet id=\"s\" zone=\"z\"/></subnets>"},
      {"an error document passed on", "describe_vpc",
       "<Response><Errors><Error><Code>UnsupportedOperation</Code></Error></Errors></Response>", 0, "<vpcs></vpcs>"},
  };
  for (const row_s& row : rows) {
    std::string output = untouched;
    EXPECT_EQ(access::transform(row.operation, row.answer, &output), row.result) << row.name;
    EXPECT_EQ(canonical(output), canonical(row.expected)) << row.name << "\n" << output;
    if (row.expected != untouched) EXPECT_EQ(output.rfind("<?xml version=\"1.0\"", 0), 0u) << row.name;
  }
}

TEST(Ec2Transform, UnreadableAnswersRefusedWhole) {
  std::string nested_text;
  for (int i = 0; i < 1100; ++i) nested_text += "<a>";
  for (int i = 0; i < 1100; ++i) nested_text += "</a>";
  const std::string& nested = nested_text;
  const std::string cut = data("describe_instances.xml").substr(0, 400);
  const std::string secret_cut = "<CreateKeyPairResponse><keyName>k</keyName><keyMaterial>SECRET";
  const std::string huge = "<R>" + std::string(ec2_rest_client_c::max_answer, 'x') + "</R>";
  {
    std::string output = "<before/>";
    EXPECT_EQ(access::transform("describe_instances", huge, &output), -3);
    EXPECT_EQ(output, "<before/>");
  }
  for (const std::string* body : {&cut, &nested, &secret_cut}) {
    std::string output = "<before/>";
    for (const std::string& op : access::operations()) {
      if (!access::has_transform(op)) continue;
      EXPECT_EQ(access::transform(op, *body, &output), -3) << op << " " << body->substr(0, 80);
    }
    EXPECT_EQ(output, "<before/>");
  }
  const std::string trace = api_trace_of([&] {
    xml_tree_c answer;
    EXPECT_FALSE(access::load_answer(secret_cut, &answer));
    EXPECT_EQ(answer.root(), nullptr);
  });
  EXPECT_EQ(trace.find("SECRET"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Fail to load XML data from string"), std::string::npos) << trace;
  // A body without a declaration is given one; one that names it is read as it came.
  xml_tree_c plain, declared;
  EXPECT_TRUE(access::load_answer("<R><return>true</return></R>", &plain));
  EXPECT_TRUE(access::load_answer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R/>", &declared));
  EXPECT_STREQ(declared.encoding(), "UTF-8");
}

// The simulated endpoint's answers are the fixtures' shape: what it renders
// for a model reads as the hand-written fixture does.
TEST(Ec2Transform, SimulatedEndpointAnswersAsTheFixtures) {
  ha_test::ec2_fixture_c::options_s o;
  o.model = "<model><volume id=\"vol-1\" size=\"8\" zone=\"us-east-1a\" state=\"in-use\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  cloud_account_s a;
  a.key = {"AmazonEC2", "acct"};
  a.info.credentials = {{"access_key_id", ha_test::ec2_access_key}, {"private_access_key", ha_test::ec2_secret_key}};
  a.info.region_name = "us-east-1";
  ec2_rest_context_s s(a, ec2_service_ec2, nullptr);
  s.endpoint_host = "127.0.0.1:" + std::to_string(ec2.port);
  ec2_parameters_t list;
  ASSERT_EQ(access::convert("describe_volumes", "<volume id=\"vol-1\"/>", &list), 0);
  ec2_rest_response_s r;
  ASSERT_EQ(ec2_rest_core_c(s).invoke(list, &r), 0);
  ASSERT_EQ(r.status_code, 200) << r.body;
  EXPECT_EQ(canonical(r.body), canonical(data("sim_describe_volumes.xml")));
  std::string from_sim, from_fixture;
  EXPECT_EQ(access::transform("describe_volumes", r.body, &from_sim), 0);
  EXPECT_EQ(access::transform("describe_volumes", data("sim_describe_volumes.xml"), &from_fixture), 0);
  EXPECT_EQ(from_sim, from_fixture);
  EXPECT_NE(from_sim.find("id=\"vol-1\""), std::string::npos) << from_sim;
  // A fixture served as it is reads the same after the way through the endpoint.
  ec2.answer("describe_instances_full.xml", data("describe_instances_full.xml"));
  ec2.script("DescribeInstances answer 1 describe_instances_full.xml\n");
  ec2_rest_response_s served;
  ASSERT_EQ(ec2_rest_core_c(s).invoke({{"Action", "DescribeInstances"}}, &served), 0);
  std::string from_served, from_file;
  EXPECT_EQ(access::transform("describe_instances", served.body, &from_served), 0);
  EXPECT_EQ(access::transform("describe_instances", data("describe_instances_full.xml"), &from_file), 0);
  EXPECT_EQ(from_served, from_file);
}
