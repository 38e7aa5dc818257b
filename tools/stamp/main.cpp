// nimbra-stamp: writes a channel code into a built nimbra-get executable, and
// shows what a file is before it ships. nimbra-stamp --help says how.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "stamp_file.hpp"
#include "text/info_address.hpp"
#include "text/json_string.hpp"
#include "text/normalize_channel.hpp"
#include "text/path_segment.hpp"

#ifndef NIMBRA_VERSION
// Without a version from the build, --version prints "nimbra-stamp 0".
#define NIMBRA_VERSION "0"
#endif

namespace {

using namespace nimbra::stamp;
using nimbra::platform::io_error_text;
using nimbra::text::info_address;
using nimbra::text::info_path;
// Codes are shown as JSON strings, so that spaces and odd characters are
// visible and scripts can read them back.
using nimbra::text::json_string;
using nimbra::text::normalize_channel;
using nimbra::text::path_segment;

constexpr int exit_failed = 1;  // the file could not be read, written, or was refused
constexpr int exit_usage = 2;   // the command line is wrong

// Printed above help_text for --help, and after the reason on every usage error.
constexpr const char* usage_text =
    "usage: nimbra-stamp --channel CODE -o OUT [--force] IN\n"
    "       nimbra-stamp --show IN\n"
    "       nimbra-stamp --check-channel CODE\n"
    "       nimbra-stamp --help | --version\n";

constexpr const char* help_text =
    "\n"
    "Writes a channel code into the 16-byte stamp field of a built nimbra-get\n"
    "executable, and shows what a file is before it ships.\n"
    "\n"
    "Options:\n"
    "  --channel CODE        the channel to stamp: 1 to 16 bytes of UTF-8 text\n"
    "                        without control characters\n"
    "  -o, --output OUT      where the stamped copy goes; OUT may be IN. It is written\n"
    "                        to a temporary file beside OUT and renamed onto it, so\n"
    "                        OUT is never half-written\n"
    "  --force               stamp even a test build, a build for another system than\n"
    "                        windows-x86_64, or a file without build facts (for tests\n"
    "                        and demos; never for a release)\n"
    "  --show                print what IN is: target, download host, release or test\n"
    "                        build, Authenticode signature or none, installer key,\n"
    "                        the channel as stamped and as the program uses it, and\n"
    "                        the address of its info.json\n"
    "  --check-channel CODE  check a code without a file: print it as the program\n"
    "                        uses it and the path of its info.json\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n"
    "\n"
    "The program trims the stamped code and lower-cases it (\"Partner-A\" is used as\n"
    "\"partner-a\"), and percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ in the\n"
    "address of its info.json; nimbra-stamp warns of both, and of an IN that is\n"
    "already stamped with another code. Stamp before signing: stamping changes the\n"
    "file.\n"
    "\n"
    "Examples:\n"
    "  nimbra-stamp --channel partner-a -o dist/nimbra-get-partner-a.exe build/windows/src/nimbra-get.exe\n"
    "  nimbra-stamp --show dist/nimbra-get-partner-a.exe\n"
    "  nimbra-stamp --check-channel 渠道A\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  IN or OUT failed: it cannot be read or written, it is not a nimbra-get\n"
    "     executable, or stamping it was refused (a test build, or not for\n"
    "     windows-x86_64, without --force)\n"
    "  2  the command line is wrong: an unknown option, a missing value, or a\n"
    "     channel code that cannot be stamped\n";

// Ends the tool with one of the two statuses above; it is used for failures of IN, OUT or the
// code, while command-line mistakes go through usage_error.
[[noreturn]] void fail(int status, const std::string& why) {
  std::cerr << "nimbra-stamp: " << why << "\n";
  std::exit(status);
}

void warn(const std::string& what) { std::cerr << "nimbra-stamp: warning: " << what << "\n"; }

// Reads the whole file, and refuses directories and anything that is not a regular file before
// reading a byte.
std::expected<std::string, std::string> read_file(const std::string& path) {
  // Non-blocking, so that a FIFO given as input is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  struct stat st;
  std::string bytes;
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0) {
    problem = io_error_text(errno);
  } else if (S_ISDIR(st.st_mode)) {
    problem = io_error_text(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else {
    // The buffer starts at the size fstat gave and grows by 64 KiB whenever it fills, so reading
    // goes on until read returns 0: a 100-byte file is read as 100 bytes, the buffer then grows to
    // 65636, the next read returns 0, and the final resize trims it back to 100.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
      if (got == bytes.size()) bytes.resize(bytes.size() + 65536);
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // A read cut short by a signal is retried, not reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = io_error_text(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (problem) return std::unexpected(*problem);
  return bytes;
}

// Every write of the tool goes through here: the program's atomic file, a
// temporary file beside OUT that reaches the disk and then takes OUT's
// name, so that OUT is never half-written, even when OUT is IN. A failure
// removes the temporary file and leaves OUT as it was. Returns the system's
// reason on failure.
std::expected<void, std::string> write_stamped_copy(const std::string& out, std::string_view bytes, mode_t mode) {
  struct stat st;
  // An OUT that is a directory is refused before any temporary file is made.
  if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(io_error_text(EISDIR));
  std::filesystem::path target(out);
  // The temporary file sits in OUT's folder under a dot name: OUT "dist/a.exe" gives
  // "dist/.a.exe.stamp-tmp".
  std::filesystem::path tmp = target.parent_path() / ("." + target.filename().native() + ".stamp-tmp");
  auto file = nimbra::platform::AtomicFile::create(target, tmp, mode);
  if (!file) return std::unexpected(file.error());
  auto written = file->write_all(bytes);
  // Each step runs only when the one before it succeeded, so the error returned is the first one.
  if (written) written = file->finish();
  if (written) written = file->replace();
  // The removal's own error is dropped, so the reason returned stays the write's.
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return written;
}

// IN's bytes, the offset of its stamp field within them, and its build facts, which are absent
// when IN has a stamp field but no facts block.
struct Inspected {
  std::string image;
  std::size_t field = 0;
  std::optional<BuildFacts> facts;
};

// Reads IN and finds its stamp field and build facts; anything else ends the
// tool with status 1.
Inspected inspect(const std::string& in) {
  auto image = read_file(in);
  if (!image) fail(exit_failed, "cannot read " + in + ": " + image.error());
  auto field = find_field(*image);
  if (!field) fail(exit_failed, in + " is not a nimbra-get executable (" + field.error() + ")");
  // The field is looked for first, so a file without one is reported that way even when its facts
  // are also missing or damaged.
  auto facts = find_facts(*image);
  if (!facts) fail(exit_failed, in + " is not a nimbra-get executable (" + facts.error() + ")");
  return {std::move(*image), *field, std::move(*facts)};
}

// The label keeps the 15-column width of the other lines of --show.
std::string channel_line(std::string_view stamped, std::string_view used) {
  return "channel:       " + json_string(stamped) + " as stamped, " + json_string(used) + " as the program uses it\n";
}

int show(const std::string& in) {
  Inspected file = inspect(in);
  if (!file.facts)
    fail(exit_failed, in + " is not a nimbra-get executable (it has a stamp field but no build facts, "
                           "as test programs do)");
  const BuildFacts& facts = *file.facts;
  // These are the raw 16 bytes with their padding. The stamped form drops only the trailing
  // spaces, while the used form is normalised: "Partner-A" padded with seven spaces shows as
  // "Partner-A" stamped and "partner-a" used.
  std::string field = file.image.substr(file.field, field_size);
  std::string used = normalize_channel(field);

  std::string text = "file:          " + in + "\n";
  text += "program:       nimbra-get for " + facts.target + "\n";
  text += "download host: " + facts.host + "\n";
  if (facts.release())
    text += "build:         release (trusts the built-in roots only)\n";
  else if (facts.extra_roots)
    text += "build:         TEST BUILD (trusts extra roots besides the built-in ones): never ship it\n";
  else
    text += "build:         TEST BUILD: never ship it\n";
  // Beside the build kind: both say whether a copy is ready to ship.
  if (has_authenticode_signature(file.image))
    text += "signature:     Authenticode-signed (present; not verified here)\n";
  else
    text += "signature:     none (sign each copy after stamping)\n";
  // "none" is the build facts' word for a build that checks no installer signature.
  if (facts.installer_key == "none")
    text += "installer key: none (installers run without a signature check)\n";
  else
    text += "installer key: " + facts.installer_key + " (runs only installers signed with this minisign key)\n";
  // A field that normalises to nothing is blank, so there is no code to show and no info.json
  // address.
  if (used.empty()) {
    text += "channel:       not stamped (the field is blank, so the program stops at once)\n";
  } else {
    text += channel_line(field_code(field), used);
    text += "info.json:     " + info_address(facts.host, used) + "\n";
  }
  std::cout << text;
  return 0;
}

int check_channel(const std::string& code) {
  if (auto ok = check_code(code); !ok) fail(exit_usage, "bad channel code " + json_string(code) + ": " + ok.error());
  // Without a file there is no download host, so only the path of info.json is printed; --show
  // prints the full address instead.
  std::cout << channel_line(code, normalize_channel(code)) << "info.json:     " << info_path(normalize_channel(code))
            << "\n";
  return 0;
}

int stamp(const std::string& code, const std::string& out, const std::string& in, bool force) {
  // The code is checked before IN is read, so a bad code ends with status 2 even when IN cannot be
  // read.
  if (auto ok = check_code(code); !ok) fail(exit_usage, "bad channel code " + json_string(code) + ": " + ok.error());
  Inspected file = inspect(in);

  // Not even with --force: the copy would carry a signature that no longer
  // matches, and Windows would show it as tampered with.
  if (has_authenticode_signature(file.image))
    fail(exit_failed, "refusing to stamp: " + in +
                          " carries an Authenticode signature, which stamping would break; stamp the unsigned "
                          "exe first, then sign the stamped copy");

  // Every reason is gathered first so that all of them are printed in one run. --force turns them
  // into warnings; without it the tool stops with status 1 after listing them.
  std::vector<std::string> refusals;
  if (!file.facts) {
    refusals.push_back(in + " is not a nimbra-get executable (it has a stamp field but no build facts, "
                            "as test programs do)");
  } else {
    if (!file.facts->release())
      refusals.push_back(in + " is a test build" + (file.facts->extra_roots ? " (it trusts extra roots)" : "") +
                         "; never ship it");
    if (file.facts->target != release_target)
      refusals.push_back(in + " is built for " + file.facts->target + ", not " + std::string(release_target));
  }
  for (const auto& why : refusals) {
    if (force) warn(why);
    else std::cerr << "nimbra-stamp: refusing to stamp: " << why << "\n";
  }
  if (!refusals.empty() && !force) fail(exit_failed, "--force stamps it anyway, for tests and demos; never ship such a copy");

  // Blank (as built) is no code; the same field again is no change.
  std::string field = code + std::string(field_size - code.size(), ' ');
  std::string_view old_field = std::string_view(file.image).substr(file.field, field_size);
  if (!normalize_channel(old_field).empty() && old_field != field)
    warn(in + " is already stamped " + json_string(field_code(old_field)) + "; stamping " + json_string(code) + " in its place");

  std::string used = normalize_channel(code);
  // The code given by hand is compared with what the program will use: "Partner-A" warns that it
  // is used as "partner-a", while "partner-a" passes silently.
  if (used != code)
    warn("the program uses the channel as " + json_string(used) + " (trimmed and lower-cased), not " + json_string(code));
  // A code that path_segment would change gets a warning showing the percent-encoded path it leads
  // to; "渠道A" is one such code, because its used form holds non-ASCII bytes.
  if (path_segment(used) != used)
    warn("the channel " + json_string(used) + " is percent-encoded in the download address: its info.json is " +
         info_path(used));

  // The new field is the code padded with spaces to exactly 16 bytes, since check_code has capped
  // the code at 16. The replace therefore keeps the image's size and every offset after the field.
  file.image.replace(file.field, field_size, field);
  struct stat st;
  // OUT takes IN's permission bits, with the file type and the setuid, setgid and sticky bits
  // masked off; it gets 0644 when IN cannot be stat'ed.
  mode_t mode = ::stat(in.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  if (auto ok = write_stamped_copy(out, file.image, mode); !ok) fail(exit_failed, "cannot write " + out + ": " + ok.error());

  // Facts can be absent here only when --force let a file without them through, so the summary
  // then leaves out target, build kind and host.
  std::string what = "stamped " + json_string(code) + " into " + out;
  if (file.facts)
    what += " (" + file.facts->target + ", " + (file.facts->release() ? "release" : "TEST BUILD") + ", host " +
            file.facts->host + ")";
  std::cout << what << "\n";
  return 0;
}

// Handed to CommandLine as its usage error, so every parsing mistake and every wrong combination
// below ends here with status 2.
[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "nimbra-stamp: " << why << "\n" << usage_text << "Try nimbra-stamp --help for more.\n";
  std::exit(exit_usage);
}

}  // namespace

int main(int argc, char** argv) {
  // No arguments at all is a usage error, not a silent success.
  if (argc < 2) usage_error("nothing to do");

  nimbra::tools::CommandLine line(argc, argv, usage_error);
  std::optional<std::string> code, check, out;
  bool show_mode = false, force = false;
  // Options are taken in order, and --help or --version answer as soon as they are met: "--help
  // --bogus" prints the help, while "--bogus --help" fails on the unknown option first.
  while (auto arg = line.next()) {
    if (*arg == "-h" || *arg == "--help") {
      std::cout << usage_text << help_text;
      return 0;
    } else if (*arg == "--version") {
      std::cout << "nimbra-stamp " NIMBRA_VERSION "\n";
      return 0;
    } else if (*arg == "--channel") {
      line.value_once(code);
    } else if (*arg == "-o" || *arg == "--output") {
      line.value_once(out);
    } else if (*arg == "--check-channel") {
      line.value_once(check);
    } else if (*arg == "--show") {
      line.flag(show_mode);
    } else if (*arg == "--force") {
      line.flag(force);
    } else {
      line.unknown();
    }
  }
  const std::vector<std::string>& inputs = line.operands();

  // Exactly one mode must be chosen; -o and --force go only with --channel, as the checks below
  // enforce.
  int modes = (code ? 1 : 0) + (show_mode ? 1 : 0) + (check ? 1 : 0);
  if (modes != 1) usage_error(modes == 0 ? "give --channel, --show or --check-channel"
                                         : "give only one of --channel, --show and --check-channel");
  // At most one operand is allowed; "-" counts as one, since the command line treats it as an
  // operand.
  if (inputs.size() > 1) usage_error("more than one input file: " + inputs[0] + " and " + inputs[1]);
  if (check) {
    if (out || force || !inputs.empty()) usage_error("--check-channel takes a code and nothing else");
    return check_channel(*check);
  }
  if (inputs.empty()) usage_error("no input file");
  if (show_mode) {
    if (out || force) usage_error("--show takes an input file and nothing else");
    return show(inputs[0]);
  }
  // The mode here is stamping, so code is set; OUT is required even when it is meant to be IN.
  if (!out) usage_error("no output file: give -o OUT (OUT may be IN)");
  return stamp(*code, *out, inputs[0], force);
}
