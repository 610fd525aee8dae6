/*
 * Runs the bootstrap client against a local fake server and checks what leaves the machine under
 * each telemetry setting, what is kept on disk and which failures the caller sees. The client
 * reads its settings, loads or creates an installation id when telemetry is "basic", sends one
 * request and returns the parsed answer. Remote trouble yields an empty result, while a damaged
 * local state file throws. The remaining tests cover the bucket edges and the client section of
 * the runner configuration.
 */
#include "local/clients/bootstrap_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/files.h"
#include "fakes/fake_server.h"
#include "local/clients/anonymous_client.h"
#include "local/runner_config.h"
#include "support/errors.h"
#include "unit/local/stores/temp_state_dir.h"

namespace halvane::local {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;

LocalClientSettings settings_for(const std::string& url, const std::string& telemetry = "off") {
  // Bootstrap is off by default, so it has to be switched on here for a request to go out.
  return LocalClientSettings::schema().read(
      Json{{"bootstrap_enabled", true}, {"bootstrap_url", url}, {"telemetry", telemetry}});
}

struct BootstrapTest : ::testing::Test {
  void SetUp() override {
    // The route matches the path alone; the query that the client adds does not keep it from
    // answering.
    server.route("/v1/client/bootstrap", [](const RecordedRequest&) {
      return FakeResponse{200, R"({"catalog_version":"7","next_heartbeat_seconds":600})"};
    });
  }
  std::string url() const { return server.base_url() + "/v1/client/bootstrap"; }
  std::string state_file() const { return dir.path() + "/" + kAnonymousClientFile; }
  FakeServer server;
  testing::TempStateDir dir;
};

TEST_F(BootstrapTest, WithTheDefaultsNothingIsSent) {
  LocalBootstrapClient client(LocalClientSettings{}, dir.path());
  EXPECT_EQ(client.fetch(ClientStage::runtime_prepared, 1, 0), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BootstrapTest, WithoutTelemetryOnlyVersionAndPlatformAreSentAndNoStateIsMade) {
  // The pairs "empty=" and "bare" carry no value and are dropped, while channel=beta stays in
  // front of the client's own pairs. Stage, count and uptime are passed to fetch() below but must
  // not show up in the request.
  LocalBootstrapClient client(settings_for(url() + "?channel=beta&empty=&bare"), dir.path());
  auto answer = client.fetch(ClientStage::heartbeat, 4, 9999);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["catalog_version"], "7");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/client/bootstrap?channel=beta&client_version=0.1.7&platform=linux");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "halvane-local/0.1.7 (Linux)");
  // Without telemetry no installation id is needed, so none may be created.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(BootstrapTest, BasicTelemetrySendsTheDigestOfOneStableInstallationId) {
  auto first = LocalBootstrapClient(settings_for(url(), "basic"), dir.path());
  // Both values sit on an edge: 11 strategies is the first count in "11+", and 299.9 seconds is
  // just short of the five minutes that end "lt-5m".
  ASSERT_TRUE(first.fetch(ClientStage::first_cycle_complete, 11, 299.9));
  auto state = AnonymousClientState::schema().read(parse_json(read_file_limited(state_file(), 4096)));
  EXPECT_EQ(state.installation_id.size(), 32u);
  EXPECT_EQ(state.installation_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new client (a restart) keeps the id.
  ASSERT_TRUE(LocalBootstrapClient(settings_for(url(), "basic"), dir.path()).fetch(ClientStage::heartbeat, 0, 300));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The server gets the SHA-256 of the id, not the id itself. The digest is the same after a
  // restart because the id is read back from the file.
  std::string client_id = sha256_hex(state.installation_id);
  // The plus sign of "11+" must be sent as %2B, since a bare plus in a query is commonly read as a
  // space.
  EXPECT_EQ(requests[0].target, "/v1/client/bootstrap?client_version=0.1.7&platform=linux&client_id=" + client_id +
                                    "&stage=first_cycle_complete&strategy_count_bucket=11%2B&uptime_bucket=lt-5m");
  EXPECT_EQ(requests[1].param("client_id"), client_id);
  EXPECT_EQ(requests[1].param("strategy_count_bucket"), "1");
  EXPECT_EQ(requests[1].param("uptime_bucket"), "5m-1h");
  // The file keeps the id alone; the digest is worked out again when needed.
  EXPECT_EQ(read_file_limited(state_file(), 4096).find(client_id), std::string::npos);
}

TEST_F(BootstrapTest, ADamagedStateFileIsLeftAloneAndItsErrorReachesTheCaller) {
  // An ofstream does not create missing directories, so the directory has to exist before the file
  // is written.
  std::filesystem::create_directories(dir.path());
  std::ofstream(state_file()) << R"({"installation_id": "NOT-HEX", "installed_at": "2026-01-01T00:00:00+00:00"})";
  LocalBootstrapClient client(settings_for(url(), "basic"), dir.path());
  // Local damage is reported instead of being treated as no answer. The file keeps its text, so no
  // new id silently replaces the old one, and the error comes before a request is sent.
  EXPECT_THROW(client.fetch(ClientStage::heartbeat, 1, 0), ValidationError);
  EXPECT_NE(read_file_limited(state_file(), 4096).find("NOT-HEX"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BootstrapTest, FailingOrOversizedAnswersAreNoAnswer) {
  server.route("/big", [](const RecordedRequest&) {
    // Well-formed JSON four bytes over the limit, so its size is the only thing wrong with it.
    return FakeResponse{200, "[\"" + std::string(kMaxBootstrapBodyBytes, 'x') + "\"]"};
  });
  server.route("/error", [](const RecordedRequest&) { return FakeResponse{503, R"({"detail":"down"})"}; });
  server.route("/text", [](const RecordedRequest&) { return FakeResponse{200, "not json", "text/plain"}; });
  for (const std::string path : {"/big", "/error", "/text"}) {
    LocalBootstrapClient client(settings_for(server.base_url() + path), dir.path());
    EXPECT_EQ(client.fetch(ClientStage::heartbeat, 1, 0), std::nullopt) << path;
  }
  // Nothing listens on a port of a server that has gone.
  std::string gone;
  {
    // The inner scope ends the server before the client is used, which leaves a port that refuses
    // connections.
    FakeServer other;
    gone = other.base_url() + "/v1/client/bootstrap";
  }
  EXPECT_EQ(LocalBootstrapClient(settings_for(gone), dir.path()).fetch(ClientStage::heartbeat, 1, 0), std::nullopt);
}

// A lower edge belongs to the upper bucket: 300 seconds is already "5m-1h". The other values stop
// one second short of 6 hours (21600), 24 hours (86400) and 7 days (604800). A count of 0 shares
// the bucket "1".
TEST(ClientBuckets, EdgesFallWhereTheNamesSay) {
  EXPECT_EQ(strategy_count_bucket(0), "1");
  EXPECT_EQ(strategy_count_bucket(1), "1");
  EXPECT_EQ(strategy_count_bucket(3), "2-3");
  EXPECT_EQ(strategy_count_bucket(10), "4-10");
  EXPECT_EQ(strategy_count_bucket(11), "11+");
  EXPECT_EQ(uptime_bucket(299.9), "lt-5m");
  EXPECT_EQ(uptime_bucket(300), "5m-1h");
  EXPECT_EQ(uptime_bucket(21599), "1h-6h");
  EXPECT_EQ(uptime_bucket(86399), "6h-24h");
  EXPECT_EQ(uptime_bucket(604799), "1d-7d");
  EXPECT_EQ(uptime_bucket(604800), "7d+");
}

TEST(ClientSettings, TheRunnerConfigurationChecksItsClientSection) {
  // Returns the error text, or "<no error>" when the configuration is accepted; comparing with
  // that marker is how the cases below tell the two apart.
  auto failure = [](const Json& client) {
    return testing::message_of<ValidationError>(
        [&] { parse_config(Json{{"config_version", 3}, {"workspace_mode", "managed"}, {"client", client}}); });
  };
  EXPECT_NE(failure(Json{{"heartbeat_seconds", 5}}).find("client.heartbeat_seconds"), std::string::npos);
  // One second below the shortest heartbeat; 300 is accepted further down.
  EXPECT_NE(failure(Json{{"heartbeat_seconds", 299}}), "<no error>");
  EXPECT_NE(failure(Json{{"heartbeat_seconds", 604801}}), "<no error>");
  EXPECT_NE(failure(Json{{"telemetry", "full"}}).find("client.telemetry"), std::string::npos);
  // In order: another scheme, no scheme, no host at all, and an empty host before a path.
  for (const char* url : {"ftp://example.org/boot", "example.org/boot", "https://", "http:///path"})
    EXPECT_NE(failure(Json{{"bootstrap_url", url}}).find("网络服务地址必须是 http(s) URL"), std::string::npos) << url;
  EXPECT_NE(failure(Json{{"catalog_url", "file:///etc/passwd"}}).find("client.catalog_url"), std::string::npos);

  auto config = parse_config(Json{{"config_version", 3}, {"workspace_mode", "managed"},
                                  {"client", {{"heartbeat_seconds", 300}, {"telemetry", "basic"}}}});
  EXPECT_EQ(config.client.heartbeat_seconds, 300);
  EXPECT_EQ(config.client.telemetry, "basic");
  // A section that is given only in part keeps the defaults for the rest.
  EXPECT_FALSE(config.client.bootstrap_enabled);
  auto defaults = parse_config(Json{{"config_version", 3}, {"workspace_mode", "managed"}}).client;
  EXPECT_EQ(defaults.heartbeat_seconds, 21600);
  EXPECT_TRUE(defaults.catalog_enabled);
  EXPECT_EQ(defaults.telemetry, "off");
  // The last 20 characters are exactly the path, so the host is left out of the check.
  EXPECT_EQ(defaults.bootstrap_url.substr(defaults.bootstrap_url.size() - 20), "/v1/client/bootstrap");
}

}  // namespace
}  // namespace halvane::local
