// A client of tev's protocol: reads packets within a pace, with memory granted
// as they arrive, and stores them in the catalogue in order.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Admission.h"
#include "Catalogue.h"
#include "PacketGrants.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplay {

// What a protocol client uses of the server; it outlives every client.
struct ProtocolIntake {
  ProtocolIntake(Catalogue& catalogue_, PacketGrants& grants_, const Admission& admission_)
      : catalogue(catalogue_), grants(grants_), admission(admission_) {}

  Catalogue& catalogue;
  PacketGrants& grants;        // for packets larger than a client's share of the read budget
  const Admission& admission;  // how many clients share the read budget
  std::function<void(const std::string&)> log;
  // OpenImage and ReloadImage: a file read into the catalogue, or false with why not.
  std::function<bool(const WZCoreImage::DisplayProtocol::Packet&, std::string&)> openImage;
  // From the options:
  WZCoreImage::DisplayProtocol::Limits limits;
  std::chrono::milliseconds clientTimeout{};
  std::uint64_t minPacketRate = 0;
  // Keep an image's previous pixels as a snapshot when a render replaces or redraws it.
  bool keepPrevious = false;
  // Tests: called before each packet is stored, to inject faults.
  std::function<void(const WZCoreImage::DisplayProtocol::Packet&)> beforeStoring;
};

// The client runs on the context of its socket, where its packets are also
// stored, and keeps itself alive while its peer is there; ticket is its place
// among the protocol clients, given back when it ends.
void startProtocolSession(const ProtocolIntake& intake, boost::asio::ip::tcp::socket socket, std::string peer,
                          ProtocolTicket ticket);

}  // namespace wzdisplay
