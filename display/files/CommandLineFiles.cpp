/*
 * Reads the files named at start-up into the catalogue, one after the other in the order given.
 * Each path is opened once, and its type check and decoding use that same descriptor. A file that
 * fails does not stop the ones after it: the reasons are gathered and thrown together at the end,
 * whereas files that do not fit together throw at once.
 */
#include "CommandLineFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "AllowedFolder.h"

namespace wzdisplay {

ImagePtr readCommandLineFile(const std::string& path, std::uint32_t id, const ExrReadLimits& limits,
                             std::string& reason) {
  int fd = -1;
  do {
    // Without blocking on a FIFO and without taking a terminal.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    reason = "cannot open \"" + path + "\": " + std::generic_category().message(errno);
    return nullptr;
  }
  // Owns the descriptor from here on, so each return below closes it; readExr is only lent the
  // number.
  const FileDescriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    reason = "cannot read \"" + path + "\": " + std::generic_category().message(errno);
    return nullptr;
  }
  // Opening a folder for reading succeeds, so it has to be told apart here.
  if (S_ISDIR(status.st_mode)) {
    reason = "cannot read \"" + path + "\": it is a folder, not an EXR file";
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    reason = "cannot read \"" + path + "\": it is not a regular file";
    return nullptr;
  }
  ImagePtr image = readExr(file.get(), path, "", id, path, limits, reason);
  if (!image) return nullptr;
  image->sourcePath = path;
  image->source = "file";
  return image;
}

void loadCommandLineFiles(Catalogue& catalogue, const std::vector<std::string>& paths,
                          const ExrReadLimits& limits) {
  std::string failures;
  std::vector<ImagePtr> loaded;
  for (const auto& path : paths) {
    std::string reason;
    ImagePtr image = readCommandLineFile(path, catalogue.newId(), limits, reason);
    // A refused insert clears the image, so that it is reported like a failed read, with the
    // reason insert gave.
    if (image && !catalogue.insert(image, reason)) image.reset();
    if (!image) {
      failures += (failures.empty() ? "" : "\nwzdisplay: error: ") + reason;
      continue;
    }
    loaded.push_back(image);
    // Files named by the user are never dropped silently to make room for the next.
    for (const auto& earlier : loaded) {
      if (catalogue.find(earlier->id) != earlier && earlier->name != image->name) {
        throw std::invalid_argument("\"" + earlier->name + "\" and the files after it, up to \"" + path +
                                    "\", do not fit in the catalogue together (--max-catalogue-bytes " +
                                    std::to_string(catalogue.maxBytes()) + ", --max-images " +
                                    std::to_string(catalogue.maxImages()) + ")");
      }
    }
  }
  // Images that did load are still in the catalogue when this throws.
  if (!failures.empty()) throw std::invalid_argument(failures);
}

}  // namespace wzdisplay
