/*
 * Turns the reports of the site check into either an aligned text table or one JSON document, and
 * maps nimbra-get's messages to English glosses. Glosses are matched by how a message begins,
 * using a table checked in order. Both renderers count failures and warnings per report and in
 * total, and pass every string through text::shown before output. The overall exit status is
 * supplied by the caller and only echoed here.
 */
#include "report.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "text/shown.hpp"

namespace nimbra::check {
namespace {

// The program's lines, by how they begin, with the README's English gloss.
// Longer beginnings first where one starts another.
constexpr std::pair<std::string_view, std::string_view> glosses[] = {
    {"[nimbra-get] 失败: ", ""},  // stripped below
    {"渠道戳记为空，请重新 stamp", "the channel stamp is empty: an unstamped copy was shipped"},
    {"请求失败 ", "the request failed: no connection, DNS, TLS, or a status of 400 or more"},
    {"HTTP ", "an unexpected status (1xx, or a 3xx that was not followed)"},
    {"解析 JSON 失败 ", "the document is not valid JSON of the expected shape"},
    {"info.json channel=", "info.json names another channel than the one this copy is for"},
    {"latest.json 无 platforms", "latest.json has no platforms"},
    {"latest.json 未找到 windows 安装包 url", "latest.json has no entry with an address"},
    {"安装包地址不是 HTTPS: ", "the installer's address is not https://"},
    {"安装包缺少签名: ", "the manifest entry has no signature, which this copy requires (nothing is downloaded)"},
    {"安装包签名无效: ", "the installer's signature does not verify; the file stays as *.download and nothing runs"},
    {"下载失败 ", "the download failed"},
    {"下载 HTTP ", "the download got an unexpected status"},
    {"读网络: ", "reading from the network failed during the download"},
    {"写盘: ", "writing to disk failed during the download"},
    {"落盘: ", "the finished download could not take its name"},
    {"创建文件: ", "creating the file failed"},
    {"启动安装包失败: ", "the installer could not be started"},
};

// The table writes "FAIL" in capitals so failures stand out, while the JSON writes "fail". "?"
// appears only for a value outside the enum.
const char* result_text(Result r) {
  switch (r) {
    case Result::ok: return "ok";
    case Result::warning: return "warning";
    case Result::fail: return "FAIL";
  }
  return "?";
}

// plural(1, "copy", "copies") gives "1 copy", and plural(0, ...) gives "0 copies".
std::string plural(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// For example, counts(0, 2, 5) gives "0 failures, 2 warnings, 5 ok".
std::string counts(int failures, int warnings, int oks) {
  return plural(failures, "failure", "failures") + ", " + plural(warnings, "warning", "warnings") + ", " +
         std::to_string(oks) + " ok";
}

// Columns are counted in characters; CJK text is wider on a terminal, but
// only the step names are padded, and those are ASCII.
std::string pad(std::string_view s, std::size_t width) {
  // Width is counted in bytes; longer strings are returned whole, never cut.
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

int Report::count(Result r) const {
  return static_cast<int>(std::count_if(steps.begin(), steps.end(), [r](const Step& s) { return s.result == r; }));
}

// The generic failure prefix is removed first. A logo-cache message is glossed by recursing on its
// inner text, then wrapped, so an inner "HTTP 404" becomes "logo cache skipped: an unexpected
// status ...; the run goes on". The first table entry with a non-empty gloss whose beginning
// matches wins. An unknown message gives an empty string.
std::string gloss_of(std::string_view message) {
  if (message.starts_with("[nimbra-get] 失败: ")) message.remove_prefix(std::string_view("[nimbra-get] 失败: ").size());
  if (message.starts_with("[nimbra-get] 缓存 logo 跳过: ")) {
    std::string inner = gloss_of(message.substr(std::string_view("[nimbra-get] 缓存 logo 跳过: ").size()));
    return "logo cache skipped" + (inner.empty() ? std::string() : ": " + inner) + "; the run goes on";
  }
  for (const auto& [start, gloss] : glosses)
    if (!gloss.empty() && message.starts_with(start)) {
      std::string out(gloss);
      if (start == "启动安装包失败: ") out += "; the reason is the system's text, in the user's language";
      return out;
    }
  return {};
}

std::string render_text(const std::vector<Report>& reports, int status) {
  std::string out;
  int failures = 0, warnings = 0;
  for (const Report& report : reports) {
    out += "nimbra-check: " + text::shown(report.title) + "\n";
    // The name column is at least 11 wide, or as wide as the longest step name. Continuation lines
    // are indented by 2 + width + 2 + 7 + 2, e.g. 24 spaces for width 11, so they start under the
    // detail column.
    std::size_t width = 11;
    for (const Step& step : report.steps) width = std::max(width, step.name.size());
    for (const Step& step : report.steps) {
      out += "  " + pad(text::shown(step.name), width) + "  " + pad(result_text(step.result), 7) + "  " +
             text::shown(step.detail) + "\n";
      std::string indent(2 + width + 2 + 7 + 2, ' ');
      if (step.user_sees) {
        out += indent + "users see: " + text::shown(*step.user_sees) + "\n";
        // A gloss is printed only beneath a "users see" line, and only when it is not empty.
        if (step.gloss && !step.gloss->empty()) out += indent + "           (" + text::shown(*step.gloss) + ")\n";
      }
      if (step.fix) out += indent + "fix:       " + text::shown(*step.fix) + "\n";
    }
    int f = report.count(Result::fail), w = report.count(Result::warning), o = report.count(Result::ok);
    failures += f;
    warnings += w;
    out += "  => " + counts(f, w, o) + "\n\n";
  }
  // Whether the summary says copies or channels depends only on the first report: reports from
  // copies carry a file, while channel-mode reports do not.
  bool copies = !reports.empty() && reports.front().file;
  out += "nimbra-check: " +
         plural(static_cast<int>(reports.size()), copies ? "copy" : "channel", copies ? "copies" : "channels") +
         " checked: " +
         plural(failures, "failure", "failures") + ", " + plural(warnings, "warning", "warnings") + " (exit status " +
         std::to_string(status) + ")\n";
  return out;
}

// Absent optional fields become JSON null rather than empty strings. The top-level list is named
// "copies" even in channel mode. The output ends with a newline like the table.
std::string render_json(const std::vector<Report>& reports, int status) {
  namespace bj = boost::json;
  auto str = [](std::string_view s) { return bj::value(bj::string(text::shown(s))); };
  bj::array copies;
  int failures = 0, warnings = 0;
  for (const Report& report : reports) {
    bj::array steps;
    for (const Step& step : report.steps) {
      bj::object o;
      o["step"] = str(step.name);
      o["result"] = step.result == Result::ok ? "ok" : step.result == Result::warning ? "warning" : "fail";
      o["detail"] = str(step.detail);
      o["user_sees"] = step.user_sees ? str(*step.user_sees) : bj::value(nullptr);
      o["gloss"] = step.gloss ? str(*step.gloss) : bj::value(nullptr);
      o["fix"] = step.fix ? str(*step.fix) : bj::value(nullptr);
      steps.push_back(std::move(o));
    }
    bj::object c;
    c["file"] = report.file ? str(*report.file) : bj::value(nullptr);
    c["host"] = str(report.host);
    c["channel_stamped"] = str(report.channel_stamped);
    c["channel_used"] = str(report.channel_used);
    c["steps"] = std::move(steps);
    c["failures"] = report.count(Result::fail);
    c["warnings"] = report.count(Result::warning);
    failures += report.count(Result::fail);
    warnings += report.count(Result::warning);
    copies.push_back(std::move(c));
  }
  bj::object top;
  top["copies"] = std::move(copies);
  top["failures"] = failures;
  top["warnings"] = warnings;
  top["status"] = status;
  return bj::serialize(top) + "\n";
}

}  // namespace nimbra::check
