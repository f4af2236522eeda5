// Everything the run knows about other processes, in calls named by what they
// are for. Built on MPI when the program is built with it, else on a single
// process; no other file includes mpi.h. Every collective call is made by
// the main thread of every process at the same point of the run, outside
// parallel regions, and returns the same answer on every process; the one
// exception is an HDF5 snapshot written behind the steps, whose collective
// calls the main thread of every process makes at the start of the same
// chunk, while the other threads step. The writes
// of a shared file are a process's own: its main thread may make them inside
// a parallel region too (the snapshots written behind the steps), and any
// thread where concurrent_writes() holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace par {

// The processes of a run, for its whole length. Starts MPI (when built with
// it) and ends it; a program started without mpirun is a run of one process.
class session {
  public:
    session(int& argc, char**& argv);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;
};

int rank_count();
int own_rank();
// The process that reads input.txt, writes the console and the histogram.
inline bool printing_rank() {
    return own_rank() == 0;
}
// Number of processes of this run on this process's machine.
int ranks_on_node();

// Whether this build runs across processes with MPI.
bool with_mpi();
// Whether every process writes the shared files with plain POSIX calls (all
// of them on one machine, and SLITBEAM_MPI_IO unset): then any thread of a
// process may write its part of a file, with no call of this layer.
bool posix_files();
// The processes that a launcher (mpirun) started as one job with this one,
// from the launcher's environment, and this process's number among them; 1
// and 0 without a launcher. (A build without MPI runs each of them as a whole
// run of its own.)
int launched_size();
int launched_rank();

// The printing rank's bytes, on every rank.
void broadcast(std::string& bytes);

// The largest of the values given on the ranks, on every rank: used to agree
// on a status (0 when all went well), so that every rank ends the same way.
long long largest(long long mine);
// The smallest of the values given on the ranks, on every rank.
long long smallest(long long mine);
double largest_real(double mine);
double smallest_real(double mine);
// The same for n values at once, each the largest (smallest) of its place
// over the ranks, in place: one agreement for several.
void largest_each(double* v, int n);
void smallest_each(long long* v, int n);
// The sum of the values given on the ranks, on every rank.
long long sum(long long mine);

// The histogram: the sum over the ranks, element by element, on the printing
// rank (exact: the counts are whole numbers). Other ranks' hist is left as it
// was.
void sum_histogram(std::vector<double>& hist);

// Bytes held by exactly one rank (owner true there), on every rank. Returns
// false when no rank owns them.
bool from_owner(void* bytes, std::size_t size, bool owner);

// The records of every rank on the printing rank, rank after rank: mine is
// the rank's own records (size bytes each), all receives them on the printing
// rank and is left empty elsewhere.
void gather_in_rank_order(const std::vector<char>& mine, std::vector<char>& all);

// A file that every rank writes into at offsets it knows, such as
// output.txt, whose lines all have fixed lengths.
class shared_file {
  public:
    shared_file() = default;
    ~shared_file();
    shared_file(const shared_file&) = delete;
    shared_file& operator=(const shared_file&) = delete;

    // Every rank: creates the file, or empties an existing one. An errno
    // value on failure (agreed: the same on every rank), else 0.
    int create(const char* name);
    // Every rank: creates a temporary file anew: a file or symlink left
    // under its name is removed first and the new one is made exclusively,
    // so that nothing is written through a link. An errno value, agreed, or 0.
    int create_new(const char* name);
    // Every rank: opens an existing file for writing, cut back to length
    // bytes first. An errno value, agreed, or 0.
    int reopen(const char* name, long long length);
    // One rank, any time: writes len bytes at offset. An errno value or 0;
    // not agreed (see agree_errors). Only the main thread calls it unless
    // concurrent_writes() holds.
    int write_at(long long offset, const char* data, std::size_t len);
    // One rank, any time: room for len bytes at offset that this rank is
    // about to write, where the file system can give it (a hint; the length
    // of the file does not change).
    void reserve(long long offset, long long len);
    // One rank: starts writing what this rank wrote at offset to offset +
    // len - 1 out to stable storage, without waiting (a hint).
    void start_writeback(long long offset, long long len);
    // Whether several threads of a rank may call write_at at once.
    bool concurrent_writes() const;
    // Every rank: flushes what this rank wrote to stable storage. An errno
    // value or 0, not agreed.
    int sync();
    // Every rank: closes the file. An errno value, agreed, or 0.
    int close();

  private:
    bool open_ = false;
    void* handle_ = nullptr; // the MPI file handle when built with MPI
    int fd_ = -1;
};

// The first non-zero errno value of the ranks (the lowest rank's), on every
// rank; 0 when all are 0.
int agree_errors(int mine);

} // namespace par
