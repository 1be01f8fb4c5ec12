// qvn-aws --debug: every request and answer on standard error with nothing
// that could open an account; and sts get_caller_identity, the probe users
// run first.
#include <gtest/gtest.h>

#include <sstream>

#include "awscli/cli_runner.hpp"
#include "aws/wire_log.hpp"
#include "awscore_test_support.hpp"

namespace qvn::aws {
namespace {

using awscli::CliEnvironment;
using awscli::run_aws_cli;

using testing::answer;

const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

class CliDebug : public testing::AwsEnvironmentTest {
 protected:
  int run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    CliEnvironment environment;
    environment.transport = transport_;
    const int status = run_aws_cli(args, out, err, environment);
    out_ = out.str();
    err_ = err.str();
    return status;
  }
  std::string out_, err_;
};

TEST_F(CliDebug, GetCallerIdentityShowsTheExchangeWithSecretsRedacted) {
  set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  set("AWS_SECRET_ACCESS_KEY", kSecret);
  set("AWS_SESSION_TOKEN", "SESSION-TOKEN-VALUE");
  transport_->handler = [](const http::HttpRequest&) {
    return answer(200,
                  "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/ci</Arn>"
                  "<UserId>AIDA1</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
                  "<ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></GetCallerIdentityResponse>",
                  {{"x-amzn-RequestId", "r-1"}});
  };
  ASSERT_EQ(run({"sts", "get_caller_identity", "--debug"}), 0) << err_;
  EXPECT_NE(out_.find("\"Account\": \"123456789012\""), std::string::npos) << out_;
  EXPECT_NE(err_.find("> POST https://sts.amazonaws.com/"), std::string::npos) << err_;
  EXPECT_NE(err_.find("> Action=GetCallerIdentity&Version=2011-06-15"), std::string::npos) << err_;
  EXPECT_NE(err_.find("Credential=AKIDEXAMPLE/"), std::string::npos) << err_;
  EXPECT_NE(err_.find("Signature=<redacted>"), std::string::npos) << err_;
  EXPECT_NE(err_.find("X-Amz-Security-Token: <redacted>"), std::string::npos) << err_;
  EXPECT_NE(err_.find("< 200"), std::string::npos) << err_;
  EXPECT_NE(err_.find("<Account>123456789012</Account>"), std::string::npos) << err_;
  EXPECT_EQ(err_.find(kSecret), std::string::npos);
  EXPECT_EQ(err_.find("SESSION-TOKEN-VALUE"), std::string::npos);
  EXPECT_NE(err_.find("qvn-aws: credentials: environment, profile default\n"), std::string::npos) << err_;

  // Without --debug nothing but the answer.
  ASSERT_EQ(run({"sts", "get_caller_identity"}), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(run({"sts", "get_caller_identity", "--input", R"({"Account": "1"})"}), 2);
}

TEST_F(CliDebug, ARefusalNamesItsRequestIdAndAnEncodedMessageCanBeDecoded) {
  set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  set("AWS_SECRET_ACCESS_KEY", kSecret);
  transport_->handler = [](const http::HttpRequest& request) {
    if (request.body.find("Action=DecodeAuthorizationMessage") != std::string::npos &&
        request.body.find("EncodedMessage=enc-1") != std::string::npos)
      return answer(200,
                    "<DecodeAuthorizationMessageResponse><DecodeAuthorizationMessageResult>"
                    "<DecodedMessage>{\"allowed\":false}</DecodedMessage></DecodeAuthorizationMessageResult>"
                    "<ResponseMetadata><RequestId>r-2</RequestId></ResponseMetadata>"
                    "</DecodeAuthorizationMessageResponse>");
    return answer(403,
                  "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message></Error>"
                  "<RequestId>4f1c-request</RequestId></ErrorResponse>");
  };
  EXPECT_EQ(run({"sts", "decode_authorization_message", "--input", R"({"EncodedMessage": "enc-1"})"}), 0) << err_;
  EXPECT_EQ(out_, "{\n    \"DecodedMessage\": \"{\\\"allowed\\\":false}\"\n}\n");
  EXPECT_EQ(run({"sts", "decode_authorization_message", "--input", R"({})"}), 2) << "the message is required";
  EXPECT_EQ(run({"sts", "decode_authorization_message", "--input", R"({"EncodedMessage": "other"})"}), 254);
  EXPECT_NE(err_.find("An error occurred (AccessDenied) when calling the DecodeAuthorizationMessage operation: no\n"
                      "Request ID: 4f1c-request\n"),
            std::string::npos)
      << err_;
}

TEST(WireLogRedaction, SecretsInEveryBodyShapeAreReplaced) {
  const std::string json = redacted_body(
      R"({"Parameter": {"Name": "/quorvane/workflow/secrets/k", "Value": "hunter2"},
          "roleCredentials": {"accessKeyId": "AK", "secretAccessKey": "S3CR3T", "sessionToken": "T0K3N"}})");
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_EQ(json.find("S3CR3T"), std::string::npos);
  EXPECT_EQ(json.find("T0K3N"), std::string::npos);
  EXPECT_NE(json.find("/quorvane/workflow/secrets/k"), std::string::npos);
  EXPECT_NE(json.find("\"accessKeyId\":\"AK\""), std::string::npos);

  const std::string xml = redacted_body(
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIA1</AccessKeyId>"
      "<SecretAccessKey>S3CR3T</SecretAccessKey><SessionToken>T0K3N</SessionToken></Credentials>"
      "</AssumeRoleResult></AssumeRoleResponse>");
  EXPECT_EQ(xml.find("S3CR3T"), std::string::npos);
  EXPECT_EQ(xml.find("T0K3N"), std::string::npos);
  EXPECT_NE(xml.find("<AccessKeyId>ASIA1</AccessKeyId>"), std::string::npos);
  EXPECT_NE(xml.find("<SecretAccessKey><redacted></SecretAccessKey>"), std::string::npos) << xml;

  const std::string key = redacted_body(
      "<CreateKeyPairResponse><keyName>k</keyName><keyMaterial>-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n"
      "-----END RSA PRIVATE KEY-----</keyMaterial><tagSet><item><key>Name</key><value>quorvane-test-ec2</value>"
      "</item></tagSet></CreateKeyPairResponse>");
  EXPECT_EQ(key.find("MIIEow"), std::string::npos);
  EXPECT_NE(key.find("<value>quorvane-test-ec2</value>"), std::string::npos) << key;

  const std::string form = redacted_body("Action=AssumeRoleWithWebIdentity&RoleArn=arn&WebIdentityToken=eyJhbGc");
  EXPECT_EQ(form, "Action=AssumeRoleWithWebIdentity&RoleArn=arn&WebIdentityToken=<redacted>");

  EXPECT_EQ(redacted_body("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "<redacted>\n");
}

TEST(WireLogRedaction, HeadersThatCarrySecrets) {
  EXPECT_EQ(redacted_header("Authorization",
                            "AWS4-HMAC-SHA256 Credential=AK/20240115/us-east-1/sts/aws4_request, "
                            "SignedHeaders=host;x-amz-date, Signature=abc123"),
            "AWS4-HMAC-SHA256 Credential=AK/20240115/us-east-1/sts/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=<redacted>");
  EXPECT_EQ(redacted_header("authorization", "Bearer xyz"), "<redacted>");
  EXPECT_EQ(redacted_header("x-amz-security-token", "T"), "<redacted>");
  EXPECT_EQ(redacted_header("X-aws-ec2-metadata-token", "T"), "<redacted>");
  EXPECT_EQ(redacted_header("Content-Type", "text/xml"), "text/xml");
}

}  // namespace
}  // namespace qvn::aws
