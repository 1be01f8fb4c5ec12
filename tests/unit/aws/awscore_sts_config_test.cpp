// STS requests and answers, and the shared config file format.
#include <gtest/gtest.h>

#include "aws/config_files.hpp"
#include "aws/errors.hpp"
#include "aws/sts.hpp"
#include "awscore_test_support.hpp"

namespace qvn::aws {
namespace {

const std::string kBuilt = std::string(QVN_FIXTURES_DIR) + "/responses/built/";

class ScriptedSender : public OperationSender {
 public:
  std::vector<OperationRequest> sent;
  std::string body;
  OperationResponse send(const OperationRequest& request) override {
    sent.push_back(request);
    return OperationResponse{200, {}, body};
  }
  const ServiceId& service() const override { return sts_service_id(); }
  const std::string& region() const override { return region_; }

 private:
  std::string region_ = "us-east-1";
};

TEST(StsClientTest, AssumeRoleSendsStsMemberNamesAndReadsTheCredentials) {
  auto sender = std::make_shared<ScriptedSender>();
  sender->body = testing::read_file(kBuilt + "sts-assume-role.xml");
  StsClient client(sender);
  sts::AssumeRoleRequest request;
  request.RoleArn = "arn:aws:iam::123456789012:role/quorvane-workflow-role";
  request.RoleSessionName = "Quorvane_Workflow";
  request.DurationSeconds = 900;
  auto result = client.assume_role(request);
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].operation, "AssumeRole");
  HeaderList expected = {
      {"RoleArn", request.RoleArn}, {"RoleSessionName", "Quorvane_Workflow"}, {"DurationSeconds", "900"}};
  EXPECT_EQ(sender->sent[0].form, expected);
  ASSERT_TRUE(result.Credentials);
  EXPECT_EQ(result.Credentials->AccessKeyId, "ASIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(result.Credentials->Expiration, "2024-01-15T13:00:00Z");
  EXPECT_NE(result.Credentials->SessionToken.find("+/="), std::string::npos);
  ASSERT_TRUE(result.AssumedRoleUser);
  EXPECT_EQ(result.AssumedRoleUser->Arn,
            "arn:aws:sts::123456789012:assumed-role/quorvane-workflow-role/Quorvane_Workflow");
  EXPECT_EQ(result.RequestId, "e8091a2b-3c4d-4e5f-8a6b-58a9b0c1d2f3");
}

TEST(StsClientTest, AnswerWithoutCredentialsLeavesThemAbsent) {
  auto sender = std::make_shared<ScriptedSender>();
  sender->body = "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>";
  StsClient client(sender);
  EXPECT_FALSE(client.assume_role({"arn:aws:iam::1:role/r", "s", {}, {}, {}, {}, {}}).Credentials);
  sender->body = "not xml <";
  EXPECT_THROW(client.assume_role({"arn:aws:iam::1:role/r", "s", {}, {}, {}, {}, {}}), AwsError);
}

TEST(StsClientTest, CallerIdentity) {
  auto sender = std::make_shared<ScriptedSender>();
  sender->body =
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
      "<Arn>arn:aws:iam::123456789012:user/u</Arn><UserId>AIDA</UserId><Account>123456789012</Account>"
      "</GetCallerIdentityResult><ResponseMetadata><RequestId>x</RequestId></ResponseMetadata>"
      "</GetCallerIdentityResponse>";
  auto identity = StsClient(sender).get_caller_identity();
  EXPECT_EQ(identity.Account, "123456789012");
  EXPECT_EQ(identity.Arn, "arn:aws:iam::123456789012:user/u");
  EXPECT_TRUE(sender->sent[0].form.empty());
}

TEST(SharedConfigTest, SectionsSubSectionsAndComments) {
  auto sections = parse_ini(
      "# comment\n[default]\nregion = eu-west-1\n; other comment\ns3 =\n  addressing_style = path\n"
      "  max_concurrent_requests = 4\noutput=json\n[profile dev]\nrole_arn=arn:aws:iam::1:role/x\n");
  ASSERT_TRUE(sections.count("default"));
  EXPECT_EQ(sections["default"].get("region"), "eu-west-1");
  EXPECT_EQ(sections["default"].get("output"), "json");
  EXPECT_EQ(sections["default"].sub_sections["s3"]["addressing_style"], "path");
  EXPECT_FALSE(sections["default"].get("s3"));
  EXPECT_EQ(sections["profile dev"].get("role_arn"), "arn:aws:iam::1:role/x");
}

TEST(SharedConfigTest, ProfilesMergeCredentialsOverConfig) {
  auto config = SharedConfig::from_text("[profile default]\nregion = a\n[profile p]\nregion = b\nk = config\n",
                                        "[p]\nk = credentials\n[only-creds]\nx = 1\n");
  EXPECT_EQ(config.profile("default").get("region"), "a");
  EXPECT_EQ(config.profile("p").get("k"), "credentials");
  EXPECT_EQ(config.profile("p").get("region"), "b");
  EXPECT_TRUE(config.has_profile("only-creds"));
  EXPECT_FALSE(config.has_profile("nope"));
  // "[profile x]" in the credentials file is a profile literally named so.
  auto literal = SharedConfig::from_text("", "[profile y]\nk = v\n");
  EXPECT_FALSE(literal.has_profile("y"));
}

class ExpandPathTest : public testing::AwsEnvironmentTest {};

TEST_F(ExpandPathTest, HomeAndVariables) {
  set("AWS_TEST_FOLDER", "/opt/x");
  EXPECT_EQ(expand_path("~/.aws/config"), folder_.string() + "/.aws/config");
  EXPECT_EQ(expand_path("$AWS_TEST_FOLDER/token"), "/opt/x/token");
  EXPECT_EQ(expand_path("${AWS_TEST_FOLDER}/t"), "/opt/x/t");
  EXPECT_EQ(expand_path("/plain/path"), "/plain/path");
}

}  // namespace
}  // namespace qvn::aws
