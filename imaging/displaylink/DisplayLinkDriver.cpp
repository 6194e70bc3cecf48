#include "WZCoreImage/DisplayLinkDriver.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "ReceiverSupport.h"
#include "WZCoreImage/DisplayDriverRegistry.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace WZCoreImage {

namespace {

constexpr const char* typeNameText = "display";
constexpr const char* messageContext = "display";
constexpr std::chrono::seconds connectTimeout(5);
constexpr std::chrono::seconds closeTimeout(30);
// Large regions go out in bands of rows so that no packet outgrows the queue
// or the server's packet limit.
constexpr std::size_t maxPacketBytes = 16u << 20;
constexpr int defaultQueueBytes = 64 << 20;
constexpr int defaultWaitMilliseconds = 1000;

std::string defaultImageName() {
  static std::atomic<unsigned> counter(0);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "localhost");
  return boost::str(boost::format("%s-%d-%d") % host % getpid() % ++counter);
}

std::int32_t windowExtent(int min, int max, const char* what) {
  const long long extent = static_cast<long long>(max) - min + 1;
  if (extent < 1 || extent > std::numeric_limits<std::int32_t>::max()) {
    throw WZCore::Exception(boost::str(
        boost::format("display: the display window's %s is %d, not a usable size") % what % extent));
  }
  return static_cast<std::int32_t>(extent);
}

// The failure of a connection that was lost, as writeRegion or closeImage report it.
std::string lostConnection(const std::string& address, const std::string& why) {
  return boost::str(boost::format("display: lost the connection to %s: %s") % address % why);
}

// The line a display server that refuses a client sends before closing (it
// sends nothing else), as "the display server refused the connection: why";
// "" when there is none.
std::string refusal(int socket) {
  char text[512];
  ssize_t n;
  do {
    n = ::recv(socket, text, sizeof text, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  std::string line;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    line += c >= 0x20 && c != 0x7f ? static_cast<char>(c) : '?';
  }
  const std::string prefix = "wzdisplay: ";
  if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
  return boost::str(boost::format("the display server refused the connection: %s") % line);
}

// Why the display has closed or reset the connection, or "" while it may
// still be there. Looks without waiting: the display never sends on this
// connection but to refuse it, so data, the end of its stream or an error
// means it is gone. A plain write would not tell: the first one after the
// display closed still succeeds and its bytes are lost.
std::string connectionGone(int socket) {
  for (;;) {
    char byte;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      std::string refused = refusal(socket);
      return refused.empty() ? "the display sent data it should not" : refused;
    }
    if (n == 0) return "the display closed it";
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "";
    return std::error_code(errno, std::system_category()).message();
  }
}

// Writes every byte of the pieces, in as few calls as the kernel allows: the
// socket blocks, so that each call takes all it can instead of what fits in
// the send buffer at that moment. Empty when all went, else why not.
std::string sendAll(int socket, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category()).message();
    }
    while (first < pieces.size() && static_cast<std::size_t>(n) >= pieces[first].iov_len) {
      n -= static_cast<ssize_t>(pieces[first].iov_len);
      ++first;
    }
    if (n > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + n;
      pieces[first].iov_len -= static_cast<std::size_t>(n);
    }
  }
  return "";
}

// The receiver's settings, read and checked; SettingError for a refused one.
struct DisplaySettings {
  std::string host;
  int port = 0;
  std::string imageName;  // empty: a unique default
  bool acceptsRedraws = true;
  int queueBytes = defaultQueueBytes;
  int waitMilliseconds = defaultWaitMilliseconds;
};

DisplaySettings readSettings(const WZCore::CompoundData* p) {
  using ReceiverSupport::IntText;
  DisplaySettings settings;
  settings.host = ReceiverSupport::stringParameter(p, "displayHost", typeNameText).value_or("127.0.0.1");
  settings.port = ReceiverSupport::intParameter(p, "displayPort", typeNameText, IntText::Accepted)
                      .value_or(DisplayProtocol::defaultPort);
  if (settings.port < 1 || settings.port > 65535) {
    throw SettingError(boost::str(
        boost::format(
            "The \"%s\" receiver's parameter \"displayPort\" is %d, not a port number (1 to 65535).") %
        typeNameText % settings.port));
  }
  settings.imageName = ReceiverSupport::stringParameter(p, "imageName", typeNameText).value_or("");
  settings.acceptsRedraws = ReceiverSupport::boolParameter(p, "acceptsRedraws", typeNameText).value_or(true);
  settings.queueBytes = ReceiverSupport::intParameter(p, "displayQueueBytes", typeNameText, IntText::Accepted)
                            .value_or(defaultQueueBytes);
  settings.waitMilliseconds =
      ReceiverSupport::intParameter(p, "displayWaitMilliseconds", typeNameText, IntText::Accepted)
          .value_or(defaultWaitMilliseconds);
  if (settings.queueBytes < 1 || settings.waitMilliseconds < 0) {
    throw SettingError(
        boost::str(boost::format("The \"%s\" receiver's parameter \"displayQueueBytes\" must be positive and "
                                 "\"displayWaitMilliseconds\" not negative.") %
                   typeNameText));
  }
  return settings;
}

}  // namespace

struct DisplayLinkDriver::Connection {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
};

DisplayLinkDriver::DisplayLinkDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                                     const std::vector<std::string>& channelNames,
                                     const WZCore::ConstCompoundDataPtr& parameters)
    : DisplayDriver(displayWindow, dataWindow, channelNames) {
  const DisplaySettings settings = readSettings(parameters.get());
  const std::string& host = settings.host;
  const int port = settings.port;
  m_imageName = settings.imageName.empty() ? defaultImageName() : settings.imageName;
  m_acceptsRedraws = settings.acceptsRedraws;
  const int queueBytes = settings.queueBytes;
  const int waitMs = settings.waitMilliseconds;
  m_queueCapacity = static_cast<std::size_t>(queueBytes);
  m_queueWait = std::chrono::milliseconds(waitMs);
  m_address =
      boost::str(boost::format(host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d") % host % port);

  if (channelNames.empty()) throw WZCore::Exception("display: an image needs at least one channel");
  const std::int32_t width = windowExtent(displayWindow.min.x, displayWindow.max.x, "width");
  const std::int32_t height = windowExtent(displayWindow.min.y, displayWindow.max.y, "height");
  // Checked before connecting, so that a bad setup never reaches the server.
  DisplayProtocol::Buffer create;
  try {
    DisplayProtocol::appendCreateImage(create, true, m_imageName, width, height, channelNames);
  } catch (const std::length_error& e) {
    throw WZCore::Exception(boost::str(boost::format("display: %s") % e.what()));
  }

  m_connection = std::make_unique<Connection>();
  auto& socket = m_connection->socket;
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver resolver(m_connection->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) {
    throw WZCore::Exception(
        boost::str(boost::format("display: cannot resolve %s: %s") % m_address % ec.message()));
  }
  // Connect with a deadline: an unreachable host must not hang the render.
  ec = boost::asio::error::would_block;
  boost::asio::async_connect(socket, endpoints,
                             [&ec](const boost::system::error_code& result, const auto&) { ec = result; });
  m_connection->io.run_for(connectTimeout);
  if (ec == boost::asio::error::would_block) {
    boost::system::error_code ignored;
    socket.close(ignored);
    m_connection->io.restart();
    m_connection->io.run();
    ec = boost::asio::error::timed_out;
  }
  if (ec) {
    throw WZCore::Exception(boost::str(
        boost::format("display: cannot connect to %s: %s. wzdisplay must be running there: start it "
                      "with wzdisplay, or set \"displayHost\" and \"displayPort\" to where it runs.") %
        m_address % ec.message()));
  }
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // The connect left it non-blocking; the sender's writes block (see sendAll).
  socket.native_non_blocking(false, ec);
  if (ec) {
    throw WZCore::Exception(boost::str(boost::format("display: cannot set up the connection to %s: %s") %
                                       m_address % ec.message()));
  }
  m_socket = socket.native_handle();

  try {
    m_ring = WZCore::ZeroedBuffer(m_queueCapacity);
  } catch (const std::bad_alloc&) {
    // Without a ring every packet has bytes of its own: slower, the same otherwise.
  }
  Packet first;
  first.size = create.size();
  first.own.reset(new unsigned char[first.size]);
  first.data = first.own.get();
  std::memcpy(first.data, create.data(), first.size);
  m_queuedBytes = first.size;
  m_queue.push_back(std::move(first));
  m_sender = std::thread([this] { sendLoop(); });
}

DisplayLinkDriver::~DisplayLinkDriver() {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    closed = m_closed;
    m_closed = true;
  }
  if (!closed) drain();
  stop();
}

std::string DisplayLinkDriver::typeName() const { return typeNameText; }

bool DisplayLinkDriver::acceptsRedraws() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once closed, the descriptor may already belong to something else.
  if (m_failure.empty() && !m_closed) {
    const std::string gone = connectionGone(m_socket);
    if (!gone.empty()) m_failure = lostConnection(m_address, gone);
  }
  return m_failure.empty() && m_acceptsRedraws;
}

std::uint64_t DisplayLinkDriver::droppedRegions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

void DisplayLinkDriver::writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) {
  const long long boxWidth = static_cast<long long>(box.max.x) - box.min.x + 1;
  const long long boxHeight = static_cast<long long>(box.max.y) - box.min.y + 1;
  const std::size_t n = channelNames().size();
  if (boxWidth < 1 || boxHeight < 1) {
    // A bucket of no width or height arrives with no values: nothing to send.
    if (count == 0) return;
    throw WZCore::Exception(
        boost::str(boost::format("display: writeRegion was given an empty region with %d floats") % count));
  }
  const auto expected = static_cast<std::uint64_t>(boxWidth) * static_cast<std::uint64_t>(boxHeight) * n;
  if (count != expected || !data) {
    throw WZCore::Exception(boost::str(
        boost::format("display: writeRegion was given %d floats for a %dx%d region of %d channels, "
                      "which needs %d") %
        count % boxWidth % boxHeight % n % expected));
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_failure.empty()) {
      if (m_failureReported) return;
      m_failureReported = true;
      throw WZCore::Exception(m_failure);
    }
    if (m_closed) {
      throw WZCore::Exception(
          boost::str(boost::format("display: writeRegion after closeImage on %s") % m_imageName));
    }
  }

  const Imath::Box2i& window = displayWindow();
  const int minX = std::max(box.min.x, window.min.x), maxX = std::min(box.max.x, window.max.x);
  const int minY = std::max(box.min.y, window.min.y), maxY = std::min(box.max.y, window.max.y);
  if (minX > maxX || minY > maxY) return;  // wholly outside the display window

  const auto width = static_cast<std::int32_t>(maxX - minX + 1);
  const std::size_t rowStride = static_cast<std::size_t>(boxWidth) * n;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * n * sizeof(float);
  const std::size_t bandLimit = std::min(maxPacketBytes, m_queueCapacity);
  const int rowsPerBand =
      static_cast<int>(std::max<std::size_t>(1, bandLimit / std::max<std::size_t>(1, rowBytes)));
  for (int y = minY; y <= maxY; y += rowsPerBand) {
    const int rows = std::min(rowsPerBand, maxY - y + 1);
    const float* first = data + static_cast<std::size_t>(y - box.min.y) * rowStride +
                         static_cast<std::size_t>(minX - box.min.x) * n;
    const std::uint64_t size =
        DisplayProtocol::updateImageV3InterleavedSize(m_imageName, channelNames(), width, rows);
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      // The encoder refuses it, as it refuses any packet past the protocol's limit.
      DisplayProtocol::Buffer refused;
      DisplayProtocol::appendUpdateImageV3Interleaved(refused, false, m_imageName, channelNames(),
                                                      minX - window.min.x, y - window.min.y, width, rows,
                                                      first, rowStride);
    }
    Packet packet;
    if (!reserve(static_cast<std::size_t>(size), packet)) continue;
    try {
      DisplayProtocol::writeUpdateImageV3Interleaved(packet.data, false, m_imageName, channelNames(),
                                                     minX - window.min.x, y - window.min.y, width, rows,
                                                     first, rowStride);
    } catch (...) {
      std::lock_guard<std::mutex> lock(m_mutex);
      discardLocked(packet);
      throw;
    }
    enqueue(std::move(packet));
  }
}

bool DisplayLinkDriver::reserve(std::size_t size, Packet& packet) {
  bool firstDrop = false;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A packet larger than the whole queue still goes, alone.
    const auto hasRoom = [&] {
      return !m_failure.empty() || m_stopping || m_queuedBytes == 0 ||
             m_queuedBytes + size <= m_queueCapacity;
    };
    bool room = hasRoom();
    if (!room) {
      ++m_writersWaiting;
      room = m_room.wait_for(lock, m_queueWait, hasRoom);
      --m_writersWaiting;
    }
    if (!m_failure.empty() || m_stopping) return false;
    if (room) {
      m_queuedBytes += size;
      ++m_building;
      packet.size = size;
      packet.ringOffset = placeLocked(size);
      if (packet.ringOffset != noRing) {
        packet.data = m_ring.as<unsigned char>() + packet.ringOffset;
        return true;
      }
    } else {
      firstDrop = m_dropped++ == 0;
    }
  }
  if (firstDrop) {
    WZCore::msg(WZCore::MessageHandler::Warning, messageContext,
                boost::str(boost::format("the display at %s does not keep up; dropping regions of \"%s\"") %
                           m_address % m_imageName));
    return false;
  }
  if (!packet.size) return false;
  try {
    packet.own.reset(new unsigned char[size]);
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_mutex);
    discardLocked(packet);
    throw;
  }
  packet.data = packet.own.get();
  return true;
}

void DisplayLinkDriver::enqueue(Packet&& packet) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_failure.empty() || m_stopping) {
    // Lost while it was written: it was never queued, so failLocked left it counted.
    discardLocked(packet);
    return;
  }
  --m_building;
  m_queue.push_back(std::move(packet));
  if (m_senderWaiting) m_work.notify_one();
}

void DisplayLinkDriver::discardLocked(Packet& packet) {
  --m_building;
  m_queuedBytes -= packet.size;
  releaseLocked(packet);
  m_room.notify_all();
}

std::size_t DisplayLinkDriver::placeLocked(std::size_t size) {
  const std::size_t capacity = m_ring.size();
  if (size == 0 || size > capacity) return noRing;
  // The ring's packets lie from the first extent's offset to the last one's end, around the end
  // of the ring when the last lies before the first.
  std::size_t at = 0;
  if (!m_extents.empty()) {
    const Extent& oldest = m_extents.front();
    const Extent& newest = m_extents.back();
    const std::size_t end = newest.offset + newest.size;
    // While the sender keeps up, packets go round the ring's first m_hotBytes only, so that a
    // stream touches (and faults in) a few MiB that stay in cache instead of the whole ring; past
    // that span when the packets waiting need it.
    const std::size_t hot = std::min(capacity, m_hotBytes);
    if (newest.offset >= oldest.offset) {
      if (end + size <= hot) {
        at = end;
      } else if (oldest.offset >= std::max(size, hot / 2)) {
        at = 0;
      } else if (capacity - end >= size) {
        at = end;
      } else if (oldest.offset >= size) {
        at = 0;
      } else {
        return noRing;
      }
    } else if (oldest.offset - end >= size) {
      at = end;
    } else {
      // Wrapped too early for what waits: a wider span from now on, until the ring is idle again.
      m_hotBytes = std::min(capacity, 2 * std::max(m_hotBytes, hot));
      return noRing;
    }
  }
  m_extents.push_back({at, size, false});
  m_ringTouched = std::max(m_ringTouched, at + size);
  return at;
}

void DisplayLinkDriver::releaseLocked(Packet& packet) {
  if (packet.ringOffset == noRing) return;
  // Packets are sent in the order they were queued, which is nearly the order they were placed.
  for (auto& extent : m_extents) {
    if (extent.offset == packet.ringOffset && !extent.released) {
      extent.released = true;
      break;
    }
  }
  while (!m_extents.empty() && m_extents.front().released) m_extents.pop_front();
  packet.ringOffset = noRing;
  packet.data = nullptr;
}

void DisplayLinkDriver::sendLoop() {
  // Packets go out in batches, one gather write each, so that a stream of
  // small buckets costs few system calls and few wake-ups.
  // 1 MiB a write: well inside the ring's hot span, so that sent packets make room at its start
  // early; plain loopback sends measure fastest at this size too (BM_PlainSocketTcp).
  constexpr std::size_t batchBytes = 1u << 20;
  // What an idle ring keeps of the pages it has touched.
  constexpr std::size_t idleRingBytes = 4u << 20;
  std::vector<Packet> batch;
  std::vector<iovec> pieces;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (!m_stopping && m_queue.empty()) {
      if (m_extents.empty() && m_ringTouched > idleRingBytes && m_ring.mapped()) {
        // Nothing in the ring or being written into it: the pages a burst touched go back, and
        // the next packets start again at its beginning.
        ::madvise(m_ring.as<unsigned char>() + idleRingBytes, m_ringTouched - idleRingBytes, MADV_DONTNEED);
        m_ringTouched = idleRingBytes;
      }
      if (m_extents.empty()) m_hotBytes = hotRingBytes;
      m_senderWaiting = true;
      m_work.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
      m_senderWaiting = false;
    }
    if (!m_failure.empty()) {
      // Seen lost by acceptsRedraws() while this thread waited or wrote.
      failLocked(m_failure);
      return;
    }
    if (m_queue.empty()) return;
    std::size_t bytes = 0;
    while (!m_queue.empty() && (batch.empty() || bytes + m_queue.front().size <= batchBytes)) {
      bytes += m_queue.front().size;
      batch.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    m_sending = true;
    lock.unlock();
    std::string lost = connectionGone(m_socket);
    if (lost.empty()) {
      pieces.clear();
      for (auto& packet : batch) pieces.push_back({packet.data, packet.size});
      const std::string failed = sendAll(m_socket, pieces);
      if (!failed.empty()) {
        // A refusal's line may still be waiting to be read.
        lost = refusal(m_socket);
        if (lost.empty()) lost = failed;
      }
    }
    lock.lock();
    m_sending = false;
    m_queuedBytes -= bytes;
    for (auto& packet : batch) releaseLocked(packet);
    batch.clear();
    if (!lost.empty()) failLocked(lostConnection(m_address, lost));
    if (!m_failure.empty()) {
      failLocked(m_failure);
      return;
    }
    if (m_writersWaiting || m_queue.empty()) m_room.notify_all();
  }
}

void DisplayLinkDriver::failLocked(const std::string& reason) {
  if (m_failure.empty()) m_failure = reason;
  // Bytes in flight stay counted; the sender takes them off when its write returns.
  for (auto& packet : m_queue) {
    m_queuedBytes -= packet.size;
    releaseLocked(packet);
  }
  m_queue.clear();
  m_room.notify_all();
}

bool DisplayLinkDriver::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_writersWaiting;
  const bool done = m_room.wait_until(lock, deadline, [&] {
    return !m_failure.empty() || (m_queue.empty() && !m_sending && m_building == 0);
  });
  --m_writersWaiting;
  return done;
}

bool DisplayLinkDriver::drain() {
  const bool flushed = flush(std::chrono::steady_clock::now() + closeTimeout);
  bool lost;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    lost = !m_failure.empty();
  }
  // The sender may sit in a blocking write to a server that stopped reading.
  if (!flushed || lost) ::shutdown(m_socket, SHUT_RDWR);
  return flushed;
}

void DisplayLinkDriver::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  m_room.notify_all();
  if (m_sender.joinable()) m_sender.join();
  boost::system::error_code ignored;
  m_connection->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  m_connection->socket.close(ignored);
}

void DisplayLinkDriver::closeImage() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
  }
  const bool flushed = drain();
  stop();
  std::string error;
  std::uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped = m_dropped;
    if (!flushed) {
      error = boost::str(boost::format("display: the display at %s took too long to take \"%s\"") %
                         m_address % m_imageName);
      m_failureReported = true;
    } else if (!m_failure.empty() && !m_failureReported) {
      error = m_failure;
      m_failureReported = true;
    }
  }
  if (dropped) {
    WZCore::msg(
        WZCore::MessageHandler::Warning, messageContext,
        boost::str(boost::format("%d regions of \"%s\" were dropped: the display at %s did not keep up") %
                   dropped % m_imageName % m_address));
  }
  if (!error.empty()) throw WZCore::Exception(error);
}

namespace {
using Type = ReceiverParameter::Type;
DisplayDriverTypeDescription<DisplayLinkDriver> g_description(
    typeNameText,
    {{{"displayHost", Type::Text, "127.0.0.1", "the host wzdisplay (or another viewer) listens on"},
      {"displayPort", Type::Int, "14158", "its port; a text holding a number is taken too"},
      {"imageName", Type::Text, "HOST-PID-N", "the image's name in the viewer; by default unique per image"},
      {"acceptsRedraws", Type::Bool, "true",
       "draw the next render of an unchanged setup into the same image"},
      {"displayQueueBytes", Type::Int, "67108864", "how many bytes may wait to be sent (64 MiB)"},
      {"displayWaitMilliseconds", Type::Int, "1000",
       "how long a region waits for room in a full queue before it is dropped"}}},
    [](const WZCore::CompoundData* parameters) { readSettings(parameters); });
}  // namespace

}  // namespace WZCoreImage
