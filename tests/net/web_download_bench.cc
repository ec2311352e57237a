// Loopback download throughput of the client layer against the curl command on the same
// file from the same vendor server. Not a test: run it by hand, e.g.
//   build/tests/net/velmora_net_bench --benchmark_min_time=3 --benchmark_repetitions=3
// It prints each case's rate and the layer's ratio to curl.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <wx/init.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "net/vendor_server_process.h"
#include "net/web_request_collector.h"
#include "net/web_session.h"
#include "support/event_loop.h"

// Passed to posix_spawnp so each curl run gets this process's environment.
extern char** environ;

namespace installer::net {
namespace {

// 512 × 1024 × 1024 = 536870912 bytes. Every iteration of every case downloads the whole file and
// must see exactly this many bytes.
constexpr std::uint64_t kBytes = 512ull * 1024 * 1024;

struct Peer {
  // Declared before `server`, so it is destroyed after the server process is stopped.
  test::ScratchFolder release{"velmora-net-bench"};
  std::unique_ptr<test::VendorServerProcess> server;
  std::string url;

  Peer() {
    test::WriteRelease(release.path(), "1.0.0", {{"Velmora-1.0.0.dmg", kBytes}});
    server = std::make_unique<test::VendorServerProcess>(release.path());
    // Signed once; all cases and iterations reuse the same URL.
    url = server->SignedUrl("Velmora-1.0.0.dmg");
    // Warm the page cache so every case reads the file from memory.
    test::Fetch("GET", url);
  }
};

// A function-local static, built on the first case's first call. Each case calls it before its
// timed loop, so writing and warming the file is never timed.
Peer& SharedPeer() {
  static Peer peer;
  return peer;
}

// Counts bytes only, so the case measures the layer and not a consumer.
class Counter : public wxEvtHandler {
 public:
  explicit Counter(bool on_delivery_thread) : on_delivery_thread_(on_delivery_thread) {
    Bind(EVT_WEBREQUEST_STATE, [this](WebRequestEvent& event) {
      // Any state other than Active ends the wait. The state is kept so that Layer can tell
      // Completed from Failed or Cancelled.
      if (event.GetState() != WebRequest::State_Active) {
        finished = true;
        state = event.GetState();
      }
    });
    Bind(EVT_WEBREQUEST_DATA, [this](WebRequestEvent& event) { bytes += event.GetDataSize(); });
  }
  // With `on_delivery_thread`, data events are counted where the layer queues them and then
  // deleted, so they never reach the event loop. Every other event is queued normally.
  void QueueEvent(wxEvent* event) override {
    if (on_delivery_thread_ && event->GetEventType() == EVT_WEBREQUEST_DATA) {
      bytes += static_cast<WebRequestEvent*>(event)->GetDataSize();
      delete event;
      return;
    }
    wxEvtHandler::QueueEvent(event);
  }
  std::uint64_t bytes = 0;
  bool finished = false;
  // Stays Idle if no final state arrives in time, which the Completed check in Layer then rejects.
  WebRequest::State state = WebRequest::State_Idle;

 private:
  bool on_delivery_thread_;
};

// A new handler and request each iteration, from one session kept for the whole case. `in_place`
// is set only by BM_LayerInPlace, always together with `on_delivery_thread`.
void Layer(benchmark::State& state, bool on_delivery_thread, bool in_place = false) {
  Peer& peer = SharedPeer();
  WebSession session = WebSession::New();
  for (auto _ : state) {
    Counter counter(on_delivery_thread);
    WebRequest request = session.CreateRequest(&counter, peer.url);
    if (in_place) request.ConsumeDataOnDeliveryThread();
    request.Start();
    // The wait's result is not checked here. A timeout leaves `state` Idle and fails the check
    // below.
    test::RunEventLoopUntil([&] { return counter.finished; }, std::chrono::minutes(5));
    if (counter.state != WebRequest::State_Completed || counter.bytes != kBytes) {
      state.SkipWithError("download incomplete");
      return;
    }
  }
  // Gives the bytes_per_second counter that RateReporter reads, e.g. 3 iterations × 536870912
  // bytes over the measured real time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_LayerDeliveryThread(benchmark::State& state) { Layer(state, true); }
void BM_LayerGuiThread(benchmark::State& state) { Layer(state, false); }
void BM_LayerInPlace(benchmark::State& state) { Layer(state, true, true); }

void BM_CurlCommand(benchmark::State& state) {
  Peer& peer = SharedPeer();
  for (auto _ : state) {
    // Kept as mutable strings because argv needs non-const char pointers.
    std::string program = "curl";
    std::string silent = "-sf";
    std::string output = "-o";
    std::string sink = "/dev/null";
    std::string url = peer.url;
    // -s silences progress output, -f makes an HTTP error status a non-zero exit, and -o /dev/null
    // discards the body.
    char* argv[] = {program.data(), silent.data(), output.data(), sink.data(), url.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // A failed spawn, a failed wait, an abnormal end or a non-zero exit all stop the case.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Real time is used because the work happens in other threads and in the child process, which the
// main thread's CPU time would not show.
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerDeliveryThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerGuiThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each case's rate to print the ratios at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the case.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates[run.run_name.function_name] = rate->second;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace installer::net

// The toolkit is initialised before any benchmark, since the layer delivers results as wx events.
int main(int argc, char** argv) {
  wxInitializer toolkit(argc, argv);
  if (!toolkit.IsOk()) return 1;
  // Removes the benchmark's own flags from argc and argv.
  benchmark::Initialize(&argc, argv);
  installer::net::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto curl = reporter.rates.find("BM_CurlCommand");
  // Ratios are printed only when the curl case ran with a positive rate, e.g. not when a filter
  // excluded it.
  if (curl != reporter.rates.end() && curl->second > 0) {
    for (const auto& [name, rate] : reporter.rates) {
      if (name == curl->first) continue;
      // Rates are bytes per second; 1048576 converts them to MiB/s. For example, 943718400 for the
      // layer and 1048576000 for curl print "900 MiB/s, 0.90 of curl (1000 MiB/s)".
      std::printf("%s: %.0f MiB/s, %.2f of curl (%.0f MiB/s)\n", name.c_str(), rate / 1048576,
                  rate / curl->second, curl->second / 1048576);
    }
  }
  benchmark::Shutdown();
  return 0;
}
