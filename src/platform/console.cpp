// Buffering and test capture; the OS side is in console_win32 / console_posix.
#include "platform/console.hpp"

#include "platform/console_backend.hpp"
#include "text/shown.hpp"

namespace nimbra::platform {
namespace {
// Standard output text not written yet, which is everything after its last line feed.
std::string out_pending;
// The active ConsoleCapture. Its constructor sets it and its destructor sets it back to null, so
// only one capture is tracked at a time.
ConsoleCapture* capture = nullptr;
}  // namespace

void prepare_console() { backend::prepare(); }

void console_shared() { backend::refresh(); }

namespace {

void write_out(std::string_view text) {
  if (capture) {
    capture->out += text;
    return;
  }
  out_pending += text;
  // Only whole lines go out. For example, "ab\ncd" writes "ab\n" and keeps "cd" pending.
  auto last_lf = out_pending.rfind('\n');
  if (last_lf != std::string::npos) {
    backend::write(backend::Stream::out, std::string_view(out_pending).substr(0, last_lf + 1));
    out_pending.erase(0, last_lf + 1);
  }
}

void write_err(std::string_view text) {
  if (capture) {
    capture->err += text;
    return;
  }
  backend::write(backend::Stream::err, text);
}

}  // namespace

void flush_out() {
  if (capture) {
    ++capture->out_flushes;
    return;
  }
  if (!out_pending.empty()) backend::write(backend::Stream::out, out_pending);
  out_pending.clear();
}

void out_line(std::string_view text) { write_out(text::shown(text) + "\n"); }

void err_line(std::string_view text) { write_err(text::shown(text) + "\n"); }

void out_progress(std::string_view text) {
  // The carriage return brings the next progress text back over this one. The flush shows it even
  // though it has no line feed.
  write_out("\r" + text::shown(text));
  flush_out();
}

void discard_input_line() {
  if (capture) return;
  backend::discard_input_line();
}

void exit_process(int status) {
  // out_pending is this file's own buffer, so nothing else writes it before the process ends.
  flush_out();
  backend::exit_process(status);
}

ConsoleCapture::ConsoleCapture() { capture = this; }
ConsoleCapture::~ConsoleCapture() { capture = nullptr; }

}  // namespace nimbra::platform
