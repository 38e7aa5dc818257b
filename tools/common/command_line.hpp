#pragma once
// The vendor tools' command lines: options as "--name VALUE" or
// "--name=VALUE" (short ones as "-o VALUE"), flags, "--" ending the options,
// and every other argument (a lone "-" too) an operand. Each mistake goes to
// the tool's usage error, which ends the tool.
#include <optional>
#include <string>
#include <vector>

namespace nimbra::tools {

class CommandLine {
 public:
  using UsageError = void (*)(const std::string& why);  // does not return

  CommandLine(int argc, char** argv, UsageError usage_error);

  // The next option's name, or nullopt once every argument is read; the
  // operands met on the way are kept.
  std::optional<std::string> next();
  // The option's value: the text after "=", or the next argument.
  std::string value();
  // The same, for an option that may be given once.
  void value_once(std::optional<std::string>& slot);
  // The option is a flag: it takes no value.
  void flag(bool& slot);
  [[noreturn]] void unknown();

  const std::vector<std::string>& operands() const { return operands_; }

 private:
  [[noreturn]] void fail(const std::string& why);

  std::vector<std::string> args_;
  std::size_t next_ = 0;
  bool options_done_ = false;
  std::string name_;
  std::optional<std::string> inline_value_;
  std::vector<std::string> operands_;
  UsageError usage_error_;
};

}  // namespace nimbra::tools
