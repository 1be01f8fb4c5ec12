// The sandbox's Parameter Store in-process: JSON 1.1 bodies as the client
// sends them, SecureString decryption, path listing and paging.
#include <gtest/gtest.h>

#include "iam_fixture_calls.hpp"
#include "modules.hpp"
#include "query_xml.hpp"

namespace qvn::sandbox {
namespace {

using namespace testing;

const char* kScenario = R"({
  "account_id": "123456789012",
  "ssm": {"parameters": [
    {"name": "/quorvane/workflow/secrets/wf-key", "type": "SecureString",
     "value": "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", "version": 3},
    {"name": "/quorvane/workflow/plain", "value": "hello"},
    {"name": "/quorvane/workflow/deeper/leaf", "value": "deep"},
    {"name": "/other/account/only", "value": "x", "account_id": "210987654321"},
    {"name": "/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-x86_64", "value": "ami-0005e0cfe09cc9050"},
    {"name": "/aws/service/ami-amazon-linux-latest/amzn2-ami-hvm-x86_64-gp2", "value": "ami-0a3c3a20c09d6f377"},
    {"name": "/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64", "value": "ami-02801556a781a4499"}
  ]}})";

class SsmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ssm->load(Json::parse(kScenario), world); }
  AwsCall call(const std::string& op, const Json& body) {
    AwsCall c = fixture_call("ssm-get-parameter");
    c.operation = op;
    c.headers["x-amz-target"] = "AmazonSSM." + op;
    c.body = body.dump();
    return c;
  }
  Json run(const std::string& op, const Json& body) { return Json::parse(ssm->handle(call(op, body)).body); }
  std::string code(const std::string& op, const Json& body) { return error_code(*ssm, call(op, body)); }

  World world;
  std::unique_ptr<Service> ssm = make_ssm_service();
};

TEST_F(SsmServiceTest, GetParameterWithDecryptionFromTheFixtureRequest) {
  AwsReply reply = ssm->handle(fixture_call("ssm-get-parameter"));
  EXPECT_EQ(reply.content_type, "application/x-amz-json-1.1");
  Json p = Json::parse(reply.body)["Parameter"];
  EXPECT_EQ(p["Name"], "/quorvane/workflow/secrets/wf-key");
  EXPECT_EQ(p["Type"], "SecureString");
  EXPECT_EQ(p["Value"], "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----");
  EXPECT_EQ(p["Version"], 3);
  EXPECT_TRUE(p["LastModifiedDate"].is_number());
  EXPECT_EQ(p["ARN"], "arn:aws:ssm:us-east-1:123456789012:parameter/quorvane/workflow/secrets/wf-key");
}

TEST_F(SsmServiceTest, SecureStringWithoutDecryptionIsNotThePlainValue) {
  Json p = run("GetParameter", {{"Name", "/quorvane/workflow/secrets/wf-key"}})["Parameter"];
  std::string shown = p["Value"];
  EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(shown.empty());
  EXPECT_NO_THROW(base64_decode(shown));
  // Plain strings are the same either way.
  EXPECT_EQ(run("GetParameter", {{"Name", "/quorvane/workflow/plain"}})["Parameter"]["Value"], "hello");
}

TEST_F(SsmServiceTest, MissingOrForeignParametersAreParameterNotFound) {
  EXPECT_EQ(code("GetParameter", {{"Name", "/quorvane/workflow/secrets/none"}}), "ParameterNotFound");
  EXPECT_EQ(code("GetParameter", {{"Name", "/other/account/only"}}), "ParameterNotFound");
  AwsReply rendered = ssm->render_error(ApiError(400, "ParameterNotFound", ""), "rid");
  EXPECT_EQ(Json::parse(rendered.body), Json({{"__type", "ParameterNotFound"}}));
  EXPECT_EQ(rendered.status, 400);
  Json with_message = Json::parse(ssm->render_error(ApiError(400, "ValidationException", "bad"), "rid").body);
  EXPECT_EQ(with_message["message"], "bad");
  EXPECT_EQ(code("GetParameter", Json::object()), "ValidationException");
  EXPECT_EQ(code("NoSuchThing", Json::object()), "UnknownOperationException");
  AwsCall broken = call("GetParameter", Json::object());
  broken.body = "{not json";
  EXPECT_EQ(error_code(*ssm, broken), "SerializationException");
}

TEST_F(SsmServiceTest, PublicParametersAreVisibleToEveryAccountWithAnEmptyAccountInTheArn) {
  AwsCall c = call("GetParameter", {{"Name", "/aws/service/ami-amazon-linux-latest/amzn2-ami-hvm-x86_64-gp2"}});
  c.account_id = "999999999999";
  Json p = Json::parse(ssm->handle(c).body)["Parameter"];
  EXPECT_EQ(p["Value"], "ami-0a3c3a20c09d6f377");
  EXPECT_EQ(p["ARN"], "arn:aws:ssm:us-east-1::parameter/aws/service/ami-amazon-linux-latest/amzn2-ami-hvm-x86_64-gp2");
}

TEST_F(SsmServiceTest, ByPathListsDirectChildrenOrEverythingBelowWhenRecursive) {
  auto names = [](const Json& out) {
    std::vector<std::string> v;
    for (const auto& p : out["Parameters"]) v.push_back(p["Name"]);
    return v;
  };
  EXPECT_EQ(names(run("GetParametersByPath", {{"Path", "/quorvane/workflow"}})),
            (std::vector<std::string>{"/quorvane/workflow/plain"}));
  EXPECT_EQ(names(run("GetParametersByPath", {{"Path", "/quorvane/workflow/"}, {"Recursive", true}})),
            (std::vector<std::string>{"/quorvane/workflow/deeper/leaf", "/quorvane/workflow/plain",
                                      "/quorvane/workflow/secrets/wf-key"}));
  // The public parameters stay out of the account's own tree.
  EXPECT_EQ(names(run("GetParametersByPath", {{"Path", "/"}, {"Recursive", true}})).size(), 3u);
  Json fixture = Json::parse(ssm->handle(fixture_call("ssm-get-parameters-by-path")).body);
  EXPECT_EQ(fixture["Parameters"].size(), 3u);
  EXPECT_FALSE(fixture.contains("NextToken"));
  EXPECT_EQ(code("GetParametersByPath", {{"Path", "no-slash"}}), "ValidationException");
}

TEST_F(SsmServiceTest, ByPathPagesWithNextTokenAndDecryptsOnRequest) {
  std::vector<std::string> seen;
  Json body = {{"Path", "/"}, {"Recursive", true}, {"MaxResults", 2}, {"WithDecryption", true}};
  int pages = 0;
  for (;;) {
    Json out = run("GetParametersByPath", body);
    ++pages;
    for (const auto& p : out["Parameters"]) {
      seen.push_back(p["Name"]);
      if (p["Type"] == "SecureString") {
        EXPECT_NE(p["Value"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
      }
    }
    if (!out.contains("NextToken")) break;
    body["NextToken"] = out["NextToken"];
    ASSERT_LT(pages, 5);
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(code("GetParametersByPath", {{"Path", "/"}, {"MaxResults", 11}}), "ValidationException");
  EXPECT_EQ(code("GetParametersByPath", {{"Path", "/"}, {"NextToken", "garbage"}}), "InvalidNextToken");
}

TEST_F(SsmServiceTest, PutParameterCreatesVersionsAndRefusesSilentOverwrites) {
  EXPECT_EQ(run("PutParameter", {{"Name", "/mine/a"}, {"Value", "1"}, {"Type", "String"}})["Version"], 1);
  EXPECT_EQ(code("PutParameter", {{"Name", "/mine/a"}, {"Value", "2"}}), "ParameterAlreadyExists");
  EXPECT_EQ(run("PutParameter", {{"Name", "/mine/a"}, {"Value", "2"}, {"Overwrite", true}})["Version"], 2);
  EXPECT_EQ(run("GetParameter", {{"Name", "/mine/a"}})["Parameter"]["Value"], "2");
  EXPECT_EQ(run("GetParameter", {{"Name", "/mine/a:1"}})["Parameter"]["Value"], "1");
  EXPECT_EQ(code("GetParameter", {{"Name", "/mine/a:7"}}), "ParameterVersionNotFound");
  EXPECT_EQ(code("PutParameter", {{"Name", "/aws/mine"}, {"Value", "1"}, {"Type", "String"}}), "ValidationException");
  EXPECT_EQ(code("PutParameter", {{"Name", "/mine/b"}, {"Value", "1"}}), "ValidationException");
  run("DeleteParameter", {{"Name", "/mine/a"}});
  EXPECT_EQ(code("DeleteParameter", {{"Name", "/mine/a"}}), "ParameterNotFound");
}

TEST_F(SsmServiceTest, DumpMasksSecureStrings) {
  std::string dumped = ssm->dump().dump();
  EXPECT_EQ(dumped.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(dumped.find("/quorvane/workflow/secrets/wf-key"), std::string::npos);
}

}  // namespace
}  // namespace qvn::sandbox

namespace qvn::sandbox {
namespace {

// Every shipped scenario loads into these services and serves its basics.
TEST(SandboxScenarioFiles, LoadIntoIamStsSsmAndS3) {
  for (std::string name : {"empty", "natgw", "spoke", "spoke-hs"}) {
    std::ifstream in(std::string(QVN_SOURCE_DIR) + "/sandbox/scenarios/" + name + ".json");
    ASSERT_TRUE(in) << name;
    Json scenario = Json::parse(in);
    World world;
    world.scenario = scenario;
    for (auto make : {make_iam_service, make_sts_service, make_ssm_service, make_s3_service}) {
      auto service = make();
      EXPECT_NO_THROW(service->load(scenario, world)) << name << " " << service->name();
    }
    auto ssm = make_ssm_service();
    ssm->load(scenario, world);
    AwsCall get = testing::fixture_call("ssm-get-parameter");
    get.account_id = "210987654321";
    get.body = R"({"Name": "/quorvane/workflow/secrets/quorvane-workflow-key", "WithDecryption": true})";
    EXPECT_NE(Json::parse(ssm->handle(get).body)["Parameter"]["Value"].get<std::string>().find("PRIVATE KEY"),
              std::string::npos)
        << name;
    EXPECT_TRUE(scenario["controller"].contains("password")) << name;
  }
}

}  // namespace
}  // namespace qvn::sandbox
