// Redirect chains over scripted connections in memory: limits, which codes
// are followed, Location resolution, history, and credentials. One chain
// also runs over sockets, where each hop is a connection of its own.
#include "http/fixture_server.hpp"
#include "http/http.hpp"
#include "http/http_test_util.hpp"
#include "support/memory_connection.hpp"

#include <gtest/gtest.h>

namespace nimbra::http {
namespace {
using test::FixtureServer;
using test::Reply;

// In memory any port will do; "{port}" in a table stands for it.
constexpr std::uint16_t kPort = 8080;
const std::string kHostPort = "127.0.0.1:" + std::to_string(kPort);

// A request chain from `address` over connections in memory that answer
// `replies` in turn ("{port}" replaced); `requests` gets what each was sent.
std::expected<HttpResponse, HttpError> chain_in_memory(const std::string& address,
                                                       const std::vector<std::string>& replies,
                                                       std::vector<std::string>& requests) {
  std::vector<test::Scripted> connections;
  for (const auto& r : replies) connections.emplace_back(test::with_port(r, kPort));
  return test::get_in_memory(address, std::move(connections), &requests);
}

std::string redirect(int code, std::string location) {
  return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}
std::string redirect_without_location(int code) {
  return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nContent-Length: 0\r\n\r\n";
}
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

struct Chain {
  const char* name;
  std::string start;                 // path of the first request
  std::vector<std::string> replies;  // "{port}" is the server's port
  // Either the response...
  std::uint16_t status = 0;
  std::string final_path;
  std::vector<std::string> history_paths;
  // ...or the error text, "{url}" standing for http://127.0.0.1:port.
  std::string error;
  std::vector<std::string> requested_paths;
  bool socket = false;  // also over sockets, to the fixture server
};

// One chain against `base` (http://127.0.0.1:port): the requests, then the
// response or the failure.
void check_chain(const Chain& c, const std::string& base,
                 const std::expected<HttpResponse, HttpError>& r, const std::vector<std::string>& requests) {
  ASSERT_EQ(requests.size(), c.requested_paths.size()) << c.name;
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_TRUE(requests[i].starts_with("GET " + c.requested_paths[i] + " HTTP/1.1\r\n")) << c.name << ": " << requests[i];
  if (!c.error.empty()) {
    ASSERT_FALSE(r) << c.name;
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find("{url}")) != std::string::npos;) expected.replace(at, 5, base);
    EXPECT_EQ(r.error().text(), expected) << c.name;
    return;
  }
  ASSERT_TRUE(r) << c.name << ": " << r.error().text();
  EXPECT_EQ(r->status, c.status) << c.name;
  EXPECT_EQ(r->final_address, base + c.final_path) << c.name;
  std::vector<std::string> history;
  for (const auto& p : c.history_paths) history.push_back(base + p);
  EXPECT_EQ(r->history, history) << c.name;
  if (c.status == 200) {
    EXPECT_EQ(test::read_body(*r->body).bytes, "done") << c.name;
  }
}

TEST(HttpRedirect, Chains) {
  const std::string abs = "http://127.0.0.1:{port}";
  Chain cases[] = {
      {"four redirects then 200", "/a",
       {redirect(301, "/b"), redirect(302, abs + "/c"), redirect(303, "d"), redirect(307, "/e"), kOk},
       200, "/e", {"/a", "/b", "/c", "/d"}, "", {"/a", "/b", "/c", "/d", "/e"}, true},
      {"a fifth redirect", "/a",
       {redirect(301, "/b"), redirect(302, "/c"), redirect(303, "/d"), redirect(307, "/e"), redirect(308, "/f")},
       0, "", {}, "{url}/e: Too Many Redirects: reached max redirects (5)", {"/a", "/b", "/c", "/d", "/e"}},
      {"304 after four", "/a",
       {redirect(301, "/b"), redirect(301, "/c"), redirect(301, "/d"), redirect(301, "/e"), redirect_without_location(304)},
       0, "", {}, "{url}/e: Too Many Redirects: reached max redirects (5)", {"/a", "/b", "/c", "/d", "/e"}},
      {"302 without Location after four", "/a",
       {redirect(301, "/b"), redirect(301, "/c"), redirect(301, "/d"), redirect(301, "/e"), redirect_without_location(302)},
       0, "", {}, "{url}/e: Too Many Redirects: reached max redirects (5)", {"/a", "/b", "/c", "/d", "/e"}},
      {"200 after four is fine even with a Location", "/a",
       {redirect(301, "/b"), redirect(301, "/c"), redirect(301, "/d"), redirect(301, "/e"),
        "HTTP/1.1 200 OK\r\nLocation: /f\r\nContent-Length: 4\r\n\r\ndone"},
       200, "/e", {"/a", "/b", "/c", "/d"}, "", {"/a", "/b", "/c", "/d", "/e"}},
      {"302 without Location", "/a", {redirect_without_location(302)}, 302, "/a", {}, "", {"/a"}},
      {"300 is not followed", "/a", {redirect(300, "/b")}, 300, "/a", {}, "", {"/a"}},
      {"304 is not followed", "/a", {redirect(304, "/b")}, 304, "/a", {}, "", {"/a"}},
      {"305 is not followed", "/a", {redirect(305, "/b")}, 305, "/a", {}, "", {"/a"}},
      {"399 is not followed", "/a", {redirect(399, "/b")}, 399, "/a", {}, "", {"/a"}},
      {"relative Locations", "/dir/page?q=1",
       {redirect(302, "next"), redirect(302, "../up?x=2#frag"), redirect(302, "?only-query"),
        redirect(302, "//127.0.0.1:{port}/net-path"), kOk},
       200, "/net-path", {"/dir/page?q=1", "/dir/next", "/up?x=2#frag", "/up?only-query"}, "",
       {"/dir/page?q=1", "/dir/next", "/up?x=2", "/up?only-query", "/net-path"}},
      {"Location with dot segments", "/a", {redirect(301, "/x/./y/../z"), kOk}, 200, "/x/z", {"/a"}, "", {"/a", "/x/z"}},
      {"404 after a redirect", "/a", {redirect(301, "/b"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       0, "", {}, "{url}/b: status code 404 (redirected from {url}/a)", {"/a", "/b"}},
      {"500 after two redirects", "/a",
       {redirect(301, "/b"), redirect(301, "/c"), "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}, 0, "", {},
       "{url}/c: status code 500 (redirected from {url}/a)", {"/a", "/b", "/c"}},
      {"Location escaped as an address", "/a", {redirect(302, "/下 载.exe?q=a b#x y"), kOk}, 200,
       "/%E4%B8%8B%20%E8%BD%BD.exe?q=a%20b#x%20y", {"/a"}, "", {"/a", "/%E4%B8%8B%20%E8%BD%BD.exe?q=a%20b"}},
      {"Location with a host outside ASCII", "/a", {redirect(302, "http://例子.example/")}, 0, "", {},
       "{url}/a: Bad URL: Bad redirection: http://例子.example/", {"/a"}},
      {"broken Location on a 300 still fails", "/a", {redirect(300, "http://[oops/")}, 0, "", {},
       "{url}/a: Bad URL: Bad redirection: http://[oops/", {"/a"}},
      {"Location with a bad port", "/a", {redirect(302, "http://127.0.0.1:70000/")}, 0, "", {},
       "{url}/a: Bad URL: Bad redirection: http://127.0.0.1:70000/", {"/a"}},
      {"Location with another scheme", "/a", {redirect(302, "ftp://127.0.0.1/f")}, 0, "", {},
       "ftp://127.0.0.1/f: Unknown Scheme", {"/a"}},
      {"password in a bad Location is masked", "/a", {redirect(302, "http://u:secret@h /")}, 0, "", {},
       "{url}/a: Bad URL: Bad redirection: http://u:***@h /", {"/a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> requests;
    auto r = chain_in_memory("http://" + kHostPort + c.start, c.replies, requests);
    check_chain(c, "http://" + kHostPort, r, requests);
    if (!c.socket) continue;
    std::vector<Reply> replies(c.replies.begin(), c.replies.end());
    FixtureServer server(replies);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto s = http_get(base + c.start);
    check_chain(c, base, s, server.requests());
  }
}

// Credentials go only where the address itself names them.
TEST(HttpRedirect, CredentialsAreNotCarriedOver) {
  const std::string& hostport = kHostPort;
  std::vector<std::string> requests;
  auto r = chain_in_memory("http://u:p@" + hostport + "/a",
                           {redirect(302, "/b"), redirect(302, "http://v:w@127.0.0.1:{port}/c"), redirect(302, "/d"), kOk},
                           requests);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << requests[0];  // u:p
  EXPECT_EQ(requests[1].find("Authorization"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("\r\nAuthorization: Basic djp3\r\n"), std::string::npos) << requests[2];  // v:w
  EXPECT_EQ(requests[3].find("Authorization"), std::string::npos) << requests[3];
  EXPECT_EQ(r->final_address, "http://" + hostport + "/d");
  std::vector<std::string> history = {"http://u:p@" + hostport + "/a", "http://" + hostport + "/b",
                                      "http://v:w@" + hostport + "/c"};
  EXPECT_EQ(r->history, history);
}

TEST(HttpRedirect, StatusFailureTextMasksPasswords) {
  const std::string& hostport = kHostPort;
  std::vector<std::string> requests;
  auto r = chain_in_memory("http://u:secret@" + hostport + "/a",
                           {redirect(302, "/b"), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, requests);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "http://" + hostport + "/b: status code 403 (redirected from http://u:***@" + hostport + "/a)");
}

}  // namespace
}  // namespace nimbra::http
