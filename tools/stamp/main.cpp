// nimbra-stamp: writes a channel code into a built nimbra-get executable.
//
//   nimbra-stamp --channel CODE -o OUT IN   write a stamped copy of IN to OUT
//   nimbra-stamp --show IN                  print the code stamped into IN
//
// Exit status 0 on success, 2 on any error.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "stamp_file.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "nimbra-stamp: " << why << "\n";
  std::exit(2);
}

[[noreturn]] void usage() {
  fail("usage: nimbra-stamp --channel CODE -o OUT IN | nimbra-stamp --show IN");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path);
  return bytes;
}

// Writes through a temporary file in the same folder and a rename, so that
// OUT is never half-written, even when OUT is IN.
void write_file(const std::string& path, const std::string& bytes, const std::string& mode_from) {
  std::string tmp = path + ".stamp-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create " + tmp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) fail("cannot write " + tmp);
  }
  struct stat st;
  if (::stat(mode_from.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    fail("cannot replace " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  using namespace nimbra::stamp;

  if (args.size() == 2 && args[0] == "--show") {
    std::string image = read_file(args[1]);
    auto field = find_field(image);
    if (!field) fail(args[1] + ": " + field.error());
    std::string code = image.substr(*field, field_size);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    std::cout << code << "\n";
    return 0;
  }

  std::string code, out, in;
  bool have_code = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--channel" && i + 1 < args.size()) {
      code = args[++i];
      have_code = true;
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      out = args[++i];
    } else if (in.empty() && !args[i].starts_with("-")) {
      in = args[i];
    } else {
      usage();
    }
  }
  if (!have_code || out.empty() || in.empty()) usage();
  if (auto ok = check_code(code); !ok) fail(ok.error());

  std::string image = read_file(in);
  auto field = find_field(image);
  if (!field) fail(in + ": " + field.error());
  std::string padded = code + std::string(field_size - code.size(), ' ');
  image.replace(*field, field_size, padded);
  write_file(out, image, in);
  return 0;
}
