// A scripted child for the process and named-event tests. The script is the argument list, or,
// when the program was started with no arguments (as a launch of "this executable" starts it),
// the words of QUILL_TEST_CHILD_SCRIPT.
//   exit N            ends with exit code N
//   sleep MS          sleeps, then ends with 0
//   hold NAME [1]     creates the named event (set when "1"), then sleeps until killed
//   wait NAME MS      creates or opens the named event and waits for it: 0 when it was set, 1 on
//                     time-out
//   fds               0 when only descriptors 0, 1 and 2 are open, else the count of the others
//   loadkit NAME      loads the optional kit NAME as the service does: 0, else the Windows error
//   traceable         lets any process trace it (where the system lets only an ancestor trace a
//                     process), writes "traceable" to its standard output, then sleeps until
//                     killed
//   ignores N         0 when it ignores signal N, 1 when not
//   tied FILE         launches this program to sleep, tied to it (PLAT_LAUNCH_ENDS_WITH_LAUNCHER),
//                     writes the new process's id to FILE, then sleeps until killed
#include "platform/library.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/threads.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int count_extra_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 100;
  int listing = dirfd(dir);
  int extra = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != listing) extra++;
  }
  closedir(dir);
  return extra;
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) return 100;
  const std::string& verb = words[0];
  if (verb == "exit" && words.size() == 2) return std::atoi(words[1].c_str());
  if (verb == "sleep" && words.size() == 2) {
    plat_sleep(static_cast<uint32_t>(std::atoi(words[1].c_str())));
    return 0;
  }
  if (verb == "hold" && words.size() >= 2) {
    bool set = words.size() == 3 && words[2] == "1";
    plat_handle event = plat_named_event_create(words[1].c_str(), set, nullptr);
    if (event == nullptr) return 101;
    for (;;) pause();
  }
  if (verb == "wait" && words.size() == 3) {
    plat_unique_handle event(plat_named_event_create(words[1].c_str(), false, nullptr));
    if (!event) return 101;
    uint32_t r = plat_wait_one(event.get(), static_cast<uint32_t>(std::atoi(words[2].c_str())));
    return r == PLAT_WAIT_OBJECT_0 ? 0 : 1;
  }
  if (verb == "fds") return count_extra_descriptors();
  if (verb == "traceable") {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    if (write(STDOUT_FILENO, "traceable\n", 10) != 10) return 101;
    for (;;) pause();
  }
  if (verb == "ignores" && words.size() == 2) {
    struct sigaction found {};
    if (sigaction(std::atoi(words[1].c_str()), nullptr, &found) != 0) return 101;
    return found.sa_handler == SIG_IGN ? 0 : 1;
  }
  if (verb == "tied" && words.size() == 2) {
    const char* self = "/proc/self/exe";
    const char* args[] = {self, "sleep", "60000"};
    uint32_t pid = 0;
    if (plat_process_launch(self, args, &pid, PLAT_LAUNCH_ENDS_WITH_LAUNCHER) == nullptr)
      return 101;
    std::ofstream(words[1]) << pid << "\n";
    for (;;) pause();
  }
  if (verb == "loadkit" && words.size() == 2) {
    plat_module module = plat_load_kit_library(words[1].c_str());
    if (module == nullptr) return static_cast<int>(plat_last_error());
    plat_free_library(module);
    return 0;
  }
  return 100;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  if (argc > 1) {
    for (int i = 1; i < argc; i++) words.emplace_back(argv[i]);
  } else if (const char* script = std::getenv("QUILL_TEST_CHILD_SCRIPT")) {
    std::istringstream in(script);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return run(words);
}
