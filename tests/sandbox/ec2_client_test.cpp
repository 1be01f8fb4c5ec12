// The sandbox's EC2 over HTTP, driven by the toolkit's typed EC2 client and
// its waiters the way the deployment and teardown flows use them: error
// codes per operation, the instance life cycle at a small time scale,
// Elastic IPs, idempotent launches, parallel launches and paging.
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "aws/waiters.hpp"
#include "ec2_test_server.hpp"

namespace qvn::sandbox {
namespace {

using namespace qvn::sandbox::testing;

const std::string kVpc = "vpc-0a5b0c0d0e0f00001";
const std::string kGwSubnet = "subnet-0a5b0c0d0e0f00001";   // us-east-1a, public
const std::string kGwSubnetB = "subnet-0a5b0c0d0e0f00002";  // us-east-1b, public
const std::string kPrivateA = "subnet-0a5b0c0d0e0f00011";
const std::string kPrivateA2 = "subnet-0a5b0c0d0e0f00012";
const std::string kPrivateB = "subnet-0a5b0c0d0e0f00021";
const std::string kTestName = "quorvane-test-ec2";

aws::Filter filter(const std::string& name, std::vector<std::string> values) {
  return aws::Filter{name, std::move(values)};
}

// A launch as the deployment makes it: gateway subnet first (with the SSH
// group when given), private test subnet second.
aws::RunInstancesRequest deploy_launch(const std::string& gw_subnet, const std::string& private_subnet,
                                       const std::string& sg = "") {
  aws::RunInstancesRequest r;
  r.InstanceType = "t3.micro";
  r.MinCount = r.MaxCount = 1;
  r.ImageId = kImage;
  r.TagSpecifications = {{"instance", {aws::Tag{"Name", kTestName}}}};
  aws::InstanceNetworkInterfaceSpecification gw, priv;
  gw.DeviceIndex = 0;
  gw.SubnetId = gw_subnet;
  if (!sg.empty()) gw.Groups = {sg};
  priv.DeviceIndex = 1;
  priv.SubnetId = private_subnet;
  r.NetworkInterfaces = {gw, priv};
  return r;
}

aws::DescribeInstancesRequest by_id(const std::string& id) {
  aws::DescribeInstancesRequest r;
  r.InstanceIds = {id};
  return r;
}

aws::DescribeInstanceStatusRequest status_of(const std::string& id, bool all = false) {
  aws::DescribeInstanceStatusRequest r;
  r.InstanceIds = {id};
  if (all) r.IncludeAllInstances = true;
  return r;
}

// The deployment's lookup of its instance in a subnet.
aws::DescribeInstancesRequest tool_instances_in(const std::string& subnet) {
  aws::DescribeInstancesRequest r;
  r.Filters = {filter("tag:Name", {kTestName}), filter("subnet-id", {subnet})};
  return r;
}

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

class Ec2ClientTest : public SandboxServerTest {
 protected:
  void SetUp() override { start(quick("spoke.json")); }

  std::string launch(const aws::RunInstancesRequest& r) {
    auto res = ec2().run_instances(r);
    EXPECT_EQ(res.Instances.size(), 1u);
    return res.Instances.empty() ? "" : res.Instances[0].InstanceId.value_or("");
  }
  aws::Instance describe(const std::string& id) {
    auto res = ec2().describe_instances(by_id(id));
    if (res.Reservations.empty() || res.Reservations[0].Instances.empty()) {
      ADD_FAILURE() << id << " not described";
      return {};
    }
    return res.Reservations[0].Instances[0];
  }
  std::string state_of(const std::string& id) {
    return describe(id).State.value_or(aws::InstanceState{}).Name.value_or("");
  }
  void terminate(const std::string& id) {
    aws::TerminateInstancesRequest t;
    t.InstanceIds = {id};
    ec2().terminate_instances(t);
  }
  std::string make_group(const std::string& name) {
    aws::CreateSecurityGroupRequest g;
    g.Description = "Quorvane test ec2";
    g.GroupName = name;
    g.VpcId = kVpc;
    g.TagSpecifications = {{"security-group", {aws::Tag{"Name", name}}}};
    return ec2().create_security_group(g).GroupId.value_or("");
  }
};

// ---- key pairs -------------------------------------------------------------

TEST_F(Ec2ClientTest, KeyPairsAreUniqueByNameAndDeletingTwiceIsAccepted) {
  const std::string name = "quorvane-test-ec2-key-pair-" + kVpc;
  aws::CreateKeyPairRequest create;
  create.KeyName = name;
  create.TagSpecifications = {{"key-pair", {aws::Tag{"Name", name}}}};
  auto made = ec2().create_key_pair(create);
  EXPECT_EQ(made.KeyMaterial.value_or("").rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(refusal([&] { ec2().create_key_pair(create); }), "InvalidKeyPair.Duplicate");

  aws::DescribeKeyPairsRequest lookup;
  lookup.Filters = {filter("key-name", {name})};
  auto found = ec2().describe_key_pairs(lookup).KeyPairs;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].KeyPairId, made.KeyPairId);
  EXPECT_EQ(found[0].KeyFingerprint, made.KeyFingerprint);

  aws::DeleteKeyPairRequest del;
  del.KeyName = name;
  EXPECT_EQ(refusal([&] { ec2().delete_key_pair(del); }), "");
  EXPECT_EQ(refusal([&] { ec2().delete_key_pair(del); }), "");  // EC2 does not mind
  EXPECT_TRUE(ec2().describe_key_pairs(lookup).KeyPairs.empty());
  aws::DescribeKeyPairsRequest by_name;
  by_name.KeyNames = {name};
  EXPECT_EQ(refusal([&] { ec2().describe_key_pairs(by_name); }), "InvalidKeyPair.NotFound");
  auto run = deploy_launch(kGwSubnet, kPrivateA);
  run.KeyName = name;
  EXPECT_EQ(refusal([&] { ec2().run_instances(run); }), "InvalidKeyPair.NotFound");
}

// ---- security groups -------------------------------------------------------

TEST_F(Ec2ClientTest, SecurityGroupNamesAndRulesAreUnique) {
  aws::DescribeSecurityGroupsRequest lookup;
  lookup.Filters = {filter("vpc-id", {kVpc}), filter("group-name", {"quorvane-test-ec2-sg"})};
  EXPECT_TRUE(ec2().describe_security_groups(lookup).SecurityGroups.empty());  // not an error

  const std::string sg = make_group("quorvane-test-ec2-sg");
  EXPECT_EQ(sg.rfind("sg-", 0), 0u);
  EXPECT_EQ(refusal([&] { make_group("quorvane-test-ec2-sg"); }), "InvalidGroup.Duplicate");
  auto found = ec2().describe_security_groups(lookup).SecurityGroups;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].GroupId, sg);

  aws::AuthorizeSecurityGroupIngressRequest ssh;
  ssh.GroupId = sg;
  ssh.IpPermissions = {{22, "tcp", {{"203.0.113.7/32", "SSH access"}}, 22, {}}};
  EXPECT_TRUE(ec2().authorize_security_group_ingress(ssh).Return.value_or(false));
  EXPECT_EQ(refusal([&] { ec2().authorize_security_group_ingress(ssh); }), "InvalidPermission.Duplicate");
  auto other_peer = ssh;
  other_peer.IpPermissions[0].IpRanges = {{"198.51.100.0/24", std::nullopt}};
  EXPECT_EQ(refusal([&] { ec2().authorize_security_group_ingress(other_peer); }), "");
  auto other_port = ssh;
  other_port.IpPermissions[0].FromPort = other_port.IpPermissions[0].ToPort = 443;
  EXPECT_EQ(refusal([&] { ec2().authorize_security_group_ingress(other_port); }), "");

  // The private-interface group's rule: every protocol from the VPC.
  const std::string inner = make_group("quorvane-test-ec2-private-interface-sg");
  aws::AuthorizeSecurityGroupIngressRequest all;
  all.GroupId = inner;
  all.IpPermissions = {{std::nullopt, "-1", {{"10.10.0.0/16", std::nullopt}}, std::nullopt, {}}};
  EXPECT_EQ(refusal([&] { ec2().authorize_security_group_ingress(all); }), "");
  EXPECT_EQ(refusal([&] { ec2().authorize_security_group_ingress(all); }), "InvalidPermission.Duplicate");

  aws::DescribeSecurityGroupsRequest by_group;
  by_group.GroupIds = {sg};
  auto rules = ec2().describe_security_groups(by_group).SecurityGroups.at(0).IpPermissions;
  EXPECT_EQ(rules.size(), 3u);

  aws::DescribeSecurityGroupsRequest missing;
  missing.GroupIds = {"sg-0000000000000dead"};
  EXPECT_EQ(refusal([&] { ec2().describe_security_groups(missing); }), "InvalidGroup.NotFound");
  aws::DeleteSecurityGroupRequest del_missing;
  del_missing.GroupId = "sg-0000000000000dead";
  EXPECT_EQ(refusal([&] { ec2().delete_security_group(del_missing); }), "InvalidGroup.NotFound");
  aws::AuthorizeSecurityGroupIngressRequest to_missing = ssh;
  to_missing.GroupId = "sg-0000000000000dead";
  EXPECT_EQ(refusal([&] { ec2().authorize_security_group_ingress(to_missing); }), "InvalidGroup.NotFound");
}

TEST_F(Ec2ClientTest, GroupInUseCannotBeDeletedUntilItsInstanceHasTerminated) {
  const std::string sg = make_group("quorvane-test-ec2-sg");
  const std::string id = launch(deploy_launch(kGwSubnet, kPrivateA, sg));
  aws::DeleteSecurityGroupRequest del;
  del.GroupId = sg;
  EXPECT_EQ(refusal([&] { ec2().delete_security_group(del); }), "DependencyViolation");
  terminate(id);
  EXPECT_EQ(refusal([&] { ec2().delete_security_group(del); }), "DependencyViolation");  // shutting down
  aws::wait_instance_terminated(ec2(), by_id(id));
  EXPECT_EQ(refusal([&] { ec2().delete_security_group(del); }), "");
  EXPECT_EQ(refusal([&] { ec2().delete_security_group(del); }), "InvalidGroup.NotFound");
}

// ---- launches ----------------------------------------------------------------

TEST_F(Ec2ClientTest, RefusedLaunchesCarryEc2CodesAndLaunchNothing) {
  auto type = deploy_launch(kGwSubnet, kPrivateA);
  type.InstanceType = "t3.gigantic";
  EXPECT_EQ(refusal([&] { ec2().run_instances(type); }), "InvalidParameterValue");
  EXPECT_EQ(refusal([&] { ec2().run_instances(deploy_launch(kGwSubnet, "subnet-0000000000000dead")); }),
            "InvalidSubnetID.NotFound");
  EXPECT_EQ(refusal([&] { ec2().run_instances(deploy_launch(kGwSubnet, kPrivateA, "sg-0000000000000dead")); }),
            "InvalidGroup.NotFound");
  auto image = deploy_launch(kGwSubnet, kPrivateA);
  image.ImageId = "ami-0b7d0c1e2f3a4b5c7";
  EXPECT_EQ(refusal([&] { ec2().run_instances(image); }), "InvalidAMIID.NotFound");
  // Interfaces of one instance live in one zone.
  EXPECT_EQ(refusal([&] { ec2().run_instances(deploy_launch(kGwSubnet, kPrivateB)); }), "InvalidParameterCombination");

  aws::DescribeInstancesRequest ours;
  ours.Filters = {filter("tag:Name", {kTestName})};
  EXPECT_TRUE(ec2().describe_instances(ours).Reservations.empty());
  EXPECT_EQ(ec2().describe_network_interfaces().NetworkInterfaces.size(), 2u);  // the gateways' only
}

TEST_F(Ec2ClientTest, UnknownAndMalformedInstanceIds) {
  aws::TerminateInstancesRequest t;
  t.InstanceIds = {"i-0123456789abcdef0"};
  EXPECT_EQ(refusal([&] { ec2().terminate_instances(t); }), "InvalidInstanceID.NotFound");
  t.InstanceIds = {"i-12345"};
  EXPECT_EQ(refusal([&] { ec2().terminate_instances(t); }), "InvalidInstanceID.Malformed");
  EXPECT_EQ(refusal([&] { ec2().describe_instances(by_id("i-0123456789abcdef0")); }), "InvalidInstanceID.NotFound");
  EXPECT_EQ(refusal([&] { ec2().describe_instance_status(status_of("i-0123456789abcdef0")); }),
            "InvalidInstanceID.NotFound");
  EXPECT_EQ(refusal([&] { ec2().describe_instances(by_id("web-1")); }), "InvalidInstanceID.Malformed");
  // One unknown id among known ones fails the whole request.
  aws::DescribeInstancesRequest mixed;
  mixed.InstanceIds = {"i-0a5b0c0d0e0f00001", "i-0123456789abcdef0"};
  EXPECT_EQ(refusal([&] { ec2().describe_instances(mixed); }), "InvalidInstanceID.NotFound");
}

TEST_F(Ec2ClientTest, NewInstanceProfileIsRefusedUntilItHasPropagated) {
  Json scenario = quick("spoke.json");
  scenario["timings"]["instance_profile_propagation_seconds"] = 100;
  server->load_scenario(scenario);
  FixedProfiles profiles;
  profiles.created["quorvane-test-ec2-instance-profile"] = core::now();
  server->world().profiles = &profiles;
  auto run = deploy_launch(kGwSubnet, kPrivateA);
  run.IamInstanceProfile = aws::IamInstanceProfileSpecification{std::nullopt, "quorvane-test-ec2-instance-profile"};
  EXPECT_EQ(refusal([&] { ec2().run_instances(run); }), "InvalidParameterValue");

  // The deployment retries such refusals: once the profile has propagated it goes through.
  std::this_thread::sleep_for(std::chrono::duration<double>(110 * kScale));
  auto res = ec2().run_instances(run);
  ASSERT_EQ(res.Instances.size(), 1u);
  EXPECT_EQ(res.Instances[0].IamInstanceProfile.value_or(aws::IamInstanceProfile{}).Arn,
            "arn:aws:iam::123456789012:instance-profile/quorvane-test-ec2-instance-profile");

  auto unknown = run;
  unknown.IamInstanceProfile->Name = "no-such-profile";
  EXPECT_EQ(refusal([&] { ec2().run_instances(unknown); }), "InvalidParameterValue");
  server->world().profiles = nullptr;
}

// ---- life cycle and waiters --------------------------------------------------

TEST_F(Ec2ClientTest, TwoInterfaceLaunchBecomesOkWithoutPublicAddressAndTakesItsInterfacesAlong) {
  auto started = ec2().run_instances(deploy_launch(kGwSubnet, kPrivateA));
  ASSERT_EQ(started.Instances.size(), 1u);
  const std::string id = started.Instances[0].InstanceId.value_or("");
  EXPECT_EQ(started.Instances[0].State->Name, "pending");
  EXPECT_EQ(started.Instances[0].State->Code, 0);

  // Not running yet: listed only when all instances are asked for.
  EXPECT_TRUE(ec2().describe_instance_status(status_of(id)).InstanceStatuses.empty());
  auto all = ec2().describe_instance_status(status_of(id, true)).InstanceStatuses;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].InstanceState->Name, "pending");

  const auto before = std::chrono::steady_clock::now();
  aws::wait_instance_status_ok(ec2(), status_of(id));
  // Pending and initializing take 60 sandbox seconds together.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::duration<double>(50 * kScale));
  auto status = ec2().describe_instance_status(status_of(id)).InstanceStatuses;
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].InstanceState->Name, "running");
  EXPECT_EQ(status[0].InstanceStatus->Status, "ok");
  EXPECT_EQ(status[0].SystemStatus->Status, "ok");

  const aws::Instance in = describe(id);
  EXPECT_FALSE(in.PublicIpAddress.has_value());
  ASSERT_EQ(in.NetworkInterfaces.size(), 2u);
  EXPECT_EQ(in.NetworkInterfaces[0].SubnetId, kGwSubnet);
  EXPECT_EQ(in.NetworkInterfaces[1].SubnetId, kPrivateA);
  EXPECT_EQ(in.NetworkInterfaces[1].PrivateIpAddress.value_or("").rfind("10.10.10.", 0), 0u);
  for (const auto& eni : in.NetworkInterfaces) EXPECT_FALSE(eni.Association.has_value());
  EXPECT_EQ(ec2().describe_instances(tool_instances_in(kGwSubnet)).Reservations.size(), 1u);

  aws::DescribeNetworkInterfacesRequest attached;
  attached.Filters = {filter("attachment.instance-id", {id})};
  EXPECT_EQ(ec2().describe_network_interfaces(attached).NetworkInterfaces.size(), 2u);

  aws::TerminateInstancesRequest t;
  t.InstanceIds = {id};
  auto change = ec2().terminate_instances(t).TerminatingInstances;
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].PreviousState->Name, "running");
  EXPECT_EQ(change[0].CurrentState->Name, "shutting-down");
  EXPECT_TRUE(ec2().describe_instance_status(status_of(id)).InstanceStatuses.empty());

  aws::wait_instance_terminated(ec2(), by_id(id));
  EXPECT_EQ(state_of(id), "terminated");
  EXPECT_TRUE(ec2().describe_network_interfaces(attached).NetworkInterfaces.empty());
  aws::DescribeNetworkInterfacesRequest in_private;
  in_private.Filters = {filter("subnet-id", {kPrivateA})};
  EXPECT_TRUE(ec2().describe_network_interfaces(in_private).NetworkInterfaces.empty());
  // Terminating again is accepted.
  EXPECT_EQ(ec2().terminate_instances(t).TerminatingInstances.at(0).CurrentState->Name, "terminated");
}

TEST_F(Ec2ClientTest, TerminatedInstanceIsListedForAWhileAndThenGone) {
  server->load_scenario(quick("spoke.json", 100));
  const std::string id = launch(deploy_launch(kGwSubnet, kPrivateA));
  aws::wait_instance_status_ok(ec2(), status_of(id));
  terminate(id);
  aws::wait_instance_terminated(ec2(), by_id(id));

  // The deployment's lookup still finds it; the teardown's count of live ones does not.
  auto listed = ec2().describe_instances(tool_instances_in(kGwSubnet)).Reservations;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Instances.at(0).State->Name, "terminated");
  EXPECT_TRUE(ec2().describe_instance_status(status_of(id)).InstanceStatuses.empty());
  aws::DescribeInstancesRequest live;
  live.Filters = {filter("tag:Name", {kTestName}), filter("vpc-id", {kVpc}),
                  filter("instance-state-name", {"running", "stopped", "stopping"})};
  EXPECT_TRUE(ec2().describe_instances(live).Reservations.empty());

  std::this_thread::sleep_for(std::chrono::duration<double>(110 * kScale));
  EXPECT_TRUE(ec2().describe_instances(tool_instances_in(kGwSubnet)).Reservations.empty());
  EXPECT_EQ(refusal([&] { ec2().describe_instances(by_id(id)); }), "InvalidInstanceID.NotFound");
}

TEST_F(Ec2ClientTest, WaitersStopOnStatesThatCannotLeadToSuccess) {
  const std::string id = launch(deploy_launch(kGwSubnet, kPrivateA));
  try {
    aws::wait_instance_terminated(ec2(), by_id(id));  // pending is a failure for this waiter
    ADD_FAILURE() << "waited for a pending instance to terminate";
  } catch (const aws::WaiterError& e) {
    EXPECT_EQ(e.reason(), aws::WaiterError::Reason::TerminalFailure);
  }
  // An unknown id keeps the status waiter polling until it gives up.
  try {
    aws::wait_instance_status_ok(ec2(), status_of("i-0123456789abcdef0"), {std::chrono::seconds(1), 3});
    ADD_FAILURE() << "an unknown instance passed its status checks";
  } catch (const aws::WaiterError& e) {
    EXPECT_EQ(e.reason(), aws::WaiterError::Reason::MaxAttempts);
  }
  EXPECT_EQ(get_json("/_sandbox/requests?operation=DescribeInstanceStatus")["requests"].size(), 3u);
}

// ---- Elastic IPs -------------------------------------------------------------

TEST_F(Ec2ClientTest, ElasticIpOnTheGatewayInterfaceIsSeenAndReleasedAfterTermination) {
  const std::string id = launch(deploy_launch(kGwSubnet, kPrivateA));
  aws::wait_instance_status_ok(ec2(), status_of(id));
  const std::string gw_eni = describe(id).NetworkInterfaces.at(0).NetworkInterfaceId.value_or("");

  aws::AllocateAddressRequest alloc;
  alloc.Domain = "vpc";
  alloc.TagSpecifications = {{"elastic-ip", {aws::Tag{"Name", "quorvane-test-ec2-eip"}}}};
  auto eip = ec2().allocate_address(alloc);
  const std::string ip = eip.PublicIp.value_or("");
  const std::string alloc_id = eip.AllocationId.value_or("");
  ASSERT_FALSE(ip.empty());
  aws::AssociateAddressRequest assoc;
  assoc.AllocationId = alloc_id;
  assoc.NetworkInterfaceId = gw_eni;
  EXPECT_FALSE(ec2().associate_address(assoc).AssociationId.value_or("").empty());

  // Seen on the instance and on exactly one of its interfaces.
  const aws::Instance in = describe(id);
  EXPECT_EQ(in.PublicIpAddress, ip);
  int associated = 0;
  for (const auto& eni : in.NetworkInterfaces) {
    if (!eni.Association) continue;
    ++associated;
    EXPECT_EQ(eni.NetworkInterfaceId, gw_eni);
    EXPECT_EQ(eni.Association->PublicIp, ip);
  }
  EXPECT_EQ(associated, 1);
  aws::DescribeNetworkInterfacesRequest by_ip;
  by_ip.Filters = {filter("addresses.association.public-ip", {ip})};
  EXPECT_EQ(ec2().describe_network_interfaces(by_ip).NetworkInterfaces.at(0).NetworkInterfaceId, gw_eni);

  // The teardown's lookup: by instance id and public address.
  aws::DescribeAddressesRequest lookup;
  lookup.Filters = {filter("instance-id", {id})};
  lookup.PublicIps = {ip};
  auto found = ec2().describe_addresses(lookup).Addresses;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].AllocationId, alloc_id);
  EXPECT_EQ(found[0].NetworkInterfaceId, gw_eni);
  EXPECT_EQ(found[0].Tags.at(0).Value, "quorvane-test-ec2-eip");
  lookup.Filters = {filter("instance-id", {"i-0a5b0c0d0e0f00001"})};
  EXPECT_TRUE(ec2().describe_addresses(lookup).Addresses.empty());

  aws::ReleaseAddressRequest release;
  release.AllocationId = alloc_id;
  EXPECT_EQ(refusal([&] { ec2().release_address(release); }), "InvalidIPAddress.InUse");
  aws::AssociateAddressRequest bad = assoc;
  bad.AllocationId = "eipalloc-0000000000000dead";
  EXPECT_EQ(refusal([&] { ec2().associate_address(bad); }), "InvalidAllocationID.NotFound");

  terminate(id);
  aws::wait_instance_terminated(ec2(), by_id(id));
  aws::DescribeAddressesRequest by_alloc;
  by_alloc.AllocationIds = {alloc_id};
  auto after = ec2().describe_addresses(by_alloc).Addresses;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].AssociationId.has_value());
  EXPECT_FALSE(after[0].InstanceId.has_value());
  EXPECT_EQ(refusal([&] { ec2().release_address(release); }), "");
  EXPECT_EQ(refusal([&] { ec2().release_address(release); }), "InvalidAllocationID.NotFound");
  EXPECT_EQ(refusal([&] { ec2().describe_addresses(by_alloc); }), "InvalidAllocationID.NotFound");
}

TEST_F(Ec2ClientTest, LaunchStopsAtTheSubnetsFreeAddressesAndBelowMinCountLaunchesNothing) {
  Json scenario = quick("spoke.json");
  for (auto& s : scenario["ec2"]["subnets"])
    if (s["id"] == kPrivateA2) s["cidr"] = "10.10.11.0/28";  // 11 usable addresses
  server->load_scenario(scenario);
  auto count_in = [&](const std::string& subnet) {
    aws::DescribeNetworkInterfacesRequest r;
    r.Filters = {filter("subnet-id", {subnet})};
    return ec2().describe_network_interfaces(r).NetworkInterfaces.size();
  };
  aws::RunInstancesRequest many;
  many.MinCount = 1;
  many.MaxCount = 20;
  many.ImageId = kImage;
  many.SubnetId = kPrivateA2;
  EXPECT_EQ(ec2().run_instances(many).Instances.size(), 11u);
  EXPECT_EQ(count_in(kPrivateA2), 11u);

  many.MinCount = many.MaxCount = 2;
  EXPECT_EQ(refusal([&] { ec2().run_instances(many); }), "InsufficientFreeAddressesInSubnet");
  // The second interface finds no address: the first one is not left behind.
  EXPECT_EQ(refusal([&] { ec2().run_instances(deploy_launch(kGwSubnet, kPrivateA2)); }),
            "InsufficientFreeAddressesInSubnet");
  EXPECT_EQ(count_in(kGwSubnet), 1u);  // the gateway's own
  EXPECT_EQ(count_in(kPrivateA2), 11u);
  aws::DescribeInstanceStatusRequest all;
  all.IncludeAllInstances = true;
  EXPECT_EQ(ec2().describe_instance_status(all).InstanceStatuses.size(), 2u + 11u);
}

// ---- idempotency, concurrency, paging ----------------------------------------

TEST_F(Ec2ClientTest, ClientTokenMakesALaunchIdempotent) {
  auto run = deploy_launch(kGwSubnet, kPrivateA);
  run.ClientToken = "deploy-token-1";
  const std::string first = launch(run);
  EXPECT_EQ(launch(run), first);
  EXPECT_EQ(ec2().describe_instances(tool_instances_in(kGwSubnet)).Reservations.size(), 1u);

  auto changed = run;
  changed.InstanceType = "t3.small";
  EXPECT_EQ(refusal([&] { ec2().run_instances(changed); }), "IdempotentParameterMismatch");

  // Without a token of the caller's, the client makes a fresh one per launch.
  launch(deploy_launch(kGwSubnet, kPrivateA));
  launch(deploy_launch(kGwSubnet, kPrivateA));
  EXPECT_EQ(ec2().describe_instances(tool_instances_in(kGwSubnet)).Reservations.size(), 3u);
}

TEST_F(Ec2ClientTest, ParallelLaunchesGetDistinctInstancesAndAddresses) {
  const std::vector<std::pair<std::string, std::string>> subnets = {{kGwSubnet, kPrivateA},  {kGwSubnet, kPrivateA2},
                                                                    {kGwSubnetB, kPrivateB}, {kGwSubnet, kPrivateA},
                                                                    {kGwSubnet, kPrivateA2}, {kGwSubnetB, kPrivateB}};
  std::vector<std::future<std::string>> workers;
  for (const auto& [gw, priv] : subnets)
    workers.push_back(
        std::async(std::launch::async, [this, gw = gw, priv = priv] { return launch(deploy_launch(gw, priv)); }));
  std::set<std::string> ids;
  for (auto& w : workers) ids.insert(w.get());
  EXPECT_EQ(ids.size(), subnets.size());

  std::set<std::string> addresses;
  size_t interfaces = 0;
  for (const auto& eni : ec2().describe_network_interfaces().NetworkInterfaces) {
    addresses.insert(eni.SubnetId.value_or("") + "/" + eni.PrivateIpAddress.value_or(""));
    ++interfaces;
  }
  EXPECT_EQ(interfaces, 2 + 2 * subnets.size());
  EXPECT_EQ(addresses.size(), interfaces);
}

TEST_F(Ec2ClientTest, PagedDescribesFollowEveryPage) {
  aws::DescribeSubnetsRequest subnets;
  subnets.MaxResults = 5;
  auto one = ec2().describe_subnets(subnets, aws::Pages::One);
  EXPECT_EQ(one.Subnets.size(), 5u);
  EXPECT_TRUE(one.NextToken.has_value());
  EXPECT_EQ(ec2().describe_subnets(subnets).Subnets.size(), 6u);

  for (int i = 0; i < 4; ++i) launch(deploy_launch(kGwSubnet, kPrivateA));
  aws::DescribeInstancesRequest instances;
  instances.MaxResults = 5;
  EXPECT_EQ(ec2().describe_instances(instances, aws::Pages::One).Reservations.size(), 5u);
  std::set<std::string> seen;
  for (const auto& r : ec2().describe_instances(instances).Reservations)
    for (const auto& in : r.Instances) seen.insert(in.InstanceId.value_or(""));
  EXPECT_EQ(seen.size(), 6u);

  aws::DescribeInstanceStatusRequest statuses;
  statuses.IncludeAllInstances = true;
  statuses.MaxResults = 5;
  EXPECT_EQ(ec2().describe_instance_status(statuses).InstanceStatuses.size(), 6u);
  aws::DescribeNetworkInterfacesRequest enis;
  enis.MaxResults = 5;
  EXPECT_EQ(ec2().describe_network_interfaces(enis).NetworkInterfaces.size(), 10u);
  // Ids and MaxResults do not go together.
  aws::DescribeInstancesRequest both = instances;
  both.InstanceIds = {*seen.begin()};
  EXPECT_EQ(refusal([&] { ec2().describe_instances(both); }), "InvalidParameterCombination");
}

}  // namespace
}  // namespace qvn::sandbox
