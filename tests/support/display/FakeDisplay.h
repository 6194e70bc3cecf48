// A loopback listener that stands in for a display server: it takes one
// client and records what it sends, or misbehaves on purpose.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplaytest {

// A port nobody listens on (taken, then given back).
inline std::uint16_t unusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class FakeDisplay {
 public:
  enum class Mode {
    Record,            // read everything until the client closes
    CloseAfterCreate,  // read the first packet, then reset the connection
    EndAfterCreate,    // read the first packet, then close the connection in order
    HoldThenRecord,    // read nothing until release(), then record
  };

  explicit FakeDisplay(Mode mode = Mode::Record)
      : m_mode(mode), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    m_port = m_acceptor.local_endpoint().port();
    m_thread = std::thread([this] { serve(); });
  }

  ~FakeDisplay() {
    release();
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_accepted) {
        // Nobody came: connect ourselves so that the blocking accept returns.
        lock.unlock();
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_port}, ec);
        socket.close(ec);
      }
    }
    m_thread.join();
  }

  std::uint16_t port() const { return m_port; }

  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

  // Waits (until the deadline at most) until at least `count` whole packets have arrived.
  bool waitForPackets(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return m_wholePackets >= count || m_done; }) &&
           m_wholePackets >= count;
  }

  // Waits (10 s at most) until the client has closed, then decodes what it
  // sent. The packets point into this object's bytes.
  std::vector<WZCoreImage::DisplayProtocol::Packet> packets() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_done; });
    std::vector<WZCoreImage::DisplayProtocol::Packet> result;
    WZCoreImage::DisplayProtocol::Limits limits;
    limits.maxPacketBytes = 1u << 30;
    std::size_t at = 0;
    while (at + 4 <= m_bytes.size()) {
      std::uint32_t length = 0;
      std::memcpy(&length, m_bytes.data() + at, 4);
      if (length < 5 || at + length > m_bytes.size()) break;
      WZCoreImage::DisplayProtocol::Packet packet;
      std::string reason;
      if (!WZCoreImage::DisplayProtocol::decodePacket(m_bytes.data() + at, length, limits, packet, reason)) {
        ADD_FAILURE() << "undecodable packet: " << reason;
        break;
      }
      result.push_back(std::move(packet));
      at += length;
    }
    EXPECT_EQ(at, m_bytes.size()) << "trailing bytes after the last whole packet";
    return result;
  }

 private:
  void serve() {
    boost::asio::ip::tcp::socket socket(m_io);
    boost::system::error_code ec;
    m_acceptor.accept(socket, ec);
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_accepted = true;
      if (m_mode == Mode::HoldThenRecord) m_changed.wait(lock, [&] { return m_released; });
    }
    std::vector<unsigned char> chunk(1 << 16);
    if (m_mode == Mode::CloseAfterCreate || m_mode == Mode::EndAfterCreate) {
      unsigned char header[4];
      boost::asio::read(socket, boost::asio::buffer(header), ec);
      std::uint32_t length = 0;
      std::memcpy(&length, header, 4);
      std::vector<unsigned char> rest(length > 4 ? length - 4 : 0);
      boost::asio::read(socket, boost::asio::buffer(rest), ec);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.assign(header, header + 4);
        m_bytes.insert(m_bytes.end(), rest.begin(), rest.end());
      }
      if (m_mode == Mode::CloseAfterCreate) {
        socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
      } else {
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
      socket.close(ec);
    } else {
      for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        countWholePacketsLocked();
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }

  // Walks the length prefixes of what arrived since the last whole packet.
  void countWholePacketsLocked() {
    const std::size_t before = m_wholePackets;
    for (;;) {
      if (m_wholeEnd + 4 > m_bytes.size()) break;
      std::uint32_t length = 0;
      std::memcpy(&length, m_bytes.data() + m_wholeEnd, 4);
      if (length < 4 || m_wholeEnd + length > m_bytes.size()) break;
      m_wholeEnd += length;
      ++m_wholePackets;
    }
    if (m_wholePackets != before) m_changed.notify_all();
  }

  Mode m_mode;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_accepted = false;
  bool m_released = false;
  bool m_done = false;
  std::vector<unsigned char> m_bytes;
  std::size_t m_wholeEnd = 0;      // the end of the last whole packet in m_bytes
  std::size_t m_wholePackets = 0;  // whole packets in m_bytes
};

}  // namespace wzdisplaytest
