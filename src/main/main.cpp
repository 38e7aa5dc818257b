// nimbra-get: bootstraps the installation of nimbra for the channel stamped
// into this copy. Command-line arguments are ignored.
#include "main/sequence.hpp"

int main() { nimbra::run_and_exit(); }
