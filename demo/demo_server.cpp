// quill_scan_demo: serves the guide's example page (docs/example/) from a loopback port of its
// own and takes the uploads the page asks the service to send it, for a service started with
// scripts/run. It prints the page's address and runs until Ctrl-C (SIGINT) or SIGTERM.
//
//   quill_scan_demo [--port N] <folder> <service base URL>
#include "demo/page_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* k_usage = "usage: quill_scan_demo [--port N] <folder> <service base URL>\n";
constexpr long k_port_max = 65535;

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  int next = 1;
  if (argc > next && std::strcmp(argv[next], "--port") == 0) {
    if (argc <= next + 1) {
      std::fputs(k_usage, stderr);
      return 2;
    }
    char* end = nullptr;
    port = std::strtol(argv[next + 1], &end, 10);
    if (end == argv[next + 1] || *end != '\0' || port < 1 || port > k_port_max) {
      std::fprintf(stderr, "quill_scan_demo: not a port: %s\n", argv[next + 1]);
      return 2;
    }
    next += 2;
  }
  if (argc != next + 2) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  const std::string folder = argv[next];
  const std::string service = argv[next + 1];

  // The signals are taken by sigwait below, never by a handler: block them before the server's
  // thread starts, so that it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  page_server_options options;
  options.also_ipv6_loopback = true;
  options.uploaded = [](const page_upload& upload) {
    std::printf("quill_scan_demo: received an upload of %zu bytes (%s)\n", upload.body.size(),
                upload.content_type.empty() ? "no content type" : upload.content_type.c_str());
    std::fflush(stdout);
  };
  page_server server(folder, "127.0.0.1", options, static_cast<uint16_t>(port));
  if (!server.ok()) {
    std::fprintf(stderr, "quill_scan_demo: cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  std::printf("quill_scan_demo: the example page for the service at %s:\n", service.c_str());
  std::printf("  http://localhost:%u/?service=%s\n", static_cast<unsigned>(server.port()),
              url_component(service).c_str());
  std::printf("quill_scan_demo: press Ctrl-C to stop it.\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
