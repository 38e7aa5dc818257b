#include <windows.h>

#include "platform/handle.hpp"

namespace nimbra::platform {

bool FileHandle::close(Value handle) noexcept { return CloseHandle(handle) != 0; }
bool KernelHandle::close(Value handle) noexcept { return CloseHandle(handle) != 0; }
// The view's start is all Windows needs.
bool MappedView::close(Value view) noexcept { return UnmapViewOfFile(view.base) != 0; }

}  // namespace nimbra::platform
