// The build facts block: the marker "@@NIMBRA-BUILD=", "key=value" lines and
// a closing "@@". Read by nimbra-stamp from the file, never by the program.
extern "C" {
extern const char nimbra_build_facts[];
[[gnu::used]] const char nimbra_build_facts[] =
#include "build_facts.inc"
    ;
}
