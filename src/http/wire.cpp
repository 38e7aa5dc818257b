#include "http/wire.hpp"

#include <zlib.h>

#include "http/base64.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

namespace nimbra::http::detail {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Compressed input taken per read of the framed body.
constexpr std::size_t kGzipInput = 64 * 1024;

using text::iequals;
using text::is_digit;
using text::http_whitespace;
using text::trim;

bool is_tchar(char c) {
  if (text::is_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

IoFailure short_body() {
  return {IoFailure::Kind::unexpected_eof, "response body closed before all bytes were read"};
}

IoFailure bad_body(std::string text) { return {IoFailure::Kind::invalid_data, std::move(text)}; }

class EmptyBody final : public BodyStream {
 public:
  std::expected<std::size_t, IoFailure> read(std::span<char>) override { return 0; }
};

// Reads at most `left` more bytes of a body whose size is known; the
// connection ending first is a short body.
std::expected<std::size_t, IoFailure> read_counted(Reader& reader, std::span<char> buf, std::uint64_t& left) {
  auto n = reader.read_some(buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()))));
  if (!n) return n;
  if (*n == 0) return std::unexpected(short_body());
  left -= *n;
  return n;
}

// A body read: one step that may wait for the peer, then more steps while
// they can deliver without waiting, so that a fast body fills the caller's
// buffer and a slow one hands out each piece as it arrives. A failure after
// some bytes is reported by the next read.
class FillingBody : public BodyStream {
 public:
  explicit FillingBody(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}

  std::expected<std::size_t, IoFailure> read(std::span<char> buf) override {
    if (pending_) return std::unexpected(*std::exchange(pending_, std::nullopt));
    if (buf.empty()) return 0;
    auto first = step(buf);
    if (!first || *first == 0) return first;
    std::size_t n = *first;
    while (n < buf.size() && reader_->ready()) {
      auto more = step(buf.subspan(n));
      if (!more) {
        pending_ = more.error();
        break;
      }
      if (*more == 0) break;
      n += *more;
    }
    return n;
  }

 protected:
  // Up to buf.size() bytes (buf is not empty); 0 at the end of the body.
  virtual std::expected<std::size_t, IoFailure> step(std::span<char> buf) = 0;
  Reader& reader() { return *reader_; }

 private:
  std::unique_ptr<Reader> reader_;
  std::optional<IoFailure> pending_;
};

class LengthBody final : public FillingBody {
 public:
  LengthBody(std::unique_ptr<Reader> reader, std::uint64_t length) : FillingBody(std::move(reader)), left_(length) {}

 private:
  std::expected<std::size_t, IoFailure> step(std::span<char> buf) override {
    if (left_ == 0) return 0;
    return read_counted(reader(), buf, left_);
  }

  std::uint64_t left_;
};

// A body without length or chunks: it ends where the connection ends. Over
// TLS only the peer's close_notify says so; a TCP close without it can be
// forged by anyone on the path and cuts the body short unnoticed.
class CloseBody final : public FillingBody {
 public:
  explicit CloseBody(std::unique_ptr<Reader> reader) : FillingBody(std::move(reader)) {}

 private:
  std::expected<std::size_t, IoFailure> step(std::span<char> buf) override {
    auto n = reader().read_some(buf);
    if (n && *n == 0 && !reader().connection().ended_cleanly()) return std::unexpected(short_body());
    return n;
  }
};

// Chunked framing, one state per thing the body expects next:
//   size_line  a hex size, blanks and ";extensions" after it ignored; size 0
//              ends the chunks, anything not a size is "invalid chunk size line"
//   data       exactly that many bytes; the connection ending first is a
//              short body
//   data_end   an empty line; anything else means the data ran longer than
//              its size
//   trailers   fields up to an empty line, read and dropped
//   done       the body has ended; every read gives 0
// Every line is held to max_head_line, and the connection ending inside the
// framing is a short body. A failed step leaves the state as it was.
class ChunkedBody final : public FillingBody {
 public:
  explicit ChunkedBody(std::unique_ptr<Reader> reader) : FillingBody(std::move(reader)) {}

 private:
  enum class State { size_line, data, data_end, trailers, done };

  std::expected<std::size_t, IoFailure> step(std::span<char> buf) override {
    while (true) {
      switch (state_) {
        case State::size_line: {
          auto size_line = line();
          if (!size_line) return std::unexpected(size_line.error());
          auto size = chunk_size(*size_line);
          if (!size) return std::unexpected(bad_body("invalid chunk size line"));
          left_ = *size;
          state_ = left_ == 0 ? State::trailers : State::data;
          break;
        }
        case State::data: {
          auto n = read_counted(reader(), buf, left_);
          if (n && left_ == 0) state_ = State::data_end;
          return n;
        }
        case State::data_end: {
          auto end = line();
          if (!end) return std::unexpected(end.error());
          if (!end->empty()) return std::unexpected(bad_body("invalid chunk: data longer than its size"));
          state_ = State::size_line;
          break;
        }
        case State::trailers: {
          auto trailer = line();
          if (!trailer) return std::unexpected(trailer.error());
          if (trailer->empty()) state_ = State::done;
          break;
        }
        case State::done: return 0;
      }
    }
  }

  std::expected<std::string, IoFailure> line() {
    auto l = reader().read_line(client_settings.max_head_line);
    if (l) return std::move(*l);
    switch (l.error().error) {
      case Reader::LineError::eof: return std::unexpected(short_body());
      case Reader::LineError::too_long: return std::unexpected(bad_body("chunk line too long"));
      case Reader::LineError::io: break;
    }
    return std::unexpected(l.error().io);
  }

  static std::optional<std::uint64_t> chunk_size(std::string_view line) {
    line = line.substr(0, line.find(';'));  // chunk extensions are ignored
    line = trim(line, http_whitespace);
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return size;
  }

  State state_ = State::size_line;
  std::uint64_t left_ = 0;  // of the chunk's data, in State::data
};

// A gzip-encoded body: one or more gzip members back to back, decoded as
// the encoded bytes arrive.
//   start       nothing received yet: an encoded body that ends here is an
//               empty body
//   member      inside a member: what is in hand is decoded before more is
//               read, so bytes decoded ahead of a fault are handed out first;
//               the input ending inside a member is a corrupt stream
//   member_end  a member is complete: more input starts the next member,
//               the input's end is the body's end
//   done        every read gives 0
//   failed      every read gives the failure (a decoder that could not
//               start, or a corrupt stream once the bytes before it are out)
// A failed read of the encoded body is passed on and leaves the state as it
// was.
class GzipBody final : public BodyStream {
 public:
  explicit GzipBody(std::unique_ptr<BodyStream> inner) : inner_(std::move(inner)), in_(kGzipInput) {
    std::memset(&zs_, 0, sizeof zs_);
    open_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;  // gzip wrapper only
    if (!open_) fail(bad_body("gzip decoder could not start"));
  }
  ~GzipBody() override {
    if (open_) inflateEnd(&zs_);
  }

  std::expected<std::size_t, IoFailure> read(std::span<char> buf) override {
    if (state_ == State::failed) return std::unexpected(failure_);
    if (state_ == State::done || buf.empty()) return 0;
    std::size_t out = 0;  // bytes decoded into buf so far; only in State::member
    while (true) {
      switch (state_) {
        case State::start:
        case State::member_end: {
          if (zs_.avail_in == 0) {
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
              state_ = State::done;
              return 0;
            }
          }
          if (state_ == State::member_end) inflateReset(&zs_);  // another member follows: decode it too
          state_ = State::member;
          break;
        }
        case State::member: {
          std::span<char> room = buf.subspan(out);
          const auto room_size = static_cast<uInt>(std::min<std::size_t>(room.size(), 1u << 30));
          zs_.next_out = reinterpret_cast<Bytef*>(room.data());
          zs_.avail_out = room_size;
          int rc = inflate(&zs_, Z_NO_FLUSH);
          out += room_size - zs_.avail_out;
          if (rc == Z_STREAM_END) {
            state_ = State::member_end;
          } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            fail(bad_body("corrupt gzip stream: " + (zs_.msg ? std::string(zs_.msg) : "error " + std::to_string(rc))));
          }
          // Go on only with input in hand: more is decodable without waiting.
          if (out > 0 && (state_ != State::member || out == buf.size() || zs_.avail_in == 0)) return out;
          if (state_ == State::failed) return std::unexpected(failure_);
          if (state_ == State::member_end || zs_.avail_in > 0) break;
          auto more = fill();
          if (!more) return std::unexpected(more.error());
          if (!*more) {
            fail(bad_body("corrupt gzip stream: unexpected end of data"));
            return std::unexpected(failure_);
          }
          break;
        }
        case State::done: return 0;
        case State::failed: return std::unexpected(failure_);
      }
    }
  }

 private:
  enum class State { start, member, member_end, done, failed };

  std::unique_ptr<BodyStream> inner_;
  std::vector<char> in_;
  z_stream zs_;
  bool open_ = false;  // inflateEnd is owed
  State state_ = State::start;
  IoFailure failure_;  // in State::failed

  void fail(IoFailure failure) {
    failure_ = std::move(failure);
    state_ = State::failed;
  }

  // Hands inflate the next bytes of the encoded body; false at its end.
  std::expected<bool, IoFailure> fill() {
    auto n = inner_->read(in_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(*n);
    return true;
  }
};

StepFailure line_failure(const Reader::LineFailure& f) {
  switch (f.error) {
    case Reader::LineError::eof: return {TransportKind::io, std::nullopt, "Unexpected EOF"};
    case Reader::LineError::too_long:
      return {TransportKind::io, std::nullopt,
              "header field longer than " + std::to_string(client_settings.max_head_line) + " bytes"};
    case Reader::LineError::io: break;
  }
  return {TransportKind::io, std::nullopt, f.io.text};
}

}  // namespace

std::string request_head(const Address& address) {
  std::string head = "GET " + address.target + " HTTP/1.1\r\n";
  head += "Host: " + address.host_field + "\r\n";
  head += "Accept: */*\r\n";
  head += "User-Agent: " + std::string(client_settings.user_agent) + "\r\n";
  head += "accept-encoding: gzip\r\n";
  if (address.credentials) head += "Authorization: Basic " + base64(*address.credentials) + "\r\n";
  head += "\r\n";
  return head;
}

Reader::Reader(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)), buf_(kReadChunk) {}

std::expected<std::string, Reader::LineFailure> Reader::read_line(std::size_t limit) {
  std::string line;
  while (true) {
    const char* begin = buf_.data() + pos_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
    std::size_t take = lf ? static_cast<std::size_t>(lf - begin) : end_ - pos_;
    line.append(begin, take);
    pos_ += lf ? take + 1 : take;
    if (lf) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) return std::unexpected(LineFailure{LineError::too_long, {}});
      return line;
    }
    // One more byte than the limit may still be the CR of the line ending.
    if (line.size() > limit + 1 || (line.size() == limit + 1 && line.back() != '\r'))
      return std::unexpected(LineFailure{LineError::too_long, {}});
    auto n = connection_->read_some(buf_);
    if (!n) return std::unexpected(LineFailure{LineError::io, n.error()});
    if (*n == 0) return std::unexpected(LineFailure{LineError::eof, {}});
    pos_ = 0;
    end_ = *n;
  }
}

std::expected<std::size_t, IoFailure> Reader::read_some(std::span<char> buf) {
  if (pos_ < end_) {
    std::size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return connection_->read_some(buf);
}

std::expected<ResponseHead, std::string> parse_status_line(std::string_view line) {
  for (char c : line)
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected("status line is not ASCII");
  if (line.size() < 8 || line.substr(0, 5) != "HTTP/" || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]))
    return std::unexpected("status line does not start with an HTTP version");
  if (line.size() < 12 || line[8] != ' ' || !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]))
    return std::unexpected("status line lacks a three-digit status code");
  if (line.size() > 12 && line[12] != ' ') return std::unexpected("status code is not three digits");
  ResponseHead head;
  head.status = static_cast<std::uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  if (line.size() > 13) head.status_text = std::string(line.substr(13));
  return head;
}

std::expected<Header, std::string> parse_header_line(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    return std::unexpected("folded header field");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::unexpected("header field without a colon");
  std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
    return std::unexpected("invalid header field name");
  std::string_view value = trim(line.substr(colon + 1), http_whitespace);
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return std::unexpected("invalid header field value");
  }
  return Header{std::string(name), std::string(value)};
}

std::expected<ResponseHead, StepFailure> read_response_head(Reader& reader) {
  auto status_line = reader.read_line(client_settings.max_head_line);
  if (!status_line) return std::unexpected(line_failure(status_line.error()));
  auto head = parse_status_line(*status_line);
  if (!head) return std::unexpected(StepFailure{TransportKind::bad_status, head.error(), std::nullopt});
  while (true) {
    auto line = reader.read_line(client_settings.max_head_line);
    if (!line) return std::unexpected(line_failure(line.error()));
    if (line->empty()) return std::move(*head);
    if (head->headers.size() == client_settings.max_header_fields)
      return std::unexpected(StepFailure{
          TransportKind::bad_header,
          "more than " + std::to_string(client_settings.max_header_fields) + " header fields in response", std::nullopt});
    auto field = parse_header_line(*line);
    if (!field) return std::unexpected(StepFailure{TransportKind::bad_header, field.error(), std::nullopt});
    head->headers.push_back(std::move(*field));
  }
}

std::optional<std::uint64_t> content_length_value(std::string_view value) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h;
  return nullptr;
}

std::unique_ptr<BodyStream> make_body(std::unique_ptr<Reader> reader, ResponseHead& head) {
  std::unique_ptr<BodyStream> body;
  bool chunked = false;
  for (const Header& h : head.headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    std::string_view value = h.value;
    std::size_t comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    chunked = iequals(trim(last, http_whitespace), "chunked");
  }
  // Only the first Content-Length counts; one that is not a plain number is
  // ignored, and the body then runs until the server closes.
  const Header* length = find_header(head.headers, "content-length");
  std::optional<std::uint64_t> length_value;
  if (length) length_value = content_length_value(length->value);

  // These never carry a body, whatever the fields say.
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304)
    body = std::make_unique<EmptyBody>();
  else if (chunked)
    body = std::make_unique<ChunkedBody>(std::move(reader));
  else if (length_value)
    body = std::make_unique<LengthBody>(std::move(reader), *length_value);
  else
    body = std::make_unique<CloseBody>(std::move(reader));

  const Header* coding = find_header(head.headers, "content-encoding");
  if (coding && (iequals(coding->value, "gzip") || iequals(coding->value, "x-gzip"))) {
    body = std::make_unique<GzipBody>(std::move(body));
    std::erase_if(head.headers, [](const Header& h) {
      return iequals(h.name, "content-encoding") || iequals(h.name, "content-length");
    });
  }
  return body;
}

}  // namespace nimbra::http::detail
