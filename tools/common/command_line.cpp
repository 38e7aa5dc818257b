/*
 * Walks the arguments once, left to right: next() hands back each option's name and sets operands
 * aside. value(), value_once(), flag() and unknown() act on that name and on any "=" text the
 * latest next() left behind, so they belong between that call and the following one.
 */
#include "command_line.hpp"

#include <cstdlib>

namespace nimbra::tools {

CommandLine::CommandLine(int argc, char** argv, UsageError usage_error)
    : args_(argv + 1, argv + argc), usage_error_(usage_error) {}

void CommandLine::fail(const std::string& why) {
  usage_error_(why);
  std::abort();  // a usage error never returns
}

std::optional<std::string> CommandLine::next() {
  while (next_ < args_.size()) {
    std::string arg = args_[next_++];
    if (options_done_ || arg == "-" || !arg.starts_with("-")) {
      operands_.push_back(std::move(arg));
      continue;
    }
    inline_value_.reset();
    // Only "--" options split, and at the first '=': "--output=a=b" gives the name "--output" with
    // the value "a=b", while "-o=x" stays whole as a name.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value_ = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    if (arg == "--") {
      options_done_ = true;
      continue;
    }
    name_ = std::move(arg);
    return name_;
  }
  return std::nullopt;
}

std::string CommandLine::value() {
  if (inline_value_) return *inline_value_;
  if (next_ < args_.size()) return args_[next_++];
  fail("option " + name_ + " needs a value");
}

void CommandLine::value_once(std::optional<std::string>& slot) {
  if (slot) fail("option " + name_ + " is given twice");
  slot = value();
}

void CommandLine::flag(bool& slot) {
  if (inline_value_) fail("option " + name_ + " takes no value");
  slot = true;
}

void CommandLine::unknown() { fail("unknown option " + name_); }

}  // namespace nimbra::tools
