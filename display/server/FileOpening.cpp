#include <algorithm>
#include <cctype>

#include "ExrFiles.h"
#include "ServerState.h"

namespace wzdisplay {

namespace Protocol = WZCoreImage::DisplayProtocol;

bool Server::Impl::openImage(const Protocol::Packet& packet, std::string& reason) {
  if (!openFolder) {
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
  const auto relative = openFolder->relative(pathText);
  if (!relative) {
    reason =
        "open refused: \"" + pathText + "\" lies outside the allowed folder " + openFolder->path().string();
    return false;
  }
  std::string extension = relative->extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".exr") {
    reason = "open refused: \"" + pathText + "\" is not an EXR file";
    return false;
  }
  // Opened once, beneath the folder's descriptor and through no link, and read
  // through that descriptor: no name is looked up again after the check.
  const FileDescriptor file = openFolder->openRegularFile(*relative, pathText, reason);
  if (!file) return false;
  ExrReadLimits limits;
  limits.maxPixels = options.limits.maxImagePixels;
  limits.maxChannels = options.limits.maxChannels;
  limits.maxBytes = catalogue.maxBytes();
  ImagePtr image = readExr(file.get(), pathText, selector, catalogue.newId(), packet.name, limits, reason);
  if (!image) return false;
  image->sourcePath = pathText;
  image->sourceChannelSelector = selector;
  return catalogue.insert(image, reason);
}

}  // namespace wzdisplay
