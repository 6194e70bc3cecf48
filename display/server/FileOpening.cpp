#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ExrFiles.h"
#include "ServerState.h"

namespace wzdisplay {

namespace Protocol = WZCoreImage::DisplayProtocol;

bool Server::Impl::openImage(const Protocol::Packet& packet, std::string& reason) {
  if (openRoot.empty()) {
    reason = std::string(Protocol::packetTypeName(packet.type)) +
             " refused: opening files is off (start with --allow-open DIR)";
    return false;
  }
  std::string pathText = packet.name;
  std::string selector = packet.channelSelector;
  if (packet.type == Protocol::PacketType::ReloadImage) {
    const ImagePtr existing = catalogue.find(packet.name);
    if (!existing || existing->sourcePath.empty()) {
      reason = "ReloadImage refused: no image \"" + packet.name + "\" was opened from a file";
      return false;
    }
    pathText = existing->sourcePath;
    selector = existing->sourceChannelSelector;
  }
  namespace fs = std::filesystem;
  fs::path candidate(pathText);
  if (candidate.is_relative()) candidate = openRoot / candidate;
  std::error_code ec;
  // Links are resolved before the check, so that none leads out of the folder.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    reason = "cannot open \"" + pathText + "\": " + ec.message();
    return false;
  }
  const auto mismatch = std::mismatch(openRoot.begin(), openRoot.end(), resolved.begin(), resolved.end());
  if (mismatch.first != openRoot.end()) {
    reason = "open refused: \"" + pathText + "\" lies outside the allowed folder " + openRoot.string();
    return false;
  }
  std::string extension = resolved.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".exr" || !fs::is_regular_file(resolved, ec)) {
    reason = "open refused: \"" + pathText + "\" is not an EXR file";
    return false;
  }
  ImagePtr image = readExr(resolved.string(), selector, catalogue.newId(), packet.name,
                           options.limits.maxImagePixels, options.limits.maxChannels, reason);
  if (!image) return false;
  image->sourcePath = pathText;
  image->sourceChannelSelector = selector;
  return catalogue.insert(image, reason);
}

}  // namespace wzdisplay
