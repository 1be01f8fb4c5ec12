#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/deploy_support.hpp"

namespace qvn::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> tagList(const Json& request_parameters, const std::string& prefix) {
  std::vector<std::string> tags;
  for (int i = 1;; ++i) {
    const std::string key = prefix + ".Tag." + std::to_string(i) + ".Key";
    if (!request_parameters.contains(key)) return tags;
    tags.push_back(request_parameters.at(key).get<std::string>() + "=" +
                   request_parameters.value(prefix + ".Tag." + std::to_string(i) + ".Value", ""));
  }
}

class DeployFlowTest : public DeployAgainstSandbox {
 protected:
  // Instances take `seconds` (scaled like everything else) to pass their
  // status checks, so that a run can be stopped while it waits for them.
  void prepareSlowInstances(int count, double seconds) {
    prepare(count, [seconds](Json& scenario) { scenario["timings"]["status_initializing_seconds"] = seconds; });
  }

  // Starts a deployment, sends `signal` once the log shows `launches`
  // launched instances, and collects the program. Also answers how long the
  // program took to end after the signal.
  ProcessResult deployStoppedBy(int signal, int launches, std::chrono::milliseconds* wind_down = nullptr) {
    StartedProgram started =
        startProgram(programPath("probe_deploy"),
                     {"--test_config", "in.json", "--output_test_config", "out.json", "--region", "us-east-1"}, cwd(),
                     environment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (launchesLogged() >= launches) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(launchesLogged(), launches) << log();
    const auto sent = std::chrono::steady_clock::now();
    ::kill(started.pid, signal);
    ProcessResult result = *finishProgram(started);
    if (wind_down)
      *wind_down = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    return result;
  }

  int launchesLogged() const {
    if (!fs::exists(cwd() / "backups" / "log" / "quorvane_testlibs.log")) return 0;
    const std::string text = log();
    int count = 0;
    for (std::size_t at = text.find("  Instance quorvane-test-ec2 "); at != std::string::npos;
         at = text.find("  Instance quorvane-test-ec2 ", at + 1))
      ++count;
    return count;
  }

  // Temporary files anywhere below the run's folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(cwd())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".qvn-tmp.", 0) == 0 || name.find(".pem.") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  int recordedEntries() const {
    int recorded = 0;
    for (const auto& entry : output()) recorded += entry.contains("ec2_ip") && entry.contains("ec2_2nd_private_ip");
    return recorded;
  }
};

TEST_F(DeployFlowTest, ThreeSubnetsAreDeployedAndRecorded) {
  prepare(3);
  auto r = deploy({"--s3_bucket", "quorvane-backups-123456789012"});
  EXPECT_EQ(r.status, 0) << r.err;

  // The output keeps the input members and order and appends the addresses.
  ASSERT_TRUE(wrote());
  const std::string text = written();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  const auto out = output();
  ASSERT_EQ(out.size(), 3u);
  const auto state = ec2State();
  std::set<std::string> eips;
  for (const auto& address : state.at("addresses")) {
    if (address.at("tags").value("Name", "") == "quorvane-test-ec2-eip") eips.insert(address.at("public_ip"));
  }
  EXPECT_EQ(eips.size(), 3u) << "two interfaces get no public address: each instance gets an Elastic IP";
  for (std::size_t i = 0; i < 3; ++i) {
    auto expected = inputConfig()[i];
    ASSERT_TRUE(out[i].contains("ec2_ip")) << out[i].dump();
    ASSERT_TRUE(out[i].contains("ec2_2nd_private_ip")) << out[i].dump();
    expected["ec2_ip"] = out[i]["ec2_ip"];
    expected["ec2_2nd_private_ip"] = out[i]["ec2_2nd_private_ip"];
    EXPECT_EQ(out[i].dump(), expected.dump()) << "member order";
    EXPECT_TRUE(eips.count(out[i]["ec2_ip"].get<std::string>())) << out[i]["ec2_ip"];
    EXPECT_EQ(out[i]["ec2_2nd_private_ip"].get<std::string>().rfind("10.10." + std::to_string(100 + i) + ".", 0), 0u);
  }
  EXPECT_EQ(text, nlohmann::ordered_json(out).dump(2) + "\n") << "indent of 2, one final newline";

  // The instances: two interfaces (gateway subnet first), the tool's group,
  // key and image.
  const auto instances = toolInstances();
  ASSERT_EQ(instances.size(), 3u) << state.at("instances").dump();
  std::string sg_id;
  for (const auto& group : state.at("security_groups")) {
    if (group.at("name") == "quorvane-test-ec2-sg") {
      sg_id = group.at("id");
      ASSERT_EQ(group.at("ingress").size(), 1u);
      EXPECT_EQ(group.at("ingress")[0].at("from_port"), 22);
      EXPECT_EQ(group.at("ingress")[0].at("cidrs"), Json::array({kEchoAddress + "/32"}));
    }
  }
  ASSERT_FALSE(sg_id.empty());
  for (const auto& instance : instances) {
    EXPECT_EQ(instance.at("image"), "ami-0005e0cfe09cc9050");
    EXPECT_EQ(instance.at("key_name"), "quorvane-test-ec2-key-pair-" + kDeployVpc);
    EXPECT_EQ(instance.at("type"), "t3.micro");
    EXPECT_EQ(instance.at("state"), "running");
    ASSERT_EQ(instance.at("network_interfaces").size(), 2u);
  }
  for (const auto& launch : sandbox().requests("ec2", "RunInstances")) {
    const Json& p = launch.at("parameters");
    EXPECT_EQ(p.value("NetworkInterface.1.DeviceIndex", ""), "0");
    EXPECT_EQ(p.value("NetworkInterface.1.SecurityGroupId.1", ""), sg_id);
    EXPECT_EQ(p.value("NetworkInterface.2.DeviceIndex", ""), "1");
    EXPECT_FALSE(p.contains("NetworkInterface.2.SecurityGroupId.1")) << "the private interface gets the default group";
    EXPECT_FALSE(p.contains("IamInstanceProfile.Name"));
    EXPECT_TRUE(p.contains("ClientToken"));
    EXPECT_EQ(tagList(p, "TagSpecification.1"), std::vector<std::string>{"Name=quorvane-test-ec2"});
  }

  // The key file: 0600, EC2's material and one newline.
  const fs::path key = cwd() / "backups" / kDeployVpc / ("quorvane-test-ec2-key-pair-" + kDeployVpc + ".pem");
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fileMode(key), 0600);
  const std::string pem = slurp(key);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(pem.substr(pem.size() - 2), "-\n");
  const auto backups = sandbox().requests("s3", "PutObject");
  ASSERT_EQ(backups.size(), 1u) << "the new key is backed up once";

  // Messages on standard error and in the log file.
  for (const std::string& message : std::vector<std::string>{
           "- Lookup AMI for al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64", "  ami-0005e0cfe09cc9050",
           "- Create quorvane-test-ec2 in private " + extraSubnetId('f', 0),
           "  No ec2 with tag Name:quorvane-test-ec2 found in " + extraSubnetId('e', 2),
           "- Created quorvane-test-ec2 in " + extraSubnetId('f', 1),
           "  public ip: ", "  ip in private subnet: 10.10.102."}) {
    EXPECT_NE(r.err.find(message), std::string::npos) << message;
    EXPECT_TRUE(logged(message)) << message;
  }
  EXPECT_EQ(r.err.find("**Error**"), std::string::npos) << r.err;
}

TEST_F(DeployFlowTest, AnAssumedRoleIsAssumedAgainWhenItsCredentialsRunOutDuringSlowStatusChecks) {
  // The role's credentials last 3 s; the status checks take 4.5 s of real time.
  prepare(2, [](nlohmann::json& scenario) {
    scenario["sts"]["credential_lifetime_seconds"] = 3;
    scenario["timings"]["status_initializing_seconds"] = 450;
  });
  auto r = deploy({"--assume_role", "arn:aws:iam::123456789012:role/quorvane-deploy-role"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(toolInstances().size(), 2u);
  EXPECT_EQ(output().size(), 2u);
  EXPECT_EQ(r.err.find("ExpiredToken"), std::string::npos) << r.err;
  EXPECT_GT(sandbox().requests("sts", "AssumeRole").size(), 1u) << "the role was assumed again";
}

// What a CI job reads after the tests: the failing subnet named with its
// reason, a JUnit report a schema check accepts, JSON, private scratch files.
TEST_F(DeployFlowTest, TheResultsOfTheTestSubnetsAreCollectedForTheCiSystem) {
  prepare(2, [](nlohmann::json& scenario) {
    scenario["s3"]["buckets"][0]["objects"] = {{{"key", "log-spoke-0-ci.txt"}, {"body", "ping ok\n"}},
                                               {{"key", "result-spoke-0-ci.txt"}, {"body", "PASS\n"}}};
  });
  const std::vector<std::string> args{"--s3_bucket", "quorvane-backups-123456789012", "--test_config", "in.json",
                                      "--tag",       "ci",           "--region",      "us-east-1",
                                      "--scratch_folder", "scratch",   "--junit",       "results.xml",
                                      "--summary_json",   "results.json"};
  std::filesystem::create_directories(cwd() / "scratch");
  auto r = runProgram(programPath("qvn-collect-results"), args, cwd(), environment());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("1 of 2 subnets passed\n  FAILED " + extraSubnetId('f', 1) +
                       ": no result object s3://quorvane-backups-123456789012/result-spoke-1-ci.txt"),
            std::string::npos)
      << r.err;
  const auto summary = nlohmann::json::parse(slurp(cwd() / "results.json"));
  EXPECT_EQ(summary["exit_status"], 1);
  EXPECT_EQ(summary["subnets"].size(), 2u);
  EXPECT_EQ(summary["subnets"][0]["passed"], true);
  EXPECT_EQ(slurp(cwd() / "scratch" / "result.txt"), "PASS\n") << "the last subnet read";
  const std::string junit = slurp(cwd() / "results.xml");
  EXPECT_NE(junit.find("<testcase name=\"" + extraSubnetId('f', 0) + "\""), std::string::npos) << junit;
  const std::string check = "xmllint --noout --schema " + std::string(QVN_SOURCE_DIR) + "/tests/fixtures/junit.xsd " +
                            (cwd() / "results.xml").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << junit;
}

TEST_F(DeployFlowTest, ARepeatedDeploymentAdoptsTheRunningInstances) {
  prepare(2);
  ASSERT_EQ(deploy({"--tag_resource", "ci-job,A"}).status, 0);
  const auto first = output();
  fs::remove(cwd() / "out.json");
  sandbox().clearRequests();

  auto r = deploy({"--tag_resource", "ci-job,A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sandbox().requests("ec2", "RunInstances").empty());
  EXPECT_TRUE(sandbox().requests("ec2", "AllocateAddress").empty());
  EXPECT_TRUE(sandbox().requests("ec2", "CreateKeyPair").empty());
  EXPECT_TRUE(sandbox().requests("ec2", "CreateSecurityGroup").empty());
  EXPECT_EQ(toolInstances().size(), 2u);
  EXPECT_EQ(output(), first) << "the same addresses are recorded again";
  EXPECT_EQ(r.err.find("No ec2 with tag"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("whose tags differ"), std::string::npos) << "the same job's instances: " << r.err;

  // A dry run records the running instances' addresses too, and changes
  // nothing. Another job's tags: each adopted instance is named.
  fs::remove(cwd() / "out.json");
  sandbox().clearRequests();
  r = deploy({"--dry_run", "--tag_resource", "ci-job,B"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(changingRequests().empty());
  EXPECT_EQ(output(), first);
  for (const auto& entry : first) {
    const std::regex warning("  \\*\\*Warning\\*\\* " + entry.at("private_subnet_id").get<std::string>() +
                             ": adopted i-[0-9a-f]+, whose tags differ from --tag_resource: ci-job=A\n");
    EXPECT_TRUE(std::regex_search(r.err, warning)) << r.err;
    EXPECT_TRUE(std::regex_search(log(), warning)) << log();
  }
}

TEST_F(DeployFlowTest, ADeploymentAfterTheInstancesWereTerminatedLaunchesNewOnes) {
  prepare(1);
  ASSERT_EQ(deploy().status, 0);
  const std::string old_id = toolInstances().at(0).at("id");
  auto terminated = runProgram(programPath("qvn-aws"),
                               {"ec2", "terminate_instances", "--input", R"({"InstanceIds":[")" + old_id + R"("]})"},
                               cwd(), environment());
  ASSERT_EQ(terminated.status, 0) << terminated.err;
  fs::remove(cwd() / "out.json");
  sandbox().clearRequests();

  // The terminated instance is still listed by EC2, but it is not adopted.
  auto r = deploy();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(launches().size(), 1u);
  const auto instances = toolInstances();
  ASSERT_EQ(instances.size(), 2u);
  for (const auto& instance : instances) {
    EXPECT_EQ(instance.at("state"), instance.at("id") == old_id ? "terminated" : "running");
  }
  EXPECT_TRUE(output()[0].contains("ec2_2nd_private_ip"));
}

TEST_F(DeployFlowTest, ADryRunChangesNothingAndWritesTheInputBack) {
  prepare(2);
  auto r = deploy({"--dry_run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(changingRequests().empty()) << changingRequests().front().dump();
  EXPECT_FALSE(sandbox().requests("ec2", "DescribeImages").empty()) << "the image is still looked up";
  EXPECT_EQ(written(), nlohmann::ordered_json(inputConfig()).dump(2) + "\n");
  EXPECT_TRUE(toolInstances().empty());
}

TEST_F(DeployFlowTest, UserTagsFollowTheNameTagOnEveryResourceKind) {
  prepare(1);
  auto r = deploy({"--tag_resource", "team,qa,owner,me"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::pair<std::string, std::string>> kinds = {{"RunInstances", "quorvane-test-ec2"},
                                                                  {"CreateKeyPair", "quorvane-test-ec2-key-pair"},
                                                                  {"CreateSecurityGroup", "quorvane-test-ec2-sg"},
                                                                  {"AllocateAddress", "quorvane-test-ec2-eip"}};
  for (const auto& [operation, name] : kinds) {
    const auto requests = sandbox().requests("ec2", operation);
    ASSERT_FALSE(requests.empty()) << operation;
    std::vector<std::string> expected{"Name=" + name, "team=qa", "owner=me"};
    // An Elastic IP also names its VPC, after the user tags, so that the
    // teardown finds it when no instance holds it.
    if (operation == "AllocateAddress") expected.push_back("quorvane-vpc=" + kDeployVpc);
    EXPECT_EQ(tagList(requests.front().at("parameters"), "TagSpecification.1"), expected) << operation;
  }
}

TEST_F(DeployFlowTest, TheDefaultRoleIsCreatedOnceAndCarriedByEveryLaunch) {
  // A profile that EC2 sees only 30 (scaled) seconds after its creation:
  // the launches are refused until then and tried again 10 seconds apart.
  prepare(2, [](Json& scenario) { scenario["timings"]["instance_profile_propagation_seconds"] = 30; });
  auto r = deploy({"--ec2_role", "default"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sandbox().requests("iam", "CreatePolicy").size(), 1u);
  EXPECT_EQ(sandbox().requests("iam", "CreateRole").size(), 1u);
  EXPECT_EQ(sandbox().requests("iam", "CreateInstanceProfile").size(), 1u);
  EXPECT_NE(r.err.find("  Instance profile quorvane-test-ec2-instance-profile is not ready, retry in 10 sec"),
            std::string::npos);
  ASSERT_EQ(toolInstances().size(), 2u);
  for (const auto& instance : toolInstances()) {
    EXPECT_NE(instance.at("instance_profile").get<std::string>().find("quorvane-test-ec2-instance-profile"),
              std::string::npos);
  }
  for (const auto& launch : sandbox().requests("ec2", "RunInstances")) {
    EXPECT_EQ(launch.at("parameters").value("IamInstanceProfile.Name", ""), "quorvane-test-ec2-instance-profile");
  }
  EXPECT_EQ(output()[1].value("ec2_ip", "").empty(), false);
}

TEST_F(DeployFlowTest, ANamedRoleIsUsedThroughItsOwnProfile) {
  prepare(1, [](Json& scenario) {
    scenario["iam"]["roles"].push_back(
        {{"name", "tester-role"}, {"assume_role_policy", {{"Statement", Json::array()}}}});
    scenario["iam"]["roles"].push_back({{"name", "bare-role"}, {"assume_role_policy", {{"Statement", Json::array()}}}});
    scenario["iam"]["instance_profiles"].push_back(
        {{"name", "tester-role"}, {"roles", {"tester-role"}}, {"created_seconds_ago", 3600}});
  });
  auto r = deploy({"--ec2_role", "tester-role"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Assign role tester-role to quorvane-test-ec2"), std::string::npos);
  auto sent = launches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("parameters").value("IamInstanceProfile.Name", ""), "tester-role");
  EXPECT_TRUE(sandbox().requests("iam", "CreateRole").empty());

  // A role without a profile, and an unknown one: no launch, an ERROR each.
  fs::remove(cwd() / "out.json");
  prepare(1, [](Json&) {});
  sandbox().clearRequests();
  r = deploy({"--ec2_role", "bare-role"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  **Error** no instance profile found for role bare-role"), std::string::npos) << r.err;
  r = deploy({"--ec2_role", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  **Error** role not found nobody"), std::string::npos) << r.err;
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(wrote()) << "the output is written whatever the workers achieved";
}

TEST_F(DeployFlowTest, TheWorkflowKeyComesFromSsmThroughTheRoleOfTheIdentityDocument) {
  prepare(1, [](Json& scenario) { scenario["ec2"]["key_pairs"] = Json::array({{{"name", "quorvane-workflow-key"}}}); });
  auto r = deploy({"--workflow_account_role", "quorvane-workflow-role", "--key_name", "quorvane-workflow-key"},
                  {{"AWS_EC2_METADATA_DISABLED", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Use role arn:aws:iam::210987654321:role/quorvane-workflow-role for SSM access"),
            std::string::npos)
      << r.err;
  const auto assumed = sandbox().requests("sts", "AssumeRole");
  ASSERT_FALSE(assumed.empty());
  EXPECT_EQ(assumed[0].at("parameters").value("RoleSessionName", ""), "Quorvane_Workflow");
  const auto fetched = sandbox().requests("ssm", "GetParameter");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].value("region", ""), "us-west-2") << "the identity document's region";
  const fs::path key = cwd() / "quorvane-workflow-key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fileMode(key), 0600);
  EXPECT_TRUE(sandbox().requests("ec2", "CreateKeyPair").empty()) << "the named key pair is used as it is";
  auto sent = launches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("parameters").value("KeyName", ""), "quorvane-workflow-key");
}

TEST_F(DeployFlowTest, AnUnansweredIdentityDocumentEndsTheRunBeforeAnySession) {
  prepare(1, [](Json& scenario) { scenario["metadata"]["mode"] = "off"; });
  auto r = deploy({"--workflow_account_role", "quorvane-workflow-role"}, {{"AWS_EC2_METADATA_DISABLED", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  **Error** failed to deduce workflow account number from meta data"), std::string::npos)
      << r.err;
  EXPECT_TRUE(sandbox().requests("sts").empty());
  EXPECT_TRUE(changingRequests().empty());
  EXPECT_FALSE(wrote());
}

TEST_F(DeployFlowTest, ASkippedEntryIsReportedAndTheOthersAreDeployed) {
  prepare(2);
  auto config = inputConfig();
  config.push_back({{"nat_gw_id", "nat-0123"},
                    {"gw_private_ip", "10.10.0.5"},
                    {"gw_subnet_id", "subnet-0a5b0c0d0e0f00001"},
                    {"private_subnet_id", ""}});
  writeConfig(config);
  auto r = deploy();
  EXPECT_EQ(r.status, 1) << "the skip is logged at ERROR";
  EXPECT_NE(r.err.find("  **Error** Skip nat-0123 -- private_subnet_id not defined"), std::string::npos);
  const auto out = output();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].contains("ec2_ip"));
  EXPECT_TRUE(out[1].contains("ec2_ip"));
  EXPECT_EQ(out[2].dump(), config[2].dump());
  EXPECT_EQ(toolInstances().size(), 2u);
}

TEST_F(DeployFlowTest, AnImageThatIsNotFoundEndsTheRunBeforeAnyChange) {
  prepare(1);
  auto r = deploy({"--image", "no-such-image"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  **Error** Failed to find image no-such-image"), std::string::npos);
  EXPECT_TRUE(changingRequests().empty());
  EXPECT_FALSE(wrote());
}

// One refused call in one worker: the failure is named with its test subnet
// once on standard error and once in the log, a refused launch with its zone
// and instance type too, and the other workers go on. (A 5xx answer would
// be retried, and the one injected refusal not seen.)
struct WorkerFault {
  const char* operation;
  const char* code;
  int status;
  bool names_zone;
};

class WorkerFailureTest : public DeployFlowTest, public ::testing::WithParamInterface<WorkerFault> {};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST_P(WorkerFailureTest, IsNamedWithItsSubnetOnceOnStandardErrorAndOnceInTheLogAndTheOthersGoOn) {
  const WorkerFault fault = GetParam();
  prepare(3);
  sandbox().addFaults(Json{{"service", "ec2"},
                           {"operation", fault.operation},
                           {"error", {{"code", fault.code}, {"status", fault.status}, {"message", "injected"}}},
                           {"dry_run", false},
                           {"count", 1}});
  auto r = deploy();
  EXPECT_EQ(r.status, 1) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(  \*\*Error\*\* launch in (subnet-0f[0-9a-f]+)( \(zone [a-z0-9-]+, )"
                                                     R"(instance type [a-z0-9.]+\))?: .*)" +
                                                     std::string(fault.code))))
      << r.err;
  const std::string failed = m[1];
  EXPECT_EQ(m[2].matched, fault.names_zone) << m[0];
  if (fault.names_zone) {
    EXPECT_NE(m.str(0).find("(zone us-east-1"), std::string::npos) << m[0];
  }
  EXPECT_EQ(occurrences(r.err, fault.code), 1u) << r.err;
  EXPECT_EQ(occurrences(log(), fault.code), 1u) << log();
  EXPECT_TRUE(logged(m.str(0))) << log();
  int recorded = 0;
  for (const auto& entry : output()) {
    if (entry.at("private_subnet_id") == failed) {
      EXPECT_FALSE(entry.contains("ec2_ip"));
    } else {
      recorded += entry.contains("ec2_2nd_private_ip") ? 1 : 0;
    }
  }
  EXPECT_EQ(recorded, 2);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerFailureTest,
                         ::testing::Values(WorkerFault{"AssociateAddress", "InvalidNetworkInterfaceID.NotFound", 400, false},
                                           WorkerFault{"RunInstances", "InsufficientInstanceCapacity", 400, true},
                                           WorkerFault{"RunInstances", "UnauthorizedOperation", 403, true},
                                           WorkerFault{"RunInstances", "Unsupported", 400, true}));

TEST_F(DeployFlowTest, FiftySubnetsUnderEc2RateLimitsAreAllLaunched) {
  prepare(50, [](Json& scenario) { enableRateLimits(scenario); });
  auto r = deploy();
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(toolInstances().size(), 50u);
  int recorded = 0;
  for (const auto& entry : output()) recorded += entry.contains("ec2_2nd_private_ip") ? 1 : 0;
  EXPECT_EQ(recorded, 50);
  std::set<std::string> tokens;
  for (const auto& launch : sandbox().requests("ec2", "RunInstances")) {
    if (launch.value("error_code", "").empty()) tokens.insert(launch.at("parameters").value("ClientToken", ""));
  }
  EXPECT_EQ(tokens.size(), 50u) << "one accepted launch per subnet";
  int throttled = 0;
  for (const auto& launch : sandbox().requests("ec2", "RunInstances")) {
    throttled += launch.value("error_code", "") == "RequestLimitExceeded" ? 1 : 0;
  }
  EXPECT_GT(throttled, 0) << "the limits were not reached: the test shows nothing";
}

// The ERROR lines of a run's standard error.
std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> found;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.find("**Error**") != std::string::npos) found.push_back(line);
  return found;
}

TEST_F(DeployFlowTest, ADeploymentThatCannotSucceedSaysWhyBeforeItsFirstChange) {
  struct Case {
    const char* name;
    int subnets;
    std::function<void(Json&)> change;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int allocated = 0;  // Elastic IPs of someone else's, allocated first
  };
  const std::string gateway1 = extraSubnetId('e', 1);
  const std::string private1 = extraSubnetId('f', 1);
  const std::vector<Case> cases = {
      {"Elastic IP quota",
       4,
       [](Json& scenario) { scenario["ec2"]["account_attributes"]["vpc-max-elastic-ips"] = 5; },
       {},
       {"  **Error** Elastic IPs: this deployment needs 4 new addresses; the account allows 5 in us-east-1 "
        "(vpc-max-elastic-ips) and 2 are allocated"},
       2},
      {"type not offered in a zone",
       2,
       [](Json& scenario) {
         scenario["ec2"]["instance_type_offerings"] = {{"us-east-1a", {"t3.micro"}}, {"us-east-1b", {"t3.small"}}};
       },
       {},
       {"  **Error** Instance type: t3.micro is not offered in us-east-1b, the zone of gateway subnet " + gateway1},
       0},
      {"a test subnet without a free address",
       2,
       [private1](Json& scenario) {
         for (auto& subnet : scenario["ec2"]["subnets"])
           if (subnet["id"] == private1) subnet["available_ip_address_count"] = 0;
       },
       {},
       {"  **Error** Free addresses: subnet " + private1 + " has 0 free addresses; this deployment takes 1 there"},
       0},
      {"unknown instance type",
       1,
       {},
       {"--instance_type", "t9.huge"},
       {"  **Error** Instance type: t9.huge does not exist in us-east-1 (InvalidInstanceType)"},
       0},
      {"architecture of the image",
       1,
       {},
       {"--instance_type", "t4g.micro"},
       {"  **Error** Instance type: t4g.micro runs arm64, not x86_64, the architecture of image "
        "ami-0005e0cfe09cc9050"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetScenario();
    prepare(c.subnets, c.change);
    for (int i = 0; i < c.allocated; ++i)
      ASSERT_EQ(runProgram(programPath("qvn-aws"), {"ec2", "allocate_address"}, cwd(), environment()).status, 0);
    std::vector<std::string> dry_args = c.args;
    dry_args.push_back("--dry_run");
    const ProcessResult dry = deploy(dry_args);
    sandbox().clearRequests();
    std::vector<std::string> real_args = c.args;
    real_args.insert(real_args.end(), {"--summary-json", "summary.json"});
    const ProcessResult r = deploy(real_args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(errorLines(r.err), c.lines) << r.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    EXPECT_TRUE(changingRequests().empty()) << changingRequests().front().dump();
    EXPECT_TRUE(sandbox().requests("ec2", "RunInstances").empty()) << "not even a DryRun";
    EXPECT_TRUE(toolInstances().empty());
    EXPECT_NE(r.err.find("  Refused before the first change: nothing was changed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("to remove what was made"), std::string::npos) << r.err;
    const Json summary = Json::parse(slurp(cwd() / "summary.json"));
    EXPECT_EQ(summary.at("exit_status"), 1);
    for (const char* change : {"created", "adopted", "removed"}) EXPECT_TRUE(summary.at(change).empty()) << change;
    EXPECT_TRUE(summary.at("next_command").is_null()) << "nothing to revert";
    EXPECT_FALSE(wrote());
    // The dry run refuses with the same lines.
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_EQ(errorLines(dry.err), c.lines) << dry.err;
  }
}

TEST_F(DeployFlowTest, AnAdoptedDeploymentNeedsNoNewAddressesAndPassesWithNoSpareQuota) {
  // A quota of exactly what the first run takes.
  prepare(2, [](Json& scenario) { scenario["ec2"]["account_attributes"]["vpc-max-elastic-ips"] = "2"; });
  ProcessResult r = deploy();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Check what the deployment needs: 2 new instances, 2 new Elastic IPs"), std::string::npos);
  EXPECT_NE(r.err.find("  Launch permission: RunInstances is allowed"), std::string::npos) << r.err;
  const auto dry_runs = sandbox().requests("ec2", "RunInstances");
  ASSERT_EQ(dry_runs.size(), 3u) << "one DryRun, then one launch per subnet";
  EXPECT_TRUE(isDryRun(dry_runs.front()));
  EXPECT_EQ(dry_runs.front().value("error_code", ""), "DryRunOperation");
  EXPECT_LT(dry_runs.front().at("time").get<std::string>(), launches().front().at("time").get<std::string>());
  const auto first = output();

  fs::remove(cwd() / "out.json");
  sandbox().clearRequests();
  r = deploy();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Check what the deployment needs: 0 new instances, 0 new Elastic IPs"), std::string::npos);
  EXPECT_TRUE(sandbox().requests("ec2", "RunInstances").empty()) << "nothing to launch, no DryRun";
  EXPECT_TRUE(sandbox().requests("ec2", "DescribeAccountAttributes").empty()) << "no address needed, no quota read";
  EXPECT_EQ(output(), first);

  // The quota is real: one more address than it allows is refused by EC2.
  const ProcessResult extra = runProgram(programPath("qvn-aws"), {"ec2", "allocate_address"}, cwd(), environment());
  EXPECT_EQ(extra.status, 254);
  EXPECT_NE(extra.err.find("AddressLimitExceeded"), std::string::npos) << extra.err;
}

TEST_F(DeployFlowTest, ARefusedCheckIsSkippedWithItsWarning) {
  prepare(1, [](Json& scenario) {
    scenario["ec2"]["account_attributes"]["vpc-max-elastic-ips"] = 5;
    scenario["faults"].push_back({{"service", "ec2"},
                                  {"operation", "DescribeAccountAttributes"},
                                  {"error", {{"code", "UnauthorizedOperation"}, {"status", 403}, {"message", "no"}}}});
    scenario["faults"].push_back({{"service", "ec2"},
                                  {"operation", "DescribeInstanceTypeOfferings"},
                                  {"error", {{"code", "InvalidAction"}, {"status", 400}}}});
  });
  const ProcessResult r = deploy();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  **Warning** Elastic IPs not checked: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("UnauthorizedOperation"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  **Warning** Instance type t3.micro offerings not checked: "), std::string::npos) << r.err;
  EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
  EXPECT_EQ(toolInstances().size(), 1u);
}

TEST_F(DeployFlowTest, ALaunchThatIsNotAllowedEndsTheRunBeforeAnyInstanceExists) {
  const std::string message =
      "You are not authorized to perform this operation. Encoded authorization failure message: EXAMPLEx3Qk9L";
  prepare(2, [&message](Json& scenario) {
    scenario["faults"].push_back({{"service", "ec2"},
                                  {"operation", "RunInstances"},
                                  {"error", {{"code", "UnauthorizedOperation"}, {"status", 403}, {"message", message}}},
                                  {"count", 1}});
  });
  const ProcessResult r = deploy();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(errorLines(r.err),
            std::vector<std::string>{"  **Error** Launch permission: RunInstances is not allowed: " + message});
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(toolInstances().empty());
  // The group and the key pair were made first; the summary names the revert.
  EXPECT_FALSE(sandbox().requests("ec2", "CreateSecurityGroup").empty());
  EXPECT_NE(r.err.find("to remove what was made, run: probe_deploy --revert"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qvn::e2e

namespace qvn::e2e {
namespace {

TEST_F(DeployFlowTest, SigtermWhileWaitingEndsWith143TheRevertCommandAndAWholeOutput) {
  prepareSlowInstances(3, 500);
  std::chrono::milliseconds wind_down{};
  const ProcessResult r = deployStoppedBy(SIGTERM, 3, &wind_down);
  EXPECT_EQ(r.signal, 0) << "the program ends by itself";
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_LT(wind_down, std::chrono::seconds(4)) << "the waits end at once";
  const std::string notice =
      "  **Error** interrupted by SIGTERM; to remove what was made, run: probe_deploy --revert --test_config in.json "
      "--region us-east-1";
  EXPECT_NE(r.err.find(notice + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(logged(notice)) << log();

  // The output is written whole with what is done: nothing yet.
  ASSERT_TRUE(wrote());
  EXPECT_EQ(output(), inputConfig());
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(toolInstances().size(), 3u);

  // Deploying again adopts the instances that are still starting, waits for
  // them and records them all.
  sandbox().clearRequests();
  const ProcessResult again = deploy();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(sandbox().requests("ec2", "RunInstances").empty());
  EXPECT_EQ(recordedEntries(), 3) << written();
}

TEST_F(DeployFlowTest, SigintWhileLaunchesAreHeldThenSigtermStillLeavesTheOutputTheSummaryAndTheHint) {
  prepare(2);
  // 36 s of real time at the run's scale.
  sandbox().addHolds({{"service", "ec2"}, {"operation", "RunInstances"}, {"seconds", 3600}, {"count", 2}});
  StartedProgram started = startProgram(programPath("probe_deploy"),
                                        {"--test_config", "in.json", "--output_test_config", "out.json", "--region",
                                         "us-east-1", "--summary_json", "summary.json"},
                                        cwd(), environment());
  const auto heldBoth = [this] { return sandbox().holds().at("in_progress").size() >= 2; };
  for (int i = 0; i < 3000 && !heldBoth(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(heldBoth()) << log();

  // The first signal is told at once: what the run waits for, and what to run.
  ::kill(started.pid, SIGINT);
  const std::string revert = "probe_deploy --revert --test_config in.json --region us-east-1";
  const std::string told =
      "  **Alert** SIGINT: waiting for 2 calls in flight (RunInstances 2); a second signal "
      "abandons them; to remove what was made, run: " +
      revert;
  for (int i = 0; i < 100 && !logged(told); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(logged(told)) << log();

  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(started.pid, SIGTERM);
  const ProcessResult r = *finishProgram(started);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  sandbox().releaseHolds();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_NE(r.err.find("  **Error** interrupted by SIGINT, then SIGTERM (calls in flight abandoned); to remove what "
                       "was made, run: " +
                       revert + "\n"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(wrote());
  EXPECT_EQ(output(), inputConfig()) << "written whole, with nothing recorded yet";
  EXPECT_NE(r.err.find("probe_deploy: ended with status 143 after "), std::string::npos) << r.err;
  const auto summary = nlohmann::json::parse(slurp(cwd() / "summary.json"));
  EXPECT_EQ(summary.at("exit_status"), 143);
  EXPECT_EQ(summary.at("next_command"), revert);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DeployFlowTest, ADeploymentOnAnotherRunnerKeepsTheKeyPairAndTakesItsKeyFromTheBucket) {
  prepare(2);
  const std::string bucket = "quorvane-backups-123456789012";
  ASSERT_EQ(deploy({"--s3_bucket", bucket, "--backup_folder", "bk1", "--summary_json", "first.json"}).status, 0);
  const auto pairs = ec2State().at("key_pairs");
  ASSERT_EQ(pairs.size(), 1u);
  const std::string key_name = pairs[0].at("name");
  const std::string vpc = key_name.substr(std::string("quorvane-test-ec2-key-pair-").size());
  // The summary names the copy it wrote, which the bucket holds.
  const std::string copy = "s3://" + bucket + "/backups/" + vpc + "/" + key_name + ".pem";
  EXPECT_EQ(Json::parse(slurp(cwd() / "first.json")).at("s3_objects"), Json::array({copy}));
  const auto puts = sandbox().requests("s3", "PutObject");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].dump().find("backups/" + vpc + "/" + key_name + ".pem"), std::string::npos) << puts[0];
  const auto keyIn = [&](const std::string& folder) { return cwd() / folder / vpc / (key_name + ".pem"); };
  const std::string key = slurp(keyIn("bk1"));
  ASSERT_FALSE(key.empty());

  sandbox().clearRequests();
  const ProcessResult again = deploy({"--s3_bucket", bucket, "--backup_folder", "bk2", "--summary_json", "again.json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Json::parse(slurp(cwd() / "again.json")).at("s3_objects").empty());
  for (const char* operation : {"DeleteKeyPair", "CreateKeyPair"})
    EXPECT_TRUE(sandbox().requests("ec2", operation).empty()) << operation;
  EXPECT_TRUE(sandbox().requests("s3", "PutObject").empty()) << "the copy is left as it is";
  EXPECT_EQ(ec2State().at("key_pairs").at(0).at("id"), pairs[0].at("id"));
  EXPECT_EQ(slurp(keyIn("bk2")), key);
  EXPECT_EQ(fileMode(keyIn("bk2")), 0600);

  // Without the bucket: the pair is kept and the missing key named.
  sandbox().clearRequests();
  const ProcessResult bare = deploy({"--backup_folder", "bk3"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_TRUE(sandbox().requests("ec2", "DeleteKeyPair").empty());
  EXPECT_NE(bare.err.find("  **Alert** no private key of " + key_name + ": looked for bk3/" + vpc + "/" + key_name +
                          ".pem (no --s3_bucket); 2 instances use the pair, which is kept as it is"),
            std::string::npos)
      << bare.err;
  EXPECT_FALSE(fs::exists(keyIn("bk3")));
}

TEST_F(DeployFlowTest, ADeploymentKilledOutrightIsCompletedByTheNextRun) {
  prepareSlowInstances(3, 300);
  const ProcessResult r = deployStoppedBy(SIGKILL, 1);
  EXPECT_EQ(r.signal, SIGKILL);
  const ProcessResult again = deploy();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(recordedEntries(), 3) << written();
  EXPECT_EQ(toolInstances().size(), 3u) << "no instance twice";
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DeployFlowTest, AnEntryLeftWithoutAddressesMakesTheStatusOneAndIsNamed) {
  // An endpoint that does not answer the type checks: they are skipped.
  prepare(2, [](Json& scenario) {
    for (const char* operation : {"DescribeInstanceTypes", "DescribeInstanceTypeOfferings"})
      scenario["faults"].push_back(
          {{"service", "ec2"}, {"operation", operation}, {"error", {{"code", "InvalidAction"}, {"status", 400}}}});
  });
  // A wrong instance type: EC2's own message at once, no retries.
  const ProcessResult r = deploy({"--instance_type", "t9.huge"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("  **Warning** Instance type t9.huge not checked: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid value 't9.huge' for InstanceType"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is not ready, retry"), std::string::npos) << r.err;
  EXPECT_EQ(launches().size(), 2u);
  EXPECT_NE(r.err.find("  **Error** 2 entries are not recorded with ec2_ip and ec2_2nd_private_ip: " +
                       inputConfig()[0].at("private_subnet_id").get<std::string>() + ", " +
                       inputConfig()[1].at("private_subnet_id").get<std::string>()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(output(), inputConfig());
}

}  // namespace
}  // namespace qvn::e2e
