// The VPC's key pair and the private key files, against the sandbox.
#include "deploy_steps/steps_sandbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "deploy/key_pair.hpp"

namespace qvn::deploy::testing {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class KeyPairs : public StepsAgainstSandbox {
 protected:
  void SetUp() override {
    StepsAgainstSandbox::SetUp();
    args_.backup_folder = (scratch() / "backups" / "nested").string();
  }
  std::filesystem::path keyFile() const { return privateKeyPath(args_, kVpc); }
  const std::string keyName = "quorvane-test-ec2-key-pair-" + kVpc;
};

TEST_F(KeyPairs, NewPairIsCreatedWithTheExactRequestAndItsKeySavedMode0600WithOneNewline) {
  args_.tag_resource = "team,qa,owner,me";
  EXPECT_EQ(createKeyPair(context()), keyName);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs", "CreateKeyPair"}));
  EXPECT_EQ(
      parameters(requests("ec2", "DescribeKeyPairs").at(0)),
      (std::vector<std::string>{"Filter.1.Name=tag:Name", "Filter.1.Value.1=quorvane-test-ec2-key-pair",
                                "Filter.2.Name=key-name", "Filter.2.Value.1=" + keyName, "IncludePublicKey=true"}));
  EXPECT_EQ(parameters(requests("ec2", "CreateKeyPair").at(0)),
            (std::vector<std::string>{
                "KeyName=" + keyName, "KeyType=rsa", "TagSpecification.1.ResourceType=key-pair",
                "TagSpecification.1.Tag.1.Key=Name", "TagSpecification.1.Tag.1.Value=quorvane-test-ec2-key-pair",
                "TagSpecification.1.Tag.2.Key=team", "TagSpecification.1.Tag.2.Value=qa",
                "TagSpecification.1.Tag.3.Key=owner", "TagSpecification.1.Tag.3.Value=me", "KeyFormat=pem"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"- Create key pair " + keyName, "  done"}));

  ASSERT_EQ(keyFile(), scratch() / "backups" / "nested" / kVpc / (keyName + ".pem"));
  const std::string pem = slurp(keyFile());
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  ASSERT_GE(pem.size(), 2u);
  EXPECT_EQ(pem.substr(pem.size() - 2), "-\n");  // the material, then exactly one newline
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyFile().parent_path()), {}), 1);
  for (const auto& m : messages()) EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(KeyPairs, APairWhoseKeyWasLostInTheAnswerIsMadeOnceMoreInTheSameRun) {
  setenv("AWS_MAX_ATTEMPTS", "3", 1);  // the client retries a lost answer as the SDKs do
  fault({{"service", "ec2"}, {"operation", "CreateKeyPair"}, {"drop_answer", true}, {"count", 1}});
  EXPECT_EQ(exitStatusOf([&] { EXPECT_EQ(createKeyPair(context()), keyName); }), -1);
  EXPECT_EQ(operations("ec2"),
            (std::vector<std::string>{"DescribeKeyPairs", "CreateKeyPair", "CreateKeyPair", "DescribeKeyPairs",
                                      "DescribeInstances", "DeleteKeyPair", "CreateKeyPair"}));
  EXPECT_TRUE(requests("ec2", "CreateKeyPair").at(0).value("answer_dropped", false));
  EXPECT_EQ(ec2().describe_key_pairs().KeyPairs.size(), 1u);
  EXPECT_EQ(slurp(keyFile()).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(messagesAt(ERROR).empty());
}

TEST_F(KeyPairs, APairWhoseAnswerWasLostIsNeverMadeAgainWhileAnInstanceUsesItsName) {
  // An instance launched with an earlier pair of the name, which was then
  // deleted by hand: the instance still names the pair.
  createKeyPair(context());
  aws::RunInstancesRequest run;
  run.ImageId = "ami-0005e0cfe09cc9050";
  run.InstanceType = "t3.micro";
  run.MinCount = run.MaxCount = 1;
  run.KeyName = keyName;
  aws::InstanceNetworkInterfaceSpecification nic;
  nic.DeviceIndex = 0;
  nic.SubnetId = "subnet-0a5b0c0d0e0f00001";
  run.NetworkInterfaces = {nic};
  run.TagSpecifications = {aws::TagSpecification{"instance", {aws::Tag{"Name", "quorvane-test-ec2"}}}};
  ec2().run_instances(run);
  aws::DeleteKeyPairRequest by_hand;
  by_hand.KeyName = keyName;
  ec2().delete_key_pair(by_hand);
  std::filesystem::remove(keyFile());
  server().log().clear();

  setenv("AWS_MAX_ATTEMPTS", "3", 1);
  fault({{"service", "ec2"}, {"operation", "CreateKeyPair"}, {"drop_answer", true}, {"count", 1}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(exitStatusOf([&] { createKeyPair(context()); }), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("InvalidKeyPair.Duplicate"), std::string::npos) << err;
  EXPECT_TRUE(requests("ec2", "DeleteKeyPair").empty());
  EXPECT_EQ(requests("ec2", "CreateKeyPair").size(), 2u);
  EXPECT_EQ(ec2().describe_key_pairs().KeyPairs.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

TEST_F(KeyPairs, ABackupWhoseAnswerWasLostIsWrittenOnceWhole) {
  args_.s3_bucket = "quorvane-backups-123456789012";
  setenv("AWS_MAX_ATTEMPTS", "3", 1);
  fault({{"service", "s3"}, {"operation", "PutObject"}, {"drop_answer", true}, {"count", 1}});
  EXPECT_EQ(exitStatusOf([&] { createKeyPair(context(s3())); }), -1);
  const auto puts = requests("s3", "PutObject");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0].value("answer_dropped", false));
  EXPECT_EQ(puts[1].value("path", ""), puts[0].value("path", ""));
  const auto copy = scratch() / "copy.pem";
  s3().download_file("quorvane-backups-123456789012", "backups/" + kVpc + "/" + keyName + ".pem", copy.string());
  EXPECT_EQ(slurp(copy), slurp(keyFile()));
  EXPECT_EQ(ec2().describe_key_pairs().KeyPairs.size(), 1u);
  EXPECT_TRUE(messagesAt(ERROR).empty());
  EXPECT_TRUE(messagesAt(WARNING).empty()) << "the retry met no earlier copy of its own";
}

TEST_F(KeyPairs, WithABucketTheKeyFileIsBackedUpUnderTheVpcsFolder) {
  args_.s3_bucket = "quorvane-backups-123456789012";
  createKeyPair(context(s3()));
  const auto puts = requests("s3", "PutObject");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].value("path", ""), "/quorvane-backups-123456789012/backups/" + kVpc + "/" + keyName + ".pem");
  const auto copy = scratch() / "copy.pem";
  s3().download_file("quorvane-backups-123456789012", "backups/" + kVpc + "/" + keyName + ".pem", copy.string());
  EXPECT_EQ(slurp(copy), slurp(keyFile()));

  // Empty bucket option: no upload.
  server().log().clear();
  args_.s3_bucket = "";
  createKeyPair(context(s3(), "vpc-0000000000000000f"));
  EXPECT_TRUE(requests("s3").empty());
}

TEST_F(KeyPairs, ExistingPairIsReusedAndItsFileLeftAlone) {
  createKeyPair(context());
  std::ofstream(keyFile()) << "kept";
  server().log().clear();
  EXPECT_EQ(createKeyPair(context()), keyName);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs"}));
  EXPECT_EQ(messages().back(), "  Key " + keyName + " already exist");
  EXPECT_EQ(slurp(keyFile()), "kept");
}

TEST_F(KeyPairs, DryRunOnlyLooksAndStillNamesThePair) {
  args_.dry_run = true;
  EXPECT_EQ(createKeyPair(context()), keyName);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs"}));
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

TEST_F(KeyPairs, UntaggedPairOfTheSameNameEndsTheRunWithBothMessages) {
  aws::CreateKeyPairRequest foreign;
  foreign.KeyName = keyName;
  ec2().create_key_pair(foreign);
  server().log().clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(exitStatusOf([&] { createKeyPair(context()); }), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("InvalidKeyPair.Duplicate"), std::string::npos) << err;
  EXPECT_EQ(messagesAt(INFO).back(), "  Key pair " + keyName + " already existed");
  EXPECT_EQ(messagesAt(ERROR), (std::vector<std::string>{"  Failed to create private key"}));
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  // Not the tool's pair: it is never deleted, whatever file is missing.
  EXPECT_TRUE(requests("ec2", "DeleteKeyPair").empty());
  EXPECT_EQ(ec2().describe_key_pairs().KeyPairs.size(), 1u);
}

TEST_F(KeyPairs, TheToolsPairWhosePrivateKeyNeverReachedThisFolderIsMadeAgain) {
  createKeyPair(context());
  const std::string old_id = *ec2().describe_key_pairs().KeyPairs.at(0).KeyPairId;
  // A run killed between CreateKeyPair and the rename of the key file: no
  // key file, its temporaries beside it.
  std::filesystem::remove(keyFile());
  const auto folder = keyFile().parent_path();
  const std::string file = keyFile().filename().string();
  for (const std::string& stale : {".qvn-tmp." + file + ".a1B2c3", "." + file + ".XyZ123"})
    std::ofstream(folder / stale) << "half a key";
  std::ofstream(folder / ".qvn-tmp.other.pem.a1B2c3") << "not ours";
  server().log().clear();

  EXPECT_EQ(createKeyPair(context()), keyName);
  // No instance was launched with it: nothing else needs the old key.
  EXPECT_EQ(operations("ec2"),
            (std::vector<std::string>{"DescribeKeyPairs", "DescribeInstances", "DeleteKeyPair", "CreateKeyPair"}));
  const auto pairs = ec2().describe_key_pairs().KeyPairs;
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_NE(*pairs[0].KeyPairId, old_id);
  EXPECT_EQ(slurp(keyFile()).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".qvn-tmp.other.pem.a1B2c3", file}));

  // A dry run only looks, even when the file is missing.
  std::filesystem::remove(keyFile());
  server().log().clear();
  args_.dry_run = true;
  EXPECT_EQ(createKeyPair(context()), keyName);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs"}));
}

// A run on another machine (a fresh backup folder) finds the pair that
// running instances accept: the key comes back from the bucket's copy, or
// the pair is kept without it; it is never made again, and the copy never
// overwritten.
TEST_F(KeyPairs, APairFoundWithoutItsLocalKeyIsRestoredFromTheCopyOrKeptWhileInstancesUseIt) {
  args_.s3_bucket = "quorvane-backups-123456789012";
  createKeyPair(context(s3()));
  const std::string first_key = slurp(keyFile());
  const std::string copy_key = "backups/" + kVpc + "/" + keyName + ".pem";
  const auto copy = [&] {
    aws::GetObjectRequest get;
    get.Bucket = *args_.s3_bucket;
    get.Key = copy_key;
    return s3().get_object(get).Body;
  };

  // A fresh folder with the copy in the bucket: restored, mode 0600.
  args_.backup_folder = (scratch() / "runner2").string();
  server().log().clear();
  EXPECT_EQ(createKeyPair(context(s3())), keyName);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs"}));
  EXPECT_TRUE(requests("s3", "PutObject").empty());
  EXPECT_EQ(slurp(keyFile()), first_key);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(messages().back(),
            "  Restored private key " + keyFile().string() + " from s3://" + *args_.s3_bucket + "/" + copy_key);

  // No copy and no bucket, but an instance of the tool was launched with the
  // pair: kept, with a WARNING naming the key and where it was looked for.
  aws::RunInstancesRequest run;
  run.ImageId = "ami-0005e0cfe09cc9050";
  run.InstanceType = "t3.micro";
  run.MinCount = run.MaxCount = 1;
  run.KeyName = keyName;
  aws::InstanceNetworkInterfaceSpecification nic;
  nic.DeviceIndex = 0;
  nic.SubnetId = "subnet-0a5b0c0d0e0f00001";
  run.NetworkInterfaces = {nic};
  run.TagSpecifications = {aws::TagSpecification{"instance", {aws::Tag{"Name", "quorvane-test-ec2"}}}};
  ec2().run_instances(run);
  args_.backup_folder = (scratch() / "runner3").string();
  args_.s3_bucket.reset();
  server().log().clear();
  EXPECT_EQ(createKeyPair(context()), keyName);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs", "DescribeInstances"}));
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  ASSERT_EQ(messagesAt(WARNING).size(), 1u);
  EXPECT_EQ(messagesAt(WARNING)[0], "  **Alert** no private key of " + keyName + ": looked for " + keyFile().string() +
                                        " (no --s3_bucket); 1 instance uses the pair, which is kept as it is");
  EXPECT_TRUE(messagesAt(ERROR).empty());

  // A new pair after the old one was deleted (a revert): the old copy is
  // moved aside, never overwritten, and the copy is the new pair's key, so
  // that the next runner restores the right one.
  aws::DeleteKeyPairRequest gone;
  gone.KeyName = keyName;
  ec2().delete_key_pair(gone);
  args_.s3_bucket = "quorvane-backups-123456789012";
  server().log().clear();
  createKeyPair(context(s3()));
  const auto puts = requests("s3", "PutObject");
  ASSERT_EQ(puts.size(), 2u);
  const std::string aside = puts[0].value("path", "");
  EXPECT_EQ(aside.rfind("/" + *args_.s3_bucket + "/" + copy_key + ".replaced-", 0), 0u) << aside;
  aws::GetObjectRequest old_copy;
  old_copy.Bucket = *args_.s3_bucket;
  old_copy.Key = aside.substr(args_.s3_bucket->size() + 2);
  EXPECT_EQ(s3().get_object(old_copy).Body, first_key);
  EXPECT_EQ(copy(), slurp(keyFile()));
  EXPECT_NE(copy(), first_key);
  EXPECT_EQ(messagesAt(WARNING).back().rfind("  **Alert** s3://" + *args_.s3_bucket + "/" + copy_key +
                                                 " held the key of an earlier pair of that name: kept as s3://",
                                             0),
            0u)
      << messagesAt(WARNING).back();
}

TEST_F(KeyPairs, AnEarlierFileOrLinkIsReplacedNeverWrittenThrough) {
  std::filesystem::create_directories(keyFile().parent_path());
  const auto victim = scratch() / "victim";
  std::ofstream(victim) << "victim";
  std::filesystem::permissions(victim, std::filesystem::perms(0644));
  std::filesystem::create_symlink(victim, keyFile());
  createKeyPair(context());
  EXPECT_FALSE(std::filesystem::is_symlink(keyFile()));
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_EQ(modeOf(victim), 0644u);
}

TEST_F(KeyPairs, AKeyThatCannotBeSavedGivesThePairUpAgain) {
  // A folder where the key file should be: the file cannot replace it.
  std::filesystem::create_directories(keyFile());
  EXPECT_THROW(createKeyPair(context()), std::runtime_error);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs", "CreateKeyPair", "DeleteKeyPair"}));
  EXPECT_TRUE(ec2().describe_key_pairs().KeyPairs.empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyFile().parent_path()), {}), 1);
}

TEST_F(KeyPairs, DeletionReportsAbsenceHonoursDryRunAndSwallowsARefusal) {
  deleteKeyPair(context(), keyName);
  EXPECT_EQ(messages(), (std::vector<std::string>{"- Delete key pair " + keyName, "  Key not found: " + keyName}));
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs"}));

  createKeyPair(context());
  const std::string id = *ec2().describe_key_pairs().KeyPairs.at(0).KeyPairId;
  server().log().clear();
  args_.dry_run = true;
  deleteKeyPair(context(), keyName);
  EXPECT_EQ(messages().back(), "  " + id);
  EXPECT_EQ(operations("ec2"), (std::vector<std::string>{"DescribeKeyPairs"}));

  args_.dry_run = false;
  fault({{"service", "ec2"},
         {"operation", "DeleteKeyPair"},
         {"error", {{"code", "UnauthorizedOperation"}, {"status", 403}}},
         {"count", 1}});
  EXPECT_NO_THROW(deleteKeyPair(context(), keyName));
  ASSERT_EQ(messagesAt(ERROR).size(), 1u);
  EXPECT_EQ(messagesAt(ERROR)[0].rfind("  **Error** ", 0), 0u);
  EXPECT_NE(messagesAt(ERROR)[0].find("UnauthorizedOperation"), std::string::npos);

  deleteKeyPair(context(), keyName);
  EXPECT_EQ(parameters(requests("ec2", "DeleteKeyPair").back()), (std::vector<std::string>{"KeyName=" + keyName}));
  EXPECT_TRUE(ec2().describe_key_pairs().KeyPairs.empty());
  // The private key file stays.
  EXPECT_TRUE(std::filesystem::exists(keyFile()));
}

TEST_F(KeyPairs, SsmKeyIsWrittenByteForByteMode0600AndFailuresAreRaised) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch());
  args_.key_name = "quorvane-workflow-key";
  const std::string parameter = "/quorvane/workflow/secrets/quorvane-workflow-key";
  const std::string expected =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEsandboxFAKEkeyMATERIALnotREAL0000000000000000000000000000\n"
      "-----END RSA PRIVATE KEY-----\n";
  // An earlier, readable file of that name is replaced, not reused.
  std::ofstream(scratch() / "quorvane-workflow-key") << "an older and longer key file than the new one ........";
  std::filesystem::permissions(scratch() / "quorvane-workflow-key", std::filesystem::perms(0644));
  EXPECT_NO_THROW(getPemKeyFromSSM(workflowSsm(), parameter, args_));
  EXPECT_EQ(slurp(scratch() / "quorvane-workflow-key"), expected);
  EXPECT_EQ(modeOf(scratch() / "quorvane-workflow-key"), 0600u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"- Download pem key " + parameter + " from SSM"}));
  EXPECT_EQ(parameters(requests("ssm").at(0)), (std::vector<std::string>{"Name=" + parameter, "WithDecryption=true"}));
  EXPECT_THROW(getPemKeyFromSSM(workflowSsm(), "/quorvane/workflow/secrets/missing", args_), aws::ServiceError);
  std::filesystem::current_path(cwd);
}

// A key name that is a FIFO (a pipe to the program that takes the key) is
// written into: it stays a FIFO and its reader gets the key.
TEST_F(KeyPairs, SsmKeyGoesIntoAFifoInPlace) {
  const auto fifo = scratch() / "key-pipe";
  const auto before = std::distance(std::filesystem::directory_iterator(scratch()), {});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  args_.key_name = fifo.string();
  std::string received;
  std::thread reader([&] { received = slurp(fifo); });
  getPemKeyFromSSM(workflowSsm(), "/quorvane/workflow/secrets/quorvane-workflow-key", args_);
  reader.join();
  EXPECT_EQ(received.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << received;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch()), {}), before + 1) << "a temporary was left";
}

}  // namespace
}  // namespace qvn::deploy::testing
