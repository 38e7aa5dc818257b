#include <sys/mman.h>
#include <unistd.h>

#include "platform/handle.hpp"

namespace nimbra::platform {

// Not retried on EINTR: on Linux the descriptor is gone either way, and a
// retry could close one that another thread has just been given.
bool FileHandle::close(Value fd) noexcept { return ::close(fd) == 0; }
bool MappedView::close(Value view) noexcept { return ::munmap(const_cast<void*>(view.base), view.length) == 0; }

}  // namespace nimbra::platform
