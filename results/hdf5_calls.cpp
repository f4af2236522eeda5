// The HDF5 library loaded on demand (hdf5_calls.h).
#define SLITBEAM_HDF5_TABLE_ONLY
#include "hdf5_calls.h"

#include <dlfcn.h>
#include <mutex>

namespace hdf5_calls {

table calls{};

namespace {

// The library this program was built against, by its soname
// (SLITBEAM_HDF5_LIBRARY, set by the build).
bool load() {
    void* lib = dlopen(SLITBEAM_HDF5_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    table t{};
    bool whole = true;
    // NOLINTBEGIN(bugprone-macro-parentheses)
#define SLITBEAM_HDF5_FUNCTION(f)                                                                  \
    t.f = reinterpret_cast<decltype(t.f)>(dlsym(lib, #f));                                         \
    whole = whole && t.f != nullptr;
#define SLITBEAM_HDF5_IDENTIFIER(v)                                                                \
    t.v = static_cast<const hid_t*>(dlsym(lib, #v));                                               \
    whole = whole && t.v != nullptr;
    SLITBEAM_HDF5_FUNCTIONS(SLITBEAM_HDF5_FUNCTION)
    SLITBEAM_HDF5_IDENTIFIERS(SLITBEAM_HDF5_IDENTIFIER)
#undef SLITBEAM_HDF5_FUNCTION
#undef SLITBEAM_HDF5_IDENTIFIER
    // NOLINTEND(bugprone-macro-parentheses)
    if (!whole) return false;
    calls = t;
    // The library stays loaded until the process ends: its identifiers are
    // used up to the last snapshot.
    return true;
}

} // namespace

bool loaded() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = load(); });
    return ok;
}

} // namespace hdf5_calls
