// nimbra-get: bootstraps the installation of nimbra for the channel stamped
// into this copy. Command-line arguments are ignored.
#include "main/sequence.hpp"
#include "platform/console.hpp"

int main() {
  nimbra::platform::prepare_console();
  nimbra::run_and_exit();
}
