// The server's three kinds of connection. Each runs on the context of the
// socket it is given and keeps itself alive for as long as its peer is there.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "Server.h"

namespace wzdisplay {

// The names the sessions speak in, beside net and tcp of ServerState.h.
namespace beast = boost::beast;
namespace http = beast::http;

// A display-protocol client: reads packets and stores them in the catalogue.
// Its slot is already registered for admission; the session removes it when it ends.
void startProtocolSession(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string peer,
                          std::shared_ptr<struct ClientSlot> slot);
// An HTTP client: the viewer's files, the image list, pixels and EXR export;
// hands a WebSocket upgrade on to a viewer link (ViewerLink.h).
// place: its count among the server's HTTP connections, given back when it ends.
void startHttpSession(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string peer,
                      std::shared_ptr<void> place);

}  // namespace wzdisplay
