#pragma once
// Console streams. Standard output is line-buffered, standard error is
// written at once. Text is UTF-8; a Windows console whose output code page is
// not UTF-8 receives it as UTF-16 through the wide console API. A missing
// handle makes writes silent.
//
// Every line the program prints passes through here, and its text through
// text::shown: a control or bidirectional character in it can only have come
// from outside (a document, an address, a header, a file name, an error
// text), so it is printed as a visible escape and never acted on. The line
// feeds and the progress line's carriage return are the console's own,
// added here and nowhere else.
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

// The text, then a line feed, on standard output. An empty text ends the
// progress line.
void out_line(std::string_view text);
// The text, then a line feed, on standard error.
void err_line(std::string_view text);
// A carriage return, then the text, on standard output, flushed: the
// progress line, which the next one overwrites.
void out_progress(std::string_view text);
void flush_out();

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
