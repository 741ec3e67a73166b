/*
 * Compares the results of fstat and stat, which follows links; if either call fails, the answer is
 * "not the same file".
 */
#include <sys/stat.h>

#include "symbols/file_identity.h"

namespace zuv::symbols {

bool same_file(FILE* opened, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return fstat(fileno(opened), &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace zuv::symbols
