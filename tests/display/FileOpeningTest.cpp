// Open packets reading EXR files from the allowed folder: what lies outside it
// or behind a link is never read, however names are swapped while the server
// opens; FIFOs never block a storer; a file's header is checked against the
// limits before anything is allocated; a data window anywhere is read.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "AllowedFolder.h"
#include "ExrFiles.h"
#include "PacketBytes.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerProcess.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
namespace fs = std::filesystem;
using namespace wzdisplaytest;
using Bytes = std::vector<unsigned char>;

namespace {

struct TemporaryFolder {
  TemporaryFolder() {
    char pattern[] = "/tmp/wzdisplay-files-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TemporaryFolder() { fs::remove_all(path); }
  fs::path path;
};

// A float channel per name over the data window, pixel (x, y) of channel c
// holding x + 1000 y + c / 8 relative to the window's corner. The display window is
// the data window, so that the image is exactly the data (it spans both windows).
void writeExr(const fs::path& path, const std::vector<std::string>& channels, const Imath::Box2i& window) {
  const int width = window.max.x - window.min.x + 1;
  const int height = window.max.y - window.min.y + 1;
  Imf::Header header(window, window);
  std::vector<std::vector<float>> planes(channels.size());
  Imf::FrameBuffer frameBuffer;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    header.channels().insert(channels[c], Imf::Channel(Imf::FLOAT));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) planes[c].push_back(static_cast<float>(x + 1000 * y) + 0.125f * c);
    }
    frameBuffer.insert(channels[c], Imf::Slice::Make(Imf::FLOAT, planes[c].data(), window, 4,
                                                     4 * static_cast<std::size_t>(width)));
  }
  Imf::OutputFile file(path.c_str(), header);
  file.setFrameBuffer(frameBuffer);
  file.writePixels(height);
}

void writeExr(const fs::path& path, const std::vector<std::string>& channels) {
  writeExr(path, channels, Imath::Box2i({0, 0}, {5, 3}));
}

Bytes openPacket(const std::string& path) {
  P::Buffer b;
  P::appendOpenImageV2(b, false, path, "");
  return b;
}

// Swaps two names with renameat2(RENAME_EXCHANGE) as fast as it can until destroyed.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : m_a(std::move(a)), m_b(std::move(b)) {
    m_thread = std::thread([this] {
      while (!m_stop) {
        if (renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
  }
  ~Swapper() {
    m_stop = true;
    m_thread.join();
  }
  std::atomic<std::uint64_t> swaps{0};

 private:
  fs::path m_a, m_b;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Takes note of every image the catalogue is given that has a channel of a name.
class ChannelWatch : public wzdisplay::CatalogueObserver {
 public:
  ChannelWatch(wzdisplay::Catalogue& catalogue, std::string channel)
      : m_catalogue(catalogue), m_channel(std::move(channel)) {}
  void catalogueChanged() override {
    for (const auto& info : m_catalogue.list()) {
      if (std::find(info.channels.begin(), info.channels.end(), m_channel) != info.channels.end()) ++seen;
    }
  }
  void pixelsChanged(std::uint32_t, const wzdisplay::Rect&) override {}
  std::atomic<int> seen{0};

 private:
  wzdisplay::Catalogue& m_catalogue;
  const std::string m_channel;
};

// Open packets the servers made here skipped: a refused open keeps its
// connection, so the warning is how a client's refusal shows.
std::atomic<int> g_skippedOpens{0};

wzdisplay::ServerOptions serverOptions(const fs::path& allowed, unsigned threads = 2) {
  wzdisplay::ServerOptions o;
  o.port = 0;
  o.httpPort = 0;
  o.threads = threads;
  o.log = [](const std::string& line) {
    if (line.find(": skipped Open") != std::string::npos ||
        line.find(": skipped Reload") != std::string::npos)
      ++g_skippedOpens;
  };
  o.allowOpen = allowed.string();
  return o;
}

enum class Outcome { stored, refused, none };

// Sends one open packet on a new connection and waits until the server has
// either skipped it (refused) or stored a new image of that name.
Outcome openOnce(wzdisplay::Server& server, const std::string& path) {
  const auto before = server.catalogue().find(path);
  const std::uint32_t beforeId = before ? before->id : 0;
  const int skippedBefore = g_skippedOpens.load();
  ProtocolClient client(server.protocolPort());
  client.send(openPacket(path));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (g_skippedOpens.load() != skippedBefore) return Outcome::refused;
    const auto now = server.catalogue().find(path);
    if (now && now->id != beforeId) return Outcome::stored;
  }
  return Outcome::none;
}

}  // namespace

TEST(AllowedFolder, ClientPathsAreMadeRelativeToTheFolderOrRefused) {
  TemporaryFolder folder;
  fs::create_directories(folder.path / "allowed");
  fs::create_directories(folder.path / "allowedx");
  fs::create_directory_symlink(folder.path / "allowed", folder.path / "via");
  const std::string root = (folder.path / "allowed").string();
  const std::string via = (folder.path / "via").string();
  const wzdisplay::AllowedFolder allowed(via + "/");  // named through a link, with a trailing slash
  const struct {
    std::string path;
    std::string relative;  // empty: outside
  } cases[] = {
      {"a.exr", "a.exr"},
      {"./sub//x.exr", "sub/x.exr"},
      {"sub/../a.exr", "a.exr"},
      {"../a.exr", ""},
      {"sub/../../a.exr", ""},
      {root + "/sub/x.exr", "sub/x.exr"},  // the folder's real path
      {via + "/sub/x.exr", "sub/x.exr"},   // the folder as named at start
      {root + "/../allowed/a.exr", "a.exr"},
      {root + "x/a.exr", ""},  // a sibling whose name begins like the folder's
      {root, ""},
      {root + "/", ""},
      {"/etc/passwd", ""},
      {"", ""},
      {".", ""},
      {"sub/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto relative = allowed.relative(c.path);
    EXPECT_EQ(relative ? relative->string() : std::string(), c.relative);
  }
}

TEST(AllowedFolder, OpensOnlyWhatLiesBeneathWithoutLinksAndWithoutBlocking) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed / "sub");
  std::ofstream(allowed / "sub" / "inside") << "inside";
  std::ofstream(folder.path / "outside") << "outside";
  fs::create_symlink(allowed / "sub" / "inside", allowed / "inner-link");
  fs::create_symlink(folder.path / "outside", allowed / "outer-link");
  fs::create_directory_symlink(allowed / "sub", allowed / "sub-link");
  ASSERT_EQ(mkfifo((allowed / "pipe").c_str(), 0600), 0);
  const int dir = ::open(allowed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const struct {
    const char* path;
    int error;  // 0: opens
  } cases[] =
      {
          {"sub/inside", 0},     {"inner-link", ELOOP},
          {"outer-link", ELOOP}, {"sub-link/inside", ELOOP},
          {"missing", ENOENT},   {"sub/inside/more", ENOTDIR},
          {"pipe", 0},  // opens at once, though nobody writes to it
      };
  for (const auto& open : {&wzdisplay::openBeneath, &wzdisplay::openBeneathByWalk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(open == &wzdisplay::openBeneath ? "openat2: " : "walk: ") + c.path);
      const int fd = open(dir, c.path);
      if (c.error == 0) {
        EXPECT_GE(fd, 0);
      } else {
        EXPECT_EQ(fd, -c.error);
      }
      if (fd >= 0) ::close(fd);
    }
    // What a lexical check would have kept out, these do too.
    EXPECT_LT(open(dir, "../outside"), 0);
  }
  ::close(dir);

  const wzdisplay::AllowedFolder opener(allowed.string());
  for (const char* path : {"pipe", "sub", "outer-link"}) {
    SCOPED_TRACE(path);
    std::string reason;
    EXPECT_FALSE(opener.openRegularFile(path, path, reason));
    EXPECT_FALSE(reason.empty());
  }
  std::string reason;
  EXPECT_TRUE(opener.openRegularFile("sub/inside", "sub/inside", reason)) << reason;
}

// A thread swaps a file with a link to one outside, and a folder with a link
// to one outside, while the folder's file is opened again and again: what is
// read is always the inside one or nothing.
TEST(AllowedFolder, SwappedNamesNeverLeadOutside) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed / "d");
  fs::create_directories(folder.path / "out");
  std::ofstream(allowed / "a") << "inside";
  std::ofstream(allowed / "d" / "x") << "inside";
  std::ofstream(folder.path / "outside") << "outside";
  std::ofstream(folder.path / "out" / "x") << "outside";
  fs::create_symlink(folder.path / "outside", allowed / "b");
  fs::create_directory_symlink(folder.path / "out", allowed / "e");
  const int dir = ::open(allowed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const struct {
    const char* what;
    const char* path;
    const char* swapA;
    const char* swapB;
  } cases[] = {{"a file and a link", "a", "a", "b"}, {"a folder and a link", "d/x", "d", "e"}};
  for (const auto& open : {&wzdisplay::openBeneath, &wzdisplay::openBeneathByWalk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(open == &wzdisplay::openBeneath ? "openat2: " : "walk: ") + c.what);
      int inside = 0, outside = 0, refused = 0;
      {
        Swapper swapper(allowed / c.swapA, allowed / c.swapB);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
          const int fd = open(dir, c.path);
          if (fd < 0) {
            ++refused;
            continue;
          }
          char text[16] = {};
          const ssize_t n = ::read(fd, text, sizeof text - 1);
          ::close(fd);
          (n > 0 && std::string(text) == "outside" ? outside : inside)++;
        }
        EXPECT_GT(swapper.swaps.load(), 0u);
      }
      EXPECT_EQ(outside, 0);
      EXPECT_GT(inside, 0);
      EXPECT_GT(refused, 0);
    }
  }
  ::close(dir);
}

TEST(FileOpening, SwappedNamesDuringOpenPacketsNeverStoreAFileFromOutside) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed / "d");
  fs::create_directories(folder.path / "out");
  writeExr(allowed / "a.exr", {"inside"});
  writeExr(allowed / "d" / "x.exr", {"inside"});
  writeExr(folder.path / "outside.exr", {"outside"});
  writeExr(folder.path / "out" / "x.exr", {"outside"});
  fs::create_symlink(folder.path / "outside.exr", allowed / "b.exr");
  fs::create_directory_symlink(folder.path / "out", allowed / "e");

  wzdisplay::Server server(serverOptions(allowed));
  server.start();
  const auto watch = std::make_shared<ChannelWatch>(server.catalogue(), "outside");
  server.catalogue().addObserver(watch);
  const struct {
    const char* what;
    const char* path;
    const char* swapA;
    const char* swapB;
  } cases[] = {{"a file and a link", "a.exr", "a.exr", "b.exr"},
               {"a folder and a link", "d/x.exr", "d", "e"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int stored = 0, refused = 0, unanswered = 0;
    {
      Swapper swapper(allowed / c.swapA, allowed / c.swapB);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
        switch (openOnce(server, c.path)) {
          case Outcome::stored:
            ++stored;
            break;
          case Outcome::refused:
            ++refused;
            break;
          case Outcome::none:
            ++unanswered;
            break;
        }
      }
    }
    EXPECT_EQ(watch->seen.load(), 0);
    EXPECT_EQ(unanswered, 0);
    EXPECT_GT(stored, 0);
    EXPECT_GT(refused, 0);
    std::cout << c.what << ": " << stored << " stored, " << refused << " refused, 0 from outside\n";
  }
  server.stop();
}

// A FIFO opened by name blocked the storer for good, and with it stopping;
// opened without blocking, it is refused at once, even when swapped in.
TEST(FileOpening, FifosNeverBlockAStorer) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed);
  writeExr(allowed / "a.exr", {"R"});
  ASSERT_EQ(mkfifo((allowed / "pipe.exr").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((allowed / "swapped.exr").c_str(), 0600), 0);
  // One storer: if it blocked, nothing after would be stored.
  wzdisplay::Server server(serverOptions(allowed, 1));
  server.start();
  EXPECT_EQ(openOnce(server, "pipe.exr"), Outcome::refused);
  {
    Swapper swapper(allowed / "a.exr", allowed / "swapped.exr");
    for (int i = 0; i < 300; ++i) EXPECT_NE(openOnce(server, "a.exr"), Outcome::none);
  }
  ProtocolClient client(server.protocolPort());
  P::Buffer create;
  P::appendCreateImage(create, false, "after", 4, 4, {"R"});
  client.send(create);
  EXPECT_TRUE(eventually([&] { return server.catalogue().find("after") != nullptr; }));
  // Returns, since no storer waits on a FIFO (a hang here is ctest's timeout).
  server.stop();
}

// A file an image was read from, changed on disk: written over, or replaced by a
// rename as a renderer's EXR is. The image is read again without being asked; a
// change that cannot be read is said in the log and leaves the image as it was.
TEST(FileWatching, AnImageIsReadAgainWhenItsFileChanges) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed);
  const fs::path onCommandLine = folder.path / "given.exr";
  writeExr(onCommandLine, {"R", "G", "B"});
  writeExr(allowed / "opened.exr", {"R", "G", "B"});
  std::mutex logMutex;
  std::vector<std::string> lines;
  wzdisplay::ServerOptions o = serverOptions(allowed);
  o.files = {onCommandLine.string()};
  o.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    lines.push_back(line);
  };
  wzdisplay::Server server(o);
  server.start();
  ASSERT_EQ(openOnce(server, "opened.exr"), Outcome::stored);
  const auto logged = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // Until the image of that name is another one with those channels, or the deadline.
  const auto readAgain = [&](const std::string& name, std::uint32_t before,
                             const std::vector<std::string>& channels) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const auto image = server.catalogue().find(name);
      if (image && image->id != before && image->channels == channels) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  const auto byRename = [](const fs::path& path, const std::vector<std::string>& channels) {
    const fs::path temporary = path.parent_path() / (".writing-" + path.filename().string());
    writeExr(temporary, channels);
    fs::rename(temporary, path);
  };
  const auto inPlace = [](const fs::path& path, const std::vector<std::string>& channels) {
    writeExr(path, channels);
  };
  const struct {
    const char* what;
    std::string name;
    fs::path path;
    std::function<void(const fs::path&, const std::vector<std::string>&)> change;
  } cases[] = {
      {"named on the command line, written over", onCommandLine.string(), onCommandLine, inPlace},
      {"named on the command line, replaced by a rename", onCommandLine.string(), onCommandLine, byRename},
      {"opened from the allowed folder, replaced by a rename", "opened.exr", allowed / "opened.exr",
       byRename},
      {"opened from the allowed folder, written over", "opened.exr", allowed / "opened.exr", inPlace},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = server.catalogue().find(c.name);
    ASSERT_TRUE(before);
    const std::vector<std::string> channels{"R", "G", "B", "Z" + std::to_string(++round)};
    c.change(c.path, channels);
    ASSERT_TRUE(readAgain(c.name, before->id, channels));
    const auto image = server.catalogue().find(c.name);
    image->read([](const wzdisplay::ImagePixels& pixels) {
      EXPECT_EQ(pixels.planes[3][6 + 2], 2.0f + 1000.0f + 0.375f);  // the new channel's own values
    });
  }
  // Not an EXR any more: said, and the image stays.
  const auto kept = server.catalogue().find("opened.exr");
  std::ofstream(allowed / "opened.exr", std::ios::trunc) << "half-written";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!logged("cannot read \"opened.exr\" again after its file changed") &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(logged("cannot read \"opened.exr\" again after its file changed"));
  EXPECT_EQ(server.catalogue().find("opened.exr"), kept);
  server.stop();
}

TEST(FileOpening, LinksInsideTheFolderAreRefusedToo) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed / "sub");
  writeExr(allowed / "sub" / "inside.exr", {"R"});
  fs::create_symlink(allowed / "sub" / "inside.exr", allowed / "inner.exr");
  fs::create_symlink("sub/inside.exr", allowed / "relative.exr");
  fs::create_directory_symlink(allowed / "sub", allowed / "sub-link");
  wzdisplay::Server server(serverOptions(allowed));
  server.start();
  EXPECT_EQ(openOnce(server, "sub/inside.exr"), Outcome::stored);
  for (const char* path : {"inner.exr", "relative.exr", "sub-link/inside.exr"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(openOnce(server, path), Outcome::refused);
    EXPECT_FALSE(server.catalogue().find(path));
  }
  server.stop();
}

// The slice's base was placed by pointer arithmetic far outside the plane
// (UndefinedBehaviorSanitizer stops there); the pixels land at the image's corner.
TEST(FileOpening, DataWindowsFarFromTheOriginAreRead) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed);
  const struct {
    const char* name;
    Imath::Box2i window;
  } cases[] = {
      // As far as OpenEXR lets a window lie: within half the range of an int.
      {"far-down.exr", Imath::Box2i({1000, (1 << 30) - 8}, {1000 + 65535, (1 << 30) - 7})},
      {"far-up.exr",
       Imath::Box2i({-(1 << 30) + 8, -(1 << 30) + 8}, {-(1 << 30) + 8 + 65535, -(1 << 30) + 9})},
  };
  wzdisplay::Server server(serverOptions(allowed));
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeExr(allowed / c.name, {"G", "R"}, c.window);
    ASSERT_EQ(openOnce(server, c.name), Outcome::stored);
    const auto image = server.catalogue().find(c.name);
    ASSERT_EQ(image->width, 65536);
    ASSERT_EQ(image->height, 2);
    ASSERT_EQ(image->channels, (std::vector<std::string>{"R", "G"}));
    image->read([](const wzdisplay::ImagePixels& pixels) {
      EXPECT_EQ(pixels.planes[1][0], 0.0f);  // G, written first
      EXPECT_EQ(pixels.planes[0][65536 + 70], 70.0f + 1000.0f + 0.125f);
    });
  }
  server.stop();
}

// A file lists its channels by name (A, B, G, R); the image lists each layer's colour as
// R, G, B, A and then its other channels, and every plane still holds its own channel.
TEST(FileOpening, ChannelsAreListedAsALayersColourThenByName) {
  TemporaryFolder folder;
  const struct {
    std::vector<std::string> written;
    std::vector<std::string> listed;
  } cases[] = {
      {{"A", "B", "G", "R"}, {"R", "G", "B", "A"}},
      {{"Z", "R", "A", "G", "B"}, {"R", "G", "B", "A", "Z"}},
      {{"diffuse.B", "diffuse.G", "diffuse.R", "B", "G", "R", "N.Z", "N.Y", "N.X"},
       {"R", "G", "B", "N.X", "N.Y", "N.Z", "diffuse.R", "diffuse.G", "diffuse.B"}},
      {{"Y", "RY", "BY"}, {"BY", "RY", "Y"}},
      {{"depth.Z"}, {"depth.Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.written));
    const fs::path file = folder.path / "order.exr";
    writeExr(file, c.written);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string reason;
    const auto image =
        wzdisplay::readExr(fd, "order.exr", "", 1, "order.exr", {1u << 20, 64, 1u << 30}, reason);
    ::close(fd);
    ASSERT_TRUE(image) << reason;
    EXPECT_EQ(image->channels, c.listed);
    image->read([&](const wzdisplay::ImagePixels& pixels) {
      for (std::size_t k = 0; k < image->channels.size(); ++k) {
        const auto at = std::find(c.written.begin(), c.written.end(), image->channels[k]) - c.written.begin();
        EXPECT_EQ(pixels.planes[k][6 + 3], 3.0f + 1000.0f + 0.125f * static_cast<float>(at))
            << image->channels[k];
      }
    });
  }
}

// A small file whose header declares far more than the catalogue may hold:
// refused from its header, before the planes are allocated and decoded.
TEST(FileOpening, AFileDeclaringHugeImagesIsRefusedBeforeMemoryIsSpent) {
  TemporaryFolder folder;
  const fs::path allowed = folder.path / "allowed";
  fs::create_directories(allowed);
  {
    // 16384² half zeros, zip-compressed to well under a megabyte a channel;
    // read as floats, one channel is 1 GiB.
    Imf::Header header(16384, 16384);
    header.compression() = Imf::ZIP_COMPRESSION;
    header.channels().insert("Y", Imf::Channel(Imf::HALF));
    // The same 16 rows of zeros, placed at each band in turn.
    std::vector<std::uint16_t> band(16384 * 16, 0);
    Imf::OutputFile file((allowed / "bomb.exr").c_str(), header);
    for (int y = 0; y < 16384; y += 16) {
      Imf::FrameBuffer frameBuffer;
      frameBuffer.insert("Y", Imf::Slice::Make(Imf::HALF, band.data(), Imath::V2i(0, y), std::int64_t{16384},
                                               std::int64_t{16}, std::size_t{2}, std::size_t{2 * 16384}));
      file.setFrameBuffer(frameBuffer);
      file.writePixels(16);
    }
  }
  const auto fileBytes = fs::file_size(allowed / "bomb.exr");
  EXPECT_LT(fileBytes, 4u << 20);

  ServerProcess server(
      {"--allow-open", allowed.string(), "--max-catalogue-bytes", std::to_string(256u << 20)},
      memoryCheckEnvironment());
  ASSERT_NE(server.protocolPort, 0) << server.log();
  const std::uint64_t start = server.statusBytes("VmRSS");
  ProtocolClient client(server.protocolPort);
  client.send(openPacket("bomb.exr"));
  EXPECT_TRUE(
      eventually([&] { return server.log().find("more than the catalogue's limit") != std::string::npos; },
                 std::chrono::seconds(60)))
      << server.log();
  const std::uint64_t peak = server.statusBytes("VmHWM");
  std::cout << "file " << fileBytes << " bytes; server peak " << (peak >> 20) << " MiB, " << (start >> 20)
            << " MiB at start\n";
  // Decoded, it took 1 GiB; refused from its header, next to nothing.
  EXPECT_LT(peak - start, 128u << 20);
  EXPECT_EQ(server.stop(), 0);
}

// What a header declares is checked against the limits before the planes are
// allocated, each limit on its own; the file is read through its descriptor.
TEST(FileOpening, HeadersAreCheckedAgainstEachLimit) {
  TemporaryFolder folder;
  writeExr(folder.path / "small.exr", {"R", "G", "B", "diffuse.R"});  // 6x4
  {
    std::vector<Imf::Header> headers(2, Imf::Header(4, 4));
    for (int i = 0; i < 2; ++i) {
      headers[i].setName("part" + std::to_string(i));
      headers[i].setType(Imf::SCANLINEIMAGE);
      headers[i].channels().insert("R", Imf::Channel(Imf::FLOAT));
    }
    Imf::MultiPartOutputFile file((folder.path / "parts.exr").c_str(), headers.data(), 2);
    std::vector<float> pixels(16, 1.0f);
    for (int i = 0; i < 2; ++i) {
      Imf::OutputPart part(file, i);
      Imf::FrameBuffer frameBuffer;
      frameBuffer.insert("R", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data()), 4, 16));
      part.setFrameBuffer(frameBuffer);
      part.writePixels(4);
    }
  }
  std::ofstream(folder.path / "text.exr") << "not an image at all, but long enough to hold a header";
  {
    std::ifstream in(folder.path / "small.exr", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(folder.path / "cut.exr", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const wzdisplay::ExrReadLimits roomy{1u << 20, 64, 1u << 30};
  const struct {
    const char* what;
    const char* file;
    std::string selector;
    wzdisplay::ExrReadLimits limits;
    std::string reason;  // empty: read
  } cases[] = {
      {"within every limit", "small.exr", "", roomy, ""},
      {"pixels", "small.exr", "", {23, 64, 1u << 30}, "has a data window of 6x4, outside the limits"},
      {"pixels just fit", "small.exr", "", {24, 64, 1u << 30}, ""},
      {"channels of the file, selected or not",
       "small.exr",
       "diffuse",
       {1u << 20, 3, 1u << 30},
       "has 4 channels"},
      {"bytes of the selected channels",
       "small.exr",
       "",
       {1u << 20, 64, 6 * 4 * 4 * 4 - 1},
       "needs 384 bytes"},
      {"bytes just fit", "small.exr", "", {1u << 20, 64, 6 * 4 * 4 * 4}, ""},
      {"a selection that fits", "small.exr", "diffuse", {1u << 20, 64, 6 * 4 * 4}, ""},
      {"two parts", "parts.exr", "", roomy, "more than one part"},
      {"not OpenEXR", "text.exr", "", roomy, "is not an OpenEXR file"},
      {"cut short", "cut.exr", "", roomy, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open((folder.path / c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string reason;
    const auto image = wzdisplay::readExr(fd, c.file, c.selector, 1, c.file, c.limits, reason);
    ::close(fd);
    if (c.reason.empty()) {
      ASSERT_TRUE(image) << reason;
      EXPECT_EQ(image->width, 6);
      // Written as R, G, B, diffuse.R: each channel's values are 1/8 apart.
      const std::vector<std::string> written{"R", "G", "B", "diffuse.R"};
      const auto at = std::find(written.begin(), written.end(), image->channels[0]) - written.begin();
      image->read([&](const wzdisplay::ImagePixels& pixels) {
        EXPECT_EQ(pixels.planes[0][6 + 2], 2.0f + 1000.0f + 0.125f * static_cast<float>(at));
      });
    } else {
      EXPECT_FALSE(image);
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}
