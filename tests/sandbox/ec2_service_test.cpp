// The sandbox's EC2 driven in-process: answers in EC2's shapes, error codes,
// filters, paging and the instance life cycle under a controlled clock.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>

#include "core/clock.hpp"
#include "ec2_service.hpp"
#include "ec2_support.hpp"
#include "scenario.hpp"

namespace qvn::sandbox {
namespace {

const std::string kScenarios = std::string(QVN_SOURCE_DIR) + "/sandbox/scenarios/";
const std::string kGwSubnet = "subnet-0a5b0c0d0e0f00001";
const std::string kPrivateA = "subnet-0a5b0c0d0e0f00011";
const std::string kPrivateB = "subnet-0a5b0c0d0e0f00021";
const std::string kImage = "ami-0005e0cfe09cc9050";

class FixedProfiles : public InstanceProfileDirectory {
 public:
  std::map<std::string, Clock::time_point> created;
  std::optional<Clock::time_point> instance_profile_created(const std::string&,
                                                            const std::string& name) const override {
    auto it = created.find(name);
    if (it == created.end()) return std::nullopt;
    return it->second;
  }
};

struct Answer {
  int status = 200;
  std::string code;
  pugi::xml_document doc;
  pugi::xml_node root() const { return doc.document_element(); }
  std::string at(const std::string& path) const {
    return doc.select_node(("/" + std::string(root().name()) + "/" + path).c_str()).node().text().as_string();
  }
  size_t count(const std::string& path) const {
    return doc.select_nodes(("/" + std::string(root().name()) + "/" + path).c_str()).size();
  }
};

class Ec2ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_time_scale(1);
    core::set_clock([this] { return now; });
    world.profiles = &profiles;
    load("spoke.json");
  }
  void TearDown() override {
    core::set_clock({});
    core::set_time_scale(-1);
  }
  void load(const std::string& file, const std::function<void(Json&)>& change = {}) {
    Json s = load_scenario_file(kScenarios + file);
    if (change) change(s);
    s["timings"] = {{"instance_pending_seconds", 10},
                    {"status_initializing_seconds", 30},
                    {"instance_shutting_down_seconds", 20},
                    {"terminated_instance_visible_seconds", 600},
                    {"instance_profile_propagation_seconds", 8}};
    ec2.load(s, world);
  }
  std::shared_ptr<Answer> call(const std::string& action, Pairs form = {}) {
    AwsCall c;
    c.service = "ec2";
    c.region = "us-east-1";
    c.account_id = "123456789012";
    c.operation = action;
    c.request_id = "req-1";
    c.form = {{"Action", action}, {"Version", "2016-11-15"}};
    c.form.insert(c.form.end(), form.begin(), form.end());
    auto a = std::make_shared<Answer>();
    AwsReply r;
    try {
      r = ec2.handle(c);
    } catch (const ApiError& e) {
      r = ec2.render_error(e, c.request_id);
      a->code = e.code;
    }
    a->status = r.status;
    EXPECT_TRUE(a->doc.load_string(r.body.c_str())) << r.body;
    return a;
  }
  std::string error(const std::string& action, Pairs form = {}) { return call(action, form)->code; }
  void advance(double seconds) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // A launch like the deployment's: gateway subnet first, private subnet second.
  std::shared_ptr<Answer> launch(Pairs extra = {}) {
    Pairs form = {{"InstanceType", "t3.micro"},
                  {"MinCount", "1"},
                  {"MaxCount", "1"},
                  {"ImageId", kImage},
                  {"TagSpecification.1.ResourceType", "instance"},
                  {"TagSpecification.1.Tag.1.Key", "Name"},
                  {"TagSpecification.1.Tag.1.Value", "quorvane-test-ec2"},
                  {"NetworkInterface.1.DeviceIndex", "0"},
                  {"NetworkInterface.1.SubnetId", kGwSubnet},
                  {"NetworkInterface.2.DeviceIndex", "1"},
                  {"NetworkInterface.2.SubnetId", kPrivateA}};
    for (const auto& [k, v] : extra) {
      std::erase_if(form, [&](const auto& p) { return p.first == k; });
      form.emplace_back(k, v);
    }
    return call("RunInstances", form);
  }

  Clock::time_point now = Clock::from_time_t(1705320000);
  FixedProfiles profiles;
  World world;
  Ec2Service ec2;
};

TEST_F(Ec2ServiceTest, RouteTablesShowLocalRouteInterfaceRoutesAndTheMainAssociation) {
  auto a = call("DescribeRouteTables", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", "vpc-0a5b0c0d0e0f00001"}});
  EXPECT_EQ(a->count("routeTableSet/item"), 4u);  // public, two private, and the main table
  auto b = call("DescribeRouteTables", {{"Filter.1.Name", "association.subnet-id"}, {"Filter.1.Value.1", kPrivateA}});
  ASSERT_EQ(b->count("routeTableSet/item"), 1u);
  EXPECT_EQ(b->at("routeTableSet/item/routeSet/item[1]/gatewayId"), "local");
  EXPECT_EQ(b->at("routeTableSet/item/routeSet/item[2]/networkInterfaceId"), "eni-0a5b0c0d0e0f00001");
  EXPECT_EQ(b->at("routeTableSet/item/associationSet/item[1]/subnetId"), kPrivateA);
  auto main = call("DescribeRouteTables", {{"Filter.1.Name", "association.main"}, {"Filter.1.Value.1", "true"}});
  ASSERT_EQ(main->count("routeTableSet/item"), 1u);
  EXPECT_EQ(main->count("routeTableSet/item/associationSet/item/subnetId"), 0u);
  EXPECT_EQ(main->at("routeTableSet/item/associationSet/item/main"), "true");
}

TEST_F(Ec2ServiceTest, GatewayInterfaceIsFoundByItsPublicAddress) {
  auto a = call("DescribeNetworkInterfaces",
                {{"Filter.1.Name", "addresses.association.public-ip"}, {"Filter.1.Value.1", "198.51.100.11"}});
  ASSERT_EQ(a->count("networkInterfaceSet/item"), 1u);
  EXPECT_EQ(a->at("networkInterfaceSet/item/networkInterfaceId"), "eni-0a5b0c0d0e0f00002");
  EXPECT_EQ(a->at("networkInterfaceSet/item/attachment/instanceId"), "i-0a5b0c0d0e0f00002");
}

TEST_F(Ec2ServiceTest, UnknownIdsAndFiltersAreRefusedWithEc2Codes) {
  EXPECT_EQ(error("DescribeSubnets", {{"SubnetId.1", "subnet-0000000000000dead"}}), "InvalidSubnetID.NotFound");
  EXPECT_EQ(error("DescribeInstances", {{"InstanceId.1", "i-00000000000000001"}}), "InvalidInstanceID.NotFound");
  EXPECT_EQ(error("DescribeInstances", {{"InstanceId.1", "instance-1"}}), "InvalidInstanceID.Malformed");
  EXPECT_EQ(error("DescribeSubnets", {{"Filter.1.Name", "no-such-filter"}, {"Filter.1.Value.1", "x"}}),
            "InvalidParameterValue");
  EXPECT_EQ(error("DescribeNatGateways", {{"NatGatewayId.1", "nat-0000000000000dead"}}), "NatGatewayNotFound");
  EXPECT_EQ(error("CreateVpc"), "InvalidAction");
  auto dry = call("DescribeSubnets", {{"DryRun", "true"}});
  EXPECT_EQ(dry->code, "DryRunOperation");
  EXPECT_EQ(dry->status, 412);
  EXPECT_EQ(dry->at("Errors/Error/Code"), "DryRunOperation");
  EXPECT_EQ(dry->at("RequestID"), "req-1");
}

TEST_F(Ec2ServiceTest, SubnetsPageWithMaxResultsAndNextToken) {
  std::set<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    Pairs form = {{"MaxResults", "5"}};
    if (!token.empty()) form.emplace_back("NextToken", token);
    auto a = call("DescribeSubnets", form);
    for (auto n : a->doc.select_nodes("//subnetSet/item/subnetId")) seen.insert(n.node().text().as_string());
    token = a->at("nextToken");
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(error("DescribeSubnets", {{"MaxResults", "4"}}), "InvalidParameterValue");
  EXPECT_EQ(error("DescribeSubnets", {{"NextToken", "garbage"}}), "InvalidPaginationToken");
  EXPECT_EQ(error("DescribeRouteTables", {{"MaxResults", "101"}}), "InvalidParameterValue");
}

TEST_F(Ec2ServiceTest, ImageLookupSkipsOtherOwnersAndDeprecatedImages) {
  auto by_name = [&](const std::string& name) {
    return call("DescribeImages", {{"ExecutableBy.1", "all"},
                                   {"Owner.1", "amazon"},
                                   {"Filter.1.Name", "name"},
                                   {"Filter.1.Value.1", name},
                                   {"IncludeDeprecated", "false"}});
  };
  auto a = by_name("al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64");
  ASSERT_EQ(a->count("imagesSet/item"), 1u);
  EXPECT_EQ(a->at("imagesSet/item/imageId"), kImage);
  EXPECT_EQ(a->at("imagesSet/item/imageOwnerId"), "137112412989");
  EXPECT_EQ(by_name("al2023-ami-2023.2.20231002.0-kernel-6.1-x86_64")->count("imagesSet/item"), 0u);
  auto wild = call("DescribeImages", {{"Owner.1", "amazon"},
                                      {"Filter.1.Name", "name"},
                                      {"Filter.1.Value.1", "al2023-ami-*"},
                                      {"IncludeDeprecated", "true"}});
  EXPECT_EQ(wild->count("imagesSet/item"), 3u);
}

TEST_F(Ec2ServiceTest, TwoInterfaceLaunchRunsThroughItsLifeCycleWithoutPublicAddress) {
  auto run = launch();
  ASSERT_EQ(run->code, "");
  const std::string id = run->at("instancesSet/item/instanceId");
  EXPECT_EQ(run->at("instancesSet/item/instanceState/name"), "pending");
  EXPECT_EQ(run->count("instancesSet/item/networkInterfaceSet/item"), 2u);
  // The second interface has no groups of its own: it gets the VPC's default group.
  EXPECT_EQ(run->at("instancesSet/item/networkInterfaceSet/item[2]/groupSet/item/groupName"), "default");

  EXPECT_EQ(call("DescribeInstanceStatus", {{"InstanceId.1", id}})->count("instanceStatusSet/item"), 0u);
  auto all = call("DescribeInstanceStatus", {{"InstanceId.1", id}, {"IncludeAllInstances", "true"}});
  EXPECT_EQ(all->at("instanceStatusSet/item/instanceState/name"), "pending");

  advance(11);
  auto st = call("DescribeInstanceStatus", {{"InstanceId.1", id}});
  EXPECT_EQ(st->at("instanceStatusSet/item/instanceState/name"), "running");
  EXPECT_EQ(st->at("instanceStatusSet/item/instanceStatus/status"), "initializing");
  advance(30);
  EXPECT_EQ(call("DescribeInstanceStatus", {{"InstanceId.1", id}})->at("instanceStatusSet/item/instanceStatus/status"),
            "ok");
  auto d = call("DescribeInstances", {{"InstanceId.1", id}});
  EXPECT_EQ(d->at("reservationSet/item/instancesSet/item/ipAddress"), "");
  EXPECT_EQ(d->count("reservationSet/item/instancesSet/item/networkInterfaceSet/item/association"), 0u);

  auto t = call("TerminateInstances", {{"InstanceId.1", id}});
  EXPECT_EQ(t->at("instancesSet/item/currentState/name"), "shutting-down");
  EXPECT_EQ(t->at("instancesSet/item/previousState/name"), "running");
  advance(21);
  auto gone = call("DescribeInstances", {{"Filter.1.Name", "subnet-id"},
                                         {"Filter.1.Value.1", kGwSubnet},
                                         {"Filter.2.Name", "tag:Name"},
                                         {"Filter.2.Value.1", "quorvane-test-ec2"}});
  EXPECT_EQ(gone->at("reservationSet/item/instancesSet/item/instanceState/name"), "terminated");
  // Interfaces go with the instance; terminating again is accepted.
  EXPECT_EQ(call("DescribeNetworkInterfaces", {{"Filter.1.Name", "attachment.instance-id"}, {"Filter.1.Value.1", id}})
                ->count("networkInterfaceSet/item"),
            0u);
  EXPECT_EQ(call("TerminateInstances", {{"InstanceId.1", id}})->at("instancesSet/item/currentState/name"),
            "terminated");
  advance(601);
  EXPECT_EQ(error("DescribeInstances", {{"InstanceId.1", id}}), "InvalidInstanceID.NotFound");
}

TEST_F(Ec2ServiceTest, SingleInterfaceInPublicSubnetGetsAnAddressOnceRunning) {
  auto run = call("RunInstances", {{"MinCount", "1"},
                                   {"MaxCount", "1"},
                                   {"ImageId", kImage},
                                   {"InstanceType", "t3.micro"},
                                   {"SubnetId", kGwSubnet}});
  const std::string id = run->at("instancesSet/item/instanceId");
  EXPECT_EQ(run->at("instancesSet/item/ipAddress"), "");
  advance(11);
  auto d = call("DescribeInstances", {{"InstanceId.1", id}});
  EXPECT_FALSE(d->at("reservationSet/item/instancesSet/item/ipAddress").empty());
  EXPECT_EQ(error("RunInstances", {{"MinCount", "1"},
                                   {"MaxCount", "1"},
                                   {"ImageId", kImage},
                                   {"NetworkInterface.1.DeviceIndex", "0"},
                                   {"NetworkInterface.1.SubnetId", kGwSubnet},
                                   {"NetworkInterface.1.AssociatePublicIpAddress", "true"},
                                   {"NetworkInterface.2.DeviceIndex", "1"},
                                   {"NetworkInterface.2.SubnetId", kPrivateA}}),
            "InvalidParameterCombination");
}

TEST_F(Ec2ServiceTest, ClientTokenReturnsTheSameReservation) {
  auto first = launch({{"ClientToken", "token-1"}});
  auto again = launch({{"ClientToken", "token-1"}});
  EXPECT_EQ(first->at("reservationId"), again->at("reservationId"));
  EXPECT_EQ(first->at("instancesSet/item/instanceId"), again->at("instancesSet/item/instanceId"));
  EXPECT_EQ(call("DescribeInstances", {{"Filter.1.Name", "tag:Name"}, {"Filter.1.Value.1", "quorvane-test-ec2"}})
                ->count("reservationSet/item"),
            1u);
  auto other = call(
      "RunInstances",
      {{"MinCount", "1"}, {"MaxCount", "1"}, {"ImageId", kImage}, {"SubnetId", kGwSubnet}, {"ClientToken", "token-1"}});
  EXPECT_EQ(other->code, "IdempotentParameterMismatch");
}

TEST_F(Ec2ServiceTest, LaunchRefusals) {
  EXPECT_EQ(launch({{"InstanceType", "t3.enormous"}})->code, "InvalidParameterValue");
  EXPECT_EQ(call("RunInstances",
                 {{"MinCount", "1"}, {"MaxCount", "1"}, {"ImageId", kImage}, {"SubnetId", "subnet-0000000000000dead"}})
                ->code,
            "InvalidSubnetID.NotFound");
  EXPECT_EQ(launch({{"KeyName", "nobody"}})->code, "InvalidKeyPair.NotFound");
  EXPECT_EQ(call("RunInstances",
                 {{"MinCount", "1"}, {"MaxCount", "1"}, {"ImageId", "ami-0123456789abcdef0"}, {"SubnetId", kGwSubnet}})
                ->code,
            "InvalidAMIID.NotFound");
  // Interfaces in two zones cannot belong to one instance.
  EXPECT_EQ(call("RunInstances", {{"MinCount", "1"},
                                  {"MaxCount", "1"},
                                  {"ImageId", kImage},
                                  {"NetworkInterface.1.DeviceIndex", "0"},
                                  {"NetworkInterface.1.SubnetId", kGwSubnet},
                                  {"NetworkInterface.2.DeviceIndex", "1"},
                                  {"NetworkInterface.2.SubnetId", kPrivateB}})
                ->code,
            "InvalidParameterCombination");
  EXPECT_EQ(call("DescribeInstances", {{"Filter.1.Name", "vpc-id"},
                                       {"Filter.1.Value.1", "vpc-0a5b0c0d0e0f00001"},
                                       {"Filter.2.Name", "tag-key"},
                                       {"Filter.2.Value.1", "Name"}})
                ->count("reservationSet/item"),
            2u);  // only the two gateways
}

TEST_F(Ec2ServiceTest, NewInstanceProfileIsRefusedUntilItHasPropagated) {
  profiles.created["quorvane-test-ec2-instance-profile"] = now;
  const Pairs profile = {{"IamInstanceProfile.Name", "quorvane-test-ec2-instance-profile"}};
  auto refused = launch(profile);
  EXPECT_EQ(refused->code, "InvalidParameterValue");
  EXPECT_NE(refused->at("Errors/Error/Message").find("iamInstanceProfile.name"), std::string::npos);
  EXPECT_EQ(launch({{"IamInstanceProfile.Name", "no-such-profile"}})->code, "InvalidParameterValue");
  advance(9);
  auto ok = launch(profile);
  ASSERT_EQ(ok->code, "");
  EXPECT_EQ(ok->at("instancesSet/item/iamInstanceProfile/arn"),
            "arn:aws:iam::123456789012:instance-profile/quorvane-test-ec2-instance-profile");
}

TEST_F(Ec2ServiceTest, KeyPairsHaveRealRsaMaterialAndEc2Errors) {
  const Pairs create = {{"KeyName", "k1"},
                        {"KeyType", "rsa"},
                        {"TagSpecification.1.ResourceType", "key-pair"},
                        {"TagSpecification.1.Tag.1.Key", "Name"},
                        {"TagSpecification.1.Tag.1.Value", "quorvane-test-ec2-key-pair"},
                        {"KeyFormat", "pem"}};
  auto a = call("CreateKeyPair", create);
  const std::string pem = a->at("keyMaterial");
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(pem.find("-----END RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_GT(pem.size(), 1500u);
  EXPECT_EQ(a->at("keyFingerprint").size(), 59u);  // 20 bytes, colon hex
  EXPECT_EQ(call("CreateKeyPair", create)->code, "InvalidKeyPair.Duplicate");
  auto d = call("DescribeKeyPairs", {{"Filter.1.Name", "tag:Name"},
                                     {"Filter.1.Value.1", "quorvane-test-ec2-key-pair"},
                                     {"Filter.2.Name", "key-name"},
                                     {"Filter.2.Value.1", "k1"},
                                     {"IncludePublicKey", "true"}});
  EXPECT_EQ(d->at("keySet/item/keyPairId"), a->at("keyPairId"));
  EXPECT_EQ(d->at("keySet/item/publicKey").rfind("ssh-rsa AAAA", 0), 0u);
  EXPECT_EQ(error("DescribeKeyPairs", {{"KeyName.1", "nobody"}}), "InvalidKeyPair.NotFound");
  EXPECT_EQ(error("DeleteKeyPair", {{"KeyName", "k1"}}), "");
  EXPECT_EQ(call("DescribeKeyPairs")->count("keySet/item"), 0u);
}

TEST_F(Ec2ServiceTest, SecurityGroupRulesDuplicatesAndDependencies) {
  auto g = call("CreateSecurityGroup", {{"GroupDescription", "Quorvane test ec2"},
                                        {"GroupName", "quorvane-test-ec2-sg"},
                                        {"VpcId", "vpc-0a5b0c0d0e0f00001"}});
  const std::string sg = g->at("groupId");
  ASSERT_FALSE(sg.empty());
  EXPECT_EQ(
      error("CreateSecurityGroup",
            {{"GroupDescription", "d"}, {"GroupName", "quorvane-test-ec2-sg"}, {"VpcId", "vpc-0a5b0c0d0e0f00001"}}),
      "InvalidGroup.Duplicate");
  const Pairs ssh = {{"GroupId", sg},
                     {"IpPermissions.1.FromPort", "22"},
                     {"IpPermissions.1.ToPort", "22"},
                     {"IpPermissions.1.IpProtocol", "tcp"},
                     {"IpPermissions.1.IpRanges.1.CidrIp", "203.0.113.7/32"},
                     {"IpPermissions.1.IpRanges.1.Description", "SSH access from the workflow engine"}};
  EXPECT_EQ(call("AuthorizeSecurityGroupIngress", ssh)->at("return"), "true");
  EXPECT_EQ(error("AuthorizeSecurityGroupIngress", ssh), "InvalidPermission.Duplicate");
  auto d = call("DescribeSecurityGroups", {{"Filter.1.Name", "vpc-id"},
                                           {"Filter.1.Value.1", "vpc-0a5b0c0d0e0f00001"},
                                           {"Filter.2.Name", "group-name"},
                                           {"Filter.2.Value.1", "quorvane-test-ec2-sg"}});
  EXPECT_EQ(d->at("securityGroupInfo/item/ipPermissions/item/ipRanges/item/cidrIp"), "203.0.113.7/32");

  auto run = launch({{"NetworkInterface.1.SecurityGroupId.1", sg}});
  const std::string id = run->at("instancesSet/item/instanceId");
  EXPECT_EQ(error("DeleteSecurityGroup", {{"GroupId", sg}}), "DependencyViolation");
  call("TerminateInstances", {{"InstanceId.1", id}});
  EXPECT_EQ(error("DeleteSecurityGroup", {{"GroupId", sg}}), "DependencyViolation");  // shutting down
  advance(25);
  EXPECT_EQ(error("DeleteSecurityGroup", {{"GroupId", sg}}), "");
  EXPECT_EQ(error("DeleteSecurityGroup", {{"GroupId", sg}}), "InvalidGroup.NotFound");
}

TEST_F(Ec2ServiceTest, ElasticIpFollowsItsInterfaceAndIsReleasedAfterTermination) {
  auto run = launch();
  const std::string id = run->at("instancesSet/item/instanceId");
  const std::string eni = run->at("instancesSet/item/networkInterfaceSet/item[1]/networkInterfaceId");
  advance(11);
  auto alloc = call("AllocateAddress", {{"Domain", "vpc"},
                                        {"TagSpecification.1.ResourceType", "elastic-ip"},
                                        {"TagSpecification.1.Tag.1.Key", "Name"},
                                        {"TagSpecification.1.Tag.1.Value", "quorvane-test-ec2-eip"}});
  const std::string alloc_id = alloc->at("allocationId");
  const std::string ip = alloc->at("publicIp");
  EXPECT_FALSE(
      call("AssociateAddress", {{"AllocationId", alloc_id}, {"NetworkInterfaceId", eni}})->at("associationId").empty());
  auto d = call("DescribeInstances", {{"InstanceId.1", id}});
  EXPECT_EQ(d->at("reservationSet/item/instancesSet/item/ipAddress"), ip);
  EXPECT_EQ(d->at("reservationSet/item/instancesSet/item/networkInterfaceSet/item[1]/association/publicIp"), ip);
  auto found =
      call("DescribeAddresses", {{"Filter.1.Name", "instance-id"}, {"Filter.1.Value.1", id}, {"PublicIp.1", ip}});
  EXPECT_EQ(found->at("addressesSet/item/allocationId"), alloc_id);
  EXPECT_EQ(found->at("addressesSet/item/tagSet/item/value"), "quorvane-test-ec2-eip");
  EXPECT_EQ(error("ReleaseAddress", {{"AllocationId", alloc_id}}), "InvalidIPAddress.InUse");
  call("TerminateInstances", {{"InstanceId.1", id}});
  advance(21);
  EXPECT_EQ(error("ReleaseAddress", {{"AllocationId", alloc_id}}), "");
  EXPECT_EQ(error("ReleaseAddress", {{"AllocationId", alloc_id}}), "InvalidAllocationID.NotFound");
  EXPECT_EQ(error("AssociateAddress", {{"AllocationId", "eipalloc-0000000000000dead"}, {"NetworkInterfaceId", eni}}),
            "InvalidAllocationID.NotFound");
}

TEST_F(Ec2ServiceTest, NatScenarioListsPublicAndPrivateGatewaysWithAddresses) {
  load("natgw.json");
  auto a = call("DescribeNatGateways", {{"Filter.1.Name", "vpc-id"},
                                        {"Filter.1.Value.1", "vpc-0c5b0c0d0e0f00001"},
                                        {"Filter.2.Name", "state"},
                                        {"Filter.2.Value.1", "available"}});
  ASSERT_EQ(a->count("natGatewaySet/item"), 4u);
  EXPECT_EQ(a->at("natGatewaySet/item[1]/natGatewayAddressSet/item/publicIp"), "198.51.100.30");
  EXPECT_EQ(a->at("natGatewaySet/item[1]/natGatewayAddressSet/item/privateIp"), "10.30.0.100");
  EXPECT_EQ(a->at("natGatewaySet/item[4]/connectivityType"), "private");
  EXPECT_EQ(a->count("natGatewaySet/item[4]/natGatewayAddressSet/item/publicIp"), 0u);
  auto rt = call("DescribeRouteTables",
                 {{"Filter.1.Name", "route.nat-gateway-id"}, {"Filter.1.Value.1", "nat-0c5b0c0d0e0f00001"}});
  ASSERT_EQ(rt->count("routeTableSet/item"), 1u);
  EXPECT_EQ(rt->count("routeTableSet/item/routeSet/item/natGatewayId"), 2u);
}

TEST_F(Ec2ServiceTest, ImagesAskedForByIdMustBeWellFormedAndExist) {
  EXPECT_EQ(error("DescribeImages", {{"ImageId.1", "ami-0123456789abcdef0"}}), "InvalidAMIID.NotFound");
  EXPECT_EQ(error("DescribeImages", {{"ImageId.1", kImage}, {"ImageId.2", "ami-0123456789abcdef0"}}),
            "InvalidAMIID.NotFound");
  for (const char* bad : {"ami-12", "ami-xyz", "image-0005e0cfe09cc9050", "ami-0005e0cfe09cc905g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error("DescribeImages", {{"ImageId.1", bad}}), "InvalidAMIID.Malformed");
  }
  EXPECT_EQ(launch({{"ImageId", "ami-12"}})->code, "InvalidAMIID.Malformed");
  // An existing image asked for with a filter it does not match is simply not listed.
  auto filtered =
      call("DescribeImages", {{"ImageId.1", kImage}, {"Filter.1.Name", "name"}, {"Filter.1.Value.1", "no-such-name"}});
  EXPECT_EQ(filtered->code, "");
  EXPECT_EQ(filtered->count("imagesSet/item"), 0u);
}

TEST_F(Ec2ServiceTest, ImagesAndInstancesCarryTheirRootDeviceMapping) {
  auto image = call("DescribeImages", {{"ImageId.1", kImage}});
  ASSERT_EQ(image->count("imagesSet/item/blockDeviceMapping/item"), 1u);
  EXPECT_EQ(image->at("imagesSet/item/blockDeviceMapping/item/deviceName"), image->at("imagesSet/item/rootDeviceName"));
  EXPECT_EQ(image->at("imagesSet/item/blockDeviceMapping/item/ebs/snapshotId").rfind("snap-", 0), 0u);
  EXPECT_EQ(image->at("imagesSet/item/blockDeviceMapping/item/ebs/volumeSize"), "8");
  EXPECT_EQ(image->at("imagesSet/item/blockDeviceMapping/item/ebs/deleteOnTermination"), "true");

  auto run = launch();
  const std::string id = run->at("instancesSet/item/instanceId");
  const std::string mapping = "instancesSet/item/blockDeviceMapping/item/";
  EXPECT_EQ(run->at(mapping + "deviceName"), "/dev/xvda");
  const std::string volume = run->at(mapping + "ebs/volumeId");
  EXPECT_EQ(volume.rfind("vol-", 0), 0u);
  EXPECT_EQ(run->at(mapping + "ebs/status"), "attaching");
  advance(11);
  auto running = call("DescribeInstances", {{"InstanceId.1", id}});
  EXPECT_EQ(running->at("reservationSet/item/" + mapping + "ebs/volumeId"), volume);
  EXPECT_EQ(running->at("reservationSet/item/" + mapping + "ebs/status"), "attached");
  // Scenario instances have one too.
  auto scenario = call("DescribeInstances", {{"InstanceId.1", "i-0a5b0c0d0e0f00002"}});
  EXPECT_EQ(scenario->at("reservationSet/item/" + mapping + "ebs/volumeId").rfind("vol-", 0), 0u);
  // The root volume is deleted with the instance.
  call("TerminateInstances", {{"InstanceId.1", id}});
  advance(21);
  auto gone = call("DescribeInstances", {{"InstanceId.1", id}});
  EXPECT_EQ(gone->at("reservationSet/item/instancesSet/item/instanceState/name"), "terminated");
  EXPECT_EQ(gone->count("reservationSet/item/instancesSet/item/blockDeviceMapping/item"), 0u);
}

TEST_F(Ec2ServiceTest, SubnetsAskedForByIdComeInStoredOrderWithTheirZoneId) {
  auto a = call("DescribeSubnets", {{"SubnetId.1", kPrivateB}, {"SubnetId.2", kGwSubnet}, {"SubnetId.3", kPrivateA}});
  ASSERT_EQ(a->count("subnetSet/item"), 3u);
  EXPECT_EQ(a->at("subnetSet/item[1]/subnetId"), kGwSubnet);
  EXPECT_EQ(a->at("subnetSet/item[2]/subnetId"), kPrivateA);
  EXPECT_EQ(a->at("subnetSet/item[3]/subnetId"), kPrivateB);
  EXPECT_EQ(a->at("subnetSet/item[1]/availabilityZone"), "us-east-1a");
  EXPECT_EQ(a->at("subnetSet/item[1]/availabilityZoneId"), "use1-az1");
  auto by_zone_id =
      call("DescribeSubnets", {{"Filter.1.Name", "availability-zone-id"}, {"Filter.1.Value.1", "use1-az1"}});
  EXPECT_EQ(by_zone_id->code, "");
  for (auto n : by_zone_id->doc.select_nodes("//subnetSet/item/availabilityZone"))
    EXPECT_EQ(std::string(n.node().text().as_string()), "us-east-1a");
  EXPECT_GT(by_zone_id->count("subnetSet/item"), 0u);
}

TEST(Ec2ZoneIds, FollowEc2sNaming) {
  EXPECT_EQ(ec2::zone_id_of("us-east-1a"), "use1-az1");
  EXPECT_EQ(ec2::zone_id_of("us-west-2d"), "usw2-az4");
  EXPECT_EQ(ec2::zone_id_of("ap-southeast-2c"), "apse2-az3");
  EXPECT_EQ(ec2::zone_id_of("eu-central-1b"), "euc1-az2");
  EXPECT_EQ(ec2::zone_id_of("us-east-1-bos-1a"), "");
  EXPECT_EQ(ec2::zone_id_of("us-east-1"), "");
}

TEST_F(Ec2ServiceTest, DeletedNatGatewayStillNamesItsInterfaceAndAllocation) {
  load("natgw.json");
  auto a = call("DescribeNatGateways", {{"NatGatewayId.1", "nat-0c5b0c0d0e0f00021"}});
  ASSERT_EQ(a->count("natGatewaySet/item"), 1u);
  EXPECT_EQ(a->at("natGatewaySet/item/state"), "deleted");
  const std::string address = "natGatewaySet/item/natGatewayAddressSet/item/";
  EXPECT_EQ(a->at(address + "networkInterfaceId").rfind("eni-", 0), 0u);
  EXPECT_EQ(a->at(address + "allocationId").rfind("eipalloc-", 0), 0u);
  EXPECT_EQ(a->at(address + "privateIp"), "10.30.0.200");
  EXPECT_EQ(a->at(address + "publicIp"), "198.51.100.39");
  // Its interface no longer exists.
  EXPECT_EQ(error("DescribeNetworkInterfaces", {{"NetworkInterfaceId.1", a->at(address + "networkInterfaceId")}}),
            "InvalidNetworkInterfaceID.NotFound");
}

TEST_F(Ec2ServiceTest, AccountAttributesAreTheScenariosAndHoldTheAddressQuota) {
  // None stated: none answered, and addresses have no limit.
  EXPECT_EQ(call("DescribeAccountAttributes")->count("accountAttributeSet/item"), 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(error("AllocateAddress"), "");

  load("spoke.json", [](Json& s) {
    s["ec2"]["account_attributes"] = {{"vpc-max-elastic-ips", 2}, {"supported-platforms", {"VPC"}}};
  });
  auto quota = call("DescribeAccountAttributes", {{"AttributeName.1", "vpc-max-elastic-ips"}});
  ASSERT_EQ(quota->count("accountAttributeSet/item"), 1u);
  EXPECT_EQ(quota->at("accountAttributeSet/item/attributeName"), "vpc-max-elastic-ips");
  EXPECT_EQ(quota->at("accountAttributeSet/item/attributeValueSet/item/attributeValue"), "2");
  EXPECT_EQ(call("DescribeAccountAttributes")->count("accountAttributeSet/item"), 2u);
  EXPECT_EQ(error("AllocateAddress"), "");
  EXPECT_EQ(error("AllocateAddress"), "");
  EXPECT_EQ(error("AllocateAddress"), "AddressLimitExceeded");
  EXPECT_EQ(call("DescribeAddresses")->count("addressesSet/item"), 2u);
}

TEST_F(Ec2ServiceTest, InstanceTypesCarryTheirArchitecturesAndZonesTheirOfferings) {
  auto types = call("DescribeInstanceTypes", {{"InstanceType.1", "t3.micro"}, {"InstanceType.2", "t4g.micro"}});
  ASSERT_EQ(types->count("instanceTypeSet/item"), 2u);
  EXPECT_EQ(types->at("instanceTypeSet/item[1]/instanceType"), "t3.micro");
  EXPECT_EQ(types->at("instanceTypeSet/item[1]/processorInfo/supportedArchitectures/item"), "x86_64");
  EXPECT_EQ(types->at("instanceTypeSet/item[2]/processorInfo/supportedArchitectures/item"), "arm64");
  auto unknown = call("DescribeInstanceTypes", {{"InstanceType.1", "t3.micro"}, {"InstanceType.2", "t9.huge"}});
  EXPECT_EQ(unknown->code, "InvalidInstanceType");
  EXPECT_NE(unknown->at("Errors/Error/Message").find("[t9.huge]"), std::string::npos);
  auto arm = call("DescribeInstanceTypes",
                  {{"Filter.1.Name", "processor-info.supported-architecture"}, {"Filter.1.Value.1", "arm64"}});
  EXPECT_EQ(arm->count("instanceTypeSet/item"), 4u);

  // Absent offerings: every type in every zone of the region.
  auto everywhere = call("DescribeInstanceTypeOfferings", {{"LocationType", "availability-zone"},
                                                           {"Filter.1.Name", "instance-type"},
                                                           {"Filter.1.Value.1", "t3.micro"}});
  EXPECT_EQ(everywhere->count("instanceTypeOfferingSet/item"), 2u);
  EXPECT_EQ(everywhere->at("instanceTypeOfferingSet/item[1]/locationType"), "availability-zone");
  EXPECT_EQ(everywhere->at("instanceTypeOfferingSet/item[2]/location"), "us-east-1b");
  auto region = call("DescribeInstanceTypeOfferings", {{"Filter.1.Name", "instance-type"}, {"Filter.1.Value.1", "t3.*"}});
  EXPECT_EQ(region->at("instanceTypeOfferingSet/item[1]/location"), "us-east-1");
  EXPECT_EQ(error("DescribeInstanceTypeOfferings", {{"LocationType", "planet"}}), "InvalidParameterValue");

  load("spoke.json", [](Json& s) {
    s["ec2"]["instance_types"] = Json::array({"t3.micro", {{"name", "q9.tiny"}, {"architectures", {"arm64"}}}});
    s["ec2"]["instance_type_offerings"] = {{"us-east-1a", {"t3.micro", "q9.tiny"}}, {"us-east-1b", {"q9.tiny"}}};
  });
  EXPECT_EQ(call("DescribeInstanceTypes")->count("instanceTypeSet/item"), 2u);
  auto zone_ids = call("DescribeInstanceTypeOfferings", {{"LocationType", "availability-zone-id"},
                                                         {"Filter.1.Name", "instance-type"},
                                                         {"Filter.1.Value.1", "t3.micro"}});
  ASSERT_EQ(zone_ids->count("instanceTypeOfferingSet/item"), 1u);
  EXPECT_EQ(zone_ids->at("instanceTypeOfferingSet/item/location"), "use1-az1");
}

TEST_F(Ec2ServiceTest, LaunchesAreHeldToOfferingsArchitecturesAndFreeAddresses) {
  load("spoke.json", [](Json& s) {
    s["ec2"]["instance_type_offerings"] = {{"us-east-1a", {"t3.small", "t4g.micro"}}};
    for (auto& subnet : s["ec2"]["subnets"])
      if (subnet["id"] == kPrivateA) subnet["available_ip_address_count"] = 1;
  });
  auto unsupported = launch();
  EXPECT_EQ(unsupported->code, "Unsupported");
  EXPECT_NE(unsupported->at("Errors/Error/Message").find("(t3.micro) is not supported in your requested Availability "
                                                         "Zone (us-east-1a)"),
            std::string::npos);
  auto arm = launch({{"InstanceType", "t4g.micro"}});
  EXPECT_EQ(arm->code, "InvalidParameterValue");
  EXPECT_NE(arm->at("Errors/Error/Message").find("architecture 'x86_64' of the specified AMI"), std::string::npos);

  // The stated free count, taken by the launch; then none is left.
  auto private_a = [&] {
    return call("DescribeSubnets", {{"SubnetId.1", kPrivateA}})->at("subnetSet/item/availableIpAddressCount");
  };
  EXPECT_EQ(private_a(), "1");
  EXPECT_EQ(launch({{"InstanceType", "t3.small"}})->code, "");
  EXPECT_EQ(private_a(), "0");
  EXPECT_EQ(launch({{"InstanceType", "t3.small"}})->code, "InsufficientFreeAddressesInSubnet");

  // A DryRun launch changes nothing.
  auto dry = launch({{"InstanceType", "t3.small"}, {"DryRun", "true"}});
  EXPECT_EQ(dry->code, "DryRunOperation");
  EXPECT_EQ(call("DescribeInstances", {{"Filter.1.Name", "tag:Name"}, {"Filter.1.Value.1", "quorvane-test-ec2"}})
                ->count("reservationSet/item/instancesSet/item"),
            1u);
}

}  // namespace
}  // namespace qvn::sandbox
