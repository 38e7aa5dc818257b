#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "main/sequence.hpp"
#include "platform/error_text.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace nimbra {
namespace {

// What escapes a step is reported with a reason, an allocation failure as the
// system's own out-of-memory text.
TEST(Sequence, ReasonOfAnEscapedException) {
  struct Case {
    std::exception_ptr exception;
    std::string reason;
  } cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), platform::io_error_text(platform::out_of_memory_code)},
      {std::make_exception_ptr(std::length_error("basic_string::_M_create")), "basic_string::_M_create"},
      {std::make_exception_ptr(42), "unknown exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(exception_reason(c.exception), c.reason);
#ifdef _WIN32
  EXPECT_TRUE(cases[0].reason.ends_with(" (os error 8)")) << cases[0].reason;  // ERROR_NOT_ENOUGH_MEMORY
#else
  EXPECT_EQ(cases[0].reason, "Cannot allocate memory (os error 12)");
#endif
}

#ifndef _WIN32
// The report of a failure that escaped: the same frame, the prompt, status 1,
// and nothing of the terminal is acted on.
TEST(Sequence, FailureReportFrame) {
  // No standard input: the wait for Enter ends at once.
  EXPECT_EXIT((::close(0), fail_and_exit("Cannot allocate memory (os error 12)\r\x1b[2K")), testing::ExitedWithCode(1),
              "^\n\\[nimbra-get\\] 失败: Cannot allocate memory \\(os error 12\\)\\\\x0d\\\\x1b\\[2K\n按回车退出…\n$");
}
#endif

}  // namespace
}  // namespace nimbra
