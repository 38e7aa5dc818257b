#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/error_text.hpp"
#include "platform/os_posix.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace nimbra::platform {

// Any path that exists can be run here.
Path launch_path(const Path& program) { return program; }

std::expected<std::uint32_t, std::string> run_and_wait(const Path& program, LockedFile* held) {
  // A download lands without execute permission; on Windows any downloaded
  // program runs, so the owner may run this one here too.
  struct stat st;
  if (::stat(program.c_str(), &st) == 0 && !(st.st_mode & S_IXUSR)) ::chmod(program.c_str(), st.st_mode | S_IXUSR);
  std::string arg0 = program.native();
  char* argv[] = {arg0.data(), nullptr};
  if (held) {
    if (auto r = held->drop_write_access(); !r) return std::unexpected(r.error());
  }
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (held) held->close();
  if (rc != 0) return std::unexpected(file_error_text(static_cast<std::uint32_t>(rc), program));
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(posix::last_error());
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // Killed by a signal: report it the way a shell would.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

}  // namespace nimbra::platform
