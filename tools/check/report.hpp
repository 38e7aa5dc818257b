#pragma once
// What nimbra-check found for one copy (or one channel given by hand), and
// how it is shown: a table for people, JSON for CI.
#include <optional>
#include <string>
#include <vector>

namespace nimbra::check {

enum class Result { ok, warning, fail };

struct Step {
  std::string name;  // "info.json", "logo", "tls 127.0.0.1:443", ...
  Result result = Result::ok;
  std::string detail;
  // For a warning or failure: the line the user would see, its English
  // gloss, and what the vendor should change.
  std::optional<std::string> user_sees;
  std::optional<std::string> gloss;
  std::optional<std::string> fix;
};

struct Report {
  std::optional<std::string> file;  // the copy; none for --host/--channel
  std::string title;                // one line: what was checked against what
  std::string host;
  std::string channel_stamped, channel_used;
  std::vector<Step> steps;

  int count(Result r) const;
};

// The English gloss of a line the program prints, by its beginning; empty
// for a text it does not know.
std::string gloss_of(std::string_view message);

// The table for people; `shown` text from outside is escaped first.
std::string render_text(const std::vector<Report>& reports, int status);
std::string render_json(const std::vector<Report>& reports, int status);

}  // namespace nimbra::check
