// Work that the threads of a process do beside other work, so that neither
// waits for the other.
#pragma once

// Work on the rows of a snapshot that the thread formatting their lines does
// next to them, while the particles are in its cache: rows r0 to r1 - 1 of
// this process (each row once), slot the number of that thread (below
// ctx.threads).
class alongside_rows {
  public:
    virtual void rows(int slot, int r0, int r1) = 0;

  protected:
    ~alongside_rows() = default;
};

// Work that the main thread of the stepping threads does first, while the
// others take the steps (the writes of the last snapshot); it may call the
// other processes' layer only where it needs no other process to join.
class beside_steps {
  public:
    virtual void run() = 0;

  protected:
    ~beside_steps() = default;
};
