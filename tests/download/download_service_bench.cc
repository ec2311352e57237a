// The download service on a 1 GiB artifact from the vendor server on 127.0.0.1, next to
// `curl -o FILE` and `openssl dgst -sha256 FILE` on the same URL in the same run. Not a test:
// run it by hand, e.g.
//   build/tests/download/download_service_bench [ROUNDS] [MIB]
// It prints, per round and as medians: the download phase against curl, both in elapsed time
// and in CPU time (user + system, which a busy machine disturbs less than the
// elapsed time), Start to DownloadReady against curl + openssl, the peak RSS growth of the
// first run and the longest gaps between poll ticks and between ticks of a 10 ms GUI-thread
// timer. Before each side the page cache is written back (sync) and the order of the sides
// alternates from round to round.
#include <sys/resource.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "download/download_service.h"
#include "download/served_release.h"
#include "support/event_loop.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kName[] = "OrdaneInstallerTest-1.5.0.dmg";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// User + system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CommandRun {
  double elapsed = 0;
  double cpu = 0;
};

CommandRun TimeCommand(const std::string& command) {
  const double cpu_before = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return {Seconds(Clock::now() - start), CpuSeconds(RUSAGE_CHILDREN) - cpu_before};
}

struct ServiceRun {
  double download = 0;      // first Downloading to Verifying
  double download_cpu = 0;  // CPU time of the process meanwhile (no worker runs then)
  double whole = 0;         // Start to DownloadReady
  double poll_gap_ms = 0;
  double timer_gap_ms = 0;
};

// Ticks every 10 ms on the GUI thread and keeps the longest gap while `measuring`.
class TickWatch : public wxEvtHandler {
 public:
  TickWatch() : timer_(this) {
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      const auto now = Clock::now();
      if (measuring && last_) longest = std::max(longest, now - *last_);
      last_ = now;
    });
    timer_.Start(10);
  }
  bool measuring = false;
  Clock::duration longest{};

 private:
  wxTimer timer_;
  std::optional<Clock::time_point> last_;
};

ServiceRun RunService(test::ServedRelease& release) {
  std::filesystem::remove_all(release.cache_root());
  InstallerState state;
  DownloadOptions options;
  options.local_test = true;
  options.api_origin = release.server().Origin();
  DownloadService service(state, options);
  TickWatch ticks;
  std::optional<Clock::time_point> downloading, verifying, ready, last_poll;
  double cpu_downloading = 0, cpu_verifying = 0;
  Clock::duration poll_gap{};
  state.on_changed = [&] {
    const auto now = Clock::now();
    switch (state.status().stage) {
      case Stage::Downloading:
        if (!downloading) {
          downloading = now;
          cpu_downloading = CpuSeconds(RUSAGE_SELF);
        }
        if (last_poll) poll_gap = std::max(poll_gap, now - *last_poll);
        last_poll = now;
        ticks.measuring = true;
        break;
      case Stage::Verifying:
        if (!verifying) {
          verifying = now;
          cpu_verifying = CpuSeconds(RUSAGE_SELF);
        }
        ticks.measuring = false;
        break;
      case Stage::DownloadReady:
        ready = now;
        break;
      default:
        break;
    }
  };
  const auto preflight = release.Preflight();
  const auto start = Clock::now();
  service.Start(preflight);
  test::RunEventLoopUntil([&] { return !service.running(); }, 10min);
  if (!ready || !downloading || !verifying) {
    std::fprintf(stderr, "the run ended in stage %d\n", static_cast<int>(state.status().stage));
    std::exit(1);
  }
  return {Seconds(*verifying - *downloading), cpu_verifying - cpu_downloading,
          Seconds(*ready - start), Millis(poll_gap), Millis(ticks.longest)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Main(int rounds, std::uint64_t bytes) {
  test::ServedRelease release({{kName, bytes}});
  const std::string url = release.server().SignedUrl(kName);
  const std::string file = (release.folder() / "curl.dmg").string();
  const std::string curl = "curl -s -o '" + file + "' '" + url + "'";
  const std::string digest = "openssl dgst -sha256 '" + file + "' >/dev/null";
  TimeCommand(curl);  // warms the page cache for both sides

  std::vector<double> download_ratio, cpu_ratio, whole_ratio;
  const long rss_before = StatusKib("VmRSS");
  long rss_growth = 0;
  double worst_poll = 0, worst_timer = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each side starts with nothing of the other's left to write back, and the order
    // alternates, so neither pays for the other's dirty pages.
    auto tools = [&] {
      std::filesystem::remove(file);
      ::sync();
      const CommandRun fetched = TimeCommand(curl);
      const double digested = TimeCommand(digest).elapsed;
      std::filesystem::remove(file);
      return std::pair(fetched, digested);
    };
    auto service = [&] {
      std::filesystem::remove_all(release.cache_root());
      ::sync();
      return RunService(release);
    };
    std::pair<CommandRun, double> tool_run;
    ServiceRun run;
    if (round % 2 == 0) {
      tool_run = tools();
      run = service();
    } else {
      run = service();
      tool_run = tools();
    }
    const CommandRun curl_run = tool_run.first;
    const double curl_s = curl_run.elapsed;
    const double dgst_s = tool_run.second;
    if (round == 0) rss_growth = StatusKib("VmHWM") - rss_before;
    worst_poll = std::max(worst_poll, run.poll_gap_ms);
    worst_timer = std::max(worst_timer, run.timer_gap_ms);
    download_ratio.push_back(curl_s / run.download);
    cpu_ratio.push_back(curl_run.cpu / run.download_cpu);
    whole_ratio.push_back(run.whole / (curl_s + dgst_s));
    std::printf(
        "round %d: curl %.2f s (CPU %.2f s), openssl %.2f s, service download %.2f s (CPU %.2f "
        "s), Start->DownloadReady %.2f s; download speed / curl speed %.3f, curl CPU / service "
        "CPU %.3f, whole / (curl + openssl) %.3f; longest poll gap %.1f ms, longest 10 ms timer "
        "gap %.1f ms\n",
        round + 1, curl_s, curl_run.cpu, dgst_s, run.download, run.download_cpu, run.whole,
        download_ratio.back(), cpu_ratio.back(), whole_ratio.back(), run.poll_gap_ms,
        run.timer_gap_ms);
    std::fflush(stdout);
  }
  std::printf(
      "median: download speed / curl speed %.3f (want >= 1.0), curl CPU / service CPU %.3f, "
      "Start->DownloadReady / (curl + openssl) %.3f (want <= 1.1); peak RSS growth %.1f MiB "
      "(want < 64); longest poll gap %.1f ms (want < 150), longest 10 ms timer gap %.1f ms\n",
      Median(download_ratio), Median(cpu_ratio), Median(whole_ratio), rss_growth / 1024.0,
      worst_poll, worst_timer);
  return 0;
}

}  // namespace
}  // namespace installer

int main(int argc, char** argv) {
  wxInitializer toolkit;
  if (!toolkit.IsOk()) return 1;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  if (rounds < 1 || mib < 1) {
    std::fprintf(stderr, "usage: download_service_bench [ROUNDS] [MIB]\n");
    return 2;
  }
  return installer::Main(rounds, static_cast<std::uint64_t>(mib) << 20);
}
