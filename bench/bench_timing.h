// Timing helpers of the benchmarks, running the outside tools they compare with, and the rows of
// the table that scripts/bench gathers from every benchmark.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

double seconds_since(std::chrono::steady_clock::time_point start);
// The middle value (0 for none).
double median(std::vector<double> values);
// Runs a program (no shell) with the standard output it inherits: its exit status.
int run_program(const std::vector<std::string>& argv);

// Medians, in seconds, of our work and of its anchor run alternately, so that both see the same
// load on a machine shared with other work. Negative when a run failed.
struct paired_medians {
  double ours = -1;
  double anchor = -1;
};
// rounds runs of each, one after the other, after one warm-up run of each when warm_up is set.
paired_medians interleaved_medians(int rounds, const std::function<bool()>& ours,
                                   const std::function<bool()>& anchor, bool warm_up = true);

// One row of the table: the work, our figure and the anchor's from the same run (the same unit,
// lower is better), and the goal for their ratio (0 for none). Printed as one tab-separated line
// that begins with "bench-row", which scripts/bench picks out of the output.
void print_bench_row(const std::string& work, double ours, const std::string& anchor_name,
                     double anchor, const std::string& unit, double goal = 0);
