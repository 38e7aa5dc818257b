#pragma once
// The OS half of the console streams; used only by console.cpp.
#include <string_view>

namespace nimbra::platform::backend {

enum class Stream { out, err };

void prepare();
// Forget what is known about the streams (another program shared them).
void refresh();
void write(Stream stream, std::string_view utf8);
void discard_input_line();
[[noreturn]] void exit_process(int status);

}  // namespace nimbra::platform::backend
