// A viewer on /ws: the catalogue, the images' live state and progress, the
// statistics and differences of its view, and the tiles of the view it asked
// for, over one WebSocket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>

#include "Admission.h"
#include "Catalogue.h"
#include "Statistics.h"
#include "TileWorkers.h"

namespace wzdisplay {

// What a viewer's link uses of the server, which outlives every link.
struct LinkServices {
  Catalogue& catalogue;
  StatisticsPool& statistics;  // every viewer's statistics
  TileWorkers& tiles;          // where every viewer's tile frames are made
  std::function<void(const std::string&)> log;
  // Where snapshots are copied: a storer's context, never a network thread.
  std::function<boost::asio::io_context&()> storer;
};

// Runs on the context of the socket it is given, for as long as its peer is there. ticket:
// its place among the server's viewers, given back when the link ends.
void startWebSocketSession(LinkServices services, boost::asio::ip::tcp::socket socket, std::string peer,
                           boost::beast::http::request<boost::beast::http::string_body> upgrade,
                           Ticket ticket);

}  // namespace wzdisplay
