#pragma once
// Console streams. Standard output is line-buffered, standard error is
// written at once. Text is UTF-8; a Windows console whose output code page is
// not UTF-8 receives it as UTF-16 through the wide console API. A missing
// handle makes writes silent.
#include <string>
#include <string_view>

namespace nimbra::platform {

// Once at start-up, before any output: on POSIX a write into a pipe whose
// reader has gone fails like any other write instead of ending the process.
void prepare_console();

// Whether a stream is a console and its code page are looked up once; a
// program that shared the console (the installer) may have changed them,
// so they are looked up again after it.
void console_shared();

void write_out(std::string_view text);
void flush_out();
void write_err(std::string_view text);

// Reads one line from standard input and drops it. End of input, a read
// error or a missing handle end the wait at once.
void discard_input_line();

// Ends the process with the given status, flushing standard output first.
[[noreturn]] void exit_process(int status);

// For tests: while a capture is active, writes go to these strings instead
// of the real streams.
struct ConsoleCapture {
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string out;  // includes flushed and unflushed output
  std::string err;
  int out_flushes = 0;
};

}  // namespace nimbra::platform
