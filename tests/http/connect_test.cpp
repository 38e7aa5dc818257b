// The timed connect against addresses that accept, refuse, or never answer.
#include "http/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::http::detail {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A listener whose queue of finished handshakes is full: the system drops
// any further connection request unanswered, so a connect to it waits until
// it is cut short, like one to a host that has gone away.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({kLoopback, 0});
    acceptor_.listen(0);
    for (int i = 0; i < 16 && !silent_; ++i) {
      auto& socket = *fillers_.emplace_back(std::make_unique<tcp::socket>(io_));
      bool answered = false;
      socket.async_connect(endpoint(), [&](const error_code&) { answered = true; });
      io_.restart();
      io_.run_for(300ms);
      if (!answered) {
        silent_ = true;
        error_code ignored;
        socket.close(ignored);
        io_.restart();
        io_.run();  // the cancelled connect
      }
    }
  }
  bool silent() const { return silent_; }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<tcp::socket>> fillers_;
  bool silent_ = false;
};

struct Case {
  const char* name;
  std::string endpoints;  // one letter each: a = accepts, r = refuses, s = silent
  int connects_to;        // index into `endpoints`, or -1
  error_code error;       // when nothing connects
};

TEST(HttpConnect, OneDeadlineAcrossTheAddresses) {
  // Each attempt gets half of what is left when there are several
  // addresses, so a silent first (and second) address leaves time for a
  // later one; the last attempt's error is the one reported.
  const Case cases[] = {
      {"one silent address", "s", -1, asio::error::timed_out},
      {"silent then accepting", "sa", 1, {}},
      {"two silent then accepting", "ssa", 2, {}},
      {"refused then accepting", "ra", 1, {}},
      {"the first that connects wins", "as", 0, {}},
      {"one refusing address", "r", -1, asio::error::connection_refused},
      {"silent then refusing", "sr", -1, asio::error::connection_refused},
      {"refusing then silent", "rs", -1, asio::error::timed_out},
  };
  asio::io_context io;
  tcp::acceptor accepting(io, {kLoopback, 0});
  SilentListener silent;
  ASSERT_TRUE(silent.silent()) << "could not make a listener that leaves connects unanswered";
  tcp::endpoint refusing;
  {
    tcp::acceptor closed(io, {kLoopback, 0});
    refusing = closed.local_endpoint();
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tcp::endpoint> endpoints;
    for (char kind : c.endpoints)
      endpoints.push_back(kind == 'a' ? accepting.local_endpoint() : kind == 'r' ? refusing : silent.endpoint());
    auto socket = connect_timed(io, endpoints, 3s);
    if (c.connects_to >= 0) {
      ASSERT_TRUE(socket) << socket.error().message();
      EXPECT_EQ(socket->remote_endpoint(), endpoints[c.connects_to]);
    } else {
      ASSERT_FALSE(socket);
      EXPECT_EQ(socket.error(), c.error) << socket.error().message();
    }
  }
}

}  // namespace
}  // namespace nimbra::http::detail
