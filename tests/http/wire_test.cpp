// The wire, as the scripted server sees and shapes it: request bytes,
// response heads, body framing and gzip.
#include "http/fixture_server.hpp"
#include "http/http.hpp"
#include "http/http_test_util.hpp"
#include "support/memory_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace nimbra::http {
namespace {
using test::FixtureServer;
using test::Reply;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Heads, framing and decoding run over a connection in memory: what matters
// there are the server's bytes, not the socket.
const std::string kAddress = "http://wire.test/";
std::expected<HttpResponse, HttpError> reply_with(std::string bytes,
                                                  test::ScriptedPeer::End end = test::ScriptedPeer::End::close) {
  return test::get_in_memory(kAddress, {{std::move(bytes), {}, end}});
}

// The request head for an address, byte for byte. Every row runs over a
// connection in memory, where any host and port will do; the row marked
// `socket` runs over a socket to the fixture server too, for the path
// http_get takes.
TEST(HttpWire, RequestHeadBytes) {
  const std::string tail = "Accept: */*\r\nUser-Agent: nimbra-get/0.1\r\naccept-encoding: gzip\r\n";
  struct Case {
    std::string address;  // "{port}" stands for the server's port
    std::string head;
    bool socket = false;
  } cases[] = {
      // Default ports, names and IPv6 literals, which the fixture server
      // cannot stand for.
      {"https://example.com", "GET / HTTP/1.1\r\nHost: example.com\r\n" + tail + "\r\n"},
      {"http://example.com:80/a?b=1#frag", "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\n" + tail + "\r\n"},
      {"https://example.com:8443/a?", "GET /a HTTP/1.1\r\nHost: example.com:8443\r\n" + tail + "\r\n"},
      {"http://[::1]:81/", "GET / HTTP/1.1\r\nHost: [::1]:81\r\n" + tail + "\r\n"},
      {"https://Aladdin:open%20sesame@example.com/",
       "GET / HTTP/1.1\r\nHost: example.com\r\n" + tail + "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"https://user@example.com/", "GET / HTTP/1.1\r\nHost: example.com\r\n" + tail +
                                        "Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"https://:pw@example.com/", "GET / HTTP/1.1\r\nHost: example.com\r\n" + tail +
                                       "Authorization: Basic OnB3\r\n\r\n"},
      {"https://Download.Example.COM/nimbra/setup/Nimbra Setup 1.4.2.exe",
       "GET /nimbra/setup/Nimbra%20Setup%201.4.2.exe HTTP/1.1\r\nHost: download.example.com\r\n" + tail + "\r\n"},
      {"https://xn--fiqs8s.example:8443/安装.exe?v=测#x",
       "GET /%E5%AE%89%E8%A3%85.exe?v=%E6%B5%8B HTTP/1.1\r\nHost: xn--fiqs8s.example:8443\r\n" + tail + "\r\n"},
      // An explicit port, as the fixture server has one.
      {"http://127.0.0.1:{port}/", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
      {"http://127.0.0.1:{port}", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
      {"http://127.0.0.1:{port}/a/./b/../c?x=1&y=%20#frag",
       "GET /a/c?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
      {"http://127.0.0.1:{port}/p?", "GET /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
      {"http://user:pa%3Ass@127.0.0.1:{port}/secret",
       "GET /secret HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"},
      // Characters the address grammar has no place for go out escaped, as a
      // browser sends them; escapes already there are kept.
      {"http://127.0.0.1:{port}/nimbra/setup/Nimbra Setup 1.4.2.exe",
       "GET /nimbra/setup/Nimbra%20Setup%201.4.2.exe HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
      {"http://127.0.0.1:{port}/安装/安装程序.exe?v=测试&n=a b#片 段",
       "GET /%E5%AE%89%E8%A3%85/%E5%AE%89%E8%A3%85%E7%A8%8B%E5%BA%8F.exe?v=%E6%B5%8B%E8%AF%95&n=a%20b "
       "HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n",
       true},
      {"http://127.0.0.1:{port}/a%20b%e5%AE%89/100%/%zz%4?p=50%&q=%41%",
       "GET /a%20b%E5%AE%89/100%25/%25zz%254?p=50%25&q=A%25 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail +
           "\r\n"},
      {"http://127.0.0.1:{port}/x\"<>`{}|\\^[]\x01\t\x7f\xff/?\"<>`{}|\\^[]'/?:@!$&()*+,;=~",
       "GET /x%22%3C%3E%60%7B%7D%7C%5C%5E%5B%5D%01%09%7F%FF/?%22%3C%3E%60%7B%7D%7C%5C%5E%5B%5D'/?:@!$&()*+,;=~ "
       "HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
      {"http://127.0.0.1:{port}/a b/../c d?x#y#z", "GET /c%20d?x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + tail + "\r\n"},
  };
  for (const auto& c : cases) {
    const std::uint16_t memory_port = 8080;
    const std::string address = test::with_port(c.address, memory_port);
    std::vector<std::string> requests;
    auto r = test::get_in_memory(address, {kOk}, &requests);
    ASSERT_TRUE(r) << address << ": " << r.error().text();
    ASSERT_EQ(requests.size(), 1u) << address;
    EXPECT_EQ(requests[0], test::with_port(c.head, memory_port)) << address;
    if (!c.socket) continue;
    FixtureServer server({kOk});
    const std::string over_socket = test::with_port(c.address, server.port());
    auto s = http_get(over_socket);
    ASSERT_TRUE(s) << over_socket << ": " << s.error().text();
    ASSERT_EQ(server.requests().size(), 1u) << over_socket;
    EXPECT_EQ(server.requests()[0], test::with_port(c.head, server.port())) << over_socket;
  }
}

TEST(HttpWire, ProxyVariablesAreIgnored) {
  const char* names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};
  auto set = [](const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    if (*value)
      setenv(name, value, 1);
    else
      unsetenv(name);
#endif
  };
  for (const char* n : names) set(n, "http://127.0.0.1:9");
  FixtureServer server({kOk});
  auto r = http_get(server.url("/via-proxy?"));
  for (const char* n : names) set(n, "");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /via-proxy HTTP/1.1\r\n"));
}

TEST(HttpWire, StatusLineAndFields) {
  struct Case {
    std::string reply;
    std::uint16_t status;
    const char* status_text;
    std::vector<Header> headers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", {{"Content-Length", "0"}}},
      {"HTTP/1.0 203 Non-Authoritative Information\r\nX-A:  spaced value \t\r\nX-B:\r\n\r\n", 203,
       "Non-Authoritative Information", {{"X-A", "spaced value"}, {"X-B", ""}}},
      {"HTTP/1.1 200\r\n\r\n", 200, "", {}},
      {"HTTP/1.1 299 \r\n\r\n", 299, "", {}},
      {"HTTP/1.1 201 Created  twice \r\nLocation: /x\n\n", 201, "Created  twice ", {{"Location", "/x"}}},
      {"HTTP/1.1 100 Continue\r\n\r\n", 100, "Continue", {}},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, "Found", {{"Content-Length", "0"}}},
      {"HTTP/1.1 200 OK\r\nX-Utf8: caf\xC3\xA9\r\n\r\n", 200, "OK", {{"X-Utf8", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    auto r = reply_with(c.reply);
    ASSERT_TRUE(r) << c.reply << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.reply;
    EXPECT_EQ(r->status_text, c.status_text) << c.reply;
    ASSERT_EQ(r->headers.size(), c.headers.size()) << c.reply;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(r->headers[i].name, c.headers[i].name) << c.reply;
      EXPECT_EQ(r->headers[i].value, c.headers[i].value) << c.reply;
    }
    EXPECT_EQ(r->final_address, kAddress);
    EXPECT_TRUE(r->history.empty());
  }
}

TEST(HttpWire, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  auto r = reply_with("HTTP/1.1 200 OK\r\nX-Twice: one\r\nx-twice: two\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header("X-TWICE"), "one");
  EXPECT_EQ(r->header("content-length"), "0");
  EXPECT_EQ(r->header("missing"), std::nullopt);
}

std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HttpWire, HeadFailures) {
  const std::string long_value(102400 - 2, 'a');  // "X: " + value: one byte over the limit
  struct Case {
    std::string reply;
    const char* failure;  // after "{address}: "; empty: the head is accepted
  } cases[] = {
      {"HTTP/1.1 20 OK\r\n\r\n", "Bad Status: status line lacks a three-digit status code"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "Bad Status: status code is not three digits"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "Bad Status: status line lacks a three-digit status code"},
      {"HTTP/1.1  200 OK\r\n\r\n", "Bad Status: status line lacks a three-digit status code"},
      {"HTTP/1 200 OK\r\n\r\n", "Bad Status: status line does not start with an HTTP version"},
      {"http/1.1 200 OK\r\n\r\n", "Bad Status: status line does not start with an HTTP version"},
      {"ICY 200 OK\r\n\r\n", "Bad Status: status line does not start with an HTTP version"},
      {"\r\n", "Bad Status: status line does not start with an HTTP version"},
      {"HTTP/1.1 200 D\xC3\xA9j\xC3\xA0\r\n\r\n", "Bad Status: status line is not ASCII"},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "Bad Header: header field without a colon"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "Bad Header: invalid header field name"},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "Bad Header: invalid header field name"},
      {"HTTP/1.1 200 OK\r\nX-A: a\r\n folded\r\n\r\n", "Bad Header: folded header field"},
      {"HTTP/1.1 200 OK\r\nX-A: a\x01z\r\n\r\n", "Bad Header: invalid header field value"},
      {"HTTP/1.1 200 OK\r\n" + fields(100) + "\r\n", ""},
      {"HTTP/1.1 200 OK\r\n" + fields(101) + "\r\n", "Bad Header: more than 100 header fields in response"},
      {"HTTP/1.1 200 OK\r\nX: " + long_value.substr(1) + "\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nX: " + long_value.substr(1) + "\n\n", ""},
      {"HTTP/1.1 200 OK\r\nX: " + long_value + "\r\n\r\n", "Network Error: header field longer than 102400 bytes"},
      {"HTTP/1.1 200 " + std::string(102400, 'k') + "\r\n\r\n",
       "Network Error: header field longer than 102400 bytes"},
      {"", "Network Error: Unexpected EOF"},
      {"HTTP/1.1 20", "Network Error: Unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "Network Error: Unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", "Network Error: Unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = reply_with(c.reply);
    std::string what = c.reply.substr(0, 60);
    if (!*c.failure) {
      EXPECT_TRUE(r) << what << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().text(), kAddress + ": " + c.failure) << what;
  }
}

TEST(HttpWire, ResetWhileReadingTheHead) {
  FixtureServer server({Reply("HTTP/1.1 200 OK\r\n", Reply::End::reset)});
  auto r = http_get(server.url());
  ASSERT_FALSE(r);
  const auto* t = std::get_if<TransportFailure>(&r.error().failure);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TransportKind::io);
  ASSERT_TRUE(t->cause);
#ifdef _WIN32
  // Wine reports a reset that follows data as an orderly end most times.
  if (*t->cause == "Unexpected EOF") return;
#endif
  EXPECT_NE(t->cause->find("(os error "), std::string::npos) << *t->cause;  // the OS's own reset error
}

TEST(HttpWire, BodyFraming) {
  using Kind = IoFailure::Kind;
  struct Case {
    const char* name;
    test::Scripted reply;
    std::string body;
    std::optional<Kind> failure;
    const char* failure_text;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world", {}, ""},
      {"length stops early", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", "hello", {}, ""},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored", "", {}, ""},
      {"length padded", "HTTP/1.1 200 OK\r\nContent-Length:  3 \r\n\r\nabcdef", "abc", {}, ""},
      {"length not a number: until close", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabcdef", "abcdef", {}, ""},
      // Of two lengths the first frames the body, whichever is shorter.
      {"two lengths, the first shorter", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nabcdefgh",
       "abc", {}, ""},
      {"two lengths, the first longer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcdefgh",
       "abcde", {}, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of\r\nit", "all of\r\nit", {}, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;name=value\r\n world\r\nA \r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\nnot body",
       "hello world0123456789", {}, ""},
      {"chunked beats length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", {}, ""},
      {"chunked last of the codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: x, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       "z", {}, ""},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nbody", "", {}, ""},
      {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "hello", Kind::unexpected_eof,
       "response body closed before all bytes were read"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc", "abc",
       Kind::unexpected_eof, "response body closed before all bytes were read"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc",
       Kind::unexpected_eof, "response body closed before all bytes were read"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "",
       Kind::invalid_data, "invalid chunk size line"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "ab", Kind::invalid_data, "invalid chunk: data longer than its size"},
      {"reset in the body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", {}, test::ScriptedPeer::End::reset},
       "abc", Kind::connection_reset, nullptr},
  };
  for (auto& c : cases) {
    auto r = test::get_in_memory(kAddress, {c.reply});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto read = test::read_body(*r->body);
    EXPECT_EQ(read.bytes, c.body) << c.name;
    ASSERT_EQ(read.failure.has_value(), c.failure.has_value()) << c.name;
    if (!c.failure) continue;
    EXPECT_EQ(read.failure->kind, *c.failure) << c.name << ": " << read.failure->text;
    if (c.failure_text) {
      EXPECT_EQ(read.failure->text, c.failure_text) << c.name;
    }
  }
}

// A body read takes everything that has arrived, up to the caller's buffer,
// across reads of the connection, chunks and gzip input: a fast download
// makes one write and one progress line per buffer, not per TLS record.
TEST(HttpWire, BodyReadsFillTheBufferWithWhatHasArrived) {
  const std::string data(150000, 'z');
  std::string chunks;
  for (std::size_t i = 0; i < data.size(); i += 1000) chunks += "3E8\r\n" + data.substr(i, 1000) + "\r\n";
  chunks += "0\r\n\r\n";
  const std::string packed = test::gzip(data);
  const std::vector<std::size_t> records(400, 16384);  // the connection delivers record by record
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::size_t> reads;  // what reads of 65536 bytes deliver
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + data, {65536, 65536, 18928}},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + data, {65536, 65536, 18928}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, {65536, 65536, 18928}},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed, {65536, 65536, 18928}},
  };
  for (auto& c : cases) {
    auto r = test::get_in_memory(kAddress, {{c.reply, records}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    std::vector<std::size_t> reads;
    std::string body;
    std::string buf(65536, '\0');
    while (true) {
      auto n = r->body->read(buf);
      ASSERT_TRUE(n) << c.name << ": " << n.error().text;
      if (*n == 0) break;
      reads.push_back(*n);
      body.append(buf.data(), *n);
    }
    EXPECT_EQ(body, data) << c.name;
    // The first read may end where the response head's buffer ends.
    if (!reads.empty() && reads.size() == c.reads.size() + 1) reads.erase(reads.begin());
    EXPECT_EQ(reads, c.reads) << c.name;
  }
}

TEST(HttpWire, GzipDecoding) {
  const std::string doc = "{\"channel\":\"abc\",\"padding\":\"" + std::string(50000, 'x') + "\"}";
  const std::string packed = test::gzip(doc);
  const std::string two_members = test::gzip("first,") + test::gzip("second");
  auto length = [](const std::string& b) { return "Content-Length: " + std::to_string(b.size()) + "\r\n"; };
  auto chunked = [](const std::string& b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 1000) {
      std::size_t n = std::min<std::size_t>(1000, b.size() - i);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + b.substr(i, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  using Kind = IoFailure::Kind;
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    std::optional<Kind> failure;
    const char* failure_text;
    std::vector<Header> headers;  // what the response lists
  } cases[] = {
      {"gzip with length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n" + length(packed) +
           "X-After: 1\r\n\r\n" + packed,
       doc, {}, nullptr, {{"Content-Type", "application/json"}, {"X-After", "1"}}},
      {"x-gzip chunked",
       "HTTP/1.1 200 OK\r\ncontent-encoding: X-GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(packed), doc, {},
       nullptr, {{"Transfer-Encoding", "chunked"}}},
      {"gzip until close", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed, doc, {}, nullptr, {}},
      {"two gzip members", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + length(two_members) + "\r\n" + two_members,
       "first,second", {}, nullptr, {}},
      {"other codings pass through", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 4\r\n\r\nxyz!",
       "xyz!", {}, nullptr, {{"Content-Encoding", "br"}, {"Content-Length", "4"}}},
      {"corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at ", "",
       Kind::invalid_data, "corrupt gzip stream: incorrect header check", {}},
      {"truncated gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + length(packed.substr(0, packed.size() / 2)) + "\r\n" +
           packed.substr(0, packed.size() / 2),
       "", Kind::invalid_data, "corrupt gzip stream: unexpected end of data", {}},
      {"short gzip body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 99999\r\n\r\n" + packed, doc,
       Kind::unexpected_eof, "response body closed before all bytes were read", {}},
  };
  for (const auto& c : cases) {
    auto r = reply_with(c.reply);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    ASSERT_EQ(r->headers.size(), c.headers.size()) << c.name;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(r->headers[i].name, c.headers[i].name) << c.name;
      EXPECT_EQ(r->headers[i].value, c.headers[i].value) << c.name;
    }
    auto read = test::read_body(*r->body, 4096);
    if (!c.failure || !c.body.empty()) {
      EXPECT_EQ(read.bytes, c.body) << c.name;
    }
    ASSERT_EQ(read.failure.has_value(), c.failure.has_value()) << c.name << ": " << read.failure->text;
    if (!c.failure) continue;
    EXPECT_EQ(read.failure->kind, *c.failure) << c.name;
    EXPECT_EQ(read.failure->text, c.failure_text) << c.name;
  }
}

// Every byte decoded before a gzip failure reaches the caller, and only then
// the failure, whatever size the caller reads in.
TEST(HttpWire, GzipBytesBeforeAFailureDoNotDependOnReadSizes) {
  // A good deflate block ended by a sync flush, then a block of the invalid type 3.
  static constexpr char kBadBlock[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xaa\x56\x4a\xce\x48\xcc\xcb\x4b\xcd\x51\xb2\x52\x4a\x4c\x4a\x56"
      "\xd2\x51\xca\x4b\xcc\x4d\x05\x72\xfc\x32\x73\x93\x8a\x12\x95\x6a\x01\x00\x00\x00\xff\xff\x07";
  std::string doc;
  for (int i = 0; i < 200; ++i) doc += "abc" + std::string(i % 7, 'x');
  const std::string packed = test::gzip(doc);
  struct Case {
    const char* name;
    std::string gzip;
    std::string body;  // empty: some start of doc, the same for every read size
    const char* failure;
  } cases[] = {
      {"invalid block after good data", std::string(kBadBlock, sizeof kBadBlock - 1),
       R"({"channel":"abc","name":"Nimbra"})", "corrupt gzip stream: invalid block type"},
      {"trailer missing", packed.substr(0, packed.size() - 8), doc, "corrupt gzip stream: unexpected end of data"},
      {"trailer and last byte missing", packed.substr(0, packed.size() - 9), "",
       "corrupt gzip stream: unexpected end of data"},
  };
  for (const auto& c : cases) {
    std::string first;  // what the smallest reads delivered
    for (std::size_t step : {1, 7, 4096, 65536}) {
      auto r = reply_with("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + c.gzip);
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      auto read = test::read_body(*r->body, step);
      if (!c.body.empty()) {
        EXPECT_EQ(read.bytes, c.body) << c.name << ", reads of " << step;
      } else if (step == 1) {
        first = read.bytes;
        EXPECT_TRUE(doc.starts_with(first)) << c.name;
      } else {
        EXPECT_EQ(read.bytes, first) << c.name << ", reads of " << step;
      }
      ASSERT_TRUE(read.failure) << c.name << ", reads of " << step;
      EXPECT_EQ(read.failure->kind, IoFailure::Kind::invalid_data) << c.name;
      EXPECT_EQ(read.failure->text, c.failure) << c.name << ", reads of " << step;
    }
  }
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

TEST(HttpWire, ConnectionRefused) {
  const std::string address = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto r = http_get(address);
  ASSERT_FALSE(r);
  const auto* t = std::get_if<TransportFailure>(&r.error().failure);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TransportKind::connection);
#ifdef _WIN32
  const std::string code = "(os error 10061)";
#else
  const std::string code = "(os error 111)";
#endif
  ASSERT_TRUE(t->cause);
  EXPECT_TRUE(t->cause->ends_with(code)) << *t->cause;
  EXPECT_EQ(r.error().text(), address + ": Connection Failed: Connect error: " + *t->cause);
}

TEST(HttpWire, NameThatDoesNotResolve) {
  // A label over 63 bytes cannot even be put into a DNS query, so this fails
  // on the spot, network or not.
  const std::string host = std::string(64, 'n') + ".invalid";
  auto start = std::chrono::steady_clock::now();
  auto r = http_get("http://" + host + "/x");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  const auto* t = std::get_if<TransportFailure>(&r.error().failure);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TransportKind::name_resolution);
  EXPECT_EQ(t->message, "resolve dns name '" + host + ":80'");
  EXPECT_TRUE(t->cause && !t->cause->empty());
  EXPECT_TRUE(r.error().text().starts_with("http://" + host + "/x: Dns Failed: resolve dns name '" + host + ":80': "))
      << r.error().text();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(HttpWire, AddressFailures) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"/info.json", "Bad URL: failed to parse URL: relative URL without a base"},
      {"https://exa mple.com/", "Bad URL: failed to parse URL: invalid URL syntax"},
      {"https:///x", "Bad URL: failed to parse URL: empty host"},
      {"http://127.0.0.1:99999/", "Bad URL: failed to parse URL: invalid port number"},
      {"ftp://example.com/file", "ftp://example.com/file: Unknown Scheme"},
      {"FILE:///etc/passwd", "file:///etc/passwd: Unknown Scheme"},
      {"https://bad..name/", "https://bad..name/: Dns Failed: invalid TLS server name 'bad..name'"},
      {"https://例子.example/setup.exe",
       "Bad URL: failed to parse URL: host names outside ASCII are not supported: 例子.example"},
      {"https://u:p@Bücher.example:8443?q",
       "Bad URL: failed to parse URL: host names outside ASCII are not supported: Bücher.example"},
      {"https://%E4%BE%8B.example/", "Bad URL: failed to parse URL: host names outside ASCII are not supported: 例.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_text(c.address), c.text) << c.address;
}

TEST(HttpWire, StatusFailureHoldsTheResponse) {
  FixtureServer server({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"});
  auto r = http_get(server.url("/missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), server.url("/missing") + ": status code 404");
  auto* s = std::get_if<StatusFailure>(&r.error().failure);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 404);
  EXPECT_EQ(s->response.status_text, "Not Found");
  EXPECT_EQ(test::read_body(*s->response.body).bytes, "gone");
}

}  // namespace
}  // namespace nimbra::http
