// The "display" receiver: streams an image over the display protocol to a
// display server (wzdisplay, or any viewer that speaks the protocol).
//
// Parameters read from the map:
//   "displayHost"   text, default "127.0.0.1"
//   "displayPort"   int (or a text holding one), default 14158
//   "imageName"     text, default "<host name>-<process id>-<n>", unique per receiver
//   "acceptsRedraws" bool, default true; a receiver whose connection is lost
//       answers false whatever it says, so that the next render makes a new
//       receiver that connects again instead of drawing into a dead one
//   "displayQueueBytes" int, default 64 MiB: how much may wait to be sent
//   "displayWaitMilliseconds" int, default 1000: how long a region waits for
//       room in a full queue before it is dropped
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImagingLibrary.h"
#include "WZCore/ZeroedBuffer.h"

namespace WZCoreImage {

class DisplayLinkDriver : public DisplayDriver {
 public:
  // Connects and sends CreateImage. A refused or unreachable address throws
  // WZCore::Exception naming it.
  DisplayLinkDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                    const std::vector<std::string>& channelNames,
                    const WZCore::ConstCompoundDataPtr& parameters);
  ~DisplayLinkDriver() override;

  std::string typeName() const override;
  // Queues one UpdateImageV3 for the part of box inside the display window,
  // in display-window coordinates. Throws once after the connection is lost;
  // later regions are dropped without a word.
  void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) override;
  // Sends everything queued, then closes the connection. After a loss it
  // returns at once, and throws only when no writeRegion reported the loss.
  void closeImage() override;
  // "acceptsRedraws" while the connection lives; false once it is lost. Also
  // looks, without waiting, whether the display has closed or reset it.
  bool acceptsRedraws() const override;

  const std::string& imageName() const { return m_imageName; }
  // "host:port" as connected to.
  const std::string& address() const { return m_address; }
  // Regions dropped because the queue stayed full.
  std::uint64_t droppedRegions() const;

 private:
  struct Connection;
  static constexpr std::size_t noRing = static_cast<std::size_t>(-1);
  // The span of the send ring that packets go round while the sender keeps up.
  static constexpr std::size_t hotRingBytes = 8u << 20;
  // One encoded packet: in the send ring, or in bytes of its own.
  struct Packet {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t ringOffset = noRing;
    std::unique_ptr<unsigned char[]> own;
  };
  // A packet's bytes in the ring, in the order they were handed out.
  struct Extent {
    std::size_t offset;
    std::size_t size;
    bool released;
  };

  // Waits for room for a packet of size bytes, as a full queue makes writers
  // wait, and counts it queued; its bytes are then the caller's to fill and
  // enqueue. False when the packet is dropped or the connection is lost.
  bool reserve(std::size_t size, Packet& packet);
  void enqueue(Packet&& packet);
  // Under m_mutex: a reserved packet that will not be queued.
  void discardLocked(Packet& packet);
  // Under m_mutex: where in the ring a packet of size bytes goes, or noRing.
  std::size_t placeLocked(std::size_t size);
  void releaseLocked(Packet& packet);
  void sendLoop();
  // Under m_mutex: records the loss (the first reason stays) and drops what
  // waits to be sent.
  void failLocked(const std::string& reason);
  // Waits until the queue is empty or the deadline passes; false on timeout.
  bool flush(std::chrono::steady_clock::time_point deadline);
  // flush() for closing: a connection that is lost or does not take the
  // queue in time is shut down, so that a blocked send returns.
  bool drain();
  void stop();

  std::string m_imageName;
  std::string m_address;
  bool m_acceptsRedraws = true;
  std::size_t m_queueCapacity;
  std::chrono::milliseconds m_queueWait;

  std::unique_ptr<Connection> m_connection;
  int m_socket = -1;  // the connection's descriptor, open until stop()
  std::thread m_sender;

  mutable std::mutex m_mutex;
  std::condition_variable m_work;  // for the sender: packets queued, or stop
  std::condition_variable m_room;  // for writers and flush: packets sent, or failure
  std::deque<Packet> m_queue;
  std::size_t m_queuedBytes = 0;  // queued, being written and in flight
  // The queue's bytes, one mapping made once: packets are written into it and
  // sent from it, so that a packet costs no allocation, and filling the ring
  // costs a page fault every huge page instead of every 4 KiB. A packet that
  // does not fit waits in bytes of its own.
  WZCore::ZeroedBuffer m_ring;
  std::deque<Extent> m_extents;
  std::size_t m_hotBytes = hotRingBytes;  // see placeLocked
  std::size_t m_ringTouched = 0;          // the ring's bytes written since it was last given back
  int m_building = 0;                     // packets reserved and not yet queued
  bool m_sending = false;
  bool m_senderWaiting = false;
  int m_writersWaiting = 0;
  bool m_stopping = false;
  bool m_closed = false;
  // Set when the connection is lost: by the sender, or by acceptsRedraws(),
  // which only looks (hence mutable); the sender then drops the queue.
  mutable std::string m_failure;
  bool m_failureReported = false;
  std::uint64_t m_dropped = 0;
};

}  // namespace WZCoreImage
