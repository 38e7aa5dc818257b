#include "http/address.hpp"
#include "http/base64.hpp"
#include "http/wire.hpp"

#include <gtest/gtest.h>

namespace nimbra::http::detail {
namespace {

TEST(HttpAddress, NormalisedForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a/./b/../c?x=1#top", "https://example.com/a/c?x=1#top"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com/..", "http://example.com/"},
      {"http://@example.com/", "http://example.com/"},
      {"http://www%2dx.example/%7e", "http://www-x.example/~"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"ftp://example.com/x", "ftp://example.com/x"},
      // Escapes of reserved characters keep their meaning.
      {"https://h/c/..%2Fx%3Fy/i", "https://h/c/..%2Fx%3Fy/i"},
      {"https://h/a%2fb%41", "https://h/a%2FbA"},
      {"https://h/c/%2E%2E/i", "https://h/c/%2E%2E/i"},
      {"https://h/c/%2e/i", "https://h/c/%2E/i"},
      {"https://h/p?q=%2F%26%3d%41&r=%7E", "https://h/p?q=%2F%26%3DA&r=~"},
      {"https://h/a/b/./../../../c/./d/.", "https://h/c/d/"},
      // Read as a browser reads it: what the grammar has no place for is
      // escaped, in the fragment too; a second "#" is part of the fragment.
      {"https://h/Nimbra Setup.exe?a b#c d#e", "https://h/Nimbra%20Setup.exe?a%20b#c%20d%23e"},
      {"https://h/安装.exe#片", "https://h/%E5%AE%89%E8%A3%85.exe#%E7%89%87"},
      {"https://h/%zz%?%#%4", "https://h/%25zz%25?%25#%254"},
      {"https://h/#\"<>`{}|\\^[]", "https://h/#%22%3C%3E%60%7B%7D%7C%5C%5E%5B%5D"},
      {"https://h/a b/../%2e%2E/c", "https://h/%2E%2E/c"},
      // A path may start with an empty segment after the host.
      {"http://h//x/./y", "http://h//x/y"},
      {"http://h/a/..//x", "http://h//x"},
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    EXPECT_EQ(a->text, c.out) << c.in;
  }
}

TEST(HttpAddress, ParseFailures) {
  struct Case {
    const char* in;
    const char* reason;
  } cases[] = {
      {"/relative/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://exa mple.com/", "invalid URL syntax"},
      {"http:///path", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      // Not a port followed by a path: the authority has no place for it.
      {"http://x:y.example/b", "invalid URL syntax"},
      {"http://x:8080y/", "invalid URL syntax"},
      {"http://localhost%00.example/", "invalid host name"},
      {"http://127.0.0.1%00.example/", "invalid URL syntax"},  // an IPv4 address, then no path
      {"http://12.7.0.0.1/", "invalid URL syntax"},
      {"http://12%2E7.0.0.1/", "invalid URL syntax"},
      {"http://a%0Ab/", "invalid host name"},
      {"https://a%7F/", "invalid host name"},
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error(), c.reason) << c.in;
  }
}

TEST(HttpAddress, ResolverHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    bool ip;
    std::uint16_t port;
  } cases[] = {
      {"https://example.com/", "example.com", false, 443},
      {"http://example.com/", "example.com", false, 80},
      {"http://127.0.0.1:8080/", "127.0.0.1", true, 8080},
      {"https://[::1]/", "::1", true, 443},
      {"http://%37.0.0.1/", "7.0.0.1", true, 80},  // an address once decoded
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->host_is_ip, c.ip) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
  }
}

TEST(HttpAddress, TlsServerName) {
  const std::string long_label(64, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> name;  // nullopt: none, for an IP address
    std::string failure;              // when not empty, the name is refused
  } cases[] = {
      {"https://Example.COM/", "example.com", ""},
      {"https://example.com./", "example.com", ""},
      {"https://a_b.example:8443/", "a_b.example", ""},
      {"https://127.0.0.1/", std::nullopt, ""},
      {"https://[::1]/", std::nullopt, ""},
      {"https://example.com../", std::nullopt, "invalid TLS server name 'example.com..'"},
      {"https://a..b/", std::nullopt, "invalid TLS server name 'a..b'"},
      {"https://-a.example/", std::nullopt, "invalid TLS server name '-a.example'"},
      {"https://a%20b/", std::nullopt, "invalid TLS server name 'a b'"},
      {"https://" + long_label + ".example/", std::nullopt, "invalid TLS server name '" + long_label + ".example'"},
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    auto name = tls_server_name(*a);
    if (!c.failure.empty()) {
      ASSERT_FALSE(name) << c.in;
      EXPECT_EQ(name.error(), c.failure) << c.in;
      continue;
    }
    ASSERT_TRUE(name) << c.in << ": " << name.error();
    EXPECT_EQ(*name, c.name) << c.in;
  }
}

TEST(HttpRequestHead, Base64Padding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
}

TEST(HttpRedirectResolution, AgainstCurrentAddress) {
  auto base = parse_address("https://u:p@example.com/dir/page?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    const char* resolved;  // nullptr: cannot be resolved
  } cases[] = {
      {"/x", "https://example.com/x"},
      {"x", "https://example.com/dir/x"},
      {"../y?z=2#f", "https://example.com/y?z=2#f"},
      {"?other", "https://example.com/dir/page?other"},
      {"//other.example/p", "https://other.example/p"},
      {"http://v:w@other.example/", "http://v:w@other.example/"},
      {"a b/安#c d", "https://example.com/dir/a%20b/%E5%AE%89#c%20d"},
      // Escaped dots and slashes are not dot segments, as in an address.
      {"/c/..%2Fx%3Fy/i", "https://example.com/c/..%2Fx%3Fy/i"},
      {"%2E%2E/x", "https://example.com/dir/%2E%2E/x"},
      {"..%2F..%2Fx", "https://example.com/dir/..%2F..%2Fx"},
      {"https://h/c/..%2f/%2e./i", "https://h/c/..%2f/%2e./i"},
      {"", "https://example.com/dir/page?q=1"},
      {"#f", "https://example.com/dir/page?q=1#f"},
      {"http:x", "http:x"},
      {"//例子.example/p", nullptr},
      {"http://[oops/", nullptr},
      {"http://x:sexample.com/b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_location(*base, c.location);
    if (!c.resolved) {
      EXPECT_FALSE(r) << c.location;
      continue;
    }
    ASSERT_TRUE(r) << c.location;
    EXPECT_EQ(*r, c.resolved) << c.location;
  }
}

}  // namespace
}  // namespace nimbra::http::detail
