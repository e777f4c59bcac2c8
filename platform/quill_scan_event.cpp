// quill_scan_event set|reset|state|hold NAME
//
// Drives a named event from outside the service: how a person (or a test) asks the monitor to end
// ("Global\QuillScanMonitor") or plays the part of another process.
//   set, reset  change an event that a live process holds (exit 1 when none does)
//   state       prints "set" or "not set"
//   hold        creates or opens the event, prints "created" or "existed", and keeps the name
//               alive until the command is ended (SIGTERM, SIGINT or SIGHUP: exit 0)
#include "platform/error_text.h"
#include "platform/named_event.h"
#include "platform/sync.h"

#include <signal.h>
#include <cstdio>
#include <cstring>

namespace {

int usage() {
  std::fprintf(stderr, "usage: quill_scan_event set|reset|state|hold NAME\n");
  return 2;
}

int report_failure(const char* what, const char* name) {
  uint32_t error = plat_last_error();
  std::fprintf(stderr, "quill_scan_event: %s %s: (%u) %s\n", what, name, error,
               system_error_text(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const char* verb = argv[1];
  const char* name = argv[2];

  if (std::strcmp(verb, "hold") == 0) {
    // The ending signals are taken here, not by their default action, so that the command lets
    // go of the name and ends as a program does.
    sigset_t ending;
    sigemptyset(&ending);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, number);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    bool existed = false;
    plat_unique_handle event(plat_named_event_create(name, false, &existed));
    if (!event) return report_failure("cannot create", name);
    std::printf("%s\n", existed ? "existed" : "created");
    std::fflush(stdout);
    int taken = 0;
    while (sigwait(&ending, &taken) != 0) {
    }
    return 0;
  }

  bool set = std::strcmp(verb, "set") == 0;
  bool reset = std::strcmp(verb, "reset") == 0;
  bool state = std::strcmp(verb, "state") == 0;
  if (!set && !reset && !state) return usage();

  plat_unique_handle event(plat_named_event_open(name));
  if (!event) return report_failure("cannot open", name);
  if (state) {
    uint32_t r = plat_wait_one(event.get(), 0);
    if (r == PLAT_WAIT_FAILED) return report_failure("cannot read", name);
    std::printf("%s\n", r == PLAT_WAIT_OBJECT_0 ? "set" : "not set");
    return 0;
  }
  if (!(set ? plat_event_set(event.get()) : plat_event_reset(event.get())))
    return report_failure(set ? "cannot set" : "cannot reset", name);
  return 0;
}
