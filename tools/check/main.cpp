// nimbra-check: checks a channel site the way each stamped copy will meet it,
// before the copies ship. nimbra-check --help says how.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "copy.hpp"
#include "http/inspect.hpp"
#include "installer/signature.hpp"
#include "report.hpp"
#include "site_check.hpp"
#include "stamp_file.hpp"
#include "text/ascii.hpp"
#include "text/json_string.hpp"
#include "text/shown.hpp"

#ifndef NIMBRA_VERSION
// --version prints this value after the program name, so a build that does not define
// NIMBRA_VERSION reports "nimbra-check 0".
#define NIMBRA_VERSION "0"
#endif

namespace {

namespace fs = std::filesystem;
using namespace nimbra;
using namespace nimbra::check;

// Status 0 needs no constant: main returns it when no step failed and, under --strict, none
// warned.
constexpr int exit_problems = 1;  // something a user would hit (or, with --strict, a warning)
constexpr int exit_usage = 2;     // the command line is wrong

constexpr const char* usage_text =
    "usage: nimbra-check [--json | --json-out FILE] [--strict] [--host HOST] COPY|FOLDER...\n"
    "       nimbra-check [--json | --json-out FILE] [--strict] --host HOST --channel CODE... [--public-key KEY]\n"
    "       nimbra-check --help | --version\n";

constexpr const char* help_text =
    "\n"
    "Walks the download site the way each stamped copy of nimbra-get will, before\n"
    "you publish: the channel's info.json, the logo, latest.json and the entry the\n"
    "program picks, the installer (downloaded into a temporary folder that is\n"
    "removed afterwards, never started), its signature when the copy has an\n"
    "installer key, what the installer file is (a Windows program? does it demand\n"
    "elevation? is it Authenticode-signed?), and TLS for every host met: protocol,\n"
    "days until the certificate expires, and whether its chain ends in a root that\n"
    "this copy carries. Everything is taken from the copy: host, channel, installer\n"
    "key and the roots it trusts.\n"
    "\n"
    "Options:\n"
    "  COPY                  a stamped copy (scripts/release writes them into --out)\n"
    "  FOLDER                every .exe in it\n"
    "  --host HOST           without copies: the download host (HOST or HOST:PORT);\n"
    "                        with copies: check them against HOST instead of their own\n"
    "                        (a staging site), with everything else from the copy\n"
    "  --channel CODE        without copies: a channel to check (again for more), with\n"
    "                        nimbra-check's own roots\n"
    "  --public-key KEY      with --channel: the installers' minisign public key (its\n"
    "                        .pub file or key line); without it no signature is checked\n"
    "  --json                one JSON report on standard output instead of the table\n"
    "  --json-out FILE       the table on standard output, and the JSON report into FILE\n"
    "  --strict              warnings count as problems (exit status 1)\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n"
    "\n"
    "For each failure the table shows the line users would see, its English gloss,\n"
    "and what to fix. A warning is something users live with (no progress line, an\n"
    "unsigned installer, a certificate that expires within 30 days, a logo that\n"
    "cannot be cached).\n"
    "\n"
    "Examples:\n"
    "  nimbra-check dist\n"
    "  nimbra-check --host staging.example.com dist/nimbra-get-partner-a.exe\n"
    "  nimbra-check --host downloads.example.com --channel partner-a --public-key installers.pub\n"
    "\n"
    "Exit status:\n"
    "  0  nothing a user would hit (warnings alone, unless --strict)\n"
    "  1  something a user would hit\n"
    "  2  the command line is wrong\n";

// Ends the process with status 2 after the reason, the usage lines and a pointer to --help.
// Because it never returns, callers can write "if (bad) usage_error(...)" with nothing after it,
// and CommandLine is given it to report its own errors the same way.
[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "nimbra-check: " << text::shown(why) << "\n" << usage_text << "Try nimbra-check --help for more.\n";
  std::exit(exit_usage);
}

// Builds the phrase used in step details and reports, e.g. 1 root and "this copy's" gives "this
// copy's 1 root", while 3 roots and "nimbra-check's own" give "nimbra-check's own 3 roots".
std::string roots_phrase(const std::vector<std::string>& roots, std::string_view whose) {
  return std::string(whose) + " " + std::to_string(roots.size()) + (roots.size() == 1 ? " root" : " roots");
}

// The key and its id from --public-key: a .pub file, or the key itself.
std::pair<std::string, std::string> read_key(const std::string& given) {
  // The argument is taken as key text unless it names a regular file, in which case the whole file
  // replaces it. The error_code keeps a path that cannot be inspected from throwing, so such a
  // string is parsed as a key itself. A key that does not parse ends the run as a usage error;
  // otherwise the key text and its id text are returned.
  std::string key = given;
  std::error_code ec;
  if (!given.empty() && fs::is_regular_file(given, ec)) {
    std::ifstream in(given, std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto parsed = installer::parse_minisign_key(key);
  if (!parsed) usage_error("--public-key: " + parsed.error());
  return {key, installer::key_id_text(parsed->key_id)};
}

// When the copy cannot be read, the target carries a single failing "copy" step with host and
// roots left empty; main sees that first step and skips the site check. Otherwise host comes from
// --host when given, and everything else comes from the stamped facts.
Target copy_target(const std::string& path, const std::optional<std::string>& host) {
  Target t;
  t.file = path;
  auto copy = read_copy(path);
  if (!copy) {
    t.copy_steps.push_back(Step{"copy", Result::fail, path + " is not a nimbra-get copy (" + copy.error() + ")", {}, {},
                                std::string("check the copies that scripts/release wrote into its --out folder")});
    return t;
  }
  const stamp::BuildFacts& facts = copy->facts;
  t.host = host ? *host : facts.host;
  t.field = copy->field;
  t.key_id = facts.installer_key;
  t.public_key = facts.installer_public_key;
  // The roots are moved out of the copy, which is not used after this function.
  t.roots = std::move(copy->roots);
  t.roots_text = roots_phrase(t.roots, "this copy's");
  std::string detail = "nimbra-get for " + facts.target + ", " +
                       (facts.release() ? std::string("release build") : std::string("TEST BUILD")) + " for " +
                       facts.host + ", installer key " + facts.installer_key + ", trusts " + t.roots_text;
  // The detail still names the stamped host first, so the report shows both the host the copy will
  // meet and the one actually checked.
  if (host && *host != facts.host) detail += "; checked against " + *host + " (--host)";
  // Only one of three results is recorded: a test build warns, a release build for a target other
  // than stamp::release_target warns, and only a release build for that target is ok.
  if (!facts.release())
    t.copy_steps.push_back(Step{"copy", Result::warning, detail, {}, {},
                                std::string("a test build trusts test roots: never ship it; ship the copies of "
                                            "scripts/release")});
  else if (facts.target != stamp::release_target)
    t.copy_steps.push_back(Step{"copy", Result::warning, detail, {}, {},
                                "users run " + std::string(stamp::release_target) + ": ship copies of the Windows build"});
  else
    t.copy_steps.push_back(Step{"copy", Result::ok, detail, {}, {}, {}});
  return t;
}

// Inputs that are not folders pass through unchanged, even paths that do not exist; read_copy
// later turns those into failing reports. In a folder only regular files whose names are longer
// than four characters and end in ".exe", in any case, are taken, so a file named just ".exe" is
// skipped.
std::vector<std::string> expand(const std::vector<std::string>& inputs) {
  std::vector<std::string> files;
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!fs::is_directory(input, ec)) {
      files.push_back(input);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(input, ec)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file(ec) && name.size() > 4 && text::iequals(name.substr(name.size() - 4), ".exe"))
        found.push_back(entry.path().string());
    }
    // A folder that cannot be opened yields no entries and leaves ec set, so the error is checked
    // after the loop rather than before it.
    if (ec) usage_error("cannot read the folder " + input + ": " + ec.message());
    if (found.empty()) usage_error("no .exe in the folder " + input);
    // Sorting gives each folder a stable order; folders and files still follow the order given on
    // the command line.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments at all the run stops before parsing, with the usage text.
  if (argc < 2) usage_error("nothing to check");
  tools::CommandLine line(argc, argv, usage_error);
  std::optional<std::string> host, key, json_out;
  std::vector<std::string> channels;
  bool json = false, strict = false;
  while (auto arg = line.next()) {
    if (*arg == "-h" || *arg == "--help") {
      std::cout << usage_text << help_text;
      return 0;
    } else if (*arg == "--version") {
      std::cout << "nimbra-check " NIMBRA_VERSION "\n";
      return 0;
    } else if (*arg == "--host") {
      line.value_once(host);
    } else if (*arg == "--channel") {
      channels.push_back(line.value());
    } else if (*arg == "--public-key") {
      line.value_once(key);
    } else if (*arg == "--json-out") {
      line.value_once(json_out);
    } else if (*arg == "--json") {
      line.flag(json);
    } else if (*arg == "--strict") {
      line.flag(strict);
    } else {
      line.unknown();
    }
  }
  // Operands are the arguments left after the options: copies or folders.
  const std::vector<std::string>& inputs = line.operands();

  if (json && json_out) usage_error("give --json or --json-out, not both");
  if (host && (host->empty() || host->find_first_of("/\\?#@ \t") != std::string::npos))
    usage_error("--host " + text::json_string(*host) +
                ": give the host alone, optionally with :PORT (downloads.example.com); the program adds https:// and "
                "the paths itself");

  std::vector<Target> targets;
  // Channel mode: every channel shares the one host, the optional key and nimbra-check's built-in
  // roots. Without --public-key the key is empty and its id is "none". Every code is validated as
  // it is reached, before any network work, so a bad code ends the run before anything is checked.
  if (!channels.empty()) {
    if (!inputs.empty()) usage_error("give copies or --channel, not both: a copy carries its own channel");
    if (!host) usage_error("--channel needs --host");
    auto [public_key, key_id] = key ? read_key(*key) : std::pair<std::string, std::string>{"", "none"};
    auto roots = http::builtin_root_certificates();
    for (const auto& code : channels) {
      if (auto ok = stamp::check_code(code); !ok) usage_error("bad channel code " + text::json_string(code) + ": " + ok.error());
      Target t;
      t.host = *host;
      t.field = code;
      t.public_key = public_key;
      t.key_id = key_id;
      t.roots.assign(roots.begin(), roots.end());
      t.roots_text = roots_phrase(t.roots, "nimbra-check's own");
      targets.push_back(std::move(t));
    }
  } else {
    // Copy mode: each copy carries its own key, so --public-key is refused here instead of being
    // ignored.
    if (inputs.empty()) usage_error("nothing to check: give copies, a folder, or --host with --channel");
    if (key) usage_error("--public-key goes with --channel: a copy carries its own key");
    for (const auto& file : expand(inputs)) targets.push_back(copy_target(file, host));
  }

  // A progress line on a terminal only, on standard error.
  bool live = ::isatty(2) == 1;
  ProgressShown progress = [live](const std::string& what, std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!live) return;
    // Sizes are shown in whole MiB by shifting right 20 bits. For example, done 5,242,880 of total
    // 20,971,520 prints "5 MiB of 20 MiB (25%)". A zero or unknown total prints no percentage,
    // which also avoids dividing by zero. The trailing spaces cover what is left of a longer
    // earlier line.
    std::string line = "\rnimbra-check: downloading the " + what + ": " + std::to_string(done >> 20) + " MiB";
    if (total && *total > 0)
      line += " of " + std::to_string(*total >> 20) + " MiB (" + std::to_string(done * 100 / *total) + "%)";
    std::cerr << line << "    " << std::flush;
  };

  std::vector<Report> reports;
  for (const Target& target : targets) {
    // A copy that could not be read gets a report made only of its copy steps, titled by its file
    // name, and no site check.
    if (!target.copy_steps.empty() && target.copy_steps.front().result == Result::fail) {
      Report r;
      r.file = target.file;
      r.title = *target.file;
      r.steps = target.copy_steps;
      reports.push_back(std::move(r));
      continue;
    }
    reports.push_back(check_site(target, progress));
    // Blanks the progress line after each target so the table printed afterwards starts on a clean
    // line.
    if (live) std::cerr << "\r" << std::string(72, ' ') << "\r" << std::flush;
  }

  int failures = 0, warnings = 0;
  for (const Report& r : reports) {
    failures += r.count(Result::fail);
    warnings += r.count(Result::warning);
  }
  // Failures always give status 1. Warnings give status 1 only with --strict; otherwise the status
  // is 0.
  int status = failures > 0 || (strict && warnings > 0) ? exit_problems : 0;
  // With --json-out, the table still goes to standard output and the same JSON, with the same
  // status, goes to the file.
  std::cout << (json ? render_json(reports, status) : render_text(reports, status)) << std::flush;
  if (json_out) {
    std::ofstream out(*json_out, std::ios::binary | std::ios::trunc);
    out << render_json(reports, status);
    out.close();
    // The stream is checked after close, so a failure while flushing also counts. A report that
    // cannot be written returns status 2 in place of the check's status, even though the table was
    // already printed.
    if (!out) {
      std::cerr << "nimbra-check: cannot write " << text::shown(*json_out) << "\n";
      return exit_usage;
    }
  }
  return status;
}
