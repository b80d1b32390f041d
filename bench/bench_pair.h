// Our code and the peer a user would otherwise call, measured in pairs inside
// each benchmark iteration: the two run in turns, in alternating order, so
// that both meet the same load of a shared machine. Each side reports the
// median of its runs: ours_ms / peer_ms (wall), ours_cpu_ms / peer_cpu_ms
// (the calling thread's CPU), and their ratios; the benchmark's own time is
// ours (use it with UseManualTime). OLVARN_BENCH_PAIRS sets the number of
// pairs (PairCount, 5 by default; 1 under callgrind).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

namespace olvarn::bench {

inline double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline int PairCount() {
  const char* v = std::getenv("OLVARN_BENCH_PAIRS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 5;
}

struct Pair {
  std::vector<double> OursMs, PeerMs, OursCpu, PeerCpu;

  static void Time(const std::function<void()>& run, std::vector<double>& wall, std::vector<double>& cpu) {
    const double c0 = ThreadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(ThreadCpuMs() - c0);
  }
  void Run(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& peer) {
    if (OursMs.size() % 2 == 0) {
      Time(ours, OursMs, OursCpu);
      Time(peer, PeerMs, PeerCpu);
    } else {
      Time(peer, PeerMs, PeerCpu);
      Time(ours, OursMs, OursCpu);
    }
    state.SetIterationTime(OursMs.back() / 1e3);
  }
  void Report(benchmark::State& state) const {
    state.counters["ours_ms"] = Median(OursMs);
    state.counters["peer_ms"] = Median(PeerMs);
    state.counters["ratio"] = Median(OursMs) / Median(PeerMs);
    state.counters["ours_cpu_ms"] = Median(OursCpu);
    state.counters["peer_cpu_ms"] = Median(PeerCpu);
    state.counters["cpu_ratio"] = Median(OursCpu) / Median(PeerCpu);
  }
};

}  // namespace olvarn::bench
