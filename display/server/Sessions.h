// The server's three kinds of connection. Each runs on the context of the
// socket it is given and keeps itself alive for as long as its peer is there.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "Admission.h"
#include "Server.h"

namespace wzdisplay {

// The names the sessions speak in, beside net and tcp of ServerState.h.
namespace beast = boost::beast;
namespace http = beast::http;

// A display-protocol client: reads packets and stores them in the catalogue.
// ticket: its place among the protocol clients, given back when it ends.
void startProtocolSession(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string peer,
                          ProtocolTicket ticket);
// An HTTP client: the viewer's files, the image list, pixels and EXR export;
// hands a WebSocket upgrade on to a viewer session.
// place: its ticket among the server's HTTP connections, given back when it ends.
void startHttpSession(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string peer,
                      Ticket place);
// A viewer on /ws, from the upgrade request that opened it, with the viewer's
// ticket taken before the upgrade and held for as long as the session lives.
void startWebSocketSession(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string peer,
                           boost::beast::http::request<boost::beast::http::string_body> upgrade,
                           Ticket viewer);

}  // namespace wzdisplay
