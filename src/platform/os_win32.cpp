// Win32 side of the environment, files, clock and processes.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwctype>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"
#include "text/utf.hpp"

namespace nimbra::platform {
namespace {

std::wstring widen(const char* ascii) {
  std::wstring w;
  while (*ascii) w += static_cast<wchar_t>(*ascii++);
  return w;
}

std::u16string_view as_u16(const std::wstring& w) {
  return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}

std::string last_error() { return io_error_text(GetLastError()); }

}  // namespace

std::optional<Path::string_type> env_native(const char* name) {
  std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();  // set and empty
  }
  std::wstring value(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(got < need ? got : need - 1);
  return value;
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_native(name);
  if (!v) return std::nullopt;
  return utf::from_utf16(as_u16(*v));
}

std::string io_error_text(std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!msg.empty() && std::iswspace(msg.back())) msg.pop_back();
  std::string text = utf::from_utf16_lossy(as_u16(msg));
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

Path join(const Path& folder, std::string_view name) {
  std::wstring s = folder.native();
  if (!s.empty() && s.back() != L'\\' && s.back() != L'/') s += L'\\';
  std::u16string w = utf::to_utf16(name);
  s.append(w.begin(), w.end());
  return Path(s);
}

std::string path_text(const Path& path) { return utf::from_utf16_lossy(as_u16(path.native())); }

std::expected<void, std::string> create_folders(const Path& path) {
  if (path.empty()) return {};
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PATH_NOT_FOUND && path.has_relative_path() && path.parent_path() != path) {
    if (auto r = create_folders(path.parent_path()); !r) return r;
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    err = GetLastError();
  }
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return std::unexpected(io_error_text(err));
}

std::expected<AtomicFile, std::string> AtomicFile::create(Path final_path, Path temporary, std::optional<unsigned>) {
  // Others may read along, but not write, rename or delete.
  HANDLE h = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  AtomicFile f;
  f.handle_ = h;
  f.final_ = std::move(final_path);
  f.temporary_ = std::move(temporary);
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : final_(std::move(other.final_)),
      temporary_(std::move(other.temporary_)),
      written_(other.written_),
      handle_(other.handle_) {
  other.handle_ = nullptr;
}
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    close();
    final_ = std::move(other.final_);
    temporary_ = std::move(other.temporary_);
    written_ = other.written_;
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}
AtomicFile::~AtomicFile() { close(); }

std::expected<void, std::string> AtomicFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error());
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(written);
    written_ += written;
  }
  return {};
}

std::expected<void, std::string> AtomicFile::finish() {
  if (!FlushFileBuffers(handle_)) return std::unexpected(last_error());
  HANDLE h = handle_;
  handle_ = nullptr;
  if (!CloseHandle(h)) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::string> AtomicFile::replace() { return rename_replace(temporary_, final_); }

void AtomicFile::close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}



// A downloaded installer is written through one handle and checked and
// started through another: CreateProcessW refuses a program that any handle
// holds with write access (ERROR_SHARING_VIOLATION), and a handle's access
// cannot be narrowed. The write handle is closed and the read-only one
// opened by name, so in between another program could put its own file
// there or write into ours: the new handle must find the same file with the
// bytes written, and the signature check then reads through the new handle,
// so what is checked is what stays locked until the process exists.
std::expected<WrittenFile, std::string> AtomicFile::hand_over() {
  if (!FlushFileBuffers(handle_)) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_, &info)) return std::unexpected(last_error());
  WrittenFile w;
  w.path_ = temporary_;
  w.size_ = written_;
  w.volume_ = info.dwVolumeSerialNumber;
  w.index_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  HANDLE h = handle_;
  handle_ = nullptr;
  if (!CloseHandle(h)) return std::unexpected(last_error());
  return w;
}

WrittenFile::WrittenFile(WrittenFile&& other) noexcept
    : path_(std::move(other.path_)), size_(other.size_), volume_(other.volume_), index_(other.index_) {}
WrittenFile::~WrittenFile() = default;

std::expected<LockedFile, std::string> LockedFile::take(WrittenFile&& written) {
  // Shared for reading only: a writer still at work makes this fail, and
  // none can start until close(). DELETE is ours, for the move by handle.
  HANDLE h = CreateFileW(written.path_.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  LockedFile f;
  f.handle_ = h;
  f.path_ = std::move(written.path_);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
  std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (info.dwVolumeSerialNumber != written.volume_ || index != written.index_ || size != written.size_)
    return std::unexpected(std::string("the side file was replaced while it was written"));
  return f;
}

LockedFile::LockedFile(LockedFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = nullptr;
}
LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}
LockedFile::~LockedFile() { close(); }

std::expected<std::uint64_t, std::string> LockedFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<FileView, std::string> LockedFile::map(std::uint64_t offset, std::size_t length) const {
  auto size = this->size();
  if (!size) return std::unexpected(size.error());
  if (offset > *size || length > *size - offset) return std::unexpected(std::string("the file is shorter than expected"));
  FileView view;
  if (length == 0) return view;  // an empty file cannot be mapped at all
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::uint64_t>(info.dwAllocationGranularity);
  }();
  std::uint64_t start = offset - offset % granularity;
  std::size_t lead = static_cast<std::size_t>(offset - start);
  HANDLE mapping = CreateFileMappingW(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return std::unexpected(last_error());
  void* base = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start),
                             lead + length);
  DWORD error = base ? 0 : GetLastError();
  CloseHandle(mapping);  // the view keeps what it needs
  if (!base) return std::unexpected(io_error_text(error));
  view.base_ = base;
  view.mapped_ = lead + length;
  view.data_ = static_cast<const char*>(base) + lead;
  view.size_ = length;
  return view;
}

// Nothing to give up: the handle never had write access.
std::expected<void, std::string> LockedFile::drop_write_access() { return {}; }

FileView::FileView(FileView&& other) noexcept
    : base_(other.base_), mapped_(other.mapped_), data_(other.data_), size_(other.size_) {
  other.base_ = nullptr;
}
FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    release();
    base_ = other.base_;
    mapped_ = other.mapped_;
    data_ = other.data_;
    size_ = other.size_;
    other.base_ = nullptr;
  }
  return *this;
}
FileView::~FileView() { release(); }
void FileView::release() {
  if (base_) UnmapViewOfFile(base_);
  base_ = nullptr;
}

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

template <class Fn>
Fn ntdll(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

RouteFailure route_failure(DWORD code) { return {code, io_error_text(code)}; }

// Renames the open file onto `to`, replacing it: the classic way, or with
// POSIX semantics (Windows 10 1709 and later).
std::expected<void, RouteFailure> rename_handle(HANDLE handle, const Path& to, bool posix) {
  static const auto set_information = ntdll<NtSetInformationFileFn>("NtSetInformationFile");
  static const auto to_nt_path = ntdll<DosPathToNtPathFn>("RtlDosPathNameToNtPathName_U");
  static const auto free_string = ntdll<FreeUnicodeStringFn>("RtlFreeUnicodeString");
  static const auto to_dos_error = ntdll<StatusToDosErrorFn>("RtlNtStatusToDosError");
  if (!set_information || !to_nt_path || !free_string || !to_dos_error)
    return std::unexpected(route_failure(ERROR_PROC_NOT_FOUND));
  NtUnicodeString nt_name{};
  if (!to_nt_path(to.c_str(), &nt_name, nullptr, nullptr)) return std::unexpected(route_failure(ERROR_INVALID_NAME));
  std::vector<unsigned char> buffer(offsetof(RenameInformation, file_name) + nt_name.length + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->flags = posix ? kRenameReplaceIfExists | kRenamePosixSemantics : TRUE;
  info->root_directory = nullptr;
  info->file_name_length = nt_name.length;
  std::memcpy(info->file_name, nt_name.buffer, nt_name.length);
  free_string(&nt_name);
  NtIoStatus io{};
  LONG status = set_information(handle, &io, info, static_cast<ULONG>(buffer.size()),
                                posix ? kFileRenameInformationEx : kFileRenameInformation);
  if (status < 0) return std::unexpected(route_failure(to_dos_error(status)));
  return {};
}

}  // namespace

bool worth_second_route(std::uint32_t code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED; }

std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
  return replace_by_two_routes(
      [&]() -> std::expected<void, RouteFailure> {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        return std::unexpected(route_failure(GetLastError()));
      },
      [&] {
        HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        bool moved = rename_handle(h, to, true).has_value();
        CloseHandle(h);
        return moved;
      });
}

std::expected<void, std::string> LockedFile::rename_replace(const Path& to) {
  auto moved = replace_by_two_routes([&] { return rename_handle(handle_, to, false); },
                                     [&] { return rename_handle(handle_, to, true).has_value(); });
  if (!moved) return moved;
  path_ = to;
  return {};
}

void LockedFile::close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

std::uint64_t unix_seconds_now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t epoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  return ticks < epoch ? 0 : (ticks - epoch) / 10000000ULL;
}

namespace {

// Our standard handles for the child, and a list that lets exactly those be
// inherited: an installer (a GUI one too) gets our console or pipes, and no
// other inheritable handle this process may have got from its own parent.
class StdHandles {
 public:
  StdHandles() {
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      handles_[i] = GetStdHandle(ids[i]);
      HANDLE h = handles_[i];
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      bool listed = false;
      for (std::size_t k = 0; k < count_; ++k) listed = listed || list_[k] == h;
      if (listed) continue;
      // Only inheritable handles may go into the list (and be inherited).
      DWORD flags = 0;
      if (!GetHandleInformation(h, &flags)) continue;
      if (!(flags & HANDLE_FLAG_INHERIT) && !SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
      list_[count_++] = h;
    }
    if (count_ == 0) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_, count_ * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      DeleteProcThreadAttributeList(attributes);
      return;
    }
    attributes_ = attributes;
  }
  ~StdHandles() {
    if (attributes_) DeleteProcThreadAttributeList(attributes_);
  }

  void fill(STARTUPINFOEXW& si) const {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles_[0];
    si.StartupInfo.hStdOutput = handles_[1];
    si.StartupInfo.hStdError = handles_[2];
    si.lpAttributeList = attributes_;
  }
  // Without the list nothing is inherited: better no handles than others.
  bool inherit() const { return attributes_ != nullptr; }
  DWORD flags() const { return attributes_ ? EXTENDED_STARTUPINFO_PRESENT : 0; }

 private:
  HANDLE handles_[3] = {};
  HANDLE list_[3] = {};
  std::size_t count_ = 0;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
};

bool create_process(const std::wstring& program, const StdHandles& handles, PROCESS_INFORMATION& pi) {
  std::wstring cmdline = L"\"" + program + L"\"";
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = handles.flags() ? sizeof si : sizeof si.StartupInfo;
  handles.fill(si);
  return CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, handles.inherit(), handles.flags(),
                        nullptr, nullptr, &si.StartupInfo, &pi);
}

}  // namespace

// CreateProcessW refuses a program path of MAX_PATH characters or more (a
// deep profile folder); such a program starts through its short path. Asked
// before the first attempt: under Wine a failed attempt spoils the next one
// made with the same attribute list.
Path launch_path(const Path& program_path) {
  const std::wstring& program = program_path.native();
  if (program.size() < MAX_PATH) return program;
  DWORD need = GetShortPathNameW(program.c_str(), nullptr, 0);
  std::wstring short_path(need, L'\0');
  DWORD got = need ? GetShortPathNameW(program.c_str(), short_path.data(), need) : 0;
  if (got == 0 || got >= need) return program;  // no short names on this volume: let the system say why
  short_path.resize(got);
  return short_path;
}

std::expected<std::uint32_t, std::string> run_and_wait(const Path& program, LockedFile* held) {
  StdHandles handles;
  PROCESS_INFORMATION pi{};
  BOOL created = create_process(launch_path(program).native(), handles, pi);
  DWORD create_error = created ? 0 : GetLastError();
  if (held) held->close();
  if (!created) return std::unexpected(file_error_text(create_error, program));
  std::expected<std::uint32_t, std::string> result;
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_FAILED)
    result = std::unexpected(last_error());
  else if (!GetExitCodeProcess(pi.hProcess, &code))
    result = std::unexpected(last_error());
  else
    result = code;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result;
}

}  // namespace nimbra::platform
