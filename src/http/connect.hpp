#pragma once
// The timed TCP connect of a request: one deadline across all of a host's
// addresses.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <span>

namespace nimbra::http::detail {

// Tries `endpoints` in order until one connects, all within `budget`. Each
// attempt may use the time left, but only half of it when there is more than
// one endpoint. When every attempt fails, the last attempt's error (timed_out
// for an attempt cut short) is returned.
[[nodiscard]] std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> connect_timed(
    boost::asio::io_context& io, std::span<const boost::asio::ip::tcp::endpoint> endpoints,
    std::chrono::steady_clock::duration budget);

}  // namespace nimbra::http::detail
