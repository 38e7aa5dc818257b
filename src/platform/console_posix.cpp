#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console_backend.hpp"

namespace nimbra::platform::backend {

// Nothing is cached about the streams here.
void refresh() {}
namespace {
void do_nothing(int) {}
}  // namespace

void prepare() {
  // Caught by a handler that does nothing rather than ignored: the write
  // then fails with EPIPE all the same, and the installer we start gets the
  // default action back at exec, where an ignored signal would stay ignored.
  // The same for a write past the file size limit: it fails with EFBIG and
  // is reported, instead of ending the program.
  struct sigaction action {};
  action.sa_handler = do_nothing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
}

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
