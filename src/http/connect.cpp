/*
 * Tries each endpoint in turn on the caller's io_context until one connects, all within one
 * overall deadline. Each attempt races an asynchronous connect against a timer. Whichever finishes
 * first cancels or closes the other. The loop then runs the context until both handlers are done
 * and reads the shared flags.
 */
#include "http/connect.hpp"

#include <boost/asio/steady_timer.hpp>

namespace nimbra::http::detail {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::expected<tcp::socket, error_code> connect_timed(asio::io_context& io, std::span<const tcp::endpoint> endpoints,
                                                     std::chrono::steady_clock::duration budget) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + budget;
  const bool several = endpoints.size() > 1;
  error_code last = asio::error::timed_out;
  for (const tcp::endpoint& endpoint : endpoints) {
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) {
      last = asio::error::timed_out;
      break;
    }
    tcp::socket socket(io);
    // With several endpoints, each attempt gets half the time left: for a 30 s budget, the first
    // attempt gets at most 15 s, and after a timeout the second gets 7.5 s.
    asio::steady_timer timer(io, several ? left / 2 : left);
    error_code result = asio::error::would_block;
    bool expired = false;
    socket.async_connect(endpoint, [&](const error_code& ec) {
      result = ec;
      timer.cancel();
    });
    timer.async_wait([&](const error_code& ec) {
      if (ec) return;  // cancelled: the connect finished first
      expired = true;
      error_code ignored;
      socket.close(ignored);
    });
    // run() returns with the context stopped, so without restart() every run after the first would
    // do nothing.
    io.restart();
    io.run();
    if (!result && !expired) return socket;
    last = expired ? error_code(asio::error::timed_out) : result;
  }
  return std::unexpected(last);
}

}  // namespace nimbra::http::detail
