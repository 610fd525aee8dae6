// Runs against the real Secret Service of the session: scripts/run-tests starts
// one (gnome-keyring in a private D-Bus session with a throw-away home).
#include "local/stores/system_keyring.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "local/stores/events.h"
#include "local/stores/network_settings.h"
#include "local/stores/secrets.h"
#include "unit/local/stores/temp_state_dir.h"

namespace halvane::local {
namespace {

constexpr const char* kNoBackend = "当前系统没有可用的安全密钥库后端";

// Must stand in the test body itself: the skip returns from the function it is written in, so
// inside a helper the test would carry on.
#define REQUIRE_SESSION_BUS()                                  \
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))                \
  GTEST_SKIP() << "no D-Bus session: run the suite through scripts/run-tests"

// Random references keep tests that share the session's keyring from meeting each other's entries.
std::string reference() { return "acct_" + random_hex(32); }

TEST(SecretService, EntriesRoundTripAndAMissingEntryIsNoneAndRemovesCleanly) {
  REQUIRE_SESSION_BUS();
  SystemKeyringBackend backend;
  EXPECT_EQ(backend.name(), "system-keyring");
  std::string ref = reference();
  EXPECT_EQ(backend.get(ref), std::nullopt);
  backend.set(ref, R"({"apiKey":"k","privateKey":"\u79c1"})");
  backend.set(ref, R"({"apiKey":"k2"})");  // replaces
  EXPECT_EQ(backend.get(ref), R"({"apiKey":"k2"})");
  backend.remove(ref);
  EXPECT_EQ(backend.get(ref), std::nullopt);
  // Removes an entry that is already gone, which has to succeed quietly.
  EXPECT_NO_THROW(backend.remove(ref));
}

// The child of a death test starts from a fresh process, so the bus it sees is
// the one its environment names.
void expect_no_backend_on(const std::string& bus_address) {
  // In the default style the child is a plain fork, which would inherit whatever bus connection
  // this process had already opened.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child tries the three operations, gathers their messages in one string and writes it to
  // stderr, where it is matched against the expected text. An operation that succeeds adds "<no
  // error>;" instead, so the match fails and the output shows which one it was.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
        SystemKeyringBackend backend;
        std::string messages;
        auto attempt = [&](const std::function<void()>& op) {
          try {
            op();
            messages += "<no error>;";
          } catch (const LocalSecretStoreError& e) {
            messages += std::string(e.what()) + ";";
          }
        };
        attempt([&] { backend.get("acct_x"); });
        attempt([&] { backend.set("acct_x", "{}"); });
        attempt([&] { backend.remove("acct_x"); });
        std::fputs(messages.c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string(kNoBackend) + ";" + kNoBackend + ";" + kNoBackend + ";");
}

// The socket does not exist, so the connection itself fails. The next test covers a bus that
// answers but has no secret service on it.
TEST(SecretService, NoSessionBusMeansNoBackend) { expect_no_backend_on("unix:path=/nonexistent/halvane-no-bus"); }

// A private bus with no service files: nothing can be activated on it. Returns
// its address and the daemon's pid.
std::pair<std::string, pid_t> start_empty_bus(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string config = dir + "/bus.conf";
  // The stream is a temporary, so the file is flushed and closed here, before the daemon reads it.
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << dir
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  // With --fork the command returns and the daemon stays in the background. Both values go to
  // standard output, the address on the first line and the pid on the second, and the reads below
  // follow that order.
  std::string command = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {};
  char address[512] = {0}, pid[32] = {0};
  bool read = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
  ::pclose(out);
  // Failure gives an empty address and pid 0, which the caller detects by the empty address.
  if (!read) return {};
  std::string bus(address);
  // Cuts the newline left by fgets. If there is nothing but newlines, find_last_not_of gives npos,
  // npos + 1 wraps to 0, and the whole string is erased.
  bus.erase(bus.find_last_not_of('\n') + 1);
  return {bus, static_cast<pid_t>(std::atoi(pid))};
}

TEST(SecretService, ABusWithoutTheServiceMeansNoBackend) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon not installed";
  // The death test's child runs this body again; it uses the parent's bus.
  constexpr const char* kHandoff = "HALVANE_TEST_EMPTY_BUS";
  // The child inherits the variable set by the parent, so it skips the setup and does not start a
  // second bus. It goes through the same helper because gtest runs the child's code when it
  // reaches the same death test again.
  if (const char* inherited = std::getenv(kHandoff)) {
    expect_no_backend_on(inherited);
    return;
  }
  testing::TempStateDir dir;
  auto [bus, daemon] = start_empty_bus(dir.path());
  // Stops here if the daemon did not start, as otherwise the test would run against an empty
  // address.
  ASSERT_FALSE(bus.empty());
  ::setenv(kHandoff, bus.c_str(), 1);
  expect_no_backend_on(bus);
  ::unsetenv(kHandoff);
  ::kill(daemon, SIGTERM);
}

// Locking would leave the session's keyring locked for every other test, so
// the test runs itself again inside a private session with a keyring of its own.
TEST(SecretService, ALockedCollectionRefusesEachOperationWithItsMessage) {
  constexpr const char* kInside = "HALVANE_TEST_PRIVATE_KEYRING";
  // The variable tells the two runs apart. Without it this is the outer run, which prepares the
  // session and starts the binary again; with it the process is already inside and goes on to the
  // real checks.
  if (!std::getenv(kInside)) {
    if (std::system("command -v dbus-run-session gnome-keyring-daemon dbus-send >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or dbus-send not installed";
    testing::TempStateDir home, runtime;
    std::filesystem::create_directories(home.path());
    std::filesystem::create_directories(runtime.path());
    // A runtime directory has to be accessible to its owner alone, as the XDG rules demand.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    // Resolved here because inside the shell command /proc/self would mean the shell, not this
    // test binary.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Feeding a single newline to --unlock sets up the login keyring with an empty password and
    // leaves it open, so no prompt appears. The exec replaces the shell with the test binary,
    // whose exit code then becomes that of the whole command.
    std::string command = "HOME='" + home.path() + "' XDG_RUNTIME_DIR='" + runtime.path() + "' " + kInside +
                          "=1 dbus-run-session -- sh -c 'printf \"\\n\" | gnome-keyring-daemon --unlock "
                          "--components=secrets >/dev/null 2>&1; exec \"" + self +
                          "\" --gtest_filter=SecretService.ALockedCollectionRefusesEachOperationWithItsMessage' "
                          ">/dev/null 2>&1";
    // The exit status is all that comes back from the inner run, as its output is discarded; the
    // command is printed on failure instead.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return;
  }
  SystemKeyringBackend backend;
  std::string ref = reference();
  // Stored while the collection is still open, so that the get and remove below meet an entry that
  // exists but is locked, not a missing one.
  backend.set(ref, "{}");
  // Locks the login collection over the bus. If that fails the test stops, since the refusals
  // below would not occur.
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        ">/dev/null"),
            0);
  auto message = [](const std::function<void()>& op) {
    try {
      op();
    } catch (const LocalSecretStoreError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // A locked keyring has a message of its own for each operation, unlike a missing backend, which
  // gives one text for all three. The write uses a new reference, so it is a creation that is
  // refused here and not a replacement.
  EXPECT_EQ(message([&] { backend.set(reference(), "{}"); }), "无法把交易凭证写入系统密钥库");
  EXPECT_EQ(message([&] { backend.get(ref); }), "无法从系统密钥库读取交易凭证");
  EXPECT_EQ(message([&] { backend.remove(ref); }), "无法从系统密钥库删除交易凭证");
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of the state directory (the database and any journal or WAL) and
// every text gathered must be free of each secret form.
void expect_no_secret(const std::string& state_dir, const std::vector<std::string>& texts,
                      const std::vector<std::string>& forms) {
  // Walks the whole tree instead of naming files, so side files that SQLite may leave next to the
  // database are searched as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state_dir)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = bytes_of(entry.path());
    for (const auto& form : forms) EXPECT_EQ(bytes.find(form), std::string::npos) << entry.path();
  }
  for (const auto& text : texts)
    for (const auto& form : forms) EXPECT_EQ(text.find(form), std::string::npos) << text;
}

TEST(SecretService, AnAccountRoundTripLeavesNoSecretInTheStateDirectoryErrorsOrEvents) {
  REQUIRE_SESSION_BUS();
  testing::TempStateDir dir;
  // The random part keeps the marker from turning up by chance, so a hit in a file or message
  // means a leak.
  const std::string marker = "S3cr3t-" + random_hex(16);
  // Text outside ASCII can be written either raw or escaped, so the passphrase can leak in more
  // than one form.
  const std::string passphrase = "口令-" + marker;  // its escaped form is what the keyring holds
  // No backend is passed, which selects the system keyring; the name check below confirms it.
  LocalCredentialRepository vault(dir.db());
  LocalEventRepository events(dir.db());
  LocalNetworkSettingsRepository network(dir.db());
  network.set_proxy("direct", std::nullopt);
  EXPECT_EQ(vault.backend().name(), "system-keyring");

  Json request_json = {{"owner_id", "local"},
                       {"exchange", "okx"},
                       {"credentials", {{"api_key", "key-" + marker}, {"secret", marker}, {"password", passphrase}}},
                       {"permissions_confirmation", "LVMQV_GKEE_XI_YJVEPQJDFB"}};
  auto request = core::TradingAccountCreateRequest::schema().read(request_json);
  auto record = vault.create(request);
  events.append("account_created", core::TradingAccountRecord::schema().write(record), record.id);
  // The credentials are logged on purpose, in masked form, so the event table is a place where a
  // fault in the masking would show.
  events.append("account_credentials", request.credentials.masked_json(), record.id);

  auto [resolved, credentials] = vault.resolve(record.id);
  EXPECT_EQ(credentials.secret->reveal(), marker);
  EXPECT_EQ(credentials.password->reveal(), passphrase);
  // Confirms that the marker does reach the keyring, without which its absence elsewhere would say
  // nothing.
  EXPECT_NE(vault.backend().get(record.id)->find(marker), std::string::npos);
  vault.update_validation(record.id, "valid", Json{{"swap", true}});

  std::vector<std::string> texts;
  // Keeps the text of an error for the search at the end. A call that succeeds adds a placeholder,
  // so the list has one text per attempt.
  auto collect = [&](const std::function<void()>& op) {
    try {
      op();
      texts.push_back("<no error>");
    } catch (const Error& e) {
      texts.push_back(e.what());
    }
  };
  Json other_owner = request_json;
  // Three rejected requests follow: a foreign owner, an overlong key and a secret of the wrong
  // type. Each still contains the marker, so a message that echoed its input in full would give it
  // away.
  other_owner["owner_id"] = "someone";
  collect([&] { vault.create(core::TradingAccountCreateRequest::schema().read(other_owner)); });
  Json too_long = request_json;
  too_long["credentials"]["api_key"] = std::string(3000, 'x') + marker;
  collect([&] { core::TradingAccountCreateRequest::schema().read(too_long); });
  Json wrong_type = request_json;
  wrong_type["credentials"]["secret"] = Json::array({marker});
  collect([&] { core::TradingAccountCreateRequest::schema().read(wrong_type); });
  // Events and account records are searched in the form in which they are handed out, not just as
  // they lie on disk.
  for (const auto& event : events.list(record.id).items) texts.push_back(dump_compact(event.to_json()));
  for (const auto& account : vault.list().items) texts.push_back(dump_compact(core::TradingAccountRecord::schema().write(account)));

  vault.backend().remove(record.id);  // as if removed outside the program
  collect([&] { vault.resolve(record.id); });
  // Deletes the account although its keyring entry is already gone, which also leaves nothing
  // behind in the session's keyring.
  EXPECT_TRUE(vault.remove(record.id));

  // The marker is part of the passphrase, so the first form also catches a passphrase whose other
  // characters were escaped.
  const std::vector<std::string> forms = {marker, passphrase, dump_canonical(Json(passphrase))};
  expect_no_secret(dir.path(), texts, forms);
}

}  // namespace
}  // namespace halvane::local
