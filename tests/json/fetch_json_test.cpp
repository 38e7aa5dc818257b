// fetch_json against the scripted server: which responses give which
// message, and that bodies are read after the transport has decoded them.
#include "http/fetch_json.hpp"

#include <gtest/gtest.h>

#include "channel/channel_info.hpp"
#include "http/fixture_server.hpp"
#include "http/http_test_util.hpp"
#include "installer/latest_json.hpp"

namespace nimbra::http {
namespace {

using http::fetch_json;

using test::FixtureServer;
using test::Reply;

std::string reply(int status, const std::string& head_fields, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + head_fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string ok(const std::string& body) { return reply(200, "Content-Type: application/json\r\n", body); }

const std::string kDoc = R"({"channel":"abc","name":"Nimbra","logoUrl":"https://cdn.example/l.png"})";
const ChannelInfo kInfo{"abc", "Nimbra", "https://cdn.example/l.png", {}};

std::string chunked(const std::vector<std::string>& chunks) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& c : chunks) {
    std::string size;
    for (std::size_t n = c.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    out += size + "\r\n" + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(JsonFetch, ResponsesAndTheirMessages) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string address;  // "{url}" stands for http://127.0.0.1:port
    std::expected<ChannelInfo, std::string> want;
  };
  const std::string gz = test::gzip(kDoc);
  const Case cases[] = {
      {"200", {ok(kDoc)}, "{url}/info.json", kInfo},
      {"201", {reply(201, "", kDoc)}, "{url}/info.json", kInfo},
      {"203", {reply(203, "", kDoc)}, "{url}/info.json", kInfo},
      {"206", {reply(206, "Content-Range: bytes 0-" + std::to_string(kDoc.size() - 1) + "/" + std::to_string(kDoc.size()) + "\r\n", kDoc)}, "{url}/info.json", kInfo},
      {"after a redirect", {reply(302, "Location: /real.json\r\n", ""), ok(kDoc)}, "{url}/info.json", kInfo},
      {"gzip", {reply(200, "Content-Encoding: gzip\r\n", gz)}, "{url}/info.json", kInfo},
      {"x-gzip", {reply(200, "Content-Encoding: x-gzip\r\n", gz)}, "{url}/info.json", kInfo},
      {"chunked, split inside tokens",
       {chunked({"{\"chan", "nel\":\"a", "bc\",\"name\":\"Nim", "bra\",\"logoUrl\":\"https://cdn.example/l.png\"}", "\r\n"})},
       "{url}/info.json", kInfo},
      {"until close", {"HTTP/1.1 200 OK\r\n\r\n" + kDoc + "\n"}, "{url}/info.json", kInfo},

      {"404", {reply(404, "", "missing")}, "{url}/info.json",
       std::unexpected("请求失败 {url}/info.json: {url}/info.json: status code 404")},
      {"404 after a redirect", {reply(301, "Location: /moved.json\r\n", ""), reply(404, "", "")}, "{url}/info.json",
       std::unexpected("请求失败 {url}/info.json: {url}/moved.json: status code 404 (redirected from {url}/info.json)")},
      {"500", {reply(500, "", kDoc)}, "{url}/info.json",
       std::unexpected("请求失败 {url}/info.json: {url}/info.json: status code 500")},
      {"304", {reply(304, "", "")}, "{url}/info.json", std::unexpected("HTTP 304 ← {url}/info.json")},
      {"302 without Location", {reply(302, "", "")}, "{url}/info.json", std::unexpected("HTTP 302 ← {url}/info.json")},
      {"300", {reply(300, "Location: /other.json\r\n", "")}, "{url}/info.json",
       std::unexpected("HTTP 300 ← {url}/info.json")},
      // The caller's text goes into the message as it was given.
      {"address not normalised", {reply(304, "", "")}, "{url}/x/../info.json",
       std::unexpected("HTTP 304 ← {url}/x/../info.json")},

      {"empty 200 body", {ok("")}, "{url}/info.json",
       std::unexpected("解析 JSON 失败 {url}/info.json: Failed to read JSON: unexpected end of input at line 1 column 1")},
      {"trailing document", {ok("{}\n{}")}, "{url}/info.json",
       std::unexpected("解析 JSON 失败 {url}/info.json: Failed to read JSON: trailing characters at line 2 column 1")},
      {"wrong field type", {ok(R"({"logoUrl":7})")}, "{url}/info.json",
       std::unexpected("解析 JSON 失败 {url}/info.json: Failed to read JSON: invalid type: integer `7`, expected a string at line 1 column 12")},
      {"corrupt gzip", {reply(200, "Content-Encoding: gzip\r\n", "not gzip at all")}, "{url}/info.json",
       std::unexpected("解析 JSON 失败 {url}/info.json: Failed to read JSON: corrupt gzip stream: incorrect header check")},
      // The limits apply to the document as decoded.
      {"gzip, name past the limit",
       {reply(200, "Content-Encoding: gzip\r\n", test::gzip("{\"name\":\"" + std::string(100000, 'n') + "\"}"))},
       "{url}/info.json",
       std::unexpected("解析 JSON 失败 {url}/info.json: Failed to read JSON: string longer than 65536 bytes at line 1 column 65546")},
      {"short body", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + kDoc}, "{url}/info.json",
       std::unexpected("解析 JSON 失败 {url}/info.json: Failed to read JSON: response body closed before all bytes were read")},

      // A password never reaches a message; the rest of the text is kept.
      {"password, 304", {reply(304, "", "")}, "http://user:secret@127.0.0.1:{port}/info.json",
       std::unexpected("HTTP 304 ← http://user:***@127.0.0.1:{port}/info.json")},
      {"password, 404", {reply(404, "", "")}, "http://user:secret@127.0.0.1:{port}/info.json",
       std::unexpected("请求失败 http://user:***@127.0.0.1:{port}/info.json: http://user:***@127.0.0.1:{port}/info.json: status code 404")},
      {"password, bad body", {ok("[")}, "http://user:secret@127.0.0.1:{port}/info.json",
       std::unexpected("解析 JSON 失败 http://user:***@127.0.0.1:{port}/info.json: Failed to read JSON: unexpected end of input at line 1 column 2")},
  };
  for (const auto& c : cases) {
    FixtureServer server(c.replies);
    auto fill = [&](std::string text) {
      for (std::size_t at; (at = text.find("{url}")) != std::string::npos;) {
        text.replace(at, 5, "http://127.0.0.1:{port}");
      }
      return test::with_port(text, server.port());
    };
    auto got = fetch_json<ChannelInfo>(fill(c.address));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), fill(c.want.error())) << c.name;
    }
  }
}

TEST(JsonFetch, ResetConnectionFailsTheRead) {
  FixtureServer server({Reply("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"name\":", Reply::End::reset)});
  auto got = fetch_json<ChannelInfo>(server.url("/info.json"));
  ASSERT_FALSE(got.has_value());
  // The I/O text is the system's own; only the frame around it is ours.
  const std::string frame = "解析 JSON 失败 " + server.url("/info.json") + ": Failed to read JSON: ";
  EXPECT_TRUE(got.error().starts_with(frame)) << got.error();
  EXPECT_EQ(got.error().find(" at line "), std::string::npos) << got.error();
}

TEST(JsonFetch, TransportFailuresUseTheRequestMessage) {
  auto got = fetch_json<LatestJson>("not an address");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("请求失败 not an address: Bad URL: failed to parse URL: ")) << got.error();
}

TEST(JsonFetch, ReadsTheManifest) {
  const std::string doc =
      R"({"version":"2.0.1","notes":"x","platforms":{"windows-x86_64":{"url":"nimbra-setup.exe","signature":"s"}}})";
  FixtureServer server({reply(200, "Content-Encoding: gzip\r\n", test::gzip(doc))});
  auto got = fetch_json<LatestJson>(server.url("/nimbra/setup/latest.json"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->version, "2.0.1");
  ASSERT_TRUE(got->platforms);
  EXPECT_EQ(got->platforms->preferred[0], (PlatformEntry{"nimbra-setup.exe", "s"}));
  // The request went out as http_get sends it: one GET of the caller's path.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /nimbra/setup/latest.json HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace nimbra::http
