#pragma once
// The I/O error text that every failure of the system carries: the system's
// message for the code, trailing white space removed, then " (os error N)".
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/folders.hpp"

namespace nimbra::platform {

// "message (os error N)" for a system error code (GetLastError / errno).
// The only place that makes this text.
std::string io_error_text(std::uint32_t code);

// The system's code for running out of memory (ERROR_NOT_ENOUGH_MEMORY,
// ENOMEM), for an allocation failure reported like any other.
#ifdef _WIN32
inline constexpr std::uint32_t out_of_memory_code = 8;
#else
inline constexpr std::uint32_t out_of_memory_code = 12;
#endif

// The I/O error text of a failure about one file, a program that could not
// be started, say: where the system's message has its insert %1 (Windows:
// "%1 is not a valid Win32 application."), the file's path stands in it.
std::string file_error_text(std::uint32_t code, const Path& file);

// Puts `file` in place of each %1 insert of a system message fetched with its
// inserts left in, reading the message as the system's formatter would:
// "%%" is an escaped percent sign and stays as it is (so "%%1" names no
// file), "%10" to "%19" are other inserts, "%1!s!" (an insert with its
// printf format) is replaced whole. Every other insert stays as it is: the
// message is never given arguments it asks for.
std::string fill_file_insert(std::string_view message, std::string_view file);

}  // namespace nimbra::platform
