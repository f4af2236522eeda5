#include "run_identity.h"

#include "parallel.h"

#include <cstdio>
#include <random>

namespace {

std::uint64_t drawn() {
    std::random_device rd;
    std::uint64_t v = 0;
    while (v == 0) // 0 stands for "none" in a checkpoint
        v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return v;
}

} // namespace

std::uint64_t new_run_identity() {
    std::uint64_t v = par::printing_rank() ? drawn() : 0;
    par::from_owner(&v, sizeof v, par::printing_rank());
    return v;
}

std::string new_temporary_token() {
    return identity_text(new_run_identity()).substr(0, 12);
}

std::string identity_text(std::uint64_t id) {
    char t[17];
    std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(id));
    return t;
}
