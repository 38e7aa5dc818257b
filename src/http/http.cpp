#include "http/http.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

#include "http/client.hpp"
#include "http/connection.hpp"

namespace nimbra::http {
namespace {

// Kept apart from the redirect loop (client.cpp), so that the loop builds
// and runs over memory without any socket code.
class Sockets final : public detail::ConnectionSource {
 public:
  std::expected<std::unique_ptr<detail::Connection>, detail::StepFailure> open(
      const detail::Address& address) override {
    return detail::open_connection(io_, address);
  }

 private:
  // One io_context serves every connection of the chain.
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>(1);
};

}  // namespace

std::expected<HttpResponse, HttpError> http_get(std::string_view text) {
  Sockets sockets;
  return detail::http_get_over(text, sockets);
}

}  // namespace nimbra::http
