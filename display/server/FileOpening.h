// Images read from files into the catalogue: OpenImage and ReloadImage beneath
// the allowed folder, an image read again from its file, and files watched so
// that an image is read again when its file changes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "AllowedFolder.h"
#include "Catalogue.h"
#include "ExrFiles.h"
#include "FileWatcher.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplay {

class FileOpening {
 public:
  struct Settings {
    std::string allowOpen;  // folder open packets may read from; empty: refuse them
    bool watchFiles = true;
    std::uint64_t maxImagePixels = 0;
    std::uint32_t maxChannels = 0;
  };
  // storer: where a changed file is read again; null when the server is not running.
  // Throws std::invalid_argument for an allowed folder that cannot be used.
  FileOpening(Catalogue& catalogue, const Settings& settings, std::function<void(const std::string&)> log,
              std::function<boost::asio::io_context*()> storer);
  FileOpening(const FileOpening&) = delete;
  FileOpening& operator=(const FileOpening&) = delete;

  // Makes the watcher, when files are watched; one that cannot be had is logged.
  void watchForChanges();
  // The watcher's thread.
  void start();
  // First when the server stops, so that no change is sent to a storer that is going.
  void stop();

  // OpenImage and ReloadImage: reads a file from the allowed folder into the catalogue.
  bool openImage(const WZCoreImage::DisplayProtocol::Packet& packet, std::string& reason);
  // What a file may declare.
  ExrReadLimits readLimits(bool everyPart) const;
  // The image read again from where it came from (a file named on the command
  // line, from its path as given; one opened beneath the allowed folder, the
  // same way again) and put in the catalogue in its place, under a new id.
  // Null, with reason, when it has no file (an upload, a client's drawing) or
  // the file cannot be read; the image stays as it was.
  ImagePtr reload(const ImagePtr& image, std::string& reason);
  // Watches the file an image was read from, when files are watched.
  void watchFile(const std::string& path, const std::string& name);

 private:
  // The file of the image called name changed on disk: read it again, on a storer.
  void fileChanged(const std::string& name);

  Catalogue& m_catalogue;
  const Settings m_settings;
  const std::function<void(const std::string&)> m_log;
  const std::function<boost::asio::io_context*()> m_storer;
  std::unique_ptr<AllowedFolder> m_folder;  // null: open packets are refused
  std::unique_ptr<FileWatcher> m_watcher;   // null: files are not watched
};

}  // namespace wzdisplay
