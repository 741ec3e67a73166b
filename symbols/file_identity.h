// Whether a path names a file already open: what keeps zuv-symbols from writing over its own
// input. One file per platform (file_identity_posix.cpp, file_identity_win32.cpp).
#pragma once

#include <cstdio>
#include <string>

namespace zuv::symbols {

/// True when `path` names the file that `opened` reads (the same device and inode; on Windows the
/// same volume and file index), also through a link; false when it names another file or none.
bool same_file(FILE* opened, const std::string& path);

}  // namespace zuv::symbols
