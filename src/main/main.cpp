// nimbra-get: bootstraps the installation of nimbra for the channel stamped
// into this copy. Command-line arguments are ignored.
#include <exception>

#include "main/sequence.hpp"
#include "platform/console.hpp"

int main() {
  // An exception where none may pass (a destructor, a noexcept function)
  // still ends in the report rather than an abort without a word.
  std::set_terminate([] {
    std::exception_ptr exception = std::current_exception();
    nimbra::fail_and_exit(exception ? nimbra::exception_reason(exception) : "terminated");
  });
  nimbra::platform::prepare_console();
  nimbra::run_and_exit();
}
