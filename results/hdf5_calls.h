// The HDF5 library as the writer of --format hdf5 calls it: loaded when a run
// first asks for it, not at the start of every process. A run of the text
// format never loads HDF5 and the some thirty libraries it needs (network,
// compression, cryptography), which cost a few milliseconds of every start.
//
// Included instead of <hdf5.h> by the code that calls HDF5: each function
// and predefined identifier it uses is a macro for the entry of one table,
// filled from the library on first use (hdf5_loaded). Nothing here defines a
// name of HDF5's own, so a process that has the library linked or loaded
// already (a test, a Python session with h5py) keeps its own bindings.
#pragma once

#include <hdf5.h>

// The functions the writer calls, and the identifiers behind the predefined
// types and property list classes (H5T_NATIVE_DOUBLE and the like).
#define SLITBEAM_HDF5_FUNCTIONS(X)                                                                 \
    X(H5check_version)                                                                             \
    X(H5open)                                                                                      \
    X(H5Aclose)                                                                                    \
    X(H5Acreate2)                                                                                  \
    X(H5Aopen)                                                                                     \
    X(H5Awrite)                                                                                    \
    X(H5Dclose)                                                                                    \
    X(H5Dcreate2)                                                                                  \
    X(H5Dget_offset)                                                                               \
    X(H5Dopen2)                                                                                    \
    X(H5Dwrite)                                                                                    \
    X(H5Eclear2)                                                                                   \
    X(H5Eset_auto2)                                                                                \
    X(H5Ewalk2)                                                                                    \
    X(H5Fclose)                                                                                    \
    X(H5Fcreate)                                                                                   \
    X(H5Fflush)                                                                                    \
    X(H5Fopen)                                                                                     \
    X(H5Gclose)                                                                                    \
    X(H5Gcreate2)                                                                                  \
    X(H5Gopen2)                                                                                    \
    X(H5Lcreate_hard)                                                                              \
    X(H5Lmove)                                                                                     \
    X(H5Pclose)                                                                                    \
    X(H5Pcreate)                                                                                   \
    X(H5Pset_alloc_time)                                                                           \
    X(H5Pset_create_intermediate_group)                                                            \
    X(H5Pset_fill_time)                                                                            \
    X(H5Pset_libver_bounds)                                                                        \
    X(H5Sclose)                                                                                    \
    X(H5Screate)                                                                                   \
    X(H5Screate_simple)                                                                            \
    X(H5Tclose)                                                                                    \
    X(H5Tcopy)                                                                                     \
    X(H5Tset_size)                                                                                 \
    X(H5Tset_strpad)
#define SLITBEAM_HDF5_IDENTIFIERS(X)                                                               \
    X(H5T_NATIVE_DOUBLE_g)                                                                         \
    X(H5T_NATIVE_INT_g)                                                                            \
    X(H5T_NATIVE_INT64_g)                                                                          \
    X(H5T_NATIVE_UINT_g)                                                                           \
    X(H5T_NATIVE_UINT64_g)                                                                         \
    X(H5T_IEEE_F64LE_g)                                                                            \
    X(H5T_STD_I64LE_g)                                                                             \
    X(H5T_STD_U64LE_g)                                                                             \
    X(H5T_C_S1_g)                                                                                  \
    X(H5P_CLS_FILE_ACCESS_ID_g)                                                                    \
    X(H5P_CLS_DATASET_CREATE_ID_g)                                                                 \
    X(H5P_CLS_LINK_CREATE_ID_g)

namespace hdf5_calls {

struct table {
// The members take the names of the functions and variables themselves.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define SLITBEAM_HDF5_FUNCTION(f) decltype(&::f) f;
#define SLITBEAM_HDF5_IDENTIFIER(v) const hid_t* v;
    SLITBEAM_HDF5_FUNCTIONS(SLITBEAM_HDF5_FUNCTION)
    SLITBEAM_HDF5_IDENTIFIERS(SLITBEAM_HDF5_IDENTIFIER)
#undef SLITBEAM_HDF5_FUNCTION
#undef SLITBEAM_HDF5_IDENTIFIER
    // NOLINTEND(bugprone-macro-parentheses)
};

// Loads the library once (every thread may ask; the first does the work):
// whether every entry of the table was found. The table is read only after
// that answered true.
bool loaded();
extern table calls;

} // namespace hdf5_calls

// What the writer's calls become (not where the table is filled). An
// identifier is read through its pointer after H5open (the predefined macros
// call it first), as HDF5's own macros read the variable.
#ifndef SLITBEAM_HDF5_TABLE_ONLY
#define H5check_version (hdf5_calls::calls.H5check_version)
#define H5open (hdf5_calls::calls.H5open)
#define H5Aclose (hdf5_calls::calls.H5Aclose)
#define H5Acreate2 (hdf5_calls::calls.H5Acreate2)
#define H5Aopen (hdf5_calls::calls.H5Aopen)
#define H5Awrite (hdf5_calls::calls.H5Awrite)
#define H5Dclose (hdf5_calls::calls.H5Dclose)
#define H5Dcreate2 (hdf5_calls::calls.H5Dcreate2)
#define H5Dget_offset (hdf5_calls::calls.H5Dget_offset)
#define H5Dopen2 (hdf5_calls::calls.H5Dopen2)
#define H5Dwrite (hdf5_calls::calls.H5Dwrite)
#define H5Eclear2 (hdf5_calls::calls.H5Eclear2)
#define H5Eset_auto2 (hdf5_calls::calls.H5Eset_auto2)
#define H5Ewalk2 (hdf5_calls::calls.H5Ewalk2)
#define H5Fclose (hdf5_calls::calls.H5Fclose)
#define H5Fcreate (hdf5_calls::calls.H5Fcreate)
#define H5Fflush (hdf5_calls::calls.H5Fflush)
#define H5Fopen (hdf5_calls::calls.H5Fopen)
#define H5Gclose (hdf5_calls::calls.H5Gclose)
#define H5Gcreate2 (hdf5_calls::calls.H5Gcreate2)
#define H5Gopen2 (hdf5_calls::calls.H5Gopen2)
#define H5Lcreate_hard (hdf5_calls::calls.H5Lcreate_hard)
#define H5Lmove (hdf5_calls::calls.H5Lmove)
#define H5Pclose (hdf5_calls::calls.H5Pclose)
#define H5Pcreate (hdf5_calls::calls.H5Pcreate)
#define H5Pset_alloc_time (hdf5_calls::calls.H5Pset_alloc_time)
#define H5Pset_create_intermediate_group (hdf5_calls::calls.H5Pset_create_intermediate_group)
#define H5Pset_fill_time (hdf5_calls::calls.H5Pset_fill_time)
#define H5Pset_libver_bounds (hdf5_calls::calls.H5Pset_libver_bounds)
#define H5Sclose (hdf5_calls::calls.H5Sclose)
#define H5Screate (hdf5_calls::calls.H5Screate)
#define H5Screate_simple (hdf5_calls::calls.H5Screate_simple)
#define H5Tclose (hdf5_calls::calls.H5Tclose)
#define H5Tcopy (hdf5_calls::calls.H5Tcopy)
#define H5Tset_size (hdf5_calls::calls.H5Tset_size)
#define H5Tset_strpad (hdf5_calls::calls.H5Tset_strpad)
#define H5T_NATIVE_DOUBLE_g (*hdf5_calls::calls.H5T_NATIVE_DOUBLE_g)
#define H5T_NATIVE_INT_g (*hdf5_calls::calls.H5T_NATIVE_INT_g)
#define H5T_NATIVE_INT64_g (*hdf5_calls::calls.H5T_NATIVE_INT64_g)
#define H5T_NATIVE_UINT_g (*hdf5_calls::calls.H5T_NATIVE_UINT_g)
#define H5T_NATIVE_UINT64_g (*hdf5_calls::calls.H5T_NATIVE_UINT64_g)
#define H5T_IEEE_F64LE_g (*hdf5_calls::calls.H5T_IEEE_F64LE_g)
#define H5T_STD_I64LE_g (*hdf5_calls::calls.H5T_STD_I64LE_g)
#define H5T_STD_U64LE_g (*hdf5_calls::calls.H5T_STD_U64LE_g)
#define H5T_C_S1_g (*hdf5_calls::calls.H5T_C_S1_g)
#define H5P_CLS_FILE_ACCESS_ID_g (*hdf5_calls::calls.H5P_CLS_FILE_ACCESS_ID_g)
#define H5P_CLS_DATASET_CREATE_ID_g (*hdf5_calls::calls.H5P_CLS_DATASET_CREATE_ID_g)
#define H5P_CLS_LINK_CREATE_ID_g (*hdf5_calls::calls.H5P_CLS_LINK_CREATE_ID_g)
#endif
