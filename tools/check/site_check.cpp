/*
 * Runs, for one target, the requests the client program would make against the vendor's site and
 * records each as a Step in a Report: the channel, info.json, the logo, latest.json, the
 * installer's signature and download, and an inspection of the downloaded file. check_site fills
 * the report and registers a TlsSeen observer through http::inspect_tls, so each handshake made by
 * later requests is recorded. It then makes a temporary folder and drives a Walk, where a failed
 * info.json skips the logo and a failed latest.json skips the installer. Installer results are
 * kept in installers_checked, so targets that share an installer download it once. The tls rows
 * are appended last, one per host and port, in the order the hosts were first met.
 */
#include "site_check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "channel/channel_info.hpp"
#include "channel/info.hpp"
#include "http/download.hpp"
#include "http/fetch_json.hpp"
#include "http/http.hpp"
#include "http/inspect.hpp"
#include "installer/download.hpp"
#include "installer/latest_json.hpp"
#include "installer/manifest.hpp"
#include "installer/signature.hpp"
#include "installer/signature_check.hpp"
#include "installer_file.hpp"
#include "platform/files.hpp"
#include "stamp_file.hpp"
#include "state/logo.hpp"
#include "text/info_address.hpp"
#include "text/json_string.hpp"
#include "text/normalize_channel.hpp"

namespace nimbra::check {
namespace {

namespace fs = std::filesystem;

// Put in front of every failure message, so user_sees reads as the line the user gets, and
// gloss_of, which matches by beginning, sees that same line.
constexpr std::string_view failed_prefix = "[nimbra-get] 失败: ";
// Only used to build the path shown in the simulated launch error; the check itself downloads into
// its own temporary folder.
constexpr std::string_view user_installer_folder = "%APPDATA%\\xyz.vorlinde.nimbra\\bootstrap-cache\\";

// An ok step has no user line, gloss or fix text.
Step ok(std::string name, std::string detail) { return Step{std::move(name), Result::ok, std::move(detail), {}, {}, {}}; }

// A step that ends the user's run with `message`.
Step failure(std::string name, std::string detail, const std::string& message, std::string fix) {
  // The gloss is looked up from the full prefixed line, not from the bare message.
  std::string line = std::string(failed_prefix) + message;
  return Step{std::move(name), Result::fail, std::move(detail), line, gloss_of(line), std::move(fix)};
}

// A warning may have no user line; then the gloss stays empty as well, and only the detail and fix
// text are shown.
Step warning(std::string name, std::string detail, std::optional<std::string> user_line, std::string fix) {
  std::optional<std::string> gloss;
  if (user_line) gloss = gloss_of(*user_line);
  return Step{std::move(name), Result::warning, std::move(detail), std::move(user_line), std::move(gloss),
              std::move(fix)};
}

// Groups the decimal digits in threes from the right. For 1234567 there are 7 digits, so a comma
// goes before index 1 and index 4, giving "1,234,567 bytes". Only exactly 1 takes the singular.
std::string bytes_text(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out + (n == 1 ? " byte" : " bytes");
}

// What a response met on its way, for the detail column.
struct Met {
  // Zero until a response has been seen.
  std::uint16_t status = 0;
  // One entry per redirect followed; its size gives the redirect count shown.
  std::vector<std::string> history;
  std::string final_address;
  // Content-Length exactly as the server sent it, unparsed; empty when the header is absent.
  std::optional<std::string> length;
};

// Takes a snapshot of the response, so the detail text can be built after the request is over.
Met met_of(const http::HttpResponse& r) {
  Met m;
  m.status = r.status;
  m.history = r.history;
  m.final_address = r.final_address;
  if (auto l = r.header("Content-Length")) m.length = std::string(*l);
  return m;
}

// For example, status 200 reached after two redirects gives "status 200, after 2 redirects to
// ADDRESS", with any password in the final address masked.
std::string met_text(const Met& m) {
  std::string out = "status " + std::to_string(m.status);
  if (!m.history.empty())
    out += ", after " + std::to_string(m.history.size()) + (m.history.size() == 1 ? " redirect" : " redirects") +
           " to " + http::mask_password(m.final_address);
  return out;
}

// Why a request failed, and what the vendor changes, from the message the
// program would print.
std::string fix_for_request(const std::string& message, const std::string& what_and_where) {
  // The tests run in order, so specific status codes win over the generic "status code " test
  // below. "status code 5" catches any code beginning with 5.
  if (message.find("status code 404") != std::string::npos) return "upload " + what_and_where;
  if (message.find("status code 401") != std::string::npos || message.find("status code 403") != std::string::npos)
    return "the server refuses it: let everybody read " + what_and_where + " without a login";
  // Must stay after the 404 and 401/403 tests, and before the generic status test.
  if (message.find("status code 5") != std::string::npos)
    return "the server failed (status 5xx): see its error log for " + what_and_where;
  if (message.find("status code ") != std::string::npos) return "serve " + what_and_where + " with status 200";
  if (message.find("Dns Failed") != std::string::npos)
    return "the host does not resolve: check the host the copy was built for, and the site's DNS";
  if (message.find("certificate") != std::string::npos || message.find("tls") != std::string::npos)
    return "the site's TLS certificate is refused (see the tls step): serve a certificate that names the host, is "
           "valid today and chains to a root this copy carries";
  if (message.find("Connection Failed") != std::string::npos)
    return "nothing answers there: start the site (HTTPS on the host and port of the copy), or check its firewall";
  if (message.find("Too Many Redirects") != std::string::npos)
    return "at most four redirects are followed: point to the final address directly";
  if (message.find("Insecure Redirect") != std::string::npos)
    return "a redirect from https to http is refused: redirect to an https:// address";
  // Tested before the general "HTTP " case, so unusual 3xx answers get their own advice.
  if (message.starts_with("HTTP 3")) return "a 3xx other than 301, 302, 303, 307 or 308, or one without a Location: serve " +
                                            what_and_where + " itself, or redirect properly";
  if (message.starts_with("HTTP ")) return "serve " + what_and_where + " with status 200";
  if (message.find("response body closed before") != std::string::npos)
    return "the server ended the connection before the whole body (or without TLS close_notify): check the "
           "server's and any proxy's logs";
  // Any message not recognised above falls back to the same advice as a plain wrong status.
  return "serve " + what_and_where + " with status 200";
}

// Watches one download. started records what the response met and the announced total; progress
// keeps the byte count and forwards it to the caller's callback when one is set. Callers read met
// only after a download has started.
struct Downloads : http::DownloadObserver {
  Downloads(std::string what, const ProgressShown& shown) : what_(std::move(what)), shown_(shown) {}
  void started(const http::HttpResponse& response, std::optional<std::uint64_t> total) override {
    met = met_of(response);
    this->total = total;
  }
  void progress(std::uint64_t downloaded, std::optional<std::uint64_t> t) override {
    bytes = downloaded;
    if (shown_) shown_(what_, downloaded, t);
  }
  void ended() override { body_ended = true; }

  std::string what_;
  // Held by reference: the ProgressShown passed to check_site must outlive this observer.
  const ProgressShown& shown_;
  std::optional<Met> met;
  // Empty when the response gave no length; the installer step turns that into a warning.
  std::optional<std::uint64_t> total;
  std::uint64_t bytes = 0;
  bool body_ended = false;
};

// Collects TLS handshakes from every request. order keeps each host:port the first time it is met,
// and by_host keeps the latest handshake per key. While recording is set, every handshake is also
// appended there in full, so a cached installer check can replay them for later targets.
struct TlsSeen : http::TlsObserver {
  void handshake(const http::TlsHandshake& what) override {
    if (recording) recording->push_back(what);
    std::string key = what.host + ":" + std::to_string(what.port);
    if (!by_host.contains(key)) order.push_back(key);
    by_host[key] = what;  // the last handshake with a host stands for it
  }
  std::vector<std::string> order;
  std::map<std::string, http::TlsHandshake> by_host;
  std::vector<http::TlsHandshake>* recording = nullptr;
};

// The installer's steps depend only on its address, the signature, the key
// and the roots, which most copies of a release share: it is downloaded once
// for all of them.
struct InstallerChecked {
  // Together with roots, these form the key: a later target reuses the steps only when all four
  // are equal.
  std::string address, signature, public_key;
  std::vector<std::string> roots;
  std::string first;  // the copy it was checked for
  std::vector<Step> steps;
  std::vector<http::TlsHandshake> handshakes;
};
// Lives at namespace scope, so it persists across check_site calls in one process and grows by one
// entry per distinct installer.
std::vector<InstallerChecked> installers_checked;

Step tls_step(const std::string& name, const http::TlsHandshake& t, const std::string& roots_text) {
  std::string detail;
  std::optional<std::int64_t> days;
  // Remaining seconds become whole days. Positive values round down (86399 s gives 0 days left);
  // negative values round away from zero (-1 s and -86400 s both give expired 1 day ago, -86401 s
  // gives 2).
  if (t.seconds_left) days = *t.seconds_left >= 0 ? *t.seconds_left / 86400 : -((-*t.seconds_left + 86399) / 86400);
  std::string cert = t.subject ? "certificate " + *t.subject : std::string("no certificate");
  if (t.not_after) cert += ", valid until " + *t.not_after;
  if (days) cert += *days >= 0 ? " (" + std::to_string(*days) + " days left)" : " (expired " + std::to_string(-*days) + " days ago)";
  // The root's name is quoted. It only says the copy's roots include it when the handshake found
  // it among them; otherwise it names the last issuer reached.
  std::string root = t.root ? (t.root_found ? ", chain ends in root " + text::json_string(*t.root) + ", which " + roots_text + " include"
                                            : ", chain ends at issuer " + text::json_string(*t.root))
                            : std::string();
  if (t.ok) {
    detail = t.protocol + ", " + cert + root;
    // Certificates with fewer than 30 days left, including 0, are warnings even though the
    // handshake succeeded.
    if (days && *days < 30)
      return warning(name, detail, std::nullopt,
                     "renew the certificate now: when it expires every copy stops at its first request");
    return ok(name, detail);
  }
  // A failed handshake gets no user line: the message the user sees already appears in the request
  // step that hit it.
  detail = "handshake failed" + (t.failure.empty() ? std::string() : ": " + t.failure) + "; " + cert + root;
  std::string fix;
  // Causes are tried in order: expired, then not yet valid, then an untrusted issuer or
  // self-signed chain, then a name mismatch, then general advice.
  if (t.seconds_left && *t.seconds_left < 0)
    fix = "the certificate has expired: renew it and install the new one on the server";
  else if (t.seconds_until_valid)
    fix = "the certificate is not valid yet: check the server's clock and the certificate's start date";
  else if (t.failure.find("issuer") != std::string::npos || t.failure.find("self-signed") != std::string::npos ||
           t.failure.find("self signed") != std::string::npos)
    fix = "the chain ends in none of " + roots_text + ": use a certificate from a CA whose root the copies "
          "carry, and serve the intermediate certificates with it";
  else if (t.failure.find("mismatch") != std::string::npos)
    fix = "the certificate does not name this host: get one whose names include it";
  else
    fix = "serve a certificate that names the host, is valid today and chains to a root this copy carries";
  // Built directly rather than through failure(), because there is no user line to prefix or
  // gloss.
  return Step{name, Result::fail, detail, std::nullopt, std::nullopt, fix};
}

// Tells whether the signature field holds a link or file name rather than signature content.
// Leading spaces, newlines and tabs are skipped; then it accepts http(s) addresses, ./ or / paths,
// or anything ending in .minisig.
bool looks_like_address(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("./") || s.starts_with("/") ||
         s.ends_with(".minisig");
}

// "timestamp:N" of minisign's default trusted comment, as a UTC time.
std::string signed_when(std::string_view comment) {
  // Returns empty when the comment has no timestamp, so the result can always be appended to the
  // detail.
  std::size_t at = comment.find("timestamp:");
  if (at == std::string_view::npos) return {};
  // 10 is the length of "timestamp:". At most 20 characters follow, and strtoll stops at the first
  // non-digit, so "timestamp:1700000000\tfile:x" yields just the number.
  std::time_t t = static_cast<std::time_t>(std::strtoll(std::string(comment.substr(at + 10, 20)).c_str(), nullptr, 10));
  std::tm tm{};
  // Zero, negative or unconvertible values, or a time gmtime_r cannot split, give no text.
  if (t <= 0 || !::gmtime_r(&t, &tm)) return {};
  char buf[40];
  // The leading space and parentheses let the caller append this text directly after the quoted
  // comment.
  std::strftime(buf, sizeof buf, " (signed %Y-%m-%d %H:%M:%S UTC)", &tm);
  return buf;
}

// The installer's own checks, on the file the download left.
std::vector<Step> installer_steps(const fs::path& file, const std::string& name) {
  // Each failed test below returns at once, so only the first reason a file cannot start is
  // reported.
  std::vector<Step> steps;
  auto inspected = inspect_installer(file);
  // Reading failed, so there is no user line to simulate; the step carries only the detail and a
  // retry hint.
  if (!inspected) {
    steps.push_back(Step{"installer", Result::fail, "cannot read the download: " + inspected.error(), {}, {},
                         std::string("run the check again")});
    return steps;
  }
  const InstallerFile& f = *inspected;
  // The path a user would see in the launch error: the user cache folder plus the saved name.
  std::string shown_path = std::string(user_installer_folder) + name;
  // Every "cannot start" case reports the same launch error 193 that the user would get, with its
  // own fix text.
  auto cannot_start = [&](std::string detail, std::string fix) {
    steps.push_back(failure("installer", std::move(detail),
                            "启动安装包失败: " + shown_path + " is not a valid Win32 application. (os error 193)",
                            std::move(fix)));
  };
  // Anything but a Windows program fails; MSI, HTML and ZIP files get extra advice about what was
  // served instead.
  if (f.kind != InstallerFile::Kind::windows_program) {
    std::string fix = "the program starts the file itself, so it must be a Windows program (.exe) for x64 or x86";
    if (f.kind == InstallerFile::Kind::msi)
      fix += ": put a small .exe in front of the MSI (a bootstrapper that runs msiexec), and point latest.json at it";
    else if (f.kind == InstallerFile::Kind::html)
      fix += ": the server answered with a web page (an error or login page?) where the installer should be";
    else if (f.kind == InstallerFile::Kind::zip)
      fix += ": serve the installer itself, not an archive of it";
    cannot_start(f.what, fix);
    return steps;
  }
  if (f.damaged) {
    cannot_start(f.what + ", damaged: " + *f.damaged, "upload the installer again: the file on the site is damaged");
    return steps;
  }
  if (!f.startable) {
    cannot_start(f.what, "build the installer for x64 (or x86, which runs under WoW64) as an .exe");
    return steps;
  }
  // An absent level becomes empty text, so it matches neither level tested below.
  std::string level = f.execution_level ? *f.execution_level : std::string();
  std::string detail = f.what + (f.execution_level ? ", requestedExecutionLevel " + level
                                                   : f.has_manifest ? ", no requestedExecutionLevel in its manifest"
                                                                    : ", no application manifest");
  // requireAdministrator always fails with the elevation error 740, because the program launches
  // without elevation.
  if (level == "requireAdministrator") {
    steps.push_back(failure("installer", detail,
                            "启动安装包失败: The requested operation requires elevation. (os error 740)",
                            "the program starts the installer without elevation: build it with asInvoker "
                            "(NSIS: RequestExecutionLevel user) and let it ask for elevation itself when it needs it"));
  } else if (level == "highestAvailable") {
    // highestAvailable only fails for users who are administrators, so it is a warning.
    steps.push_back(warning("installer", detail,
                            std::string(failed_prefix) +
                                "启动安装包失败: The requested operation requires elevation. (os error 740)",
                            "users who are administrators get this: build the installer with asInvoker and let it "
                            "ask for elevation itself"));
  } else if (!f.execution_level && f.machine == InstallerFile::Machine::x86) {
    // Applies only with no requested level and an x86 machine type. The name is lowercased for
    // ASCII only; for example "MySetup.exe" becomes "mysetup.exe", which contains "setup", so
    // Windows would demand elevation.
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    bool detected = lower.find("setup") != std::string::npos || lower.find("install") != std::string::npos ||
                    lower.find("update") != std::string::npos || lower.find("patch") != std::string::npos;
    if (detected)
      steps.push_back(warning("installer", detail,
                              std::string(failed_prefix) +
                                  "启动安装包失败: The requested operation requires elevation. (os error 740)",
                              "Windows takes a 32-bit program named like \"" + name +
                                  "\" without a requestedExecutionLevel for an installer and demands elevation: give "
                                  "it a manifest with asInvoker"));
    else
      steps.push_back(ok("installer", detail));
  } else {
    steps.push_back(ok("installer", detail));
  }
  // The signature is only detected, never verified; a missing one is a warning, not a failure.
  if (f.authenticode)
    steps.push_back(ok("authenticode", "the installer carries an Authenticode signature (not verified here)"));
  else
    steps.push_back(warning("authenticode", "the installer carries no Authenticode signature", std::nullopt,
                            "sign the installer (signtool, osslsigncode): Windows SmartScreen warns users before "
                            "an unsigned program from the internet runs"));
  return steps;
}

// A folder of our own for what is downloaded, removed with everything in it.
struct TempFolder {
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbra-check.XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) path = made;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};

}  // namespace

// One copy's walk through the site: what every step needs, and the report
// it fills.
struct Walk {
  // All members are references to check_site's locals; a Walk must not outlive that call.
  const Target& target;
  const ProgressShown& progress;
  Report& report;
  TlsSeen& tls;
  const fs::path& temp;

  // Returns nothing when a failure step was added, so the logo step is skipped.
  std::optional<ChannelInfo> info();
  void logo(const ChannelInfo& info);
  // The installer's entry, as the program picks and resolves it.
  struct Entry {
    std::string address, name;
    std::optional<std::string> signature;
  };
  // Returns nothing when latest.json fails or gives no usable https entry, so no installer step
  // runs.
  std::optional<Entry> manifest();
  void installer(const Entry& entry);
  void signature_before(const Entry& entry, std::unique_ptr<http::DownloadCheck>& check,
                        std::optional<installer::MinisignSignature>& signature);
};

// The address comes from the host and the channel as used, not as stamped.
std::optional<ChannelInfo> Walk::info() {
  const std::string& used = report.channel_used;
  std::string info_address = text::info_address(target.host, used);
  std::optional<Met> info_met;
  // The callback records what the response met; the ok path below dereferences info_met, relying
  // on it having been called.
  auto info = http::fetch_json<ChannelInfo>(info_address, [&](const http::HttpResponse& r) { info_met = met_of(r); });
  if (!info) {
    std::string where = "the channel's info.json to " + info_address + " (the folder is the channel as used, " +
                        text::json_string(used) + ")";
    // A parse error gets advice on the file's format; any other error gets advice about the
    // request.
    std::string fix = info.error().starts_with("解析 JSON 失败")
                          ? "make it one JSON object whose keys channel, name, logoUrl and faviconUrl are each a "
                            "string or null, each at most once"
                          : fix_for_request(info.error(), where);
    report.steps.push_back(failure("info.json", info_address, info.error(), fix));
    return std::nullopt;
  }
  // A channel key in the file must match the channel as used; if it is absent, the check passes,
  // as the fix text says.
  if (auto same = channel::check_info_channel(*info, used); !same) {
    report.steps.push_back(failure("info.json", info_address, same.error(),
                                   "set \"channel\" in this info.json to " + text::json_string(used) + ", or leave it out"));
    return std::nullopt;
  }
  std::string detail = info_address + ": " + met_text(*info_met);
  detail += info->channel ? ", channel " + text::json_string(*info->channel) + " matches" : std::string(", no channel key");
  detail += info->name ? ", brand " + text::json_string(*info->name) : std::string(", no brand name (users see none)");
  report.steps.push_back(ok("info.json", detail));
  // The logo step that follows needs the parsed info, so it is handed back.
  return std::move(*info);
}

// Where the program would fetch the logo and the name it would save it under.
void Walk::logo(const ChannelInfo& info) {
  // logoUrl is used whenever it is present, and faviconUrl only when it is absent. An empty
  // logoUrl therefore counts as nothing to cache, even if faviconUrl is set.
  const auto& address = info.logo_url ? info.logo_url : info.favicon_url;
  if (!address || address->empty()) {
    report.steps.push_back(ok("logo", "info.json names no logoUrl or faviconUrl: nothing to cache"));
    return;
  }
  // The saved file's name is derived as the program derives it, so the detail shows the same name.
  std::string name = state::logo_file_name(*address);
  platform::Path brand = temp / "brand";
  (void)platform::create_folders(brand);
  Downloads seen("logo", progress);
  std::string shown = http::mask_password(*address);
  // A failed logo is a warning: the user's run goes on with the cache-skip line shown. The fix
  // text names whichever key supplied the address.
  if (auto r = http::download_file(*address, platform::join(brand, name), &seen); !r)
    report.steps.push_back(warning("logo", shown, "[nimbra-get] 缓存 logo 跳过: " + r.error(),
                                   fix_for_request(r.error(), "the logo to " + shown) + ", or change " +
                                       (info.logo_url ? "logoUrl" : "faviconUrl") + " in info.json"));
  else
    report.steps.push_back(ok("logo", shown + ": " + met_text(*seen.met) + ", " + bytes_text(seen.bytes) +
                                          ", saved as brand\\" + name));
}

// latest.json and the entry the program picks, with why.
std::optional<Walk::Entry> Walk::manifest() {
  // Relative installer addresses are resolved against this base, as in the program.
  std::string base = installer::release_base_address(target.host);
  std::string manifest_address = base + "/latest.json";
  std::optional<Met> manifest_met;
  auto manifest =
      http::fetch_json<LatestJson>(manifest_address, [&](const http::HttpResponse& r) { manifest_met = met_of(r); });
  if (!manifest) {
    std::string fix = manifest.error().starts_with("解析 JSON 失败")
                          ? "make it one JSON object with \"version\" (a string) and \"platforms\" (an object whose "
                            "\"windows-x86_64\" entry is the installer's address, or an object with a \"url\")"
                          : fix_for_request(manifest.error(), "latest.json to " + manifest_address);
    report.steps.push_back(failure("latest.json", manifest_address, manifest.error(), fix));
    return std::nullopt;
  }
  // The program's own choice of entry decides whether there is an installer at all; the loop below
  // only explains which key gave it.
  auto chosen = installer::choose_installer_entry(*manifest);
  if (!chosen) {
    report.steps.push_back(failure("latest.json", manifest_address, chosen.error(),
                                   "add \"platforms\": {\"windows-x86_64\": {\"url\": \"./VERSION/setup.exe\"}}"));
    return std::nullopt;
  }
  // Which key gave the entry, in the program's order, to say why.
  std::string chosen_key;
  std::vector<std::string> skipped;
  const Platforms& platforms = *manifest->platforms;
  // Walks the preferred keys in order. An entry present without an address is recorded as skipped,
  // and the first one with an address wins. For example, windows-x86_64 without a url and
  // windows-x86_64-setup with one gives the -setup key, with windows-x86_64 listed as skipped.
  for (std::size_t i = 0; i < kPreferredPlatforms.size(); ++i) {
    const auto& entry = platforms.preferred[i];
    if (!entry) continue;
    if (entry->address) {
      chosen_key = kPreferredPlatforms[i];
      break;
    }
    skipped.emplace_back(kPreferredPlatforms[i]);
  }
  // No preferred key had an address, so the entry came from the fallback key, which is assumed to
  // exist since choose_installer_entry succeeded.
  bool fallback = chosen_key.empty();
  if (fallback) chosen_key = platforms.fallback->key;
  std::string address = installer::resolve_installer_address(base, chosen->address);
  std::string name = installer::installer_file_name(address);
  std::string detail = manifest_address + ": " + met_text(*manifest_met) + ", version " +
                       (manifest->version ? text::json_string(*manifest->version) : std::string("none (users see no version line)")) +
                       "; entry " + text::json_string(chosen_key) + " gives " + http::mask_password(address);
  // The last path segment, with any query or fragment cut off first. For ".../setup.exe?x=1" this
  // gives "setup.exe", to compare with the name the file is saved under.
  std::string piece = address.substr(0, address.find_first_of("?#"));
  piece = piece.substr(piece.rfind('/') + 1);
  detail += ", saved as " + name;
  if (name != piece) detail += " (the address's own name " + text::json_string(piece) + " cannot be kept on Windows)";
  for (const auto& key : skipped) detail += "; " + text::json_string(key) + " skipped: it has no address";
  // A non-HTTPS installer address stops the walk here, before any signature or download step.
  if (!address.starts_with("https://")) {
    report.steps.push_back(failure("latest.json", detail, "安装包地址不是 HTTPS: " + http::mask_password(address),
                                   "serve the installer over HTTPS: give an https:// address, or one relative to " +
                                       base + "/"));
    return std::nullopt;
  }
  // A fallback entry is usable, so it only warns and names the key the program took.
  if (fallback)
    report.steps.push_back(warning("latest.json", detail, std::nullopt,
                                   "no \"windows-x86_64\", \"windows-x86_64-setup\" or \"windows-x86_64-nsis\" entry "
                                   "has an address, so the program takes the first key in byte order, " +
                                       text::json_string(chosen_key) + ": name the Windows installer's entry windows-x86_64"));
  else
    report.steps.push_back(ok("latest.json", detail));

  return Entry{address, name, chosen->signature};
}

// The signature as the program reads it before anything is downloaded: a
// failure here is the user's failure, but the download goes on so that the
// file is checked too.
void Walk::signature_before(const Entry& entry, std::unique_ptr<http::DownloadCheck>& check,
                            std::optional<installer::MinisignSignature>& signature) {
  const std::string& name = entry.name;
  // Parsed separately so the trusted comment can be shown later. An unparsable signature leaves
  // this empty and is reported through the error below.
  if (entry.signature)
    if (auto parsed = installer::parse_minisign_signature(*entry.signature)) signature = *parsed;
  // On success the check goes with the download; on failure check stays null, so the download runs
  // unchecked and the file is still inspected.
  auto made = installer::make_installer_check(target.public_key, {entry.address, entry.signature}, false);
  if (made) {
    check = std::move(*made);
    return;
  }
  std::string fix;
  const std::string& m = made.error();
  const std::string& key_id = target.key_id;
  // The missing-signature message is tested first. Next comes a link or file name placed in
  // "signature", then a key mismatch, then a damaged built-in key, then general advice.
  if (m.starts_with("安装包缺少签名"))
    fix = "sign the installer (minisign -S -s KEY.key -m " + name + ") and put the base64 of " + name +
          ".minisig (base64 -w0 " + name + ".minisig) into the entry's \"signature\"";
  else if (entry.signature && looks_like_address(*entry.signature))
    fix = "\"signature\" holds an address or file name (" + *entry.signature +
          "); put the content of the .minisig file there (base64 -w0 " + name + ".minisig), not a link to it";
  else if (m.find("signed by key") != std::string::npos)
    fix = "this copy accepts only installers signed with key " + key_id + ": sign with the secret key whose "
          ".pub says \"minisign public key " + key_id + "\", or make the copies with --public-key of the key "
          "that signed it";
  else if (m.find("the built-in public key") != std::string::npos)
    fix = "the copy's installer key is damaged: make the copies again with a valid --public-key";
  else
    fix = "put the base64 of the whole .minisig file (base64 -w0 " + name + ".minisig), or its text, into "
          "\"signature\"";
  // The detail names the key id the copy carries.
  report.steps.push_back(failure("signature", "key " + key_id, m, fix));
}

// The installer: the signature, the download through the program's own
// routine, the signature over what arrived, and the file itself.
void Walk::installer(const Entry& entry) {
  const std::string& address = entry.address;
  const std::string& name = entry.name;
  // An absent signature is keyed by a fixed marker text, so cached results for absent and present
  // signatures stay apart.
  std::string signature_text = entry.signature.value_or(std::string("\n(none)"));
  // Reuses an earlier check only when address, signature, key and roots all match. The handshakes
  // are replayed so this report's tls rows still list the hosts met, and the download step says
  // which target downloaded it.
  for (const InstallerChecked& done : installers_checked) {
    if (done.address != address || done.signature != signature_text || done.public_key != target.public_key ||
        done.roots != target.roots)
      continue;
    for (const auto& handshake : done.handshakes) tls.handshake(handshake);
    for (Step step : done.steps) {
      if (step.name == "download") step.detail += " (downloaded once, for " + done.first + ")";
      report.steps.push_back(std::move(step));
    }
    return;
  }
  // first records this report's title, which later reuses quote.
  InstallerChecked record{address, signature_text, target.public_key, target.roots, report.title, {}, {}};
  std::size_t first_step = report.steps.size();
  tls.recording = &record.handshakes;
  // Its destructor runs on every return from this function. It stops recording handshakes and
  // stores the steps added since first_step, so the cache entry holds exactly this installer's
  // steps.
  struct Remember {
    InstallerChecked& record;
    Report& report;
    std::size_t first_step;
    TlsSeen& tls;
    ~Remember() {
      tls.recording = nullptr;
      record.steps.assign(report.steps.begin() + static_cast<std::ptrdiff_t>(first_step), report.steps.end());
      installers_checked.push_back(std::move(record));
    }
  } remember{record, report, first_step, tls};

  std::unique_ptr<http::DownloadCheck> check;
  std::optional<installer::MinisignSignature> signature;
  // With no public key the copy checks nothing, so no signature is read and check stays null.
  if (!target.public_key.empty()) signature_before(entry, check, signature);

  // The installer, through the program's own download routine.
  Downloads seen("installer", progress);
  platform::Path cache = temp / "bootstrap-cache";
  (void)platform::create_folders(cache);
  platform::Path destination = platform::join(cache, name);
  // The check, when present, verifies the bytes as they are downloaded.
  auto downloaded = http::download_file_locked(address, destination, check.get(), &seen);
  bool have_file = false;
  // A refused signature means the bytes arrived but failed verification; it is kept apart from
  // request errors so the file is still reported and inspected.
  bool signature_refused = !downloaded && downloaded.error().starts_with("安装包签名无效");
  if (!downloaded && !signature_refused) {
    report.steps.push_back(failure("download", http::mask_password(address), downloaded.error(),
                                   fix_for_request(downloaded.error(), "the installer to " + http::mask_password(address))));
  } else {
    have_file = true;
    std::string d = http::mask_password(address) + ": " + met_text(*seen.met) + ", " + bytes_text(seen.bytes);
    // The client decodes gzip and drops Content-Encoding and Content-Length
    // as it does, so a compressed installer shows here only as one without a
    // length: the fix names both causes.
    if (!seen.total) {
      report.steps.push_back(warning("download", d + ", no Content-Length", std::nullopt,
                                     "users see no progress while it downloads: let the server send the "
                                     "installer's length (Content-Length); a server that compresses it sends "
                                     "none (nginx: keep its type out of gzip_types)"));
    } else {
      report.steps.push_back(ok("download", d + ", with a length (users see progress)"));
    }
    // Closes the file only when the download succeeded; a refusal leaves nothing to close.
    if (downloaded) downloaded->close();
  }

  // The signature over the bytes that arrived.
  if (check && have_file) {
    std::string comment = signature ? "; trusted comment " + text::json_string(signature->trusted_comment) +
                                          signed_when(signature->trusted_comment)
                                    : std::string();
    if (signature_refused) {
      std::string fix;
      const std::string& m = downloaded.error();
      // Messages are matched in order: a changed trusted comment, a signature for another file
      // name, then other bytes.
      if (m.find("trusted comment signature") != std::string::npos)
        fix = "the trusted comment was changed after signing: sign the installer again instead of editing the .minisig";
      else if (m.find("the signature is for file") != std::string::npos)
        fix = "the signature was made for a file of another name, and users save the installer as " +
              text::json_string(name) + ": sign it under that name (minisign -S -m " + name +
              ") and put the new signature into latest.json";
      else if (m.find("does not match the file") != std::string::npos)
        fix = "the signature is of other bytes (another build?): sign this installer (minisign -S -m " + name +
              ") and put the new signature into latest.json";
      else
        fix = "sign this installer again and put the new signature into latest.json";
      report.steps.push_back(failure("signature", "key " + target.key_id + comment, m, fix));
    } else {
      report.steps.push_back(ok("signature", "verified with key " + target.key_id + comment));
    }
  } else if (target.public_key.empty()) {
    // The key id "none" means the copy checks no signatures, which is fine; any other id without a
    // key is a warning.
    std::string d = target.key_id == "none" ? "this copy runs installers without a signature check"
                                            : "the copy names key " + target.key_id + " but does not carry it";
    if (target.key_id != "none")
      report.steps.push_back(warning("signature", d, std::nullopt,
                                     "this copy predates installer keys in its build facts: check the signature "
                                     "with --host HOST --channel CODE --public-key KEY"));
    else
      report.steps.push_back(ok("signature", d));
  }

  // Inspects the saved file, or the side file when the destination does not exist.
  if (have_file)
    for (Step& s : installer_steps(fs::exists(destination) ? destination : fs::path(http::side_file_path(destination)), name))
      report.steps.push_back(std::move(s));
}

Report check_site(const Target& target, const ProgressShown& progress) {
  Report report;
  report.file = target.file;
  report.host = target.host;
  report.channel_stamped = target.field;
  // Requests use the normalised channel, while the stamped field is kept for display.
  report.channel_used = text::normalize_channel(target.field);
  const std::string& used = report.channel_used;
  // Steps already found for the copy come first in the report.
  report.steps = target.copy_steps;
  report.title = (target.file ? *target.file : std::string("channel ") + text::json_string(used)) + " at https://" + target.host;

  // A blank channel ends the check; no request is made.
  if (used.empty()) {
    report.steps.push_back(failure("channel", "the stamp field is blank", "渠道戳记为空，请重新 stamp",
                                   "stamp the copy: nimbra-stamp --channel CODE -o OUT IN"));
    return report;
  }
  report.steps.push_back(ok("channel", text::json_string(stamp::field_code(target.field)) +
                                           " as stamped, " + text::json_string(used) + " as used"));

  TlsSeen tls;
  // Registers the observer before any request, so every later handshake is seen. If the roots are
  // unusable, every request would fail, so the check ends here.
  if (auto r = http::inspect_tls(target.roots, &tls); !r) {
    report.steps.push_back(Step{"tls", Result::fail, "the copy's roots cannot be used: " + r.error(), {}, {},
                                std::string("rebuild the copy")});
    return report;
  }
  // Created only after the earlier checks pass, and removed when check_site returns.
  TempFolder temp;
  if (temp.path.empty()) {
    report.steps.push_back(Step{"download", Result::fail, "cannot make a temporary folder", {}, {},
                                std::string("set TMPDIR to a writable folder")});
    return report;
  }

  // Every step that can run runs, so that one check names every problem; the
  // tls rows come last, one per host met.
  Walk walk{target, progress, report, tls, temp.path};
  // The logo needs info.json, and the installer needs the latest.json entry; each pair is skipped
  // together.
  if (auto info = walk.info()) walk.logo(*info);
  if (auto entry = walk.manifest()) walk.installer(*entry);
  // by_host always has each key in order, since both are filled by the same handshake call.
  for (const auto& key : tls.order) report.steps.push_back(tls_step("tls " + key, tls.by_host[key], target.roots_text));
  return report;
}

}  // namespace nimbra::check
