#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace wzdisplay {

// What may wait unsent in the kernel for a viewer's socket: a write of a tile completes
// only once less than this is left, and the tiles behind it wait as dirty tiles in the
// link's scheduler, where newer buckets replace older ones. About a bandwidth-delay
// product of a 10 Mbit/s link with 100 ms round trips (bench/viewer/viewer-latency.sh).
constexpr std::size_t viewerUnsentBytes = 128 * 1024;

// Readies a viewer's socket before its upgrade: small messages go at once (no Nagle),
// and the kernel holds at most viewerUnsentBytes unsent where it can be told to. Errors
// are ignored: the link works without either, only with more backlog.
void prepareViewerSocket(boost::asio::ip::tcp::socket& socket);

// The limit on unsent bytes the kernel applies to the socket, or 0 where there is none.
std::size_t unsentLimitOf(boost::asio::ip::tcp::socket& socket);

}  // namespace wzdisplay
