// The hand-over of a WebSocket upgrade on /ws to a viewer's link, and what a
// viewer uses of the server. The link provides startWebSocketSession.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>

#include "Admission.h"
#include "Catalogue.h"
#include "Statistics.h"

namespace wzdisplay {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;

// It outlives every viewer.
struct ViewerServices {
  ViewerServices(Catalogue& catalogue_, StatisticsPool& statistics_)
      : catalogue(catalogue_), statistics(statistics_) {}

  Catalogue& catalogue;
  StatisticsPool& statistics;  // every viewer's statistics
  // Where a viewer's snapshot is taken: a storer, never a network thread.
  std::function<net::io_context&()> storerForConnection;
  std::function<void(const std::string&)> log;
};

// A viewer on the socket of the upgrade request that opened it, on the
// socket's context for its whole life. viewer is its place among the viewers,
// taken before the upgrade and given back when the session ends.
void startWebSocketSession(ViewerServices& services, tcp::socket socket, std::string peer,
                           http::request<http::string_body> upgrade, Ticket viewer);

}  // namespace wzdisplay
