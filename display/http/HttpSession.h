// An HTTP client: the gate, the viewer's files, the image list, pixels,
// uploads, reloads and EXR exports; a WebSocket upgrade goes on to a viewer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Admission.h"
#include "Catalogue.h"
#include "ColourConfig.h"
#include "ExportWorkers.h"
#include "ExrFiles.h"
#include "RequestGate.h"
#include "ViewerLink.h"

namespace wzdisplay {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;

// What an HTTP client uses of the server; made when the server listens, and
// it outlives every client.
struct HttpServices {
  HttpServices(Catalogue& catalogue_, Admission& admission_, ExportWorkers& exports_,
               const LinkServices& viewers_, const HostRules& hostRules_)
      : catalogue(catalogue_),
        admission(admission_),
        exports(exports_),
        viewers(viewers_),
        hostRules(hostRules_) {}

  Catalogue& catalogue;
  Admission& admission;  // pixel reads, exports, uploads and viewers
  ExportWorkers& exports;
  const LinkServices& viewers;  // handed on at an upgrade
  const HostRules& hostRules;
  std::function<void(const std::string&)> log;
  // Where reloads and uploads are read and stored: a storer, never a network thread.
  std::function<net::io_context&()> storerForConnection;
  // The image read again from its file, in its place under a new id; null, with why, when it cannot be.
  std::function<ImagePtr(const ImagePtr&, std::string&)> reload;
  ExrReadLimits uploadLimits;  // what an uploaded file may declare
  const ColourConfig* colour = nullptr;  // the OpenColorIO config; null: none
  bool tokenRequired = true;
  std::string token;
  std::uint16_t httpPort = 0;  // in the token cookie's name
  // From the options:
  std::chrono::milliseconds clientTimeout{};
  std::uint64_t maxUploadBytes = 0;
  std::uint64_t minPacketRate = 0;  // the least rate an upload's body must keep
  // Tests: runs before each request is handled (given its target), and may throw as the handling could.
  std::function<void(const std::string&)> beforeHttpRequest;
};

// On the socket's context; place is its ticket among the HTTP connections,
// given back when it ends.
void startHttpSession(HttpServices& services, tcp::socket socket, std::string peer, Ticket place);

}  // namespace wzdisplay
