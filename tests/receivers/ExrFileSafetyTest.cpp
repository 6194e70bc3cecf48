// The exr receiver never clobbers and never leaves debris: links are followed
// to the file they name, what is no regular file is refused, permissions are
// kept, a temporary file swapped for a link writes nothing outside, and an
// incomplete image leaves an earlier file as it was.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "ExrTestSupport.h"

namespace {

using namespace ReceiverTest;
using namespace ExrTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Drives an exr receiver against prepared folders and compares what is on disk before and after.
// The cases share one path: a scratch folder is arranged, makeExr opens the receiver on a name in
// it, patterned regions are written, closeImage publishes or refuses, and then entries, links,
// permission bits and file bytes are inspected. The set-up has to come before makeExr, because
// what the name leads to is judged at creation. The bytes below are the older file that must
// survive or be replaced; the explicit length 21 keeps the embedded zero, at which a plain literal
// would end.
const std::string kEarlier = std::string("an earlier render\0\x01\xff", 21);

// Binary and by whole string, so the zero byte inside kEarlier reaches the disk. The stream closes
// on return, so the next step sees the full content.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// lstat looks at the name itself, so a dangling link still counts as a link. A name that does not
// exist gives false.
bool isLink(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Follows links, unlike isLink, and keeps the set-id and sticky bits along with the nine access
// bits. A file that cannot be examined gives 0, which matches none of the modes expected here.
mode_t permissions(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : mode_t(0);
}

// The names in a folder, and in its sub-folders as "sub/name", sorted.
std::vector<std::string> allEntries(const fs::path& folder) {
  std::vector<std::string> names;
  // By default the iterator lists a link without descending through it, so dangling and looping
  // links are plain entries here and cannot make the walk fail or run on.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // The relative name is computed from the text alone. Resolving it on disk would report a link
    // under its target's name.
    names.push_back(it->path().lexically_relative(folder).string());
  }
  // Directory order is unspecified; without sorting, two listings of the same folder could compare
  // unequal.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// What "fileName" names: links followed, anything but a regular file refused.

struct TargetCase {
  // Also becomes the suffix of the test's name, so it must be unique among the rows and made of
  // letters, digits or underscores.
  const char* name;
  // Makes what is under "out.exr" (and anything it leads to); answers an
  // empty text, or why the row cannot run here.
  std::function<std::string(const ScratchFolder&)> setUp;
  // The file the image lands in, relative to the folder; empty when refused.
  const char* written;
  // The parts of the refusal's message; "out.exr"'s path is always one.
  std::vector<std::string> messageParts;
};

// GoogleTest finds this by argument type and prints the row's name where it would otherwise dump
// the struct's bytes.
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class ExrFileTargets : public ::testing::TestWithParam<TargetCase> {
 protected:
  ScratchFolder m_folder;
};

// Takes a row from set-up to verdict: snapshot the folder, make the receiver, then either check
// the refusal and an unchanged folder, or write an image and check where it landed. The listing
// before is the yardstick in both branches.
TEST_P(ExrFileTargets, AreFollowedOrRefused) {
  const TargetCase& c = GetParam();
  // Made before the row's set-up runs, since several rows put files, links or pipes into it. It is
  // therefore part of the snapshot too.
  fs::create_directory(m_folder.path() / "sub");
  const std::string why = c.setUp(m_folder);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string path = m_folder.file("out.exr");
  // Recorded before the receiver exists, so that the later checks compare with the link as the row
  // made it and not with what the receiver left.
  const bool wasLink = isLink(path);
  const std::string linkText = wasLink ? fs::read_symlink(path).string() : std::string();
  const std::vector<std::string> before = allEntries(m_folder.path());

  // Made on another thread, so that a receiver that opens a FIFO (and
  // blocks there until a reader comes) fails the row instead of hanging it.
  auto made = std::async(std::launch::async, [&] {
    // The exception is caught on the worker thread and handed back as text, so an absent value
    // means that creation succeeded, whatever a message might contain.
    std::optional<std::string> error;
    DisplayDriverPtr driver;
    try {
      driver = makeExr({{"fileName", text(path)}});
    } catch (const WZCore::Exception& e) {
      error = e.what();
    }
    return std::make_pair(driver, error);
  });
  // A FIFO opened for writing waits for a reader, and one opened for reading waits for a writer,
  // so both ends are opened below without blocking. Releasing the thread matters because the
  // destructor of a future from std::async waits for it: returning from the test with the open
  // still blocked would hang after all.
  if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked open go, so that the thread can end.
    ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "making the receiver blocked";
  }
  auto [driver, error] = made.get();

  // An empty "written" marks a row that must be refused, and such a row ends inside this branch.
  if (!*c.written) {
    ASSERT_TRUE(error) << "creation succeeded";
    EXPECT_THAT(*error, HasSubstr("\"" + path + "\""));
    for (const std::string& part : c.messageParts) {
      EXPECT_THAT(*error, HasSubstr(part));
    }
    // Compares names, so a temporary file, a newly created folder or a removed entry shows up.
    EXPECT_EQ(allEntries(m_folder.path()), before) << "something was made or replaced";
    return;
  }
  ASSERT_FALSE(error) << *error;
  writePattern(*driver, 16);
  driver->closeImage();
  // Destroyed before the disk is inspected, so that whatever the destructor does or leaves is
  // covered by the checks as well.
  driver.reset();
  const std::string written = m_folder.file(c.written);
  expectPattern(readExr(written), kRGBA, asFloat);
  // The image has to arrive at the target while the link stays a link with the same text. Renaming
  // a finished file onto "out.exr" would pass the pixel check through that path but fail this one.
  if (wasLink) {
    EXPECT_TRUE(isLink(path)) << "the link was replaced by the file";
    EXPECT_EQ(fs::read_symlink(path).string(), linkText);
    expectPattern(readExr(path), kRGBA, asFloat);
  }
  // The expected listing is the old one plus the written file if it is new. For DanglingLink,
  // {"out.exr", "sub"} becomes {"out.exr", "sub", "sub/new.exr"}; for ExistingFile nothing is
  // added.
  std::vector<std::string> after = before;
  if (std::find(after.begin(), after.end(), c.written) == after.end()) {
    after.push_back(c.written);
    std::sort(after.begin(), after.end());
  }
  EXPECT_EQ(allEntries(m_folder.path()), after) << "a temporary file was left, or something else changed";
}

// Gives the set-up lambdas a std::string to return, the same type as their skip messages; a lambda
// whose returns differ in type does not compile.
std::string none() { return std::string(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExrFileTargets,
    ::testing::Values(TargetCase{"NewFile", [](const ScratchFolder&) { return none(); }, "out.exr", {}},
                      TargetCase{"ExistingFile",
                                 [](const ScratchFolder& f) {
                                   writeFile(f.file("out.exr"), kEarlier);
                                   return none();
                                 },
                                 "out.exr",
                                 {}},
                      TargetCase{"LinkToAFile",
                                 [](const ScratchFolder& f) {
                                   writeFile(f.file("sub/real.exr"), kEarlier);
                                   fs::create_symlink(f.file("sub/real.exr"), f.file("out.exr"));
                                   return none();
                                 },
                                 "sub/real.exr",
                                 {}},
                      // Relative targets are read from the folder of the link that holds them.
                      TargetCase{"ChainOfRelativeLinks",
                                 [](const ScratchFolder& f) {
                                   writeFile(f.file("real.exr"), kEarlier);
                                   // Resolution goes from out.exr to sub/middle.exr and from
                                   // there, read inside "sub", to real.exr in the scratch folder.
                                   // Reading "../real.exr" from the scratch folder instead would
                                   // lead outside it.
                                   fs::create_symlink("sub/middle.exr", f.file("out.exr"));
                                   fs::create_symlink("../real.exr", f.file("sub/middle.exr"));
                                   return none();
                                 },
                                 "real.exr",
                                 {}},
                      TargetCase{"DanglingLink",
                                 [](const ScratchFolder& f) {
                                   // The target does not exist but its folder does, so the image
                                   // is created at the far end of the link.
                                   fs::create_symlink("sub/new.exr", f.file("out.exr"));
                                   return none();
                                 },
                                 "sub/new.exr",
                                 {}},
                      TargetCase{"DanglingLinkIntoAMissingFolder",
                                 [](const ScratchFolder& f) {
                                   // Here the target's folder is absent as well. The receiver has
                                   // to refuse, and the unchanged listing shows that it did not
                                   // create the folder.
                                   fs::create_symlink("missing/new.exr", f.file("out.exr"));
                                   return none();
                                 },
                                 "",
                                 {"missing", "does not exist"}},
                      TargetCase{"LinkLoop",
                                 [](const ScratchFolder& f) {
                                   // The two links name each other, so following them never
                                   // reaches a file; creation has to end with an error and not go
                                   // round for ever.
                                   fs::create_symlink("loop.exr", f.file("out.exr"));
                                   fs::create_symlink("out.exr", f.file("loop.exr"));
                                   return none();
                                 },
                                 "",
                                 {"symbolic links"}},
                      TargetCase{"Folder",
                                 [](const ScratchFolder& f) {
                                   fs::create_directory(f.file("out.exr"));
                                   return none();
                                 },
                                 "",
                                 {"names a folder"}},
                      TargetCase{
                          "CharacterDevice",
                          [](const ScratchFolder& f) {
                            // The same device as /dev/null.
                            if (::mknod(f.file("out.exr").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                              // Making a device node usually takes privileges that an ordinary
                              // test run lacks, so the row is skipped with the system's reason and
                              // does not count as a failure.
                              return "cannot make a device node here: " + std::string(std::strerror(errno));
                            }
                            return none();
                          },
                          "",
                          {"names a character device", "nothing was replaced"}},
                      TargetCase{"Fifo",
                                 [](const ScratchFolder& f) {
                                   // The row for which creation runs on its own thread: opening
                                   // this name for writing would wait until a reader came.
                                   if (::mkfifo(f.file("out.exr").c_str(), 0666) != 0) {
                                     return "cannot make a FIFO here: " + std::string(std::strerror(errno));
                                   }
                                   return none();
                                 },
                                 "",
                                 {"names a FIFO"}},
                      TargetCase{"LinkToAFifo",
                                 [](const ScratchFolder& f) {
                                   if (::mkfifo(f.file("sub/pipe").c_str(), 0666) != 0) {
                                     return "cannot make a FIFO here: " + std::string(std::strerror(errno));
                                   }
                                   // The refusal has to report the pipe that the link leads to,
                                   // not just the name that was given. The expected message is
                                   // split in two because the folder's path stands between the
                                   // parts.
                                   fs::create_symlink("sub/pipe", f.file("out.exr"));
                                   return none();
                                 },
                                 "",
                                 {"links to \"", "sub/pipe\", which is a FIFO"}},
                      TargetCase{"Socket",
                                 [](const ScratchFolder& f) {
                                   sockaddr_un address{};
                                   address.sun_family = AF_UNIX;
                                   const std::string path = f.file("out.exr");
                                   // sun_path is a fixed array and strcpy also writes the
                                   // terminating zero, so a path exactly as long as the array is
                                   // already too long.
                                   if (path.size() >= sizeof(address.sun_path)) {
                                     return std::string("the scratch folder's path is too long for a socket");
                                   }
                                   std::strcpy(address.sun_path, path.c_str());
                                   const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                   // Binding is what creates the name in the folder; the socket
                                   // needs neither to listen nor to stay open for that.
                                   const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address),
                                                             sizeof(address)) == 0;
                                   ::close(fd);  // the socket's name stays in the folder
                                   return bound ? none()
                                                : "cannot bind a socket here: " +
                                                      std::string(std::strerror(errno));
                                 },
                                 "",
                                 {"names a socket"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Permissions.

// Sets the process's umask for its lifetime.
class Umask {
 public:
  // umask sets the new mask and returns the old one in a single call, so the value to restore
  // comes from the same step. The mask belongs to the whole process, not to the calling thread.
  explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
  ~Umask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

// A new file is expected to get 0666 without the umask's bits, for example 0666 with 027 removed
// is 0640. For an earlier file, "expected" equals "existing" whatever the umask is.
struct PermissionCase {
  const char* name;
  mode_t umask;
  std::optional<mode_t> existing;  // the earlier file's bits, if there is one
  bool throughLink;
  mode_t expected;
};

// Each row gets its own folder, and the bits are read from the target, so the row through a link
// checks the file behind it.
TEST(ExrFilePermissions, AReplacedFileKeepsItsBitsAndANewOneHasTheUsualOnes) {
  const PermissionCase cases[] = {
      {"new file, umask 022", 022, std::nullopt, false, 0644},
      {"new file, umask 027", 027, std::nullopt, false, 0640},
      {"new file, umask 0", 0, std::nullopt, false, 0666},
      {"private file", 022, 0600, false, 0600},
      {"shared file under a strict umask", 077, 0664, false, 0664},
      {"executable file", 022, 0750, false, 0750},
      {"private file through a link", 022, 0600, true, 0600},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string target = folder.file("image.exr");
    const std::string path = c.throughLink ? folder.file("link.exr") : target;
    if (c.existing) {
      writeFile(target, kEarlier);
      // chmod sets the bits exactly, whatever umask the test process was started with.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    if (c.throughLink) {
      fs::create_symlink("image.exr", path);
    }
    // Declared before the driver and so destroyed after it: creation, closing and destruction all
    // run under the row's mask, and the old mask is back before the next row.
    Umask mask(c.umask);
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
    writePattern(*driver, 16);
    driver->closeImage();
    // The strict row shows the difference: 0664 under umask 077 would shrink to 0600 if the bits
    // were subject to the mask, while 0664 is required.
    EXPECT_EQ(permissions(target), c.expected) << std::oct << permissions(target);
    expectPattern(readExr(target), kRGBA, asFloat);
  }
}

// ---------------------------------------------------------------------------
// The temporary file is written through its descriptor and renamed only while
// its name still holds it.

// The one hidden temporary name in the folder.
std::string temporaryName(const ScratchFolder& folder) {
  // Stays empty if no name matches, so callers have to check it before use. The result is a full
  // path, ready for unlink and for making a link.
  std::string found;
  for (const std::string& name : folder.entries()) {
    // The length test comes before substr because size() - 4 is unsigned and would wrap round for
    // shorter names.
    if (!name.empty() && name[0] == '.' && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
      EXPECT_TRUE(found.empty()) << "two temporary files";
      found = folder.file(name);
    }
  }
  return found;
}

// Covers four combinations: with and without an earlier file, and with the swap before or after
// the pixels are written. In each, closeImage must throw while the outside file, its mode and the
// earlier image stay as they were.
TEST(ExrFileTemporary, SwappedForALinkMidImageOverwritesNothingOutside) {
  for (const bool earlierFile : {false, true}) {
    for (const bool beforePixels : {true, false}) {
      SCOPED_TRACE(std::string(earlierFile ? "over an earlier file" : "a new file") +
                   (beforePixels ? ", swapped before the pixels" : ", swapped after the pixels"));
      ScratchFolder folder;
      ScratchFolder outside;
      const std::string victim = outside.file("precious.exr");
      writeFile(victim, "someone else's file");
      // Fixes the mode, so that the later comparison does not depend on the umask of the test run.
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      const std::string path = folder.file("out.exr");
      if (earlierFile) {
        writeFile(path, kEarlier);
      }
      DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
      const std::string temporary = temporaryName(folder);
      ASSERT_FALSE(temporary.empty());
      // unlink removes just the name; a descriptor the receiver holds open still refers to the old
      // file. From then on, anything done by name goes through the link to the victim. The
      // assertion inside returns from the lambda, not from the test.
      const auto swap = [&] {
        ASSERT_EQ(::unlink(temporary.c_str()), 0);
        fs::create_symlink(victim, temporary);
      };
      if (beforePixels) {
        swap();
      }
      writePattern(*driver, 16);
      if (!beforePixels) {
        swap();
      }
      try {
        driver->closeImage();
        ADD_FAILURE() << "closeImage succeeded";
      } catch (const WZCore::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\""));
        EXPECT_THAT(e.what(), HasSubstr("replaced"));
      }
      driver.reset();
      EXPECT_EQ(fileBytes(victim), "someone else's file");
      // chmod follows links, so setting the final permissions by the temporary's name would show
      // up here even if no byte was written.
      EXPECT_EQ(permissions(victim), mode_t(0644));
      EXPECT_THAT(outside.entries(), ElementsAre("precious.exr"));
      // rename moves a link itself and not its target, so an unchecked rename would leave a link
      // under the final name.
      EXPECT_FALSE(isLink(path)) << "the swapped-in link was renamed onto the final name";
      if (earlierFile) {
        EXPECT_TRUE(fileBytes(path) == kEarlier) << "the earlier file changed";
      } else {
        // symlink_status does not follow links, so even a dangling link under the final name would
        // be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      }
      // The swapped-in link is not the receiver's to remove.
      EXPECT_TRUE(isLink(temporary));
    }
  }
}

// ---------------------------------------------------------------------------
// An image closed before all of its pixels arrived writes nothing.

struct IncompleteCase {
  const char* name;
  // The regions written, in order.
  std::vector<Imath::Box2i> regions;
  uint64_t arrived;  // distinct pixels among them
};

void PrintTo(const IncompleteCase& c, std::ostream* out) { *out << c.name; }

class ExrIncompleteImage : public ::testing::TestWithParam<IncompleteCase> {};

// kWindow is 48 x 32: 1536 pixels.
const Imath::Box2i kTop({0, 0}, {47, 15}), kBottom({0, 16}, {47, 31});

// An incomplete image is reported as a warning and not as an exception: closeImage returns
// normally, exactly one message gives the count of distinct pixels, and the folder is as it was
// before.
TEST_P(ExrIncompleteImage, LeavesNoTemporaryAndTheEarlierFileAsItWas) {
  const IncompleteCase& c = GetParam();
  for (const bool earlierFile : {true, false}) {
    SCOPED_TRACE(earlierFile ? "over an earlier file" : "no earlier file");
    ScratchFolder folder;
    const std::string path = folder.file("out.exr");
    if (earlierFile) {
      writeFile(path, kEarlier);
    }
    // Set up before the driver is made, so that messages from creation would be caught too and
    // break the exact match below.
    CapturedMessages messages;
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
    for (const Imath::Box2i& box : c.regions) {
      const std::vector<float> data = patternRegion(box, kRGBA.size());
      driver->writeRegion(box, data.data(), data.size());
    }
    EXPECT_NO_THROW(driver->closeImage());
    EXPECT_THAT(messages.lines(),
                ElementsAre("WARNING exr: The image was incomplete: " + std::to_string(c.arrived) +
                            " of its 1536 pixels arrived, so \"" + path + "\" was not written."));
    EXPECT_THAT(folder.entries(),
                earlierFile ? std::vector<std::string>{"out.exr"} : std::vector<std::string>{})
        << "a temporary file was left, or the image was written";
    if (earlierFile) {
      EXPECT_TRUE(fileBytes(path) == kEarlier) << "the earlier file changed";
    }
    // Closed: no more pixels, and no second close.
    const std::vector<float> data = patternRegion(kTop, kRGBA.size());
    EXPECT_THROW(driver->writeRegion(kTop, data.data(), data.size()), WZCore::Exception);
    EXPECT_THROW(driver->closeImage(), WZCore::Exception);
    driver.reset();
    // The refused write, the refused close and the destructor must not repeat the warning.
    EXPECT_EQ(messages.lines().size(), 1u);
  }
}

// "arrived" counts pixels once however often they are written. The first pixel's row is 47 + 48 *
// 31 = 1535. In the row with a hole, the boxes leave y = 26 uncovered for x from 31 to 47, which
// is 17 pixels. The last row leaves out column 40 on 32 lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExrIncompleteImage,
    ::testing::Values(IncompleteCase{"NoPixels", {}, 0}, IncompleteCase{"HalfTheImage", {kTop}, 768},
                      IncompleteCase{"AllButTheLastPixel",
                                     {kTop, Imath::Box2i({0, 16}, {47, 30}), Imath::Box2i({0, 31}, {46, 31})},
                                     1535},
                      IncompleteCase{"AllButTheFirstPixel",
                                     {Imath::Box2i({1, 0}, {47, 0}), Imath::Box2i({0, 1}, {47, 31})},
                                     1535},
                      // As many values as the image has, but half of them on pixels that
                      // had already arrived.
                      IncompleteCase{"OneHalfTwice", {kTop, kTop}, 768},
                      IncompleteCase{"OverlappingRegionsWithAHole",
                                     {Imath::Box2i({0, 0}, {30, 31}), Imath::Box2i({20, 0}, {47, 20}),
                                      Imath::Box2i({25, 10}, {47, 25}), Imath::Box2i({31, 27}, {47, 31})},
                                     1536 - 17},
                      IncompleteCase{"OneColumnMissingAcrossWords",
                                     {Imath::Box2i({0, 0}, {39, 31}), Imath::Box2i({41, 0}, {47, 31})},
                                     1536 - 32}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the rows above: overlap alone must not make an image count as incomplete. The
// first box covers x up to 30 and the next two the rest, the first of them down to y = 20 and the
// other from y = 10 to the bottom.
TEST(ExrCompleteImage, FromOverlappingRegionsIsWritten) {
  ScratchFolder folder;
  const std::string path = folder.file("out.exr");
  writeFile(path, kEarlier);
  CapturedMessages messages;
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
  for (const Imath::Box2i& box : {Imath::Box2i({0, 0}, {30, 31}), Imath::Box2i({20, 0}, {47, 20}),
                                  Imath::Box2i({25, 10}, {47, 31}), kTop}) {
    const std::vector<float> data = patternRegion(box, kRGBA.size());
    driver->writeRegion(box, data.data(), data.size());
  }
  driver->closeImage();
  // No message at all, so pixels that arrive more than once are not reported either.
  EXPECT_THAT(messages.lines(), ElementsAre());
  expectPattern(readExr(path), kRGBA, asFloat);
  EXPECT_THAT(folder.entries(), ElementsAre("out.exr"));
}

}  // namespace
