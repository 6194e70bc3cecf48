#include <algorithm>
#include <cctype>

#include "CommandLineFiles.h"
#include "ExrFiles.h"
#include "ServerState.h"

namespace wzdisplay {

namespace Protocol = WZCoreImage::DisplayProtocol;

namespace {

// The file at pathText beneath the allowed folder, by the rules OpenImage follows.
ImagePtr readBeneath(const AllowedFolder& folder, const std::string& pathText, const std::string& selector,
                     std::uint32_t id, const std::string& name, const ExrReadLimits& limits,
                     std::string& reason) {
  const auto relative = folder.relative(pathText);
  if (!relative) {
    reason = "open refused: \"" + pathText + "\" lies outside the allowed folder " + folder.path().string();
    return nullptr;
  }
  std::string extension = relative->extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".exr") {
    reason = "open refused: \"" + pathText + "\" is not an EXR file";
    return nullptr;
  }
  // Opened once, beneath the folder's descriptor and through no link, and read
  // through that descriptor: no name is looked up again after the check.
  const FileDescriptor file = folder.openRegularFile(*relative, pathText, reason);
  if (!file) return nullptr;
  ImagePtr image = readExr(file.get(), pathText, selector, id, name, limits, reason);
  if (!image) return nullptr;
  image->sourcePath = pathText;
  image->sourceChannelSelector = selector;
  image->source = "folder";
  return image;
}

}  // namespace

ExrReadLimits Server::Impl::readLimits(bool everyPart) const {
  ExrReadLimits limits;
  limits.maxPixels = options.limits.maxImagePixels;
  limits.maxChannels = options.limits.maxChannels;
  limits.maxBytes = catalogue.maxBytes();
  limits.everyPart = everyPart;
  return limits;
}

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
    if (!existing || existing->source != "folder") {
      reason = "ReloadImage refused: no image \"" + packet.name + "\" was opened from a file";
      return false;
    }
    pathText = existing->sourcePath;
    selector = existing->sourceChannelSelector;
  }
  ImagePtr image =
      readBeneath(*openFolder, pathText, selector, catalogue.newId(), packet.name, readLimits(false), reason);
  if (!image || !catalogue.insert(image, reason)) return false;
  if (const auto relative = openFolder->relative(pathText))
    watchFile((openFolder->path() / *relative).string(), packet.name);
  return true;
}

void Server::Impl::watchFile(const std::string& path, const std::string& name) {
  if (watcher && !watcher->watch(path, name)) log("cannot watch \"" + path + "\" for changes");
}

void Server::Impl::fileChanged(const std::string& name) {
  if (storers.empty()) return;
  net::post(storerForConnection(), [this, name] {
    const ImagePtr existing = catalogue.find(name);
    if (!existing || (existing->source != "file" && existing->source != "folder")) return;
    std::string reason;
    try {
      if (reload(existing, reason)) {
        log("read \"" + name + "\" again: its file changed");
        return;
      }
    } catch (const std::bad_alloc&) {
      reason = "out of memory";
    } catch (const std::exception& e) {
      reason = e.what();
    }
    log("cannot read \"" + name + "\" again after its file changed: " + reason);
  });
}

ImagePtr Server::Impl::reload(const ImagePtr& existing, std::string& reason) {
  ImagePtr image;
  if (existing->source == "file") {
    image = readCommandLineFile(existing->sourcePath, catalogue.newId(), readLimits(true), reason);
  } else if (existing->source == "folder") {
    if (!openFolder) {
      reason = "cannot reload \"" + existing->name + "\": opening files is off";
      return nullptr;
    }
    image = readBeneath(*openFolder, existing->sourcePath, existing->sourceChannelSelector, catalogue.newId(),
                        existing->name, readLimits(false), reason);
  } else {
    reason = "\"" + existing->name + "\" has no file to read again (" +
             (existing->source == "upload" ? "it was uploaded" : "a client drew it") + ")";
    return nullptr;
  }
  if (!image) return nullptr;
  if (!catalogue.insert(image, reason)) return nullptr;
  return image;
}

}  // namespace wzdisplay
