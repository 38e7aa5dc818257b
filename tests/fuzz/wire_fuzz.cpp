// Fuzz entry point for the response reader: the input is what a server
// sends, read as the head and then the whole body, with the reads split in
// as many ways as the fuzzer likes. Each exchange must also read exactly as
// one where the peer sends all it can per read and the caller reads 16 KiB
// at a time.
//
// Input layout:
//   byte 0    how the peer splits its bytes into reads (see Pieces)
//   byte 1    bits 0-2: size of the caller's body buffer (kBodyBuffers)
//             bit 3:    the peer ends with a reset instead of a close
//             bit 5:    0xFF, k in the server bytes stands for a run of
//                       about 102400 bytes (so line limits are reachable)
//   the rest  the server's bytes
#include "fuzz/fuzz_support.hpp"
#include "support/memory_connection.hpp"
#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/wire.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::http::detail {
namespace {

using fuzz::escaped;
using fuzz::Pieces;

constexpr std::size_t kBodyBuffers[] = {1, 2, 3, 7, 64, 4096, 16384, 65536};
constexpr std::size_t kWholeReads = 16384;
constexpr std::uint8_t kResetAtEnd = 0x08;
constexpr std::uint8_t kStretch = 0x20;
constexpr std::size_t kMaxStretches = 3;
constexpr std::string_view kResetText = test::kScriptedResetText;

// Deflate turns one input byte into at most 1032 output bytes.
constexpr std::size_t kMaxInflateRatio = 1032;

using test::MemoryConnection;
using test::ScriptedPeer;
using Peer = ScriptedPeer;

std::string expand(std::string_view raw, bool stretch) {
  if (!stretch) return std::string(raw);
  std::string out;
  std::size_t stretches = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (static_cast<unsigned char>(raw[i]) != 0xFF || stretches == kMaxStretches) {
      out += raw[i];
      continue;
    }
    unsigned k = i + 1 < raw.size() ? static_cast<unsigned char>(raw[++i]) : 0;
    out.append(client_settings.max_head_line - 8 + k % 16, 'a');
    ++stretches;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The lines of the head as the server wrote them: up to the first empty
// line after the first, or to the end of the bytes when there is none.
struct Layout {
  struct Line {
    std::string_view text;  // without the LF and one CR before it
    std::size_t raw_size;   // without the LF
    bool ended;             // an LF follows
  };
  std::vector<Line> lines;
  std::optional<std::size_t> head_end;  // offset of the first body byte

  explicit Layout(std::string_view wire) {
    std::size_t pos = 0;
    while (pos < wire.size()) {
      std::size_t lf = wire.find('\n', pos);
      std::size_t end = lf == std::string_view::npos ? wire.size() : lf;
      std::string_view raw = wire.substr(pos, end - pos);
      std::string_view text = raw;
      if (lf != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      lines.push_back({text, raw.size(), lf != std::string_view::npos});
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
      if (lines.size() > 1 && text.empty()) {
        head_end = pos;
        break;
      }
    }
  }

  // A line over the limit; one more byte is allowed for the CR of a line
  // ending that has not arrived yet.
  bool has_longer_line(std::size_t limit) const {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
      if (l.ended) return l.text.size() > limit;
      return l.raw_size > limit + 1 || (l.raw_size == limit + 1 && l.text.back() != '\r');
    });
  }
};

std::string show(std::string_view bytes) { return escaped(bytes, 300); }

void check_head_failure(const StepFailure& f, const Layout& layout, const Peer& peer, bool reset_at_end,
                        const std::string& wire) {
  std::string what = "input: " + show(wire) + "\nmessage: " + f.message.value_or("(none)") +
                     "\ncause: " + f.cause.value_or("(none)");
  switch (f.kind) {
    case TransportKind::io:
      // I/O failures carry the lower layer's text as the cause, and no message.
      FUZZ_CHECK(f.cause && !f.message, what);
      if (*f.cause == "Unexpected EOF") {
        FUZZ_CHECK(!reset_at_end && peer.exhausted() && !layout.head_end, what);
        FUZZ_CHECK(!layout.has_longer_line(client_settings.max_head_line), what);
      } else if (*f.cause == kResetText) {
        FUZZ_CHECK(reset_at_end && peer.exhausted() && !layout.head_end, what);
        FUZZ_CHECK(!layout.has_longer_line(client_settings.max_head_line), what);
      } else {
        FUZZ_CHECK(*f.cause == "header field longer than 102400 bytes", what);
        FUZZ_CHECK(layout.has_longer_line(client_settings.max_head_line), what);
      }
      return;
    case TransportKind::bad_status:
    case TransportKind::bad_header:
      // Parse failures name the problem as the message; only whole lines are parsed.
      FUZZ_CHECK(f.message && !f.message->empty() && !f.cause, what);
      FUZZ_CHECK(!layout.lines.empty() && layout.lines[0].ended, what);
      if (f.kind == TransportKind::bad_header) {
        FUZZ_CHECK(parse_status_line(layout.lines[0].text).has_value(), what);
      }
      return;
    default: FUZZ_CHECK(false, "a head can only fail as I/O, bad status or bad header\n" + what);
  }
}

void check_head(const ResponseHead& head, const Layout& layout, const std::string& wire) {
  std::string what = "input: " + show(wire);
  FUZZ_CHECK(layout.head_end.has_value(), "a head was read without its empty line\n" + what);
  const std::string_view status_line = layout.lines[0].text;
  FUZZ_CHECK(status_line.size() >= 12 && status_line.starts_with("HTTP/"), what);
  FUZZ_CHECK(head.status == std::stoi(std::string(status_line.substr(9, 3))), what);
  FUZZ_CHECK(std::all_of(head.status_text.begin(), head.status_text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
             what);
  // Every line between the status line and the empty line is one field.
  FUZZ_CHECK(head.headers.size() == layout.lines.size() - 2, what);
  FUZZ_CHECK(head.headers.size() <= client_settings.max_header_fields, what);
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    FUZZ_CHECK(layout.lines[i].text.size() <= client_settings.max_head_line, what);
  }
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    const Header& h = head.headers[i];
    std::string_view line = layout.lines[i + 1].text;
    FUZZ_CHECK(line.starts_with(h.name) && line.size() > h.name.size() && line[h.name.size()] == ':', what);
    FUZZ_CHECK(!h.name.empty() && std::all_of(h.name.begin(), h.name.end(), is_tchar), what);
    FUZZ_CHECK(line.find(h.value, h.name.size() + 1) != std::string_view::npos, what);
    for (char c : h.value) {
      auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u >= 0x20 || c == '\t', what);
      FUZZ_CHECK(u != 0x7F, what);
    }
    if (!h.value.empty()) {
      FUZZ_CHECK(h.value.front() != ' ' && h.value.front() != '\t', what);
      FUZZ_CHECK(h.value.back() != ' ' && h.value.back() != '\t', what);
    }
  }
}

// A Content-Length this simple is one every reader agrees on.
std::optional<std::uint64_t> plain_length(const std::vector<Header>& headers) {
  const Header* h = find_header(headers, "content-length");
  if (!h || h->value.empty() || h->value.size() > 18) return std::nullopt;
  if (!std::all_of(h->value.begin(), h->value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(h->value);
}

struct BodyRead {
  std::string bytes;
  std::optional<IoFailure> failure;
};

// Reads the body to its end or first failure; stops early (and fails) if it
// yields more than `cap` bytes, so a runaway body cannot take the run down.
BodyRead read_all(BodyStream& body, std::size_t buffer_size, std::size_t cap, const std::string& what) {
  BodyRead out;
  std::vector<char> buf(buffer_size);
  while (true) {
    auto n = body.read(buf);
    if (!n) {
      out.failure = n.error();
      return out;
    }
    FUZZ_CHECK(*n <= buf.size(), "a read returned more than its buffer holds\n" + what);
    if (*n == 0) break;
    out.bytes.append(buf.data(), *n);
    FUZZ_CHECK(out.bytes.size() <= cap, "the body yields more than its input can hold\n" + what);
  }
  // The end stays the end.
  auto again = body.read(buf);
  FUZZ_CHECK(again && *again == 0, "a read after the end of the body returned data or failed\n" + what);
  return out;
}

BodyRead check_body(ResponseHead& head, std::unique_ptr<Reader> reader, const Layout& layout,
                const Peer& peer, bool reset_at_end, std::size_t buffer_size, const std::string& wire) {
  const std::vector<Header> sent = head.headers;
  const std::string_view rest = std::string_view(wire).substr(*layout.head_end);
  const Header* coding = find_header(sent, "content-encoding");
  const bool gzip = coding && (iequals(coding->value, "gzip") || iequals(coding->value, "x-gzip"));
  const std::size_t cap = gzip ? kMaxInflateRatio * rest.size() : rest.size();

  auto body = make_body(std::move(reader), head);
  FUZZ_CHECK(body != nullptr, "no body stream");
  std::string what = "input: " + show(wire);
  BodyRead got = read_all(*body, buffer_size, cap, what);
  if (got.failure) what += "\nfailure: " + got.failure->text;

  // A decoded body drops the fields that described the encoded one.
  if (gzip) {
    FUZZ_CHECK(!find_header(head.headers, "content-encoding") && !find_header(head.headers, "content-length"), what);
  } else {
    FUZZ_CHECK(head.headers.size() == sent.size(), what);
  }

  if (got.failure) {
    switch (got.failure->kind) {
      case IoFailure::Kind::connection_reset:
        FUZZ_CHECK(reset_at_end && peer.exhausted() && got.failure->text == kResetText, what);
        break;
      case IoFailure::Kind::unexpected_eof: FUZZ_CHECK(!reset_at_end && peer.exhausted(), what); break;
      case IoFailure::Kind::invalid_data: FUZZ_CHECK(!got.failure->text.empty(), what); break;
      default: FUZZ_CHECK(false, "a body from memory can neither time out nor fail otherwise\n" + what);
    }
  }
  if (gzip) return got;

  // Without decoding, every body byte is a byte the server sent after the head.
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
    FUZZ_CHECK(got.bytes.empty() && !got.failure, "this status never has a body\n" + what);
    return got;
  }
  if (find_header(sent, "transfer-encoding")) return got;  // framing decided by the codings
  if (auto length = plain_length(sent)) {
    FUZZ_CHECK(got.bytes == rest.substr(0, std::min<std::uint64_t>(*length, rest.size())), what);
    FUZZ_CHECK(got.failure.has_value() == (rest.size() < *length), what);
    return got;
  }
  if (!find_header(sent, "content-length")) {
    // Until the server closes.
    FUZZ_CHECK(got.bytes == rest, what);
    FUZZ_CHECK(got.failure.has_value() == reset_at_end, what);
  }
  return got;
}

std::string kind_name(IoFailure::Kind kind) {
  switch (kind) {
    case IoFailure::Kind::timed_out: return "timed out";
    case IoFailure::Kind::connection_reset: return "reset";
    case IoFailure::Kind::unexpected_eof: return "eof";
    case IoFailure::Kind::invalid_data: return "invalid data";
    case IoFailure::Kind::other: return "other";
  }
  return "?";
}

// One exchange with the server, every invariant checked on the way; the
// outcome as text, to compare exchanges that split the same bytes apart.
std::string exchange(const std::string& wire, const Layout& layout, std::uint32_t split, bool reset_at_end,
                     std::size_t buffer_size) {
  auto shared = std::make_shared<Peer>();
  shared->data = wire;
  struct Split final : Peer::Pieces {
    explicit Split(std::uint32_t mode) : pieces(mode) {}
    std::size_t next() override { return pieces.next(); }
    fuzz::Pieces pieces;
  };
  shared->piece = std::make_unique<Split>(split);
  shared->end = reset_at_end ? Peer::End::reset : Peer::End::close;
  const Peer& peer = *shared;
  auto reader = std::make_unique<Reader>(std::make_unique<MemoryConnection>(shared));
  auto head = read_response_head(*reader);
  if (!head) {
    const StepFailure& f = head.error();
    check_head_failure(f, layout, peer, reset_at_end, wire);
    return "head failure " + std::to_string(static_cast<int>(f.kind)) + ": " + f.message.value_or("-") + ": " +
           f.cause.value_or("-");
  }
  check_head(*head, layout, wire);
  BodyRead body = check_body(*head, std::move(reader), layout, peer, reset_at_end, buffer_size, wire);
  std::string out = "status " + std::to_string(head->status) + " " + show(head->status_text) + "\n";
  for (const Header& h : head->headers) out += show(h.name) + ": " + show(h.value) + "\n";
  out += "body " + show(body.bytes);
  if (body.failure) out += "\nfailure " + kind_name(body.failure->kind) + ": " + body.failure->text;
  return out;
}

}  // namespace
}  // namespace nimbra::http::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra::http::detail;
  if (size < 2) return 0;
  const std::uint8_t split = data[0];
  const std::uint8_t flags = data[1];
  const bool reset_at_end = flags & kResetAtEnd;
  const std::size_t buffer_size = kBodyBuffers[flags & 7];
  const std::string wire =
      expand(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), flags & kStretch);
  const Layout layout(wire);

  const std::string got = exchange(wire, layout, split, reset_at_end, buffer_size);
  // How the bytes arrive, and how much the caller asks for at a time, must
  // not change what is read.
  if (split != 0 || buffer_size != kWholeReads) {
    const std::string whole = exchange(wire, layout, 0, reset_at_end, kWholeReads);
    FUZZ_CHECK(got == whole, "input: " + show(wire) + "\nsplit " + std::to_string(split) + ", buffer " +
                                 std::to_string(buffer_size) + ":\n" + got + "\nwhole reads:\n" + whole);
  }
  return 0;
}
