#include <io.h>
#include <windows.h>

#include "symbols/file_identity.h"

namespace zuv::symbols {

namespace {

// The volume and index that tell a file from every other; false for what has none (a pipe, the
// console).
bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

bool same_file(FILE* opened, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION open_file{}, named{};
  if (!identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened))), open_file)) return false;
  // Opened for no access, only to ask what it is; whoever else has it open may go on.
  const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool known = identity_of(handle, named);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return known && open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open_file.nFileIndexHigh == named.nFileIndexHigh && open_file.nFileIndexLow == named.nFileIndexLow;
}

}  // namespace zuv::symbols
