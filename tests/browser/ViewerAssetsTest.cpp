// The viewer's files as built into the server: every file byte for byte under its
// exact name, with a content type a browser accepts, and nothing under any other name.
#include "ViewerAssets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> listed(const char* commaSeparated) {
  std::vector<std::string> names;
  std::stringstream list(commaSeparated);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

const std::vector<std::string> generatedNames = listed(WZ_VIEWER_GENERATED_ASSETS);

bool isGenerated(const std::string& name) {
  return std::find(generatedNames.begin(), generatedNames.end(), name) != generatedNames.end();
}

// The files of the folder and those the build makes (the protocol's module).
std::vector<std::string> assetNames() {
  std::vector<std::string> names = listed(WZ_VIEWER_ASSETS);
  names.insert(names.end(), generatedNames.begin(), generatedNames.end());
  return names;
}

std::string sourceFile(const std::string& name) {
  const std::string folder = isGenerated(name) ? WZ_VIEWER_GENERATED_DIR : WZ_VIEWER_SOURCE_DIR;
  std::ifstream in(folder + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string expectedType(const std::string& name) {
  const std::string ext = name.substr(name.rfind('.'));
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "?";
}

TEST(ViewerAssets, EveryFileIsServedByteForByte) {
  const auto names = assetNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const wzdisplay::ViewerAsset* asset = wzdisplay::findViewerAsset(name);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(std::string_view(asset->name), name);
    const std::string file = sourceFile(name);
    ASSERT_EQ(asset->size, file.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset->data), asset->size), file);
    EXPECT_EQ(std::string(asset->contentType).rfind(expectedType(name), 0), 0u) << asset->contentType;
  }
}

TEST(ViewerAssets, OnlyExactNamesAreFound) {
  using namespace std::string_literals;
  const std::vector<std::string> others = {
      "",
      "/",
      "/index.html",
      "index.html/",
      "./viewer.js",
      "../viewer.js",
      "INDEX.HTML",
      "index.htm",
      "index.html.gz",
      "viewer.js?x",
      "viewer.js#x",
      "%2e%2e/viewer.js",
      "viewer",
      "CMakeLists.txt",
      "EmbedAssets.cmake",
      "ViewerAssets.h",
      "viewer-protocol.json",
      "generate-protocol.py",
      "viewer.js\0"s,
      "\0viewer.js"s,
  };
  for (const std::string& name : others) {
    EXPECT_EQ(wzdisplay::findViewerAsset(name), nullptr) << '"' << name << '"';
  }
}

// A file the page loads but the build does not embed would 404 only in a browser, and a
// module that fails to load stops every module that imports it.
TEST(ViewerAssets, EveryFileThePageLoadsIsBuiltIn) {
  const std::string page = sourceFile("index.html");
  const std::regex local(R"re("([A-Za-z0-9_-]+\.(js|css))")re");
  std::set<std::string> loaded;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), local); it != std::sregex_iterator(); ++it) {
    loaded.insert((*it)[1].str());
  }
  // And what its scripts load in turn, to the end: the modules they import and the workers
  // they start.
  const std::regex loads(
      R"re((?:\bimport\b[^"';]*|\bexport\b[^"';]*\bfrom\s*|new Worker\()["'](?:\./)?([A-Za-z0-9_-]+\.js)["'#])re");
  std::vector<std::string> toRead(loaded.begin(), loaded.end());
  while (!toRead.empty()) {
    const std::string name = toRead.back();
    toRead.pop_back();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
    const std::string script = sourceFile(name);
    for (auto it = std::sregex_iterator(script.begin(), script.end(), loads); it != std::sregex_iterator();
         ++it) {
      if (loaded.insert((*it)[1].str()).second) toRead.push_back((*it)[1].str());
    }
  }
  EXPECT_EQ(loaded.count("socket-worker.js"), 1u);
  EXPECT_EQ(loaded.count("protocol.js"), 1u);
  // Every script and style sheet built in is loaded by the page, and only those.
  std::set<std::string> built;
  for (const std::string& name : assetNames()) {
    if (name != "index.html") built.insert(name);
  }
  EXPECT_EQ(loaded, built);
  EXPECT_EQ(loaded.count("viewer.js"), 1u);
  for (const std::string& name : loaded) EXPECT_NE(wzdisplay::findViewerAsset(name), nullptr) << name;
}

}  // namespace
