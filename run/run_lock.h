// One run per working directory. The printing process holds an exclusive
// lock on slitbeam.lock beside the results for the whole run, taken before
// anything is read or removed. The lock is the kernel's (fcntl), so it goes
// with the process however it ends: a killed run never blocks the next. The
// file itself stays; it holds the number of the process that locked it last.
// The working directory is locked as well (flock), so that removing the file
// during a run does not let a second run in.
#pragma once

#include <string>

constexpr const char* lock_name = "slitbeam.lock";

class run_lock {
  public:
    run_lock() = default;
    ~run_lock();
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;

    // Every process: takes the lock on the printing process. Returns 0, or
    // the exit status of a run that must not start, with the line to tell in
    // text (the same on every process). Where the file system keeps no locks,
    // the run goes on with a warning in text.
    int take(std::string& text);

    // Removes slitbeam.lock when this run made it (the run ends having
    // written nothing, so that it leaves nothing behind).
    void remove_if_new();

  private:
    bool hold_directory();

    int fd_ = -1;
    int dir_ = -1;      // the working directory, locked too
    bool made_ = false; // whether this run made slitbeam.lock
};
