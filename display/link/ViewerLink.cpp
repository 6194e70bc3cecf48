#include "ViewerLink.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "Compare.h"
#include "DifferenceFeed.h"
#include "Outbox.h"
#include "PixelAnswer.h"
#include "Snapshots.h"
#include "StateFeed.h"
#include "Statistics.h"
#include "TileFrames.h"
#include "TileScheduler.h"
#include "ViewRequest.h"
#include "ViewStatistics.h"
#include "ViewerRequests.h"
#include "ViewerSocket.h"
#include "ViewerWire.h"

namespace wzdisplay {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Views are taken at most this often; the newest of those that come meanwhile wins.
constexpr auto viewInterval = std::chrono::milliseconds(8);
// Tiles of one link made side by side on the tile workers: the socket of a fast link is
// not kept waiting for one tile's compression at a time (bench/viewer/viewer-latency.sh).
constexpr std::size_t tilesMadeAtOnce = 2;

double serverTimeMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One viewer's link. Its socket writes one message at a time, the next taken from the
// outbox in the order of its kinds and then the tile made last; the feeds fill the outbox
// when they have something, and the tile workers make the scheduler's next tile. m_mutex
// guards what the catalogue's observer calls, the statistics pool and the tile workers
// touch; the rest is on the link's thread only.
class ViewerLink : public CatalogueObserver, public std::enable_shared_from_this<ViewerLink> {
 public:
  ViewerLink(LinkServices services, tcp::socket socket, std::string peer, Ticket ticket)
      : m_services(std::move(services)),
        m_ticket(std::move(ticket)),
        m_ws(std::move(socket)),
        m_peer(std::move(peer)),
        m_tileTimer(m_ws.get_executor()),
        m_stateTimer(m_ws.get_executor()),
        m_differenceTimer(m_ws.get_executor()),
        m_viewTimer(m_ws.get_executor()) {
    m_outbox.mark(Outgoing::catalogue);  // the first thing a page is sent
  }

  ~ViewerLink() override {
    m_ticket.giveBack();  // its place is free by the time the log says it went
    if (m_accepted) m_services.log("viewer " + m_peer + " disconnected");
  }

  void run(http::request<http::string_body> request) {
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Small messages (state, pixel values, the last part of a tile) go at once, and little
    // waits unsent in the kernel: the rest waits as dirty tiles, newer replacing older.
    prepareViewerSocket(beast::get_lowest_layer(m_ws).socket());
    m_ws.auto_fragment(false);
    m_ws.read_message_max(64 * 1024);
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->m_accepted = true;
      self->m_services.log("viewer " + self->m_peer + " connected");
      self->m_services.catalogue.addObserver(self);
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->poke();
      }
      self->read();
    });
  }

  void catalogueChanged() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.mark(Outgoing::catalogue);
    m_state.changed();
    poke();
  }

  void pixelsChanged(std::uint32_t imageId, const Rect& rect) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool wasIdle = m_state.changed();
    const View& view = m_tiles.view();
    const bool ofReference = view.reference != 0 && imageId == view.reference;
    if (m_statistics && (imageId == view.image || ofReference)) m_statistics->changed();
    bool more = false;
    if (ofReference || (view.reference != 0 && imageId == view.image)) more |= m_difference.changed(rect);
    more |= m_tiles.pixelsChanged(imageId, rect, serverTimeMs());
    if (more || wasIdle) poke();
  }

 private:
  // Called with m_mutex held, from any thread: runs pump() on the link's own.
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

  // With m_mutex held.
  void answer(std::string text) {
    m_outbox.put(Outgoing::answer, std::move(text));
    poke();
  }

  void error(const std::string& what) { answer(errorJson(what)); }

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
      std::string text = pixelAnswer(message, m_services.catalogue);
      std::lock_guard<std::mutex> lock(m_mutex);
      answer(std::move(text));
    } else if (type == kind::snapshot) {
      takeSnapshot(message);
    } else if (type == kind::ping) {
      const auto t = message.find("t");
      std::string pong = pongJson(serverTimeMs(), t != message.end() ? &*t : nullptr);
      std::lock_guard<std::mutex> lock(m_mutex);
      answer(std::move(pong));
    }
  }

  // Copied on a storer, as a reload is read, never on a network thread; one under way at a
  // time, so that a page cannot queue copies faster than they are made.
  void takeSnapshot(const nlohmann::json& message) {
    if (m_snapshotUnderWay) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return answer(snapshotBusyAnswer(message));
    }
    m_snapshotUnderWay = true;
    net::post(m_services.storer(), [self = shared_from_this(), message] {
      std::string text;
      try {
        text = snapshotAnswer(self->m_services.catalogue, message);
      } catch (const std::exception& e) {
        // The storer goes on; this viewer is told.
        text = snapshotFailedAnswer(e.what());
      }
      net::post(self->m_ws.get_executor(), [self, text = std::move(text)]() mutable {
        self->m_snapshotUnderWay = false;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->answer(std::move(text));
      });
    });
  }

  // A view is taken at once when none was for a while; else the newest of those that come
  // meanwhile is taken once the while is over, so that a page sending views faster than
  // it can be sent tiles costs what one view a while does. On the link's thread.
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
    // Read, with its images looked up, outside the link's lock.
    applyView(readViewRequest(message, m_services.catalogue));
  }

  void applyView(const ViewRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!request.error.empty()) return error(request.error);
    const View& view = request.view;
    if (view.image == 0) {
      // No image (or one just dropped: the catalogue message tells the page).
      m_tiles.clear(view.number);
      dropMadeTileOfAnotherView();
      watchStatistics(nullptr);
      m_difference.reset(ComparedView{});
      return;
    }
    const View& shown = m_tiles.view();
    if (view.image != shown.image) m_state.changed();  // its progress comes with the next state
    // The statistics are of the full-resolution pixels: a new level or rectangle keeps them.
    // Another mode sends them again, named for it, even where the figures are the same.
    const bool otherContent = view.image != shown.image || view.reference != shown.reference ||
                              view.channels != shown.channels || view.mode != shown.mode;
    if (otherContent) m_difference.reset(request.compared, m_statisticsRegion);
    // The revision read under the link's lock: a write after it is told to the link after this.
    std::vector<std::int32_t> held;
    if (!request.held.empty() && request.compared.image) {
      held = heldNow(request,
                     request.compared.image->read([](const ImagePixels& pixels) { return pixels.revision; }));
    }
    m_tiles.setView(view, held);
    dropMadeTileOfAnotherView();
    if (otherContent) {
      m_referenceImage = request.compared.reference;
      watchStatistics(request.compared.image);
    }
    poke();
  }

  // {"type":"statistics","on":true|false,"region":[x,y,w,h]}: whether the page wants its view's
  // statistics (off at first), and of which pixels (a crop, for the difference's figures too).
  void setStatistics(const nlohmann::json& message) {
    const StatisticsRequest request = readStatisticsRequest(message);
    std::uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!request.error.empty()) return error(request.error);
      m_statisticsOn = request.on;
      const bool otherRegion = !sameRegion(request.region, m_statisticsRegion);
      m_statisticsRegion = request.region;
      if (otherRegion) m_difference.setRegion(m_statisticsRegion);
      id = m_tiles.view().image;
    }
    // Looked up outside the link's lock, as a view is.
    const ImagePtr image = request.on && id ? m_services.catalogue.find(id) : nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tiles.view().image == id) watchStatistics(image);  // else the newer view has seen to it
    poke();
  }

  static bool sameRegion(const std::optional<Rect>& a, const std::optional<Rect>& b) {
    if (!a || !b) return !a && !b;
    return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
  }

  // With m_mutex held: the statistics of the view's channels of the image (null: none), computed
  // on the feed's thread; each replaces the one not yet sent.
  void watchStatistics(const ImagePtr& image) {
    if (!image || !m_statisticsOn) {
      if (m_statistics) m_statistics->watch({});
      m_outbox.drop(Outgoing::statistics);
      return;
    }
    if (!m_statistics) {
      std::weak_ptr<ViewerLink> weak = shared_from_this();
      m_statistics = std::make_unique<StatisticsFeed>(m_services.statistics, [weak](std::string message) {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_outbox.put(Outgoing::statistics, std::move(message));
        self->poke();
      });
    }
    m_statistics->watch(
        viewStatisticsJob(m_tiles.view(), image, m_referenceImage.lock(), m_statisticsRegion));
  }

  // On the link's thread: arms the feeds' timers that are due, writes the next message if
  // none is being written, and has the next tiles made. Tiles are made on the tile workers
  // while the one before them is written, so the socket waits for neither.
  void pump() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pumpQueued = false;
    if (m_closed) return;
    if (const auto at = m_state.due(Clock::now())) lookAtState(*at);
    if (const auto at = m_difference.due(Clock::now())) computeDifferenceAt(*at);
    if (!m_writing) {
      if (auto message = m_outbox.take()) {
        m_writing = true;
        lock.unlock();
        if (message->kind == Outgoing::catalogue) message->text = catalogueMessage();
        write(std::move(message->text), true);
        lock.lock();
      } else {
        // Tiles go in the order they were asked for; one that came out empty is skipped.
        while (!m_madeTiles.empty() && m_madeTiles.front().ready && m_madeTiles.front().frame.empty()) {
          m_madeTiles.pop_front();
        }
        if (!m_madeTiles.empty() && m_madeTiles.front().ready) {
          m_writing = true;
          std::string frame = std::move(m_madeTiles.front().frame);
          m_madeTiles.pop_front();
          lock.unlock();
          write(std::move(frame), false);
          lock.lock();
        }
      }
    }
    makeNextTiles();
  }

  // With m_mutex held: a tile made for other pixels than the view's is not sent. One of an
  // earlier view of the same pixels (a pan, a zoom within the level) still goes: the
  // scheduler counts it as sent, and the page takes it.
  void dropMadeTileOfAnotherView() {
    for (MadeTile& made : m_madeTiles) {
      if (made.ready && !made.view.sameContent(m_tiles.view())) made.frame.clear();
    }
  }

  // With m_mutex held: the scheduler's next tiles, made on the tile workers from the pixels
  // as they are then, two at a time at most, and none while a tile made waits for the
  // socket: what is sent is never older than a frame or two.
  void makeNextTiles() {
    for (;;) {
      if (m_madeTiles.size() >= tilesMadeAtOnce) return;
      for (const MadeTile& made : m_madeTiles) {
        if (made.ready) return;
      }
      const TileScheduler::Next next = m_tiles.next(Clock::now());
      if (next.what == TileScheduler::Next::What::idle) return;
      if (next.what == TileScheduler::Next::What::wait) {
        if (!m_tileTimerArmed) {
          m_tileTimerArmed = true;
          m_tileTimer.expires_at(next.at);
          m_tileTimer.async_wait([self = shared_from_this()](beast::error_code) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_tileTimerArmed = false;
            self->poke();
          });
        }
        return;
      }
      const std::uint64_t sequence = m_nextTileSequence++;
      m_madeTiles.push_back(MadeTile{sequence, m_tiles.view(), false, {}});
      const bool queued = m_services.tiles.post([self = shared_from_this(), view = m_tiles.view(),
                                                 part = next.part, sequence](TileEncoder& encoder) {
        std::string frame = viewTileFrame(
            self->m_services.catalogue, view, part,
            [&self](const std::string& line) {
              self->m_services.log("viewer " + self->m_peer + ": " + line);
            },
            encoder);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        for (MadeTile& made : self->m_madeTiles) {
          if (made.sequence != sequence) continue;
          made.ready = true;
          // A tile of other pixels than the view's is not sent; one that could not be made
          // is not either, and the next goes instead.
          if (view.sameContent(self->m_tiles.view())) made.frame = std::move(frame);
        }
        self->poke();
      });
      if (!queued) {  // the server is stopping
        m_madeTiles.pop_back();
        return;
      }
    }
  }

  // Outside m_mutex: the catalogue's lock is never taken inside the link's.
  std::string catalogueMessage() {
    const auto drops = m_services.catalogue.drops();
    return catalogueJson(m_services.catalogue.list(), "catalogue", &drops);
  }

  // With m_mutex held. The list is read on the timer's turn, outside the lock.
  void lookAtState(Clock::time_point at) {
    m_stateTimer.expires_at(at);
    m_stateTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      std::uint32_t shown;
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        shown = self->m_tiles.view().image;
      }
      Catalogue& catalogue = self->m_services.catalogue;
      StateFeed::Look look;
      self->m_state.readProgress(look, shown, shown ? catalogue.find(shown) : nullptr, serverTimeMs);
      self->m_state.readState(look, catalogue.list(), millisecondsNow());
      std::lock_guard<std::mutex> lock(self->m_mutex);
      StateFeed::Messages messages = self->m_state.settle(std::move(look), Clock::now());
      self->m_outbox.put(Outgoing::state, std::move(messages.state));
      self->m_outbox.put(Outgoing::progress, std::move(messages.progress));
      self->poke();
    });
  }

  // With m_mutex held. The statistics are computed on the timer's turn, outside the lock.
  void computeDifferenceAt(Clock::time_point at) {
    m_differenceTimer.expires_at(at);
    m_differenceTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->computeDifference();
    });
  }

  // A slice of the statistics; the next is posted behind whatever else the thread has to do.
  void computeDifference() {
    const bool done = m_difference.computeSlice();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    if (!done) {
      net::post(m_ws.get_executor(), [self = shared_from_this()] { self->computeDifference(); });
      return;
    }
    m_outbox.put(Outgoing::difference, m_difference.finish(Clock::now(), m_tiles.view().number));
    poke();
  }

  // With m_writing set by the caller.
  void write(std::string message, bool text) {
    m_out = std::move(message);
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

  LinkServices m_services;
  Ticket m_ticket;
  websocket::stream<beast::tcp_stream> m_ws;
  std::string m_peer;
  beast::flat_buffer m_readBuffer;
  std::string m_out;
  bool m_accepted = false;
  net::steady_timer m_tileTimer;
  net::steady_timer m_stateTimer;
  net::steady_timer m_differenceTimer;

  std::mutex m_mutex;
  bool m_pumpQueued = false;
  bool m_writing = false;
  bool m_closed = false;
  Outbox m_outbox;
  TileScheduler m_tiles;
  bool m_tileTimerArmed = false;
  // The tiles asked of the tile workers, in the order asked: being made, or made (ready)
  // and waiting for the socket.
  struct MadeTile {
    std::uint64_t sequence = 0;
    View view;  // made for this view
    bool ready = false;
    std::string frame;  // empty: nothing to send
  };
  std::deque<MadeTile> m_madeTiles;
  std::uint64_t m_nextTileSequence = 0;
  StateFeed m_state;
  DifferenceFeed m_difference;            // of the view's comparison, if any
  std::weak_ptr<Image> m_referenceImage;  // the view's reference, for its statistics

  // On the link's thread only: the newest view not yet taken (null: none), and when one was.
  nlohmann::json m_queuedView;
  net::steady_timer m_viewTimer;
  bool m_viewTimerArmed = false;
  Clock::time_point m_viewTaken{};

  bool m_statisticsOn = false;
  std::optional<Rect> m_statisticsRegion;        // the page's crop: what the statistics are of
  bool m_snapshotUnderWay = false;               // on the link's thread
  std::unique_ptr<StatisticsFeed> m_statistics;  // last: its thread stops before the rest goes
};

}  // namespace

void startWebSocketSession(LinkServices services, tcp::socket socket, std::string peer,
                           http::request<http::string_body> upgrade, Ticket ticket) {
  std::make_shared<ViewerLink>(std::move(services), std::move(socket), std::move(peer), std::move(ticket))
      ->run(std::move(upgrade));
}

}  // namespace wzdisplay
