#include "tool/output_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Fresh names tried for the temporary file before writing the destination directly.
constexpr int max_name_attempts = 100;

// True only when every byte was written and the flush and the close succeeded.
bool write_and_close(FILE* file, const uint8_t* data, size_t size) {
  const size_t written = std::fwrite(data, 1, size, file);
  const bool flushed = std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  return written == size && flushed && closed;
}

output_result write_directly(const char* path, const char* mode, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path, mode);
  if (file == nullptr) return output_result::cannot_open;
  return write_and_close(file, data, size) ? output_result::written : output_result::cannot_write;
}

// Opens `path` for writing only if no file of that name exists, so nothing already there is ever
// written over; null otherwise.
FILE* open_new_file(const fs::path& path) {
#ifdef _WIN32
  // The C runtime of Windows knows no "x" mode; its open() does the same with O_EXCL.
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
#else
  return std::fopen(path.c_str(), "wbx");
#endif
}

// Creates a new file of an unused name in the directory of `target`; null when none can be made there.
FILE* create_temporary(const fs::path& target, fs::path& temporary) {
  std::random_device random;
  for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    std::string name = ".";
    name += target.filename().string();
    name += suffix;
    temporary = target;
    temporary.replace_filename(name);
    FILE* file = open_new_file(temporary);
    if (file != nullptr) return file;
    std::error_code ignored;
    if (fs::symlink_status(temporary, ignored).type() == fs::file_type::not_found) return nullptr;
  }
  return nullptr;
}

// Writes a temporary file and renames it over `target`, so `target` holds either its former bytes or
// all the new ones. `path` is the destination as given, written directly when no temporary file can
// be created (a directory closed to new files, while the file itself is writable).
output_result replace_through_temporary(const char* path, const fs::path& target, bool target_exists,
                                        const uint8_t* data, size_t size) {
  fs::path temporary;
  FILE* file = create_temporary(target, temporary);
  if (file == nullptr) return write_directly(path, "wb", data, size);
  // The replaced file's permission bits go on before any byte does, so bytes meant for a private
  // file are never readable by others in the meantime.
  std::error_code error;
  if (target_exists) {
    const fs::perms mode = fs::status(target, error).permissions();
    if (!error) fs::permissions(temporary, mode, fs::perm_options::replace, error);
  }
  bool done = !error;
  if (done) {
    done = write_and_close(file, data, size);
  } else {
    std::fclose(file);
  }
  if (done) {
    fs::rename(temporary, target, error);
    done = !error;
  }
  if (done) return output_result::written;
  std::error_code ignored;
  fs::remove(temporary, ignored);
  return output_result::cannot_write;
}

output_result replace_output(const char* path, const uint8_t* data, size_t size) {
  // A name without a file name in it (the empty one) names nothing that could be opened.
  if (fs::path(path).filename().empty()) return output_result::cannot_open;
  std::error_code ignored;
  if (fs::symlink_status(path, ignored).type() == fs::file_type::not_found) {
    return replace_through_temporary(path, path, false, data, size);
  }
  if (!fs::is_regular_file(fs::status(path, ignored))) return write_directly(path, "wb", data, size);
  // A file that cannot be opened for writing stays refused, rather than replaced by a new one.
  FILE* probe = std::fopen(path, "r+b");
  if (probe == nullptr) return output_result::cannot_open;
  std::fclose(probe);
  // Through symlinks the file they lead to is replaced; the links stay.
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  if (error) return write_directly(path, "wb", data, size);
  return replace_through_temporary(path, target, true, data, size);
}

output_result append_output(const char* path, const uint8_t* data, size_t size) {
  std::error_code ignored;
  const fs::file_status before = fs::status(path, ignored);
  const bool created = before.type() == fs::file_type::not_found;
  std::error_code size_error;
  const std::uintmax_t length = fs::is_regular_file(before) ? fs::file_size(path, size_error) : 0;
  const bool can_cut = fs::is_regular_file(before) && !size_error;

  FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return output_result::cannot_open;
  if (write_and_close(file, data, size)) return output_result::written;
  // Back to what was there: the former length, or no file when this run created it (at the end of
  // a dangling symlink, the file it now leads to).
  if (created) {
    const bool link = fs::is_symlink(fs::symlink_status(path, ignored));
    fs::remove(link ? fs::canonical(path, ignored) : fs::path(path), ignored);
  } else if (can_cut) {
    fs::resize_file(path, length, ignored);
  }
  return output_result::cannot_write;
}

}  // namespace

output_result write_output(const char* path, const uint8_t* data, size_t size, bool append) {
  return append ? append_output(path, data, size) : replace_output(path, data, size);
}
