// The default credential chain, each source, and the refreshing cache.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "aws/credential_sources.hpp"
#include "aws/credentials.hpp"
#include "aws/errors.hpp"
#include "aws/remote_credentials.hpp"
#include "aws/service_client.hpp"
#include "aws/session.hpp"
#include "aws/text_codec.hpp"
#include "awscore_test_support.hpp"

namespace qvn::aws {
namespace {

using testing::answer;

const std::string kAssumeRoleXml =
    testing::read_file(std::string(QVN_FIXTURES_DIR) + "/responses/built/sts-assume-role.xml");

class CredentialChainTest : public testing::AwsEnvironmentTest {
 protected:
  void SetUp() override {
    AwsEnvironmentTest::SetUp();
    core::set_clock([] { return testing::fixed_time(); });
    core::set_sleep_function([](core::Seconds) {});
  }

  Credentials resolve(std::optional<std::string> profile = std::nullopt) {
    SessionOptions options;
    options.profile = profile;
    options.region = "us-east-1";
    options.transport = transport_;
    return Session::create(options)->credentials();
  }
};

TEST_F(CredentialChainTest, EnvironmentKeysComeFirstUnlessAProfileIsNamed) {
  write_credentials(
      "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
      "[dev]\naws_access_key_id = DEVKEY\naws_secret_access_key = devsecret\n");
  set("AWS_ACCESS_KEY_ID", "ENVKEY");
  set("AWS_SECRET_ACCESS_KEY", "envsecret");
  set("AWS_SESSION_TOKEN", "envtoken");
  Credentials from_env = resolve();
  EXPECT_EQ(from_env.access_key_id, "ENVKEY");
  EXPECT_EQ(from_env.session_token, "envtoken");
  EXPECT_EQ(resolve("dev").access_key_id, "DEVKEY");
  unset("AWS_ACCESS_KEY_ID");
  unset("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(resolve().access_key_id, "FILEKEY");
}

TEST_F(CredentialChainTest, PartialEnvironmentKeysAreAnError) {
  set("AWS_ACCESS_KEY_ID", "ENVKEY");
  EXPECT_THROW(resolve(), CredentialsError);
}

TEST_F(CredentialChainTest, CredentialsFileWinsOverConfigFile) {
  write_config("[profile p]\naws_access_key_id = CONFIGKEY\naws_secret_access_key = c\nregion = eu-west-1\n");
  write_credentials("[p]\naws_access_key_id = CREDKEY\naws_secret_access_key = k\n");
  EXPECT_EQ(resolve("p").access_key_id, "CREDKEY");
  write_credentials("");
  EXPECT_EQ(resolve("p").access_key_id, "CONFIGKEY");
}

TEST_F(CredentialChainTest, NothingFoundNamesEverySourceTriedAndSendsNothing) {
  try {
    resolve();
    FAIL() << "expected an error";
  } catch (const CredentialsError& error) {
    std::string text = error.what();
    for (const char* source :
         {"environment variables", "shared credentials", "container credentials", "instance metadata service"})
      EXPECT_NE(text.find(source), std::string::npos) << source;
  }
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(CredentialChainTest, RoleOfAProfileIsAssumedWithTheSourceProfilesKeys) {
  write_config(
      "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = base\n"
      "role_session_name = sess\nexternal_id = ext-1\n");
  write_credentials("[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = basesecret\n");
  transport_->handler = [](const http::HttpRequest&) { return answer(200, kAssumeRoleXml); };
  Credentials credentials = resolve("deploy");
  EXPECT_EQ(credentials.access_key_id, "ASIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(credentials.source, "assume-role");
  ASSERT_TRUE(credentials.expiration);
  auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://sts.us-east-1.amazonaws.com/");
  EXPECT_NE(http::find_header(sent[0].headers, "Authorization").find("Credential=BASEKEY/"), std::string::npos);
  EXPECT_EQ(sent[0].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fr"
            "&RoleSessionName=sess&ExternalId=ext-1");
}

TEST_F(CredentialChainTest, ClientsAndThreadsOfASessionShareOneRoleAssumption) {
  write_config("[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = base\n");
  write_credentials("[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = basesecret\n");
  std::atomic<int> assumes{0};
  transport_->handler = [&](const http::HttpRequest& request) {
    if (request.body.starts_with("Action=AssumeRole")) {
      ++assumes;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return answer(200, kAssumeRoleXml);
    }
    return answer(200, "<DescribeSubnetsResponse/>");
  };
  SessionOptions options;
  options.profile = "deploy";
  options.region = "us-east-1";
  options.transport = transport_;
  auto session = Session::create(options);
  ServiceId ec2{"ec2", Protocol::Ec2, "2016-11-15", ""};
  ServiceClient first(session, ec2), second(session, ec2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 16; ++i)
    workers.emplace_back([&, i] {
      OperationRequest request;
      request.operation = "DescribeSubnets";
      (i % 2 ? first : second).send(request);
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(assumes.load(), 1);
  for (const auto& sent : transport_->requests()) {
    if (sent.body.starts_with("Action=DescribeSubnets")) {
      EXPECT_NE(http::find_header(sent.headers, "Authorization").find("Credential=ASIAIOSFODNN7EXAMPLE/"),
                std::string::npos);
    }
  }
}

TEST_F(CredentialChainTest, SourceProfileLoopsAndBrokenRoleProfilesAreErrors) {
  write_config(
      "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n"
      "[profile both]\nrole_arn = arn:aws:iam::1:role/c\nsource_profile = a\ncredential_source = Environment\n"
      "[profile odd]\nrole_arn = arn:aws:iam::1:role/d\ncredential_source = Elsewhere\n");
  EXPECT_THROW(resolve("a"), CredentialsError);
  EXPECT_THROW(resolve("both"), CredentialsError);
  EXPECT_THROW(resolve("odd"), CredentialsError);
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(CredentialChainTest, CredentialSourceEnvironmentSignsTheAssumeRole) {
  write_config("[profile r]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = environment\n");
  set("AWS_ACCESS_KEY_ID", "ENVKEY");
  set("AWS_SECRET_ACCESS_KEY", "envsecret");
  transport_->handler = [](const http::HttpRequest&) { return answer(200, kAssumeRoleXml); };
  EXPECT_EQ(resolve("r").access_key_id, "ASIAIOSFODNN7EXAMPLE");
  EXPECT_NE(http::find_header(transport_->requests().at(0).headers, "Authorization").find("Credential=ENVKEY/"),
            std::string::npos);
}

TEST_F(CredentialChainTest, CredentialProcessOutputIsUsed) {
  auto script = folder_ / "creds.sh";
  testing::write_file(script,
                      "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", "
                      "\"SecretAccessKey\": \"procsecret\", \"SessionToken\": \"t\", "
                      "\"Expiration\": \"2024-01-15T14:00:00Z\"}'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_config("[profile proc]\ncredential_process = " + script.string() +
               "\n"
               "[profile failing]\ncredential_process = /bin/false\n");
  Credentials credentials = resolve("proc");
  EXPECT_EQ(credentials.access_key_id, "PROCKEY");
  EXPECT_EQ(credentials.session_token, "t");
  ASSERT_TRUE(credentials.expiration);
  EXPECT_THROW(resolve("failing"), CredentialsError);
}

TEST_F(CredentialChainTest, SourceProfileWithKeysLendsItsKeysNotItsRole) {
  // One hop: base holds keys and a role of its own; deploy's role is assumed
  // with base's keys, and base's role is never asked for.
  write_config(
      "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/deploy\nsource_profile = base\n"
      "[profile base]\nrole_arn = arn:aws:iam::999999999999:role/elsewhere\nsource_profile = root\n");
  write_credentials(
      "[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = basesecret\n"
      "[root]\naws_access_key_id = ROOTKEY\naws_secret_access_key = rootsecret\n");
  transport_->handler = [](const http::HttpRequest&) { return answer(200, kAssumeRoleXml); };
  EXPECT_EQ(resolve("deploy").access_key_id, "ASIAIOSFODNN7EXAMPLE");
  auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(http::find_header(sent[0].headers, "Authorization").find("Credential=BASEKEY/"), std::string::npos);
  EXPECT_NE(sent[0].body.find("role%2Fdeploy"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("elsewhere"), std::string::npos);
}

TEST_F(CredentialChainTest, SourceProfileWithoutKeysStillChainsItsRole) {
  write_config(
      "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/deploy\nsource_profile = base\n"
      "[profile base]\nrole_arn = arn:aws:iam::999999999999:role/middle\nsource_profile = root\n");
  write_credentials("[root]\naws_access_key_id = ROOTKEY\naws_secret_access_key = rootsecret\n");
  transport_->handler = [](const http::HttpRequest&) { return answer(200, kAssumeRoleXml); };
  EXPECT_EQ(resolve("deploy").access_key_id, "ASIAIOSFODNN7EXAMPLE");
  auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(http::find_header(sent[0].headers, "Authorization").find("Credential=ROOTKEY/"), std::string::npos);
  EXPECT_NE(sent[0].body.find("role%2Fmiddle"), std::string::npos);
  EXPECT_NE(sent[1].body.find("role%2Fdeploy"), std::string::npos);
}

TEST_F(CredentialChainTest, CredentialProcessRunsWithoutAShell) {
  // The script prints its arguments, one per line, to a file, then the answer.
  auto script = folder_ / "bin dir" / "creds";
  auto seen = folder_ / "seen";
  auto marker = folder_ / "marker";
  testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen.string() +
                                  "'\necho '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", "
                                  "\"SecretAccessKey\": \"procsecret\"}'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_config("[profile proc]\ncredential_process = \"" + script.string() + "\" $HOME 'a|b;c' \"d e\" f\\ g `touch " +
               marker.string() + "` $(id) #x\n");
  EXPECT_EQ(resolve("proc").access_key_id, "PROCKEY");
  EXPECT_EQ(testing::read_file(seen.string()), "$HOME\na|b;c\nd e\nf g\n`touch\n" + marker.string() + "`\n$(id)\n#x\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CredentialChainTest, CredentialProcessFailuresAreErrors) {
  auto expired = folder_ / "expired.sh";
  testing::write_file(expired,
                      "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"OLDKEY\", "
                      "\"SecretAccessKey\": \"s\", \"Expiration\": \"2024-01-15T11:59:00Z\"}'\n");
  std::filesystem::permissions(expired, std::filesystem::perms::owner_all);
  write_config("[profile expired]\ncredential_process = " + expired.string() +
               "\n"
               "[profile missing]\ncredential_process = " +
               (folder_ / "no-such-tool").string() +
               "\n"
               "[profile unclosed]\ncredential_process = /bin/echo 'oops\n"
               "[profile piped]\ncredential_process = printf %s '{\"Version\": 1, \"AccessKeyId\": \"K\", "
               "\"SecretAccessKey\": \"S\"}' | cat\n");
  for (const char* profile : {"expired", "missing", "unclosed", "piped"}) {
    SCOPED_TRACE(profile);
    EXPECT_THROW(resolve(profile), CredentialsError);
  }
  try {
    resolve("expired");
  } catch (const CredentialsError& error) {
    EXPECT_NE(std::string(error.what()).find("expired at 2024-01-15T11:59:00Z"), std::string::npos);
  }
}

// Found by fuzzing: a far-future Expiration overflowed the clock's
// nanosecond count. Such a time is refused as malformed.
TEST(Iso8601Times, YearsTheClockCannotHoldAreRefused) {
  EXPECT_FALSE(parse_iso8601("5345-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_iso8601("1601-01-01T00:00:00Z"));
  ASSERT_TRUE(parse_iso8601("2199-12-31T23:59:59Z"));
  EXPECT_GT(*parse_iso8601("2199-12-31T23:59:59Z"), *parse_iso8601("2024-01-15T11:59:00Z"));
  EXPECT_THROW(parse_process_output(R"({"Version": 1, "AccessKeyId": "K", "SecretAccessKey": "S", )"
                                    R"("Expiration": "5345-01-01T00:00:00Z"})",
                                    "tool"),
               CredentialsError);
}

TEST(CredentialProcessWords, SplitsLikeAShellWithoutExpanding) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(split_command_words("  tool   --a=1\t--b  "), (Words{"tool", "--a=1", "--b"}));
  EXPECT_EQ(split_command_words("tool '' \"\" x"), (Words{"tool", "", "", "x"}));
  EXPECT_EQ(split_command_words("a'b c'\"d e\"f"), (Words{"ab cd ef"}));
  EXPECT_EQ(split_command_words(R"(x "q\"q" "b\\s" "\$n" 'no\esc' a\ b \$)"),
            (Words{"x", "q\"q", "b\\s", "\\$n", "no\\esc", "a b", "$"}));
  EXPECT_EQ(split_command_words("a;b|c $X `y` *"), (Words{"a;b|c", "$X", "`y`", "*"}));
  EXPECT_TRUE(split_command_words("   ").empty());
  for (const char* bad : {"tool 'open", "tool \"open", "tool \\"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(split_command_words(bad), CredentialsError);
  }
}

TEST_F(CredentialChainTest, WebIdentityIsAssumedUnsignedWithTheTokenFile) {
  testing::write_file(folder_ / "token", "eyJ.token.sig");
  set("AWS_WEB_IDENTITY_TOKEN_FILE", (folder_ / "token").string());
  set("AWS_ROLE_ARN", "arn:aws:iam::1:role/web");
  set("AWS_ROLE_SESSION_NAME", "pod");
  transport_->handler = [](const http::HttpRequest&) {
    std::string body = kAssumeRoleXml;
    for (std::string from : {"AssumeRoleResponse", "AssumeRoleResult"}) {
      std::string to = "AssumeRoleWithWebIdentity" + from.substr(10);
      for (auto at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
        body.replace(at, from.size(), to);
    }
    return answer(200, body);
  };
  EXPECT_EQ(resolve().access_key_id, "ASIAIOSFODNN7EXAMPLE");
  auto sent = transport_->requests().at(0);
  EXPECT_EQ(http::find_header(sent.headers, "Authorization"), "");
  EXPECT_NE(sent.body.find("WebIdentityToken=eyJ.token.sig"), std::string::npos);
  EXPECT_NE(sent.body.find("RoleSessionName=pod"), std::string::npos);
  unset("AWS_ROLE_ARN");
  EXPECT_THROW(resolve(), CredentialsError);
}

TEST_F(CredentialChainTest, SsoProfileUsesTheCachedLoginAndThePortal) {
  write_config(
      "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Admin\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
  auto cache = folder_ / ".aws/sso/cache" / (text::sha1_hex("corp") + ".json");
  testing::write_file(cache, R"({"accessToken": "bearer-1", "expiresAt": "2024-01-15T18:00:00Z"})");
  transport_->handler = [](const http::HttpRequest&) {
    return answer(200, R"({"roleCredentials": {"accessKeyId": "SSOKEY", "secretAccessKey": "s",
                          "sessionToken": "t", "expiration": 1705330800000}})");
  };
  Credentials credentials = resolve("sso");
  EXPECT_EQ(credentials.access_key_id, "SSOKEY");
  auto sent = transport_->requests().at(0);
  EXPECT_EQ(
      sent.url,
      "https://portal.sso.eu-west-1.amazonaws.com/federation/credentials?role_name=Admin&account_id=111122223333");
  EXPECT_EQ(http::find_header(sent.headers, "x-amz-sso_bearer_token"), "bearer-1");
  testing::write_file(cache, R"({"accessToken": "bearer-1", "expiresAt": "2024-01-15T11:00:00Z"})");
  EXPECT_THROW(resolve("sso"), CredentialsError);

  // An expiration that is not a time in milliseconds is refused, not cast.
  testing::write_file(cache, R"({"accessToken": "bearer-1", "expiresAt": "2024-01-15T18:00:00Z"})");
  for (const char* expiration : {"1e300", "-1", "1705330800000.5", "18446744073709551615", "\"soon\""}) {
    SCOPED_TRACE(expiration);
    transport_->handler = [expiration](const http::HttpRequest&) {
      return answer(200, std::string(R"({"roleCredentials": {"accessKeyId": "SSOKEY", "secretAccessKey": "s",
                                      "expiration": )") +
                             expiration + "}}");
    };
    EXPECT_THROW(resolve("sso"), CredentialsError);
  }
}

TEST_F(CredentialChainTest, ContainerCredentialsWithAuthorizationToken) {
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9911/creds");
  set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth");
  transport_->handler = [](const http::HttpRequest&) {
    return answer(200, R"({"AccessKeyId": "ECSKEY", "SecretAccessKey": "s", "Token": "t",
                           "Expiration": "2024-01-15T18:00:00Z"})");
  };
  EXPECT_EQ(resolve().access_key_id, "ECSKEY");
  EXPECT_EQ(http::find_header(transport_->requests().at(0).headers, "Authorization"), "container-auth");
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://evil.example.com/creds");
  EXPECT_THROW(resolve(), CredentialsError);
}

TEST_F(CredentialChainTest, InstanceRoleIsAskedOnlyWhenNothingElseFound) {
  unset("AWS_EC2_METADATA_DISABLED");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://imds.test");
  transport_->handler = [](const http::HttpRequest& request) {
    if (request.method == "PUT") return answer(200, "imds-token");
    if (request.url.ends_with("/security-credentials/")) return answer(200, "role-1");
    return answer(200, R"({"Code": "Success", "AccessKeyId": "IMDSKEY", "SecretAccessKey": "s",
                           "Token": "t", "Expiration": "2024-01-15T18:00:00Z"})");
  };
  write_credentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = s\n");
  EXPECT_EQ(resolve().access_key_id, "FILEKEY");
  EXPECT_TRUE(transport_->requests().empty());
  write_credentials("");
  EXPECT_EQ(resolve().access_key_id, "IMDSKEY");
  auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].url, "http://imds.test/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(http::find_header(sent[2].headers, "x-aws-ec2-metadata-token"), "imds-token");
  EXPECT_LE(sent[0].connect_timeout, std::chrono::milliseconds(1000));
}

// --- The refreshing cache ---

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_clock([this] { return now_.load(); });
  }
  void TearDown() override { core::set_clock({}); }

  Credentials expiring_in(std::chrono::minutes minutes, const std::string& key) {
    return Credentials{key, "s", "t", now_.load() + minutes, "test"};
  }

  std::atomic<core::TimePoint> now_{testing::fixed_time()};
};

TEST_F(RefreshTest, RefreshesInTheAdvisoryWindowAndKeepsOldCredentialsOnFailure) {
  int fetches = 0;
  bool fail = false;
  RefreshingCredentialsProvider provider([&] {
    ++fetches;
    if (fail) throw CredentialsError("STS unavailable");
    return expiring_in(std::chrono::minutes(60), "KEY" + std::to_string(fetches));
  });
  EXPECT_EQ(provider.credentials().access_key_id, "KEY1");
  EXPECT_EQ(provider.credentials().access_key_id, "KEY1");
  EXPECT_EQ(fetches, 1);
  now_ = now_.load() + std::chrono::minutes(46);  // 14 minutes left: advisory
  fail = true;
  EXPECT_EQ(provider.credentials().access_key_id, "KEY1");
  EXPECT_EQ(fetches, 2);
  now_ = now_.load() + std::chrono::minutes(5);  // 9 minutes left: mandatory
  EXPECT_THROW(provider.credentials(), CredentialsError);
  fail = false;
  EXPECT_EQ(provider.credentials().access_key_id, "KEY4");
}

TEST_F(RefreshTest, NarrowerWindowsRefreshLaterAndARefusedSetIsFetchedAgain) {
  // An assumed role's windows: refresh from 5 minutes before expiry, all
  // callers wait in the last minute.
  int fetches = 0;
  bool fail = false;
  RefreshingCredentialsProvider provider(
      [&] {
        ++fetches;
        if (fail) throw CredentialsError("STS unavailable");
        return expiring_in(std::chrono::minutes(20), "KEY" + std::to_string(fetches));
      },
      expiring_in(std::chrono::minutes(20), "KEY0"), RefreshWindows{std::chrono::minutes(5), std::chrono::minutes(1)});
  now_ = now_.load() + std::chrono::minutes(14);  // 6 minutes left: no refresh yet
  EXPECT_EQ(provider.credentials().access_key_id, "KEY0");
  EXPECT_EQ(fetches, 0);
  now_ = now_.load() + std::chrono::minutes(2);  // 4 minutes left: advisory
  fail = true;
  EXPECT_EQ(provider.credentials().access_key_id, "KEY0");
  EXPECT_EQ(fetches, 1);
  now_ = now_.load() + std::chrono::seconds(200);  // 40 seconds left: mandatory
  EXPECT_THROW(provider.credentials(), CredentialsError);
  fail = false;
  EXPECT_EQ(provider.credentials().access_key_id, "KEY3");

  // Refused as expired: only the refused set is dropped, once.
  EXPECT_TRUE(provider.expire(Credentials{"SOME-OLDER-KEY", "s", "t", std::nullopt, "test"}));
  EXPECT_EQ(provider.credentials().access_key_id, "KEY3");
  EXPECT_TRUE(provider.expire(provider.credentials()));
  EXPECT_EQ(provider.credentials().access_key_id, "KEY4");
  EXPECT_EQ(fetches, 4);
  StaticCredentialsProvider fixed(expiring_in(std::chrono::minutes(1), "FIXED"));
  EXPECT_FALSE(fixed.expire(fixed.credentials())) << "fixed credentials cannot be fetched again";
}

TEST_F(RefreshTest, ManyThreadsShareOneFetch) {
  std::atomic<int> fetches{0};
  RefreshingCredentialsProvider provider([&] {
    ++fetches;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return expiring_in(std::chrono::minutes(60), "KEY");
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      if (provider.credentials().access_key_id == "KEY") ++good;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(good.load(), 32);
}

TEST(Iso8601, ParsesTheShapesAwsSends) {
  auto expected = testing::fixed_time();
  EXPECT_EQ(parse_iso8601("2024-01-15T12:00:00Z"), expected);
  EXPECT_EQ(parse_iso8601("2024-01-15T12:00:00.000Z"), expected);
  EXPECT_EQ(parse_iso8601("2024-01-15T12:00:00+00:00"), expected);
  EXPECT_FALSE(parse_iso8601("15/01/2024"));
  // An offset names local time: 14:00 two hours east of UTC is 12:00 UTC.
  EXPECT_EQ(parse_iso8601("2024-01-15T14:00:00+02:00"), expected);
  EXPECT_FALSE(parse_iso8601("2024-01-15T12:00:00+2"));
}

}  // namespace
}  // namespace qvn::aws
