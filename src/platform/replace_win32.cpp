/*
 * Replaces a file by renaming it. MoveFileExW is tried first; on a sharing violation or access
 * denied, the source is opened with DELETE access and renamed by handle through
 * NtSetInformationFile with POSIX semantics. The ntdll exports are looked up by name, the
 * destination becomes an NT path, and a failing NT status is mapped back to a Win32 code and its
 * text.
 */
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/handle.hpp"
#include "platform/replace.hpp"

namespace nimbra::platform {
namespace {

// ntdll's rename of an open file. Called directly, because the Win32
// wrapper takes the new name as an NT path on Windows but as a DOS path
// under Wine.
struct RenameInformation {
  ULONG flags;  // FileRenameInformation: only its first byte, ReplaceIfExists
  HANDLE root_directory;
  ULONG file_name_length;
  WCHAR file_name[1];
};
struct NtIoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
struct NtUnicodeString {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};
using NtSetInformationFileFn = LONG(WINAPI*)(HANDLE, NtIoStatus*, void*, ULONG, int);
using DosPathToNtPathFn = BOOLEAN(WINAPI*)(const WCHAR*, NtUnicodeString*, WCHAR**, void*);
using FreeUnicodeStringFn = void(WINAPI*)(NtUnicodeString*);
using StatusToDosErrorFn = ULONG(WINAPI*)(LONG);
constexpr int kFileRenameInformation = 10;
constexpr int kFileRenameInformationEx = 65;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

// Looks an export up in ntdll by name; a missing export gives null.
template <class Fn>
Fn ntdll(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

RouteFailure route_failure(DWORD code) { return {code, io_error_text(code)}; }

}  // namespace

std::expected<void, RouteFailure> rename_open_file(void* handle, const Path& to, bool posix) {
  static const auto set_information = ntdll<NtSetInformationFileFn>("NtSetInformationFile");
  static const auto to_nt_path = ntdll<DosPathToNtPathFn>("RtlDosPathNameToNtPathName_U");
  static const auto free_string = ntdll<FreeUnicodeStringFn>("RtlFreeUnicodeString");
  static const auto to_dos_error = ntdll<StatusToDosErrorFn>("RtlNtStatusToDosError");
  // Each lookup runs once per process; without all four, the route fails with
  // ERROR_PROC_NOT_FOUND.
  if (!set_information || !to_nt_path || !free_string || !to_dos_error)
    return std::unexpected(route_failure(ERROR_PROC_NOT_FOUND));
  NtUnicodeString nt_name{};
  if (!to_nt_path(to.c_str(), &nt_name, nullptr, nullptr)) return std::unexpected(route_failure(ERROR_INVALID_NAME));
  // Room for the header up to file_name, the name's bytes and one more WCHAR; a 40-byte NT name
  // gives offset + 40 + 2 bytes.
  std::vector<unsigned char> buffer(offsetof(RenameInformation, file_name) + nt_name.length + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  // The classic class reads ReplaceIfExists as a boolean (TRUE); the Ex class reads flag bits,
  // here replace plus POSIX semantics.
  info->flags = posix ? kRenameReplaceIfExists | kRenamePosixSemantics : TRUE;
  info->root_directory = nullptr;
  info->file_name_length = nt_name.length;
  std::memcpy(info->file_name, nt_name.buffer, nt_name.length);
  free_string(&nt_name);
  NtIoStatus io{};
  LONG status = set_information(handle, &io, info, static_cast<ULONG>(buffer.size()),
                                posix ? kFileRenameInformationEx : kFileRenameInformation);
  // Negative NTSTATUS values are failures; they become a Win32 code so the text matches the first
  // route's.
  if (status < 0) return std::unexpected(route_failure(to_dos_error(status)));
  return {};
}


// Only a held destination is worth the handle rename; other errors, such as a missing source,
// stand as reported.
bool worth_second_route(std::uint32_t code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED; }

std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
  return replace_by_two_routes(
      [&]() -> std::expected<void, RouteFailure> {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        return std::unexpected(route_failure(GetLastError()));
      },
      [&] {
        // DELETE permits the rename, and read-only sharing keeps others from writing or deleting
        // meanwhile; a failed open ends this route.
        UniqueHandle<FileHandle> file(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file && rename_open_file(file.get(), to, true).has_value();
      });
}

}  // namespace nimbra::platform
