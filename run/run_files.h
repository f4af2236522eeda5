// The files of one run and the names the command line gives to some of them
// (--input, --summary): a name that reaches another file of the run - by the
// same name, through a symlink, or as a hard link to the same file - would
// have the run overwrite its own parameter file or results, so it is refused
// before anything is opened.
#pragma once

#include "options.h"

#include <string>

// The printing process: why the files that o names cannot be used together
// with the run's own (one line, without "slitbeam: "), or an empty string.
// Character devices (/dev/null) are never the same file as another: writing
// several results into one of them loses nothing.
std::string clashing_files(const options& o);

// Whether name (a path as given) is, or would be created as, the file other
// (another path, in the working directory when relative): the same directory
// entry after symlinks are followed, or the same file by device and inode.
bool same_file(const std::string& name, const std::string& other);
