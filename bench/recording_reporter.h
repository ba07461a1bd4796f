#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Passes results on to the console in plain text, so the figure lines printed
// after the run start their lines, and keeps each benchmark's time per
// iteration (in its time unit) and its counters, by benchmark name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      nanos[run.benchmark_name()] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) counters[run.benchmark_name() + "/" + name] = counter.value;
    }
  }
  std::map<std::string, double> nanos;
  std::map<std::string, double> counters;
};
