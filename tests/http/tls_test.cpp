// TLS through the scripted server: trust in the built-in roots only,
// validity, host names, protocol versions and suites.
#include "http/fixture_server.hpp"
#include "http/http.hpp"
#include "http/http_test_util.hpp"
#include "http/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>

namespace nimbra::http {
namespace {
using namespace std::chrono_literals;
using test::FixtureServer;
using test::Identity;
using test::LeafOptions;
using test::Reply;
using test::TlsOptions;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

LeafOptions for_host(std::vector<std::string> dns, std::vector<std::string> ips) {
  LeafOptions o;
  o.dns_names = std::move(dns);
  o.ip_addresses = std::move(ips);
  return o;
}

TlsOptions server_tls(const Identity& id) {
  TlsOptions t;
  t.cert_pem = id.cert_pem;
  t.key_pem = id.key_pem;
  return t;
}

// A server certificate for 127.0.0.1 and localhost from the test CA.
TlsOptions trusted_local() {
  return server_tls(test::issue(test::test_ca(), "fixture", for_host({"localhost"}, {"127.0.0.1"})));
}

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_ca_available()) GTEST_SKIP() << "this build trusts no test CA";
  }
};

TEST_F(HttpTls, TrustedServers) {
  Identity intermediate = test::issue(test::test_ca(), "fixture intermediate", [] {
    LeafOptions o;
    o.is_ca = true;
    return o;
  }());
  struct Case {
    const char* name;
    TlsOptions tls;
    const char* host;
    const char* server_name;  // what the handshake carried
  } cases[] = {
      {"IP address in the certificate", server_tls(test::issue(test::test_ca(), "ip", for_host({}, {"127.0.0.1"}))),
       "127.0.0.1", ""},
      {"name in the certificate", server_tls(test::issue(test::test_ca(), "name", for_host({"localhost"}, {}))),
       "localhost", "localhost"},
      {"wildcard name", server_tls(test::issue(test::test_ca(), "wild", for_host({"*.localhost", "localhost"}, {}))),
       "localhost", "localhost"},
      {"through an intermediate", server_tls(test::issue(intermediate, "leaf", for_host({}, {"127.0.0.1"}))),
       "127.0.0.1", ""},
      {"TLS 1.2 only", [] {
         TlsOptions t = trusted_local();
         t.max_version = TLS1_2_VERSION;
         return t;
       }(), "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    FixtureServer server({kOk}, c.tls);
    const std::string address = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/x";
    auto r = http_get(address);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(test::read_body(*r->body).bytes, "ok") << c.name;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0],
              "GET /x HTTP/1.1\r\nHost: " + std::string(c.host) + ":" + std::to_string(server.port()) +
                  "\r\nAccept: */*\r\nUser-Agent: nimbra-get/0.1\r\naccept-encoding: gzip\r\n\r\n")
        << c.name;
    EXPECT_EQ(server.server_names(), std::vector<std::string>{c.server_name}) << c.name;
  }
}

TEST_F(HttpTls, RefusedServers) {
  Identity untrusted = test::make_untrusted_ca("nimbra-get untrusted CA");
  auto leaf = [](LeafOptions o) { return server_tls(test::issue(test::test_ca(), "leaf", o)); };
  LeafOptions expired = for_host({"localhost"}, {"127.0.0.1"});
  expired.not_before = -72h;
  expired.not_after = -24h;
  LeafOptions future = for_host({"localhost"}, {"127.0.0.1"});
  future.not_before = 24h;
  future.not_after = 72h;
  struct Case {
    const char* name;
    TlsOptions tls;
    const char* host;
    const char* cause;
  } cases[] = {
      {"untrusted root", server_tls(test::issue(untrusted, "leaf", for_host({"localhost"}, {"127.0.0.1"}))),
       "127.0.0.1", "certificate verify failed: unable to get local issuer certificate"},
      {"untrusted root sent along",
       [&] {
         TlsOptions t = server_tls(test::issue(untrusted, "leaf", for_host({}, {"127.0.0.1"})));
         t.cert_pem += untrusted.cert_pem;
         return t;
       }(),
       "127.0.0.1", "certificate verify failed: self-signed certificate in certificate chain"},
      {"expired", leaf(expired), "127.0.0.1", "certificate verify failed: certificate has expired"},
      {"not yet valid", leaf(future), "127.0.0.1", "certificate verify failed: certificate is not yet valid"},
      {"other name, IP requested", leaf(for_host({"other.example"}, {})), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"IP only, name requested", leaf(for_host({}, {"127.0.0.1"})), "localhost",
       "certificate verify failed: hostname mismatch"},
      {"IP as a DNS name is no IP", leaf(for_host({"127.0.0.1"}, {})), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"TLS 1.1 only",
       [] {
         TlsOptions t = trusted_local();
         t.min_version = TLS1_1_VERSION;
         t.max_version = TLS1_1_VERSION;
         t.cipher_list = "ECDHE-ECDSA-AES128-SHA";
         t.security_level = 0;
         return t;
       }(),
       "127.0.0.1", "tlsv1 alert protocol version (SSL routines)"},
      {"CBC suites only",
       [] {
         TlsOptions t = trusted_local();
         t.max_version = TLS1_2_VERSION;
         t.cipher_list = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA";
         return t;
       }(),
       "127.0.0.1", "sslv3 alert handshake failure (SSL routines)"},
  };
  for (const auto& c : cases) {
    FixtureServer server({kOk}, c.tls);
    const std::string address = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
    EXPECT_EQ(test::error_text(address),
              address + ": Connection Failed: tls connection init failed: " + c.cause)
        << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST_F(HttpTls, RedirectsBetweenSchemes) {
  FixtureServer plain({kOk, kOk});
  FixtureServer secure({"HTTP/1.1 302 Found\r\nLocation: " + plain.url("/down") + "\r\n\r\n",
                        "HTTP/1.1 301 Moved\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n", kOk},
                       trusted_local());
  // https -> http is refused before anything is sent to the plain server.
  auto down = http_get(secure.url("/start"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), secure.url("/start") + ": Insecure Redirect: refused redirect from https to http: " +
                                     plain.url("/down"));
  EXPECT_TRUE(plain.requests().empty());

  // https -> https is followed.
  auto same = http_get(secure.url("/moved"));
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->final_address, secure.url("/same"));
  EXPECT_EQ(same->history, std::vector<std::string>{secure.url("/moved")});

  // http -> https is followed.
  FixtureServer up_secure({kOk}, trusted_local());
  FixtureServer up({"HTTP/1.1 308 Permanent\r\nLocation: " + up_secure.url("/up") + "\r\n\r\n"});
  auto up_r = http_get(up.url("/"));
  ASSERT_TRUE(up_r) << up_r.error().text();
  EXPECT_EQ(up_r->final_address, up_secure.url("/up"));
  EXPECT_EQ(test::read_body(*up_r->body).bytes, "ok");
}

TEST_F(HttpTls, InsecureRedirectMasksPasswords) {
  FixtureServer secure({"HTTP/1.1 307 Temporary\r\nLocation: http://a:secret@127.0.0.1:1/x\r\n\r\n"}, trusted_local());
  const std::string hostport = "127.0.0.1:" + std::to_string(secure.port());
  EXPECT_EQ(test::error_text("https://u:pw@" + hostport + "/"),
            "https://u:***@" + hostport +
                "/: Insecure Redirect: refused redirect from https to http: http://a:***@127.0.0.1:1/x");
}

TEST_F(HttpTls, GzipOverTls) {
  const std::string doc(100000, 'q');
  const std::string packed = test::gzip(doc);
  FixtureServer server({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                        "\r\n\r\n" + packed},
                       trusted_local());
  auto r = http_get(server.url("/"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header("content-length"), std::nullopt);
  auto read = test::read_body(*r->body, 1 << 16);
  EXPECT_FALSE(read.failure);
  EXPECT_EQ(read.bytes, doc);
}

// A body that runs until the connection ends is whole only when the server
// ended TLS with close_notify: a bare TCP close can come from anyone on the
// path. Bodies framed by length or chunks know their end either way.
TEST_F(HttpTls, EndOfBodyWithAndWithoutCloseNotify) {
  using End = Reply::End;
  const std::string doc(5000, 'x');
  const std::string packed = test::gzip(doc);
  const std::string cut = "response body closed before all bytes were read";
  struct Case {
    const char* name;
    Reply reply;
    std::string body;
    const char* failure;  // nullptr: the body is whole
  } cases[] = {
      {"until close, close_notify", Reply("HTTP/1.1 200 OK\r\n\r\n" + doc, End::close_notify), doc, nullptr},
      {"until close, bare TCP close", Reply("HTTP/1.1 200 OK\r\n\r\n" + doc, End::close), doc, cut.c_str()},
      {"gzip until close, close_notify",
       Reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed, End::close_notify), doc, nullptr},
      {"gzip until close, bare TCP close",
       Reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed, End::close), doc, cut.c_str()},
      {"length, bare TCP close", Reply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + doc, End::close), doc,
       nullptr},
      {"length cut short, close_notify",
       Reply("HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + doc, End::close_notify), doc, cut.c_str()},
      {"chunked, bare TCP close",
       Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", End::close), "abc",
       nullptr},
  };
  for (auto& c : cases) {
    FixtureServer server({c.reply}, trusted_local());
    auto r = http_get(server.url("/"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto read = test::read_body(*r->body, 1 << 16);
    EXPECT_EQ(read.bytes, c.body) << c.name;
    ASSERT_EQ(read.failure.has_value(), c.failure != nullptr) << c.name << ": " << (read.failure ? read.failure->text : "");
    if (c.failure) {
      EXPECT_EQ(read.failure->kind, IoFailure::Kind::unexpected_eof) << c.name;
      EXPECT_EQ(read.failure->text, c.failure) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbra::http
