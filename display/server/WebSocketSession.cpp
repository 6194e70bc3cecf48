#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Compare.h"
#include "Progress.h"
#include "ServerState.h"
#include "Sessions.h"
#include "Snapshots.h"
#include "Statistics.h"
#include "Tiles.h"
#include "ViewOrder.h"
#include "ViewerRequests.h"
#include "ViewerWire.h"

namespace wzdisplay {

namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// A round of tiles starts at most this often, so that a page is sent the
// newest state of what changed at about its frame rate, never a backlog.
constexpr auto tileRoundInterval = std::chrono::milliseconds(16);
// The images' live state is pushed at most this often while it changes.
constexpr auto stateInterval = std::chrono::milliseconds(250);
// The difference's statistics are pushed at most this often while they change,
// computed in slices of at most differenceSlice so that other connections on
// the thread are not kept waiting.
constexpr auto differenceInterval = std::chrono::milliseconds(250);
constexpr auto differenceSlice = std::chrono::milliseconds(4);
// Answers (pixels, pongs, errors) waiting to be written; a page asking faster
// than it reads loses the oldest.
constexpr std::size_t maxReplies = 32;
constexpr std::size_t maxViewChannels = 4;
// Views are taken at most this often; the newest of those that come meanwhile wins.
constexpr auto viewInterval = std::chrono::milliseconds(8);
// Tiles a view shows at most: 64 x 64 tiles of 256 pixels, a screen of 16384 pixels square.
constexpr std::int32_t maxVisibleTiles = 4096;

double serverTimeMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the page looks at: an image's channels at a level, over a rectangle,
// maybe compared with a reference. Flip and wipe send both images' tiles: the
// reference's are numbered after the image's, from level.tileCount().
struct View {
  std::uint32_t number = 0;
  std::uint32_t image = 0;  // 0: none
  std::vector<int> channels;
  std::uint32_t reference = 0;  // 0: none
  std::vector<int> referenceChannels;
  CompareMode mode = CompareMode::none;
  LevelGeometry level{0, 0, 0};
  LevelGeometry::Range visible;
  bool sameContent(const View& other) const {
    // Flip and wipe are the same tiles; the page chooses what to show.
    const auto content = [](CompareMode m) { return sendsBothImages(m) ? CompareMode::flip : m; };
    return image == other.image && channels == other.channels && level.level == other.level.level &&
           reference == other.reference && content(mode) == content(other.mode);
  }
  std::int32_t tileSlots() const { return level.tileCount() * (sendsBothImages(mode) ? 2 : 1); }
  bool isVisible(std::int32_t tile) const {
    if (level.tilesX == 0) return false;
    tile %= level.tileCount();
    const std::int32_t tx = tile % level.tilesX, ty = tile / level.tilesX;
    return tx >= visible.x0 && tx < visible.x1 && ty >= visible.y0 && ty < visible.y1;
  }
};

// One viewer on /ws: the catalogue, the images' live state, and tiles of the
// view it asked for.
class WebSocketSession : public CatalogueObserver, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(Server::Impl& server, tcp::socket socket, std::string peer)
      : m_server(server),
        m_ws(std::move(socket)),
        m_peer(std::move(peer)),
        m_tileTimer(m_ws.get_executor()),
        m_stateTimer(m_ws.get_executor()),
        m_differenceTimer(m_ws.get_executor()),
        m_viewTimer(m_ws.get_executor()) {
    ++m_server.viewers;  // checked against the limit at the upgrade
  }

  ~WebSocketSession() override {
    --m_server.viewers;
    if (m_accepted) m_server.log("viewer " + m_peer + " disconnected");
  }

  void run(http::request<http::string_body> request) {
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Small messages (state, pixel values, the last part of a tile) go at once.
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ignored);
    m_ws.auto_fragment(false);
    m_ws.read_message_max(64 * 1024);
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->m_accepted = true;
      self->m_server.log("viewer " + self->m_peer + " connected");
      self->m_server.catalogue.addObserver(self);
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->poke();
      }
      self->read();
    });
  }

  void catalogueChanged() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_catalogueDirty = true;
    m_stateDirty = true;
    poke();
  }

  void pixelsChanged(std::uint32_t imageId, const Rect& rect) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool wasIdle = !m_stateDirty;
    m_stateDirty = true;
    bool more = false;
    if (m_statistics && (imageId == m_view.image || (m_view.reference != 0 && imageId == m_view.reference))) {
      m_statistics->changed();
    }
    const bool ofReference = m_view.reference != 0 && imageId == m_view.reference;
    if (ofReference || (m_view.reference != 0 && imageId == m_view.image)) {
      m_difference.markChanged(rect);
      more |= m_difference.active();
    }
    // The reference's own tiles in flip and wipe come after the image's; a difference's are the image's.
    const bool ofImage = imageId == m_view.image || (ofReference && !sendsBothImages(m_view.mode));
    for (const std::int32_t slot0 :
         {ofImage ? 0 : -1, ofReference && sendsBothImages(m_view.mode) ? m_view.level.tileCount() : -1}) {
      if (slot0 < 0) continue;
      const double now = serverTimeMs();
      const Rect changed = levelRectOf(m_view.level, rect);
      const auto range = m_view.level.tilesTouching(rect);
      // A tile out of sight is only forgotten: the page's copy is stale, and it is sent
      // again if it comes into view. Looked for among those sent or those touched, whichever
      // are fewer, so that a change across a very wide image costs what the view holds.
      const auto inRange = [&](std::int32_t place) {
        const std::int32_t tx = place % m_view.level.tilesX, ty = place / m_view.level.tilesX;
        return tx >= range.x0 && tx < range.x1 && ty >= range.y0 && ty < range.y1;
      };
      const std::int64_t touched = std::int64_t{range.x1 - range.x0} * (range.y1 - range.y0);
      if (static_cast<std::int64_t>(m_sent.size()) < touched) {
        std::vector<std::int32_t> stale;
        m_sent.forEach([&](std::int32_t tile) {
          if (tile >= slot0 && tile - slot0 < m_view.level.tileCount() && inRange(tile - slot0) &&
              !m_view.isVisible(tile))
            stale.push_back(tile);
        });
        for (const std::int32_t tile : stale) m_sent.erase(tile);
      } else {
        for (std::int32_t ty = range.y0; ty < range.y1; ++ty) {
          for (std::int32_t tx = range.x0; tx < range.x1; ++tx) {
            const std::int32_t tile = slot0 + ty * m_view.level.tilesX + tx;
            if (!m_view.isVisible(tile)) m_sent.erase(tile);
          }
        }
      }
      const LevelGeometry::Range seen{
          std::max(range.x0, m_view.visible.x0), std::max(range.y0, m_view.visible.y0),
          std::min(range.x1, m_view.visible.x1), std::min(range.y1, m_view.visible.y1)};
      for (std::int32_t ty = seen.y0; ty < seen.y1; ++ty) {
        for (std::int32_t tx = seen.x0; tx < seen.x1; ++tx) {
          const std::int32_t tile = slot0 + ty * m_view.level.tilesX + tx;
          more |= m_dirty.insert(tile);
          Pending& pending = m_pending[tile];
          if (pending.changedAt == 0) pending.changedAt = now;
          // The page has the rest of a tile it was sent: only the changed cells go.
          pending.cells |=
              m_sent.contains(tile) ? cellsTouching(m_view.level.tileRect(tx, ty), changed) : allCells;
        }
      }
    }
    if (more || wasIdle) poke();
  }

 private:
  // Called with m_mutex held, from any thread: runs pump() on the session's own.
  void poke() {
    if (m_pumpQueued || m_closed) return;
    m_pumpQueued = true;
    net::post(m_ws.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  void read() {
    m_ws.async_read(m_readBuffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_closed = true;
        self->m_tileTimer.cancel();
        self->m_stateTimer.cancel();
        self->m_differenceTimer.cancel();
        self->m_viewTimer.cancel();
        return;
      }
      if (self->m_ws.got_text()) self->onMessage(beast::buffers_to_string(self->m_readBuffer.data()));
      self->m_readBuffer.consume(self->m_readBuffer.size());
      self->read();
    });
  }

  void reply(std::string text) {
    if (m_replies.size() >= maxReplies) m_replies.pop_front();
    m_replies.push_back(std::move(text));
    poke();
  }

  void error(const std::string& what) { reply(errorJson(what)); }

  void onMessage(const std::string& text) {
    namespace kind = protocol::messageType;
    const auto message = nlohmann::json::parse(text, nullptr, false);
    const std::string_view type = messageType(message);
    if (type.empty()) return;
    if (type == kind::view) return queueView(message);
    // What came after a view is answered after it.
    applyQueuedView();
    if (type == kind::statistics) {
      setStatistics(message);
    } else if (type == kind::pixel) {
      answerPixel(message);
    } else if (type == kind::snapshot) {
      takeSnapshot(message);
    } else if (type == kind::ping) {
      const auto t = message.find("t");
      std::string pong = pongJson(serverTimeMs(), t != message.end() ? &*t : nullptr);
      std::lock_guard<std::mutex> lock(m_mutex);
      reply(std::move(pong));
    }
  }

  // Copied on a storer, as a reload is read, never on a network thread; one under way at a
  // time, so that a page cannot queue copies faster than they are made.
  void takeSnapshot(const nlohmann::json& message) {
    if (m_snapshotUnderWay) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return reply(snapshotBusyAnswer(message));
    }
    m_snapshotUnderWay = true;
    net::post(m_server.storerForConnection(), [self = shared_from_this(), message] {
      std::string answer;
      try {
        answer = snapshotAnswer(self->m_server.catalogue, message);
      } catch (const std::exception& e) {
        // The storer goes on; this viewer is told.
        answer = snapshotFailedAnswer(e.what());
      }
      net::post(self->m_ws.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->m_snapshotUnderWay = false;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->reply(std::move(answer));
      });
    });
  }

  // A view is taken at once when none was for a while; else the newest of those that come
  // meanwhile is taken once the while is over, so that a page sending views faster than
  // it can be sent tiles costs what one view a while does. On the session's thread.
  void queueView(const nlohmann::json& message) {
    m_queuedView = message;
    if (m_viewTimerArmed) return;
    const auto now = Clock::now();
    if (now - m_viewTaken >= viewInterval) return applyQueuedView();
    m_viewTimerArmed = true;
    m_viewTimer.expires_at(m_viewTaken + viewInterval);
    m_viewTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->m_viewTimerArmed = false;
      self->applyQueuedView();
    });
  }

  void applyQueuedView() {
    if (m_queuedView.is_null()) return;
    const nlohmann::json message = std::move(m_queuedView);
    m_queuedView = nullptr;
    m_viewTaken = Clock::now();
    setView(message);
  }

  static bool readInt(const nlohmann::json& message, const char* name, std::int64_t low, std::int64_t high,
                      std::int64_t& value) {
    const auto it = message.find(name);
    if (it == message.end() || !it->is_number_integer()) return false;
    value = it->get<std::int64_t>();
    return value >= low && value <= high;
  }

  // {"type":"view","view":N,"image":ID,"channels":[...],"rect":[x,y,w,h],"level":L,"reference":ID,
  // "mode":M}; an image of null or 0 stops the tiles. A reference and a mode compare the image with
  // another (see Compare.h); null for either shows the image alone.
  void setView(const nlohmann::json& message) {
    View view;
    std::int64_t number = 0;
    readInt(message, "view", 0, std::numeric_limits<std::uint32_t>::max(), number);
    view.number = static_cast<std::uint32_t>(number);
    std::int64_t id = 0;
    ImagePtr image;
    if (message.contains("image") && !message["image"].is_null()) {
      if (!readInt(message, "image", 1, std::numeric_limits<std::uint32_t>::max(), id)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return error("view: \"image\" must be an image id");
      }
      image = m_server.catalogue.find(static_cast<std::uint32_t>(id));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!image) {
      // No image (or one just dropped: the catalogue message tells the page).
      m_view = View{};
      m_view.number = view.number;
      m_dirty.reset(0);
      m_sent.reset(0);
      m_pending.clear();
      m_round.clear();
      m_parts.clear();
      watchStatistics(nullptr);
      m_difference.reset(ComparedView{});
      return;
    }
    const auto channels = message.find("channels");
    if (channels == message.end() || !channels->is_array() || channels->empty() ||
        channels->size() > maxViewChannels) {
      return error("view: \"channels\" must name one to four channels");
    }
    for (const auto& name : *channels) {
      const int index = name.is_string() ? image->channelIndex(name.get<std::string>()) : -1;
      if (index < 0) return error("view: image " + std::to_string(id) + " has no channel " + name.dump());
      if (std::find(view.channels.begin(), view.channels.end(), index) != view.channels.end())
        return error("view: \"channels\" names the channel " + name.dump() + " twice");
      view.channels.push_back(index);
    }
    ComparedView compared{image, view.channels, nullptr, {}, CompareMode::none};
    std::string why;
    if (!readComparison(message, m_server.catalogue, compared, why)) return error(why);
    view.mode = compared.mode;
    view.reference = compared.reference ? compared.reference->id : 0;
    view.referenceChannels = compared.referenceChannels;
    std::int64_t level = 0;
    if (!readInt(message, "level", 0, maxLevel, level)) return error("view: \"level\" must be 0 to 12");
    const auto rect = message.find("rect");
    if (rect == message.end() || !rect->is_array() || rect->size() != 4 ||
        !std::all_of(rect->begin(), rect->end(),
                     [](const nlohmann::json& v) { return v.is_number_integer(); })) {
      return error("view: \"rect\" must be [x, y, width, height] in image pixels");
    }
    // Each number clamped before any sum: x and y to within an image's width of the image, the
    // sizes to the image's, so that no page's numbers overflow.
    const auto clamped = [](const nlohmann::json& v, std::int64_t low, std::int64_t high) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return high;
      return std::clamp<std::int64_t>(v.get<std::int64_t>(), low, high);
    };
    const std::int64_t width = image->width, height = image->height;
    const std::int64_t x = clamped((*rect)[0], -width, width), y = clamped((*rect)[1], -height, height);
    const std::int64_t w = clamped((*rect)[2], 0, width), h = clamped((*rect)[3], 0, height);
    const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, width),
                       y0 = std::clamp<std::int64_t>(y, 0, height);
    const std::int64_t x1 = std::clamp<std::int64_t>(x + w, 0, width);
    const std::int64_t y1 = std::clamp<std::int64_t>(y + h, 0, height);
    view.image = image->id;
    view.level = LevelGeometry(image->width, image->height,
                               std::min(static_cast<int>(level), coarsestLevel(image->width, image->height)));
    view.visible = view.level.tilesTouching(Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                                 static_cast<std::int32_t>(x1 - x0),
                                                 static_cast<std::int32_t>(y1 - y0)});
    // No screen shows more tiles than this: a larger rectangle is cut from its top left, so that
    // a view costs what a screen of tiles does whatever it asks for.
    const std::int32_t across = std::min(view.visible.x1 - view.visible.x0, maxVisibleTiles);
    view.visible.x1 = view.visible.x0 + across;
    view.visible.y1 =
        view.visible.y0 + std::min(view.visible.y1 - view.visible.y0, maxVisibleTiles / std::max(1, across));
    if (!view.sameContent(m_view)) {
      // Other pixels altogether: the page holds none of them.
      m_sent.reset(view.tileSlots());
      m_dirty.reset(view.tileSlots());
      m_pending.clear();
      m_round.clear();
      m_parts.clear();
    }
    if (view.image != m_view.image) m_stateDirty = true;  // its progress comes with the next state
    // The statistics are of the full-resolution pixels: a new level or rectangle keeps them.
    // Another mode sends them again, named for it, even where the figures are the same.
    const bool otherContent = view.image != m_view.image || view.reference != m_view.reference ||
                              view.channels != m_view.channels || view.mode != m_view.mode;
    if (otherContent) m_difference.reset(compared);
    m_view = view;
    if (otherContent) {
      m_referenceImage = compared.reference;
      watchStatistics(image);
    }
    for (std::int32_t slot0 = 0; slot0 < view.tileSlots(); slot0 += view.level.tileCount()) {
      for (std::int32_t ty = view.visible.y0; ty < view.visible.y1; ++ty) {
        for (std::int32_t tx = view.visible.x0; tx < view.visible.x1; ++tx) {
          const std::int32_t tile = slot0 + ty * view.level.tilesX + tx;
          if (!m_sent.contains(tile)) {
            m_dirty.insert(tile);
            m_pending[tile].cells = allCells;
          }
        }
      }
    }
    poke();
  }

  // {"type":"statistics","on":true|false}: whether the page wants its view's statistics (off at first).
  void setStatistics(const nlohmann::json& message) {
    const bool wanted = readStatisticsOn(message);
    std::uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_statisticsOn = wanted;
      id = m_view.image;
    }
    // Looked up outside the session's lock, as setView does.
    const ImagePtr image = wanted && id ? m_server.catalogue.find(id) : nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_view.image == id) watchStatistics(image);  // else the newer view has seen to it
  }

  // With m_mutex held: the statistics of the view's channels of the image (null: none), computed
  // on the feed's thread; each replaces the one not yet sent.
  void watchStatistics(const ImagePtr& image) {
    if (!image || !m_statisticsOn) {
      if (m_statistics) m_statistics->watch({});
      m_statisticsOut.clear();
      return;
    }
    if (!m_statistics) {
      std::weak_ptr<WebSocketSession> weak = shared_from_this();
      m_statistics = std::make_unique<StatisticsFeed>(m_server.statistics, [weak](std::string message) {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_statisticsOut = std::move(message);
        self->poke();
      });
    }
    StatisticsFeed::Job job;
    job.view = m_view.number;
    job.image = image->id;
    for (const int c : m_view.channels) job.names.push_back(image->channels[static_cast<std::size_t>(c)]);
    job.width = image->width;
    job.height = image->height;
    job.values = imageValues(image, m_view.channels);
    // Comparing with a difference: the statistics are the difference's, over the common pixels.
    const ImagePtr reference = m_referenceImage.lock();
    if (reference && m_view.mode != CompareMode::none && !sendsBothImages(m_view.mode)) {
      const Rect common = commonRect(*image, *reference);
      job.width = common.width;
      job.height = common.height;
      job.values =
          fullResolutionValues({image, m_view.channels, reference, m_view.referenceChannels, m_view.mode});
    }
    std::weak_ptr<Image> weakImage = image;
    job.revision = [weakImage] {
      const ImagePtr held = weakImage.lock();
      if (!held) return std::uint64_t{0};
      std::lock_guard<std::mutex> lock(held->mutex);
      return held->revision;
    };
    m_statistics->watch(std::move(job));
  }

  // {"type":"pixel","image":ID,"x":X,"y":Y,"request":N}: every channel's exact value there; with
  // "reference":ID, the reference's too, as "referenceValues" (null outside it).
  void answerPixel(const nlohmann::json& message) {
    const PixelRequest asked = readPixelRequest(message);
    PixelAnswer answer;
    answer.request = asked.request;
    const std::int32_t x = asked.x, y = asked.y;
    const ImagePtr image = asked.valid ? m_server.catalogue.find(asked.image) : nullptr;
    if (!image || x >= image->width || y >= image->height) {
      answer.error = !asked.valid ? "pixel: \"image\", \"x\" and \"y\" must be given" : "no such pixel";
    } else {
      answer.image = asked.image;
      answer.x = x;
      answer.y = y;
      const auto at =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(image->width) + static_cast<std::size_t>(x);
      {
        std::lock_guard<std::mutex> lock(image->mutex);
        for (const auto& plane : image->planes) answer.values.push_back(plane[at]);
        answer.revision = image->revision;
      }
      if (asked.reference) {
        // After the image's lock is let go: never two images' locks at once.
        const ImagePtr reference = m_server.catalogue.find(*asked.reference);
        answer.reference = asked.reference;
        if (reference && x < reference->width && y < reference->height) {
          const auto there = static_cast<std::size_t>(y) * static_cast<std::size_t>(reference->width) +
                             static_cast<std::size_t>(x);
          std::vector<float> referenceValues;
          std::lock_guard<std::mutex> lock(reference->mutex);
          for (const auto& plane : reference->planes) referenceValues.push_back(plane[there]);
          answer.referenceValues = std::move(referenceValues);
        }
      }
    }
    std::string text = pixelJson(answer);
    std::lock_guard<std::mutex> lock(m_mutex);
    reply(std::move(text));
  }

  // On the session's thread: arms the timers that are due and writes the next
  // message, if none is being written.
  void pump() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pumpQueued = false;
    if (m_closed) return;
    if (m_stateDirty && !m_stateTimerArmed) armStateTimer();
    if (!m_differenceArmed && m_difference.active() && m_difference.pending()) armDifferenceTimer();
    if (m_writing) return;

    if (m_catalogueDirty) {
      m_catalogueDirty = false;
      lock.unlock();
      const auto drops = m_server.catalogue.drops();
      return write(catalogueJson(m_server.catalogue.list(), "catalogue", &drops), true);
    }
    if (!m_replies.empty()) {
      std::string text = std::move(m_replies.front());
      m_replies.pop_front();
      lock.unlock();
      return write(std::move(text), true);
    }
    if (!m_stateOut.empty()) {
      std::string text = std::move(m_stateOut);
      m_stateOut.clear();
      lock.unlock();
      return write(std::move(text), true);
    }
    if (!m_progressOut.empty()) {
      std::string text = std::move(m_progressOut);
      m_progressOut.clear();
      lock.unlock();
      return write(std::move(text), true);
    }
    if (!m_statisticsOut.empty()) {
      std::string text = std::move(m_statisticsOut);
      m_statisticsOut.clear();
      lock.unlock();
      return write(std::move(text), true);
    }
    if (!m_differenceOut.empty()) {
      std::string text = std::move(m_differenceOut);
      m_differenceOut.clear();
      lock.unlock();
      return write(std::move(text), true);
    }
    if (m_round.empty() && m_parts.empty() && !m_dirty.empty()) {
      const auto now = Clock::now();
      if (now - m_roundStarted >= tileRoundInterval) {
        m_round = m_dirty.take();
        m_roundStarted = now;
        orderRound(m_round, changedAtOf(), m_view.level, m_view.visible);
      } else if (!m_tileTimerArmed) {
        m_tileTimerArmed = true;
        m_tileTimer.expires_at(m_roundStarted + tileRoundInterval);
        m_tileTimer.async_wait([self = shared_from_this()](beast::error_code) {
          std::lock_guard<std::mutex> lock(self->m_mutex);
          self->m_tileTimerArmed = false;
          self->poke();
        });
      }
    }
    for (;;) {
      if (m_parts.empty()) {
        if (m_round.empty()) return;
        if (changedAtOf()(m_round.front()) == 0) changesAhead();
        const std::int32_t tile = m_round.front();
        m_round.erase(m_round.begin());
        // Everything it has pending goes now, read when its frame is made: a tile still dirty
        // from after the round began need not go again.
        Pending pending;
        if (const auto it = m_pending.find(tile); it != m_pending.end()) {
          pending = it->second;
          m_pending.erase(it);
        }
        const double changedAt = pending.changedAt;
        const std::uint64_t cells = pending.cells;
        m_dirty.erase(tile);
        if (!m_view.isVisible(tile)) {
          // Panned away before it went: what the page has of it is stale.
          m_sent.erase(tile);
          continue;
        }
        m_sent.insert(tile);
        const std::int32_t place = tile % m_view.level.tileCount();
        const Rect whole = m_view.level.tileRect(place % m_view.level.tilesX, place / m_view.level.tilesX);
        for (const Rect& r : framedParts(cellRects(whole, cells ? cells : allCells)))
          m_parts.push_back({tile, r, changedAt});
        continue;
      }
      const Part part = m_parts.front();
      m_parts.pop_front();
      if (!m_view.isVisible(part.tile)) continue;
      const View view = m_view;
      lock.unlock();
      std::string frame = tileFrame(view, part.tile, part.rect, part.changedAt);
      if (!frame.empty()) return write(std::move(frame), false);
      lock.lock();
    }
  }

  // The rectangle around a tile's changed parts instead of each, where it holds at most twice
  // their pixels: a frame costs the page far more than its bytes, and what the rectangle
  // holds beside them is only sent again as it is.
  static std::vector<Rect> framedParts(std::vector<Rect> parts) {
    if (parts.size() < 2) return parts;
    std::int64_t pixels = 0;
    Rect box = parts.front();
    for (const Rect& r : parts) {
      pixels += std::int64_t{r.width} * r.height;
      const std::int32_t x1 = std::max(box.x + box.width, r.x + r.width);
      const std::int32_t y1 = std::max(box.y + box.height, r.y + r.height);
      box.x = std::min(box.x, r.x);
      box.y = std::min(box.y, r.y);
      box.width = x1 - box.x;
      box.height = y1 - box.y;
    }
    if (std::int64_t{box.width} * box.height > 2 * pixels) return parts;
    return {box};
  }

  // With m_mutex held, when what is left of the round only fills a new view: changes that
  // came meanwhile join it at once rather than after it, which at a render's start (a
  // screenful of tiles to make and send) would hold the first buckets back.
  void changesAhead() {
    if (m_dirty.empty() || Clock::now() - m_roundStarted < tileRoundInterval) return;
    std::vector<std::int32_t> fresh = m_dirty.take();
    // A tile both in the round and changed again goes once, with all its cells.
    const std::unordered_set<std::int32_t> isFresh(fresh.begin(), fresh.end());
    for (const std::int32_t tile : m_round) {
      if (isFresh.count(tile) == 0) fresh.push_back(tile);
    }
    m_round = std::move(fresh);
    m_roundStarted = Clock::now();
    orderRound(m_round, changedAtOf(), m_view.level, m_view.visible);
  }

  // The tile's newest pixels, or nothing if the image has gone.
  // `part` is in the level's pixels; empty: the whole tile.
  std::string tileFrame(const View& view, std::int32_t tile, Rect part, double changedAt) {
    const ImagePtr image = m_server.catalogue.find(view.image);
    if (!image) return {};
    ComparedView compared{image, view.channels, nullptr, view.referenceChannels, view.mode};
    if (view.reference) {
      // A reference dropped mid-view: nothing is sent until the page asks for another view.
      compared.reference = m_server.catalogue.find(view.reference);
      if (!compared.reference) return {};
    }
    const bool ofReference = tile >= view.level.tileCount();
    tile %= view.level.tileCount();
    TileHeader header;
    header.kind = ofReference ? referenceTileKind : imageTileKind;
    header.imageId = ofReference ? view.reference : view.image;
    header.level = view.level.level;
    header.tx = tile % view.level.tilesX;
    header.ty = tile / view.level.tilesX;
    const Rect r = view.level.tileRect(header.tx, header.ty);
    header.width = r.width;
    header.height = r.height;
    header.view = view.number;
    header.changedAt = changedAt;
    part = intersect(part, r);
    if (part.width <= 0 || part.height <= 0) part = r;
    header.part = Rect{part.x - r.x, part.y - r.y, part.width, part.height};
    // Levels below full resolution come from each image's cache, made for the first viewer
    // that asks (counted against the catalogue's limit); without it, from the full planes.
    if (view.level.level > 0) {
      for (const ImagePtr& held : {compared.image, compared.reference}) {
        if (held && held->levelBytes.load() == 0) m_server.catalogue.addLevels(held);
      }
    }
    ViewValues pixels;
    try {
      pixels = viewPixels(compared, ofReference ? ViewSide::reference : ViewSide::shown, view.level, part);
    } catch (const std::exception& e) {
      // This tile goes unsent; the page asks again with its next view.
      m_server.log("viewer " + m_peer + ": a tile of image " + std::to_string(view.image) +
                   " could not be made: " + e.what());
      return {};
    }
    std::vector<float> values = std::move(pixels.values);
    header.revision = pixels.revision;
    // Nothing drawn yet: the page is told the tile is all zeros, in a header alone, so that
    // a render's first bucket is not queued behind a view's worth of them.
    if (!pixels.drawn) {
      header.part = Rect{};
      values.clear();
    }
    // A whole tile of zeros (not drawn into yet) goes as the header alone, too.
    if (header.part.width == r.width && header.part.height == r.height &&
        std::all_of(values.begin(), values.end(), [](float v) {
          std::uint32_t bits;
          std::memcpy(&bits, &v, 4);
          return bits == 0;
        })) {
      header.part = Rect{};
      values.clear();
    }
    header.serverTime = serverTimeMs();
    return makeTileFrame(header, values, view.channels.size());
  }

  // With m_mutex held. The list is read on the timer's turn, outside the lock.
  void armStateTimer() {
    m_stateDirty = false;
    m_stateTimerArmed = true;
    m_stateTimer.expires_at(std::max(Clock::now(), m_stateSent + stateInterval));
    m_stateTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      std::string progress = self->progressOfShown();
      const auto now = millisecondsNow();
      const auto images = self->m_server.catalogue.list();
      std::string text = stateJson(images, now);
      bool drawing = false;
      std::string key;
      for (const auto& i : images) {
        const bool live = now - i.updated < drawingWindowMs;
        drawing |= live;
        key += std::to_string(i.id) + ':' + std::to_string(i.updated) + ':' + std::to_string(i.revision) +
               (live ? "+" : "-");
      }
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_stateTimerArmed = false;
      self->m_stateSent = Clock::now();
      // Sent only when something but the clock moved; "drawing" is looked at
      // again until every image has stopped.
      if (key != self->m_lastStateKey) {
        self->m_lastStateKey = std::move(key);
        self->m_stateOut = std::move(text);
      }
      if (!progress.empty()) self->m_progressOut = std::move(progress);
      if (drawing) self->m_stateDirty = true;
      self->poke();
    });
  }

  // The shown image's progress and newest marks, when it has new ones; on the state timer.
  std::string progressOfShown() {
    std::uint32_t shown;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      shown = m_view.image;
    }
    if (shown != m_progressImage) {
      m_progressImage = shown;
      m_progressSent = 0;
    }
    const ImagePtr image = shown ? m_server.catalogue.find(shown) : nullptr;
    return image ? progressJson(*image, m_progressSent, serverTimeMs, markWindowMs) : std::string();
  }

  // With m_mutex held. The statistics are computed on the timer's turn, outside the lock.
  void armDifferenceTimer() {
    m_differenceArmed = true;
    m_differenceTimer.expires_at(std::max(Clock::now(), m_differenceSent + differenceInterval));
    m_differenceTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->computeDifference();
    });
  }

  // A slice of the statistics; the next is posted behind whatever else the thread has to do.
  void computeDifference() {
    const bool done = m_difference.update(differenceSlice);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    if (!done) {
      net::post(m_ws.get_executor(), [self = shared_from_this()] { self->computeDifference(); });
      return;
    }
    m_differenceArmed = false;
    m_differenceSent = Clock::now();
    if (m_difference.active()) m_differenceOut = differenceJson(m_difference.totals(), m_view.number);
    poke();
  }

  void write(std::string message, bool text) {
    m_out = std::move(message);
    m_writing = true;
    m_ws.text(text);
    m_ws.async_write(net::buffer(m_out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_writing = false;
      if (ec) {
        self->m_closed = true;
        return;
      }
      self->poke();
    });
  }

  Server::Impl& m_server;
  websocket::stream<beast::tcp_stream> m_ws;
  std::string m_peer;
  beast::flat_buffer m_readBuffer;
  std::string m_out;
  bool m_accepted = false;
  net::steady_timer m_tileTimer;
  net::steady_timer m_stateTimer;

  std::mutex m_mutex;
  bool m_pumpQueued = false;
  bool m_writing = false;
  bool m_closed = false;
  bool m_catalogueDirty = true;
  std::deque<std::string> m_replies;

  View m_view;
  TileSet m_dirty;  // visible tiles whose newest pixels the page has not been sent
  TileSet m_sent;   // tiles the page holds as they are now
  struct Pending {
    double changedAt = 0;     // when its oldest change not yet sent was stored
    std::uint64_t cells = 0;  // its cells to send
  };
  std::unordered_map<std::int32_t, Pending> m_pending;  // of dirty tiles only
  std::function<double(std::int32_t)> changedAtOf() const {
    return [this](std::int32_t tile) {
      const auto it = m_pending.find(tile);
      return it == m_pending.end() ? 0.0 : it->second.changedAt;
    };
  }
  struct Part {
    std::int32_t tile;
    Rect rect;  // level pixels
    double changedAt;
  };
  std::deque<Part> m_parts;  // of the tile of the round being sent
  std::vector<std::int32_t> m_round;
  Clock::time_point m_roundStarted{};
  bool m_tileTimerArmed = false;

  bool m_stateDirty = true;
  bool m_stateTimerArmed = false;
  Clock::time_point m_stateSent{};
  std::string m_stateOut;
  std::string m_lastStateKey;
  std::string m_progressOut;          // the next progress message
  std::uint32_t m_progressImage = 0;  // on the state timer only: whose progress was sent,
  std::uint64_t m_progressSent = 0;   // and how many of its records

  DifferenceStatistics m_difference;  // of the view's comparison, if any
  net::steady_timer m_differenceTimer;
  bool m_differenceArmed = false;
  Clock::time_point m_differenceSent{};
  std::string m_differenceOut;
  std::weak_ptr<Image> m_referenceImage;  // the view's reference, for its statistics

  // On the session's thread only: the newest view not yet taken (null: none), and when one was.
  nlohmann::json m_queuedView;
  net::steady_timer m_viewTimer;
  bool m_viewTimerArmed = false;
  Clock::time_point m_viewTaken{};

  bool m_statisticsOn = false;
  std::string m_statisticsOut;                   // the newest, not yet sent
  bool m_snapshotUnderWay = false;               // on the session's thread
  std::unique_ptr<StatisticsFeed> m_statistics;  // last: its thread stops before the rest goes
};

}  // namespace

void startWebSocketSession(Server::Impl& server, tcp::socket socket, std::string peer,
                           http::request<http::string_body> upgrade) {
  std::make_shared<WebSocketSession>(server, std::move(socket), std::move(peer))->run(std::move(upgrade));
}

}  // namespace wzdisplay
