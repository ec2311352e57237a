// velmora-vendor-server: the local stand-in for the vendor's manifest host, download
// authorization API and artifact host. Prints the bound port as its first line of
// standard output; stops on SIGTERM or SIGINT (or when standard input closes, with
// --watch-stdin).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "vendor_server.h"

namespace {

using installer::vendor_server::ServerOptions;
using installer::vendor_server::VendorServer;

// Printed to standard error on any argument error and for --help.
constexpr const char* kUsage =
    "usage: velmora-vendor-server --release DIR [--port N] [--ttl SECONDS]\n"
    "         [--preview-token TOKEN] [--allow-unsigned] [--faults FILE]\n"
    "         [--tls-cert FILE --tls-key FILE] [--watch-stdin]\n";

// The whole text must be a decimal integer within [low, high]: "8080x", "" and "70000" (for a
// port) are all refused. A value strtol clamps on overflow also falls outside any range passed
// here.
bool ParseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string faults_file;
  bool watch_stdin = false;
  // Flags that take a value consume the next argument; a missing value ends the program with usage
  // status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    const bool takes_value = flag == "--release" || flag == "--port" || flag == "--ttl" ||
                             flag == "--preview-token" || flag == "--faults" ||
                             flag == "--tls-cert" || flag == "--tls-key";
    if (takes_value && value == nullptr) {
      std::cerr << kUsage;
      return 2;
    }
    if (flag == "--release") {
      options.release_dir = value;
    } else if (flag == "--port") {
      // Port 0 is accepted and leaves the choice of port to Bind.
      if (!ParseInt(value, 0, 65535, options.port)) return std::cerr << kUsage, 2;
    } else if (flag == "--ttl") {
      if (!ParseInt(value, 1, 86400, options.ttl_seconds)) return std::cerr << kUsage, 2;
    } else if (flag == "--preview-token") {
      options.preview_token = value;
    } else if (flag == "--faults") {
      faults_file = value;
    } else if (flag == "--tls-cert") {
      options.tls_cert = value;
    } else if (flag == "--tls-key") {
      options.tls_key = value;
    } else if (flag == "--allow-unsigned") {
      options.allow_unsigned = true;
    } else if (flag == "--watch-stdin") {
      watch_stdin = true;
    } else {
      // --help prints only the usage and exits 0; any other unknown argument exits 2.
      std::cerr << (flag == "--help" ? "" : "unknown option " + flag + "\n") << kUsage;
      return flag == "--help" ? 0 : 2;
    }
    if (takes_value) ++i;
  }
  // A release directory is required, and the TLS certificate and key must be given together or not
  // at all.
  if (options.release_dir.empty() || options.tls_cert.empty() != options.tls_key.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  // Signals are taken by one thread with sigwait; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a client that has closed then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  VendorServer server(options);
  // Faults are loaded before Bind, so they are in force for the very first request. A file that
  // cannot be opened and text that does not parse are both reported as "not a JSON file"; a file
  // with the wrong shape is reported with the table's message.
  if (!faults_file.empty()) {
    std::ifstream in(faults_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto document = nlohmann::json::parse(text, nullptr, false);
    try {
      if (!in || document.is_discarded()) throw std::invalid_argument("not a JSON file");
      server.faults().Replace(document);
    } catch (const std::invalid_argument& error) {
      std::cerr << "velmora-vendor-server: " << faults_file << ": " << error.what() << "\n";
      return 2;
    }
  }
  // Bind reports failure as a non-positive port.
  const int port = server.Bind();
  if (port <= 0) {
    std::cerr << "velmora-vendor-server: cannot listen on 127.0.0.1"
              << (options.tls_cert.empty() ? "" : " (check the TLS certificate and key)") << "\n";
    return 1;
  }
  std::printf("%d\n", port);
  // Standard output may be a fully buffered pipe, so the port line is flushed at once.
  std::fflush(stdout);

  // The signal mask set above is inherited by every later thread, so only this sigwait receives
  // SIGTERM or SIGINT. After Stop it waits one second and then exits with status 0 without running
  // destructors.
  std::thread stopper([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.Stop();
    // Workers blocked on a client that stopped reading must not hold the exit up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(0);
  });
  stopper.detach();
  if (watch_stdin) {
    // Reads standard input until end of file or an error, then signals its own process, so closing
    // standard input takes the same path to shutdown as SIGTERM.
    std::thread watcher([] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      kill(getpid(), SIGTERM);
    });
    watcher.detach();
  }
  // Serve blocks until Stop ends listening; the stopper thread may exit the process first.
  const bool ok = server.Serve();
  // Workers still in keep-alive waits need not be awaited.
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}
