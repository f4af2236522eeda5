// Snapshots kept in memory, every value as the run holds it, for a run that
// writes no file (the library's).
#pragma once

#include "run_context.h"
#include "sinks.h"

#include <vector>

class memory_snapshots final : public result_sink {
  public:
    explicit memory_snapshots(const run_context& ctx);

    int create() override;
    int reopen(long long) override { return 0; }
    int output(int it, double t, alongside_rows* also = nullptr) override;
    beside_steps* writes_left() override { return nullptr; }
    int settle(bool) override { return 0; }
    int sync() override { return 0; }
    int close() override { return 0; }
    long long length_after(int) const override { return 0; }
    const char* failed_name() const override { return "the snapshots in memory"; }
    // The histogram stays in the run's table, where its caller takes it.
    file_failure write_histogram(int) override { return {}; }
    std::vector<const char*> end_files() const override { return {}; }

    // Snapshot after snapshot: the step and time of each, and its rows'
    // x, y, vx, vy.
    std::vector<int> steps;
    std::vector<double> times;
    std::vector<double> state;

  private:
    const run_context& ctx_;
};
