// EXR files named on wzdisplay's command line: the user's own, so any path
// will do (links are followed as the path is opened), but each is opened once
// and read through that descriptor, so that a name swapped meanwhile cannot
// lead the read elsewhere.
#pragma once

#include <string>
#include <vector>

#include "ExrFiles.h"

namespace wzdisplay {

// Opens path (a regular file, checked on the descriptor) and reads every part
// and layer of it into a new image named by the path as given. Null, with a
// reason that names the file, on any failure.
ImagePtr readCommandLineFile(const std::string& path, std::uint32_t id, const ExrReadLimits& limits,
                             std::string& reason);

// Reads every file into the catalogue, in order, before the server listens.
// Throws std::invalid_argument naming each file that cannot be read, or the
// first that no longer fits beside those before it.
void loadCommandLineFiles(Catalogue& catalogue, const std::vector<std::string>& paths,
                          const ExrReadLimits& limits);

}  // namespace wzdisplay
