// A run's identity: a random 64-bit number drawn when a run starts and kept
// by its checkpoints, so that a resumed run keeps it. The summary and every
// HDF5 file of the run carry it as 16 hexadecimal digits, by which the tools
// tell one run's files from another's left in the same directory.
#pragma once

#include <cstdint>
#include <string>

// Every process: a new identity, the printing process's, on every process.
std::uint64_t new_run_identity();

// Every process: a random token for the names of this process's temporary
// files, the same on every process (a run that is resumed draws a new one).
std::string new_temporary_token();

// 16 hexadecimal digits.
std::string identity_text(std::uint64_t id);
