// Checkpoints: slitbeam.ckpt in the working directory holds what continuing a
// run needs - the step reached, every particle's state bit for bit, the
// histogram, the tally, the length of output.txt written so far - with a
// digest of input.txt, a digest of output.txt up to that length and digests
// of its own contents. It is written at the end of a chunk of steps, into a
// temporary file made anew (never through a symlink), synced and renamed, so
// that the real name never holds half a checkpoint.
#pragma once

#include "formats.h"
#include "run_context.h"
#include "sinks.h"
#include "tally.h"

#include <cstdint>
#include <string>
#include <vector>

struct XXH3_state_s;
namespace par {
class shared_file;
}

constexpr const char* checkpoint_name = "slitbeam.ckpt";
// Where a checkpoint is written before it takes that name.
constexpr const char* checkpoint_temporary = "slitbeam.ckpt.tmp";
constexpr std::uint32_t checkpoint_version = 5;

// FNV-1a, 64 bits, continuing from h (the digest of what came before, or the
// basis for the first bytes).
constexpr std::uint64_t digest_basis = 14695981039346656037ULL;
std::uint64_t digest(const void* bytes, std::size_t n, std::uint64_t h = digest_basis);

// Writes and reads checkpoints for one run. The buffer for a piece of
// particle records is obtained on construction (std::bad_alloc when it
// cannot be).
class checkpointer final : public written_bytes {
  public:
    // input: the digest of input.txt and of the description read from it; method: the run's
    // integrator; adaptive: its --adaptive tolerance, 0 for the fixed step;
    // max_step: its --max-step, 0 for none; format: the run's --format.
    checkpointer(const run_context& ctx, std::uint64_t input, method_id method, double adaptive,
                 double max_step, output_format format);
    ~checkpointer();
    checkpointer(const checkpointer&) = delete;
    checkpointer& operator=(const checkpointer&) = delete;

    // Every process: writes the checkpoint of the run after step reached,
    // whose output.txt is output_length bytes long and synced (-1 in a
    // format that writes no output.txt). An errno value of a failure,
    // agreed, or 0.
    int write(const run_context& ctx, const run_tally& tally, int reached, long long output_length);

    // Every process: reads the checkpoint into ctx (state, hist on the
    // printing process) and tally, after checking it against the run.
    // Returns an empty string, or why it cannot be used (the same on every
    // process); nothing is changed on disk either way. The format the run
    // was written in is format() after it.
    std::string read(run_context& ctx, run_tally& tally, int& reached, long long& output_length);

    // The run's identity that write records, and the sink whose files_digest
    // it records for the snapshots of a format other than text; after read,
    // the identity and the digest the checkpoint holds (0 in a checkpoint
    // without them).
    // The sink tells the checkpointer of its writes of output.txt (wrote).
    void describe_run(std::uint64_t identity, result_sink* sink) {
        identity_ = identity;
        sink_ = sink;
        if (sink != nullptr) sink->tell_writes(this);
    }
    std::uint64_t identity() const { return identity_; }
    std::uint64_t recorded_files() const { return recorded_files_; }
    output_format format() const { return format_; }

    // The printing process removes the checkpoint (and a temporary one left
    // by a run that was killed while writing).
    static void remove();

    // The printing process: a write of output.txt that went through. Bytes
    // that continue those the digest holds are added to it as they are
    // written, so that a checkpoint need not read them back.
    void wrote(long long offset, const char* data, std::size_t len) override;

  private:
    // The printing process: adds output.txt from where the digest stands up
    // to length to it, reading what the writes did not tell; an errno value
    // or 0.
    int digest_output(long long length);
    // The printing process: whether output.txt (text: a file of results;
    // else only what the digest is told) still begins with the length bytes
    // whose digest the checkpoint recorded. Empty, or why not.
    std::string output_unchanged(bool text, long long length, std::uint64_t recorded);
    // Every process: reads and checks its own records into ctx and t, their
    // digest over every process being records. Empty, or why not.
    std::string read_records(run_context& ctx, run_tally& t, std::uint64_t records);
    // Every process: writes its records into f in pieces, adding their
    // digests to mine; an errno value of a failure or 0.
    int write_records(par::shared_file& f, const run_context& ctx, const run_tally& t,
                      std::uint64_t& mine);

    std::uint64_t input_;
    // The digest of output.txt so far, over its first output_hashed_ bytes:
    // a run's output.txt only grows, so each checkpoint reads only what the
    // snapshots added since the last one and the writes did not tell.
    XXH3_state_s* output_state_ = nullptr; // xxHash's (xxhash.h), kept out of this header
    long long output_hashed_ = 0;
    method_id method_;
    double adaptive_, max_step_;
    std::vector<char> buf_;
    std::vector<double> hist_;
    std::vector<screen_crossing> held_;
    std::uint64_t identity_ = 0, recorded_files_ = 0;
    result_sink* sink_ = nullptr;
    output_format format_;
};
