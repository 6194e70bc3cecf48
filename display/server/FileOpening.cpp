/*
 * Reads EXR files into the catalogue, on a client's request or because a watched file changed. A
 * request goes through openImage, which reads beneath the allowed folder, inserts the image and
 * then watches its file. A change arrives in fileChanged, which posts the work to the storer's
 * io_context, where reload repeats the read from the path and selector recorded in the image. A
 * null folder or watcher stands for a feature that is off, and the methods test for it.
 */
#include "FileOpening.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <new>

#include "CommandLineFiles.h"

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
  // Makes ".EXR" pass as well. The parameter is unsigned char because tolower is undefined for
  // negative values.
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
  // These fields are what a later reload works from: the path and selector repeat the read, and
  // "folder" sends it back through this function.
  image->sourcePath = pathText;
  image->sourceChannelSelector = selector;
  image->source = "folder";
  return image;
}

}  // namespace

FileOpening::FileOpening(Catalogue& catalogue, const Settings& settings,
                         std::function<void(const std::string&)> log,
                         std::function<boost::asio::io_context*()> storer)
    : m_catalogue(catalogue), m_settings(settings), m_log(std::move(log)), m_storer(std::move(storer)) {
  if (!m_settings.allowOpen.empty()) m_folder = std::make_unique<AllowedFolder>(m_settings.allowOpen);
}

// Does nothing when called again once a watcher exists. If making one fails, m_watcher stays null,
// and start, stop and watchFile then do nothing.
void FileOpening::watchForChanges() {
  if (!m_settings.watchFiles || m_watcher) return;
  try {
    // The callback uses this object; m_watcher is its last member and so is destroyed before the
    // others.
    m_watcher = std::make_unique<FileWatcher>([this](const std::string& name) { fileChanged(name); });
  } catch (const std::exception& e) {
    m_log(std::string(e.what()) + "; files are not read again when they change");
  }
}

void FileOpening::start() {
  if (m_watcher) m_watcher->start();
}

void FileOpening::stop() {
  if (m_watcher) m_watcher->stop();
}

ExrReadLimits FileOpening::readLimits(bool everyPart) const {
  ExrReadLimits limits;
  limits.maxPixels = m_settings.maxImagePixels;
  limits.maxChannels = m_settings.maxChannels;
  limits.maxBytes = m_catalogue.maxBytes();
  limits.everyPart = everyPart;
  return limits;
}

bool FileOpening::openImage(const Protocol::Packet& packet, std::string& reason) {
  if (!m_folder) {
    reason = std::string(Protocol::packetTypeName(packet.type)) +
             " refused: opening files is off (start with --allow-open DIR)";
    return false;
  }
  std::string pathText = packet.name;
  std::string selector = packet.channelSelector;
  // A reload takes path and selector from the image, not from the packet, so a client can only
  // repeat the earlier read. Images whose source is "file" are refused here, although reload can
  // read them.
  if (packet.type == Protocol::PacketType::ReloadImage) {
    const ImagePtr existing = m_catalogue.find(packet.name);
    if (!existing || existing->source != "folder") {
      reason = "ReloadImage refused: no image \"" + packet.name + "\" was opened from a file";
      return false;
    }
    pathText = existing->sourcePath;
    selector = existing->sourceChannelSelector;
  }
  ImagePtr image =
      readBeneath(*m_folder, pathText, selector, m_catalogue.newId(), packet.name, readLimits(false), reason);
  // The watch is set up only after the insert, so a refused image leaves none behind.
  if (!image || !m_catalogue.insert(image, reason)) return false;
  if (const auto relative = m_folder->relative(pathText))
    watchFile((m_folder->path() / *relative).string(), packet.name);
  return true;
}

// Without a watcher this is silent; a watch that fails is logged, and the image stays in the
// catalogue.
void FileOpening::watchFile(const std::string& path, const std::string& name) {
  if (m_watcher && !m_watcher->watch(path, name)) m_log("cannot watch \"" + path + "\" for changes");
}

// Runs where the watcher calls it, so it only posts; the reading happens on the storer. A null
// storer means that the server is not running, and the change is dropped.
void FileOpening::fileChanged(const std::string& name) {
  boost::asio::io_context* storer = m_storer();
  if (!storer) return;
  boost::asio::post(*storer, [this, name] {
    // Looked up when the handler runs, not when the change was seen, as the image may have been
    // removed or replaced in between.
    const ImagePtr existing = m_catalogue.find(name);
    if (!existing || (existing->source != "file" && existing->source != "folder")) return;
    std::string reason;
    // Caught here because an exception leaving the handler would come out of the storer's
    // io_context::run.
    try {
      if (reload(existing, reason)) {
        m_log("read \"" + name + "\" again: its file changed");
        return;
      }
    } catch (const std::bad_alloc&) {
      reason = "out of memory";
    } catch (const std::exception& e) {
      reason = e.what();
    }
    m_log("cannot read \"" + name + "\" again after its file changed: " + reason);
  });
}

// The source decides the route: "file" goes through the command line reader with every part
// allowed, "folder" repeats the checks beneath the allowed folder. Exceptions are left to the
// caller, as fileChanged shows.
ImagePtr FileOpening::reload(const ImagePtr& existing, std::string& reason) {
  ImagePtr image;
  if (existing->source == "file") {
    image = readCommandLineFile(existing->sourcePath, m_catalogue.newId(), readLimits(true), reason);
  } else if (existing->source == "folder") {
    if (!m_folder) {
      reason = "cannot reload \"" + existing->name + "\": opening files is off";
      return nullptr;
    }
    image = readBeneath(*m_folder, existing->sourcePath, existing->sourceChannelSelector, m_catalogue.newId(),
                        existing->name, readLimits(false), reason);
  } else {
    reason = "\"" + existing->name + "\" has no file to read again (" +
             (existing->source == "upload" ? "it was uploaded" : "a client drew it") + ")";
    return nullptr;
  }
  if (!image) return nullptr;
  if (!m_catalogue.insert(image, reason)) return nullptr;
  return image;
}

}  // namespace wzdisplay
