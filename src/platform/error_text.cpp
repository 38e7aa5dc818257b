// The system's error message with the file it is about put in: the same on
// every system, as only Windows' messages carry inserts.
#include "platform/error_text.hpp"

namespace nimbra::platform {

std::string fill_file_insert(std::string_view message, std::string_view file) {
  std::string out;
  out.reserve(message.size() + file.size());
  std::size_t i = 0;
  while (i < message.size()) {
    char c = message[i];
    if (c != '%' || i + 1 == message.size()) {
      out += c;
      ++i;
      continue;
    }
    char next = message[i + 1];
    bool insert_1 = next == '1' && (i + 2 == message.size() || message[i + 2] < '0' || message[i + 2] > '9');
    if (!insert_1) {
      // "%%", another insert or escape: copied, and its second character
      // never starts an insert of its own.
      out.append(message, i, 2);
      i += 2;
      continue;
    }
    out += file;
    i += 2;
    if (i < message.size() && message[i] == '!') {
      std::size_t close = message.find('!', i + 1);
      if (close != std::string_view::npos) i = close + 1;
    }
  }
  return out;
}

std::string file_error_text(std::uint32_t code, const Path& file) {
  return fill_file_insert(io_error_text(code), path_text(file));
}

}  // namespace nimbra::platform
