// The benchmarks' table: each measured benchmark next to its baseline from the same run,
// the fastest repetition of each, and their ratio against a target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct ratio_pair {
    std::string measured, baseline;
    double target;  // highest acceptable ratio; 0: reported only
};

enum class clock_kind { cpu, wall };

// The console output as usual, and the fastest time per iteration of each name.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    explicit ratio_reporter(clock_kind clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double in_unit = clock_ == clock_kind::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            const double seconds = in_unit / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.run_name.function_name;
            auto it = best_.find(name);
            if (it == best_.end() || seconds < it->second) best_[name] = seconds;
        }
    }

    // Prints a line per pair whose two sides ran; returns how many are above their target.
    // Speed is reported, not enforced: callers keep their exit status 0 on a busy machine.
    int print_table(const std::vector<ratio_pair> &pairs) const {
        std::printf("%-26s %-28s %8s %8s  %s\n", "measured", "baseline", "ratio", "target", "");
        int over = 0;
        for (const ratio_pair &p : pairs) {
            const auto m = best_.find(p.measured), b = best_.find(p.baseline);
            if (m == best_.end() || b == best_.end() || b->second <= 0) continue;
            const double ratio = m->second / b->second;
            const bool ok = p.target <= 0 || ratio <= p.target;
            over += ok ? 0 : 1;
            std::printf(ratio < 0.001 ? "%-26s %-28s %8.1e %8.2f  %s\n" : "%-26s %-28s %8.3f %8.2f  %s\n",
                        p.measured.c_str(), p.baseline.c_str(), ratio, p.target,
                        p.target <= 0 ? "reported"
                        : ok          ? "ok"
                                      : "OVER");
        }
        if (over > 0) std::printf("%d ratio(s) above target\n", over);
        return over;
    }

  private:
    clock_kind clock_;
    std::map<std::string, double> best_;
};

}  // namespace bench
