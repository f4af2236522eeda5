// The writes of a snapshot behind the steps, for a sink that formats a
// snapshot into a buffer of its own: output formats it and calls hold; the
// main thread of the stepping threads then does the writes (run, which calls
// write_held) while the other threads take the next steps, and settle gives
// their outcome. Every process writes behind the steps or none does. Both
// file formats share it (snapshots.h, hdf5_writer.h).
#pragma once

#include "alongside.h"

class write_behind : public beside_steps {
  public:
    // One process, the main thread: does the writes held (nothing when none
    // are); their outcome waits for settle.
    void run() final;

  protected:
    ~write_behind() = default;
    // A snapshot formatted, whose writes wait for run.
    void hold(int it, double t);
    // The writes held, or nullptr when none are.
    beside_steps* held() { return pending_ ? this : nullptr; }
    // Every process: does the writes still held and gives the agreed errno
    // value of a failed one since the last settle, or 0.
    int settle_held();
    // Writes the snapshot of step it at time t held; errno value or 0 (the
    // agreement of every process, where the writes need one, is its own).
    virtual int write_held(int it, double t) = 0;

    bool behind_ = false; // whether snapshots are written behind the steps

  private:
    bool pending_ = false; // a snapshot formatted waits for its writes
    int pending_it_ = 0;   // its step and time
    double pending_t_ = 0;
    int pending_err_ = 0; // the first failed write behind the steps
};
