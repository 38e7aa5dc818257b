#pragma once
// Text from outside (documents, addresses, headers, file names, server and
// library error texts) on its way to a console: shown, never obeyed.
#include <string>
#include <string_view>

namespace nimbra::text {

// The text with every byte or character that a terminal would act on made
// visible: C0 controls and DEL as "\xNN" (so CR, LF and ESC too), C1
// controls and the bidirectional controls (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) as "\uNNNN", and bytes that are not UTF-8 as
// "\xNN". Everything else stays byte for byte, backslashes included (a
// Windows path must read as one).
std::string shown(std::string_view text);

}  // namespace nimbra::text
