#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console_backend.hpp"

namespace nimbra::platform::backend {

void write(Stream stream, std::string_view utf8) {
  int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken stream stays silent
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

void discard_input_line() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

void exit_process(int status) { std::_Exit(status); }

}  // namespace nimbra::platform::backend
