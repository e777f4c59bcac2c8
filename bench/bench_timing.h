// Timing helpers of the benchmarks, and running the outside tools they compare with.
#pragma once

#include <chrono>
#include <string>
#include <vector>

double seconds_since(std::chrono::steady_clock::time_point start);
// The middle value (0 for none).
double median(std::vector<double> values);
// Runs a program (no shell) with the standard output it inherits: its exit status.
int run_program(const std::vector<std::string>& argv);
