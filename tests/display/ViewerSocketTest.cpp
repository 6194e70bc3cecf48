// A viewer's socket as the link prepares it, on loopback: no Nagle, and on Linux a small
// limit on what may wait unsent in the kernel, so that a slow page's backlog stays in the
// tile scheduler, where newer pixels replace older ones.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ViewerSocket.h"

using namespace wzdisplay;
namespace net = boost::asio;
using tcp = net::ip::tcp;

TEST(ViewerSocket, PreparingBoundsTheUnsentBytesAndTurnsOffNagle) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();

  prepareViewerSocket(served);
  tcp::no_delay noDelay;
  served.get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
#ifdef __linux__
  EXPECT_EQ(unsentLimitOf(served), viewerUnsentBytes);
#else
  EXPECT_EQ(unsentLimitOf(served), 0u);
#endif
}
