// The status command on a state directory with 500 bots and 10,000 events,
// and the program's start-up.
//
//   BM_StatusSnapshot   open a runtime on the directory and build its snapshot
//   BM_SnapshotOnly     the snapshot of a runtime already open
//   BM_StatusCommand    the whole `halvane-local status` process
//   BM_VersionStartup   the whole `halvane-local --version` process
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "local/runtime.h"
#include "local/stores/memory_secret_backend.h"

namespace {

using namespace halvane;

constexpr int kBots = 500;
constexpr int kEvents = 10000;

// The program built beside this benchmark.
std::string program() {
  // Resolved through the running executable's own link, so the working directory does not matter;
  // this needs Linux's /proc.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "halvane-local").string();
}

// Fills the directory on the first call and returns the same path afterwards. The benchmarks call
// it before their timed loops, so the setup is not measured. The runtime that wrote the data is
// destroyed when the lambda returns, before anyone reopens the directory.
const std::string& state_dir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("halvane-bench-status-" + std::to_string(getpid()))).string();
    auto runtime = local::open_runtime(d);
    for (int i = 0; i < kBots; ++i) {
      core::BotCreateRequest request;
      request.strategy.kind = "trend";
      request.strategy.name = "趋势 " + std::to_string(i);
      request.start_immediately = true;
      runtime->engine().create_bot(request, local::local_record_id("bot-" + std::to_string(i)));
    }
    // Events go round the bots, 20 for each: bot-7 gets events 7, 507 and so on up to 9507. The
    // ids match because both loops pass the same text to local_record_id.
    for (int i = 0; i < kEvents; ++i)
      runtime->events().append("bot_result", Json{{"status", "active"}, {"result", {{"signal", 0.5}}}},
                               local::local_record_id("bot-" + std::to_string(i % kBots)));
    return d;
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(state_dir(), ec);
  }
};

// Runs the program with its standard streams on /dev/null and waits for it. Returns its exit code,
// 127 when exec fails, or -1 when a signal ended it.
int run_program(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string path = program();
    std::vector<std::string> copy = args;
    // The pointers refer into path and copy, which must stay alive and unresized until execv; the
    // list starts with the program path and ends with a null pointer.
    std::vector<char*> argv{path.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent,
    // which would otherwise act twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StatusSnapshot(benchmark::State& state) {
  static Cleanup cleanup;
  const std::string& dir = state_dir();
  for (auto _ : state) {
    local::RuntimeOptions options;
    // Built anew for each open, so its construction is part of the measured time.
    options.credential_repository = std::make_shared<local::LocalCredentialRepository>(
        dir + "/halvane.db", std::make_shared<local::MemorySecretBackend>());
    auto runtime = local::open_runtime(dir, options);
    std::string text = dump_compact(runtime->snapshot());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StatusSnapshot)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnly(benchmark::State& state) {
  static Cleanup cleanup;
  // Opened once before timing, so comparing this with BM_StatusSnapshot shows roughly what opening
  // costs.
  auto runtime = local::open_runtime(state_dir());
  for (auto _ : state) {
    std::string text = dump_compact(runtime->snapshot());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);

void BM_StatusCommand(benchmark::State& state) {
  static Cleanup cleanup;
  const std::string& dir = state_dir();
  // Each iteration also pays for fork, exec and the wait.
  for (auto _ : state)
    if (run_program({"status", "--state-dir", dir}) != 0) state.SkipWithError("status failed");
}
BENCHMARK(BM_StatusCommand)->Unit(benchmark::kMillisecond);

void BM_VersionStartup(benchmark::State& state) {
  for (auto _ : state)
    if (run_program({"--version"}) != 0) state.SkipWithError("--version failed");
}
BENCHMARK(BM_VersionStartup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
