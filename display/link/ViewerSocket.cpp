/*
 * Tunes a viewer's TCP socket and reads back the kernel's cap on its unsent bytes; where
 * TCP_NOTSENT_LOWAT is not defined, only Nagle's algorithm is switched off and the cap reads as 0.
 */
#include "ViewerSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace wzdisplay {

void prepareViewerSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
#ifdef TCP_NOTSENT_LOWAT
  const int limit = static_cast<int>(viewerUnsentBytes);
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
#endif
}

std::size_t unsentLimitOf(boost::asio::ip::tcp::socket& socket) {
#ifdef TCP_NOTSENT_LOWAT
  int limit = 0;
  socklen_t size = sizeof limit;
  // A failed query gives 0 too, the same answer as no limit.
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &size) != 0) return 0;
  // The kernel's default, "no limit", reads as the largest value.
  return limit > 0 ? static_cast<std::size_t>(limit) : 0;
#else
  (void)socket;
  return 0;
#endif
}

}  // namespace wzdisplay
