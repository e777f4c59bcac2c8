// The process's peak resident memory from a point on: set back to what is resident when made
// (Linux's clear_refs), read as the rise since. Tests show by it that work held nothing large.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

class resident_peak {
 public:
  resident_peak() {
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    reset_ = refs != nullptr && std::fputs("5", refs) >= 0;
    if (refs != nullptr) reset_ = std::fclose(refs) == 0 && reset_;
    start_ = status_bytes("VmRSS:");
  }
  // What the peak rose by since; the whole peak when it could not be set back.
  long long rise() const {
    long long peak = status_bytes("VmHWM:");
    return reset_ ? peak - start_ : peak;
  }

 private:
  static long long status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
    return -1;
  }
  bool reset_ = false;
  long long start_ = 0;
};
