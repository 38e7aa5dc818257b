#include <cstddef>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/handle.hpp"
#include "platform/os_win32.hpp"
#include "platform/process.hpp"

namespace nimbra::platform {

using win32::last_error;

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
  UniqueHandle<KernelHandle> process(pi.hProcess);
  UniqueHandle<KernelHandle> thread(pi.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return std::unexpected(last_error());
  if (!GetExitCodeProcess(process.get(), &code)) return std::unexpected(last_error());
  return code;
}

}  // namespace nimbra::platform
