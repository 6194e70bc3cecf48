// The OpenColorIO config as the server offers it to the page: the list of displays and
// views, a view's table byte for byte as the config bakes it, the names refused, and a
// config that cannot be used said once by a server that goes on without it.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "ColourConfig.h"
#include "ServerFixture.h"
#include "ServerProcess.h"
#include "StudioColourConfig.h"
#include "TemporaryFolder.h"
#include "ViewerProtocolDescription.h"

using namespace wzdisplaytest;
using nlohmann::json;

namespace {

// Each test gets its own folder with a good config in it. The folder is declared first because
// members are initialised in order and writing the config needs it.
class ColourRoutes : public ServerFixture {
 protected:
  testsupport::TemporaryFolder folder;
  std::string configPath = testsupport::writeConfig(folder, testsupport::studioConfig);

  // Starts a server with the config at this path, or with none when the path is empty, and returns
  // the HTTP port to ask.
  std::uint16_t startWith(const std::string& config) {
    wzdisplay::ServerOptions o = loggingOptions(2, std::chrono::milliseconds(5000));
    o.colourConfig = config;
    return start(std::move(o)).httpPort();
  }
};

TEST_F(ColourRoutes, ListTheConfigsDisplaysAndViewsWithTheirDefaults) {
  const std::uint16_t port = startWith(configPath);
  const HttpResult result = httpRequest(port, "/api/colour");
  ASSERT_EQ(result.status, 200u) << result.body;
  EXPECT_EQ(result.contentType, "application/json");
  const json list = json::parse(result.body);
  EXPECT_EQ(list["defaultDisplay"], "Projector");
  ASSERT_EQ(list["displays"].size(), 2u);
  EXPECT_EQ(list["displays"][0]["name"], "Projector");
  EXPECT_EQ(list["displays"][0]["views"], json::array({"Gamma 2.2"}));
  EXPECT_EQ(list["displays"][1]["name"], "sRGB");
  EXPECT_EQ(list["displays"][1]["views"], json::array({"Standard", "Raw"}));
  EXPECT_EQ(list["displays"][1]["defaultView"], "Standard");
  // The list, like the rest of the API, needs the token.
  EXPECT_EQ(httpRequest(port, "/api/colour", "127.0.0.1", http::verb::get, std::string()).status, 401u);
}

// Every view of the list, fetched as the page does, is the header and then exactly the
// floats the config bakes.
TEST_F(ColourRoutes, ATablesBytesAreTheConfigsOwn) {
  const std::uint16_t port = startWith(configPath);
  std::string why;
  // The test loads the same file itself, so the server's bytes are compared with a table baked
  // independently of it.
  const auto config = wzdisplay::ColourConfig::load(configPath, why);
  ASSERT_TRUE(config) << why;
  namespace frame = wzdisplay::protocol::colourTableFrame;
  // Each row is a request, then the display and view it must be read as. The last two ask for the
  // same view with the parameters in either order and the space written as %20 or as a plus sign.
  const char* const targets[][3] = {
      {"/api/colour/table?display=sRGB&view=Standard", "sRGB", "Standard"},
      {"/api/colour/table?display=sRGB&view=Raw", "sRGB", "Raw"},
      {"/api/colour/table?view=Gamma%202.2&display=Projector", "Projector", "Gamma 2.2"},
      {"/api/colour/table?display=Projector&view=Gamma+2.2", "Projector", "Gamma 2.2"},
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target[0]);
    const HttpResult result = httpRequest(port, target[0]);
    ASSERT_EQ(result.status, 200u) << result.body;
    EXPECT_EQ(result.contentType, "application/octet-stream");
    const auto table = config->table(target[1], target[2], why);
    ASSERT_TRUE(table) << why;
    // Checked with ASSERT because the header reads and the memcmp below rely on the body being
    // this long.
    ASSERT_EQ(result.body.size(), frame::headerBytes + table->rgb.size() * sizeof(float));
    const char* bytes = result.body.data();
    // The header tells the page how to read what follows: points along one axis, the number of
    // floats in all, and the shaper's constants, which must equal those the table was baked with.
    EXPECT_EQ(wzdisplay::protocol::getField<frame::size>(bytes), static_cast<std::uint32_t>(table->size));
    EXPECT_EQ(wzdisplay::protocol::getField<frame::valueCount>(bytes), table->rgb.size());
    EXPECT_EQ(wzdisplay::protocol::getField<frame::shaperOffset>(bytes), wzdisplay::ViewTable::shaperOffset);
    EXPECT_EQ(wzdisplay::protocol::getField<frame::shaperMax>(bytes), wzdisplay::ViewTable::shaperMax);
    // A comparison of bytes, not of rounded values: the floats must arrive bit for bit and in the
    // table's own order.
    EXPECT_EQ(std::memcmp(bytes + frame::headerBytes, table->rgb.data(), table->rgb.size() * sizeof(float)),
              0);
  }
}

// Pages opening at once all ask for the same view before it is baked: each gets the
// whole table, baked once on whichever storer came first.
TEST_F(ColourRoutes, TablesAskedForAtOnceAreAllWhole) {
  const std::uint16_t port = startWith(configPath);
  // Sized before the threads start and not resized after, so the references they hold stay valid.
  // Each thread writes only its own result, which needs no lock.
  std::vector<HttpResult> results(6);
  std::vector<std::thread> pages;
  for (HttpResult& result : results) {
    pages.emplace_back(
        [&result, port] { result = httpRequest(port, "/api/colour/table?display=sRGB&view=Standard"); });
  }
  // The results may be read only after every thread has ended.
  for (std::thread& page : pages) page.join();
  for (const HttpResult& result : results) {
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, results.front().body);
  }
  // 33 points on each axis, 3 channels and 4 bytes a float make 431244 bytes after the header.
  // Comparing the bodies alone would not notice if all were cut short alike.
  EXPECT_EQ(results.front().body.size(),
            wzdisplay::protocol::colourTableFrame::headerBytes + 33u * 33 * 33 * 3 * 4);
}

// The status tells two mistakes apart: 404 for a request that reads well but names something not
// in the config, 400 for one that cannot be understood.
TEST_F(ColourRoutes, NamesNotListedAreRefusedWithWhy) {
  const std::uint16_t port = startWith(configPath);
  struct Case {
    const char* target;
    unsigned status;
    const char* why;
  };
  // Names must match exactly. The view Gamma 2.2 belongs to another display, and srgb differs in
  // case. %00 decodes to a zero byte, which must count as part of the name and not end it, or the
  // name would match Standard. %zz is not a hexadecimal escape.
  const Case cases[] = {
      {"/api/colour/table?display=Cinema&view=Standard", 404, "no display \"Cinema\""},
      {"/api/colour/table?display=sRGB&view=Gamma%202.2", 404, "no view \"Gamma 2.2\""},
      {"/api/colour/table?display=srgb&view=Standard", 404, "no display \"srgb\""},
      {"/api/colour/table?display=sRGB&view=Standard%00", 404, "no view"},
      {"/api/colour/table?display=sRGB", 400, "display and view"},
      {"/api/colour/table?display=sRGB&view=%zz", 400, "not well encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResult result = httpRequest(port, c.target);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.body.find(c.why), std::string::npos) << result.body;
  }
  // The token is checked before the names: the target that got 404 above gets 401 here, so the
  // answer does not tell which names exist.
  EXPECT_EQ(httpRequest(port, cases[0].target, "127.0.0.1", http::verb::get, std::string()).status, 401u);
}

TEST_F(ColourRoutes, WithoutAConfigThereAreNoDisplaysAndNoTables) {
  const std::uint16_t port = startWith("");
  const HttpResult list = httpRequest(port, "/api/colour");
  ASSERT_EQ(list.status, 200u);
  // Having no config is an ordinary answer with status 200, not an error, and the default is null
  // because there is no display to name.
  EXPECT_EQ(json::parse(list.body), json::parse(R"({"displays": [], "defaultDisplay": null})"));
  const HttpResult table = httpRequest(port, "/api/colour/table?display=sRGB&view=Standard");
  EXPECT_EQ(table.status, 404u);
  EXPECT_NE(table.body.find("no colour config"), std::string::npos) << table.body;
}

// As a command: a config that cannot be used, from --ocio or $OCIO, is one log line with
// why, and the server listens and answers without it; --no-ocio leaves $OCIO alone.
TEST(ColourCommand, AConfigThatCannotBeUsedIsSaidOnceAndTheServerGoesOn) {
  testsupport::TemporaryFolder folder;
  const std::string missing = folder.file("missing.ocio");
  const std::string good = testsupport::writeConfig(folder, testsupport::studioConfig);
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // How many times the log must say that a config cannot be used, and then how many displays the
    // server must offer.
    std::size_t refusals;
    std::size_t displays;
  };
  // The fourth row shows that --ocio wins over the environment: the missing file in OCIO is not
  // even reported. The third shows that --no-ocio keeps OCIO from being read, so there is no
  // complaint and no display.
  const Case cases[] = {
      {{"--ocio", missing}, {}, 1, 0},
      {{}, {"OCIO=" + missing}, 1, 0},
      {{"--no-ocio"}, {"OCIO=" + missing}, 0, 0},
      {{"--ocio", good}, {"OCIO=" + missing}, 0, 2},
      {{}, {"OCIO=" + good}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " " + testing::PrintToString(c.environment));
    // A new process for each row, since the arguments and the environment are given to it at its
    // start.
    ServerProcess server(c.arguments, c.environment);
    ASSERT_NE(server.httpPort, 0) << server.log();
    const HttpResult list = httpRequest(server.httpPort, "/api/colour");
    ASSERT_EQ(list.status, 200u);
    EXPECT_EQ(json::parse(list.body)["displays"].size(), c.displays);
    // The rest of the API must answer as well, whether or not the config could be used.
    EXPECT_EQ(httpRequest(server.httpPort, "/api/images").status, 200u);
    const std::string log = server.log();
    std::size_t refusals = 0;
    // Counts each occurrence by searching on from just past the last one found, so a message
    // logged twice fails the test.
    for (std::size_t at = log.find("cannot be used"); at != std::string::npos;
         at = log.find("cannot be used", at + 1))
      ++refusals;
    EXPECT_EQ(refusals, c.refusals) << log;
    // Both rows that expect a refusal point at the missing file, so the same path must appear in
    // the line, along with what the server shows instead.
    if (c.refusals) {
      EXPECT_NE(log.find("the colour config " + missing + " cannot be used"), std::string::npos) << log;
      EXPECT_NE(log.find("showing sRGB and gamma only"), std::string::npos) << log;
    }
  }
}

}  // namespace
