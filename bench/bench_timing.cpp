/*
 * Timing helpers the benchmarks share: elapsed seconds, a median, a fork-and-exec runner for the
 * outside tools, paired timing of two callables run in turn, and the tab-separated row that
 * reports a result. interleaved_medians uses seconds_since and median, and any run that fails
 * makes both of its medians -1.
 */
#include "bench/bench_timing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Empty gives 0; with an even count, the upper of the two middle values.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// execvp searches PATH; when exec fails the child exits with 127, so the caller sees 127.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, such as when it was killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

paired_medians interleaved_medians(int rounds, const std::function<bool()>& ours,
                                   const std::function<bool()>& anchor, bool warm_up) {
  paired_medians result;
  // The warm-up runs are not timed, and a failed warm-up leaves both figures at -1.
  if (warm_up && (!ours() || !anchor())) return result;
  std::vector<double> our_times;
  std::vector<double> anchor_times;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    // Each round times ours first and then the anchor, so the two see the same load; one failure
    // discards the times already taken.
    if (!ours()) return result;
    our_times.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    if (!anchor()) return result;
    anchor_times.push_back(seconds_since(start));
  }
  result.ours = median(our_times);
  result.anchor = median(anchor_times);
  return result;
}

void print_bench_row(const std::string& work, double ours, const std::string& anchor_name,
                     double anchor, const std::string& unit, double goal) {
  // The ratio is ours / anchor, 0 when the anchor is not positive. The flush puts each row out at
  // once, even when stdout is a pipe.
  std::printf("bench-row\t%s\t%.4g\t%s\t%.4g\t%s\t%.4g\t%.2f\n", work.c_str(), ours,
              anchor_name.c_str(), anchor, unit.c_str(), anchor > 0 ? ours / anchor : 0.0, goal);
  std::fflush(stdout);
}
