// How the MPI tests start the program: mpirun on n processes, more than the
// machine has cores if need be, quiet about a non-zero exit status; root may
// run it (CI runs as root). SLITBEAM_MPIEXEC names the launcher.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string> mpirun(int n) {
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    // Not bound to one core each: a process runs the threads it is given.
    return {SLITBEAM_MPIEXEC, "--oversubscribe", "--bind-to", "none", "-q", "-n",
            std::to_string(n)};
}

// The same launch with output.txt written through MPI-IO, as when the
// processes are on several machines.
inline std::vector<std::string> through_mpi_io(std::vector<std::string> launcher) {
    launcher.insert(launcher.end(), {"-x", "SLITBEAM_MPI_IO=1"});
    return launcher;
}

// The same launch with every snapshot written as it is formatted, as for
// shares of a snapshot too large to be written behind the steps.
inline std::vector<std::string> written_at_once(std::vector<std::string> launcher) {
    launcher.insert(launcher.end(), {"-x", "SLITBEAM_WRITE_BEHIND=0"});
    return launcher;
}
