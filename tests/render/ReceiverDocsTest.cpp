// The receivers' declared settings, docs/receivers.md's tables and
// wzrender --list-receivers say the same: every setting of every declaring
// receiver, in order, with its type, default and meaning.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "ChildProcess.h"
#include "TemporaryFolder.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace {

using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

using Row = std::array<std::string, 4>;  // name, type, default, meaning
using Tables = std::map<std::string, std::vector<Row>>;

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string unquoted(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Under each "## `type`" heading, the rows of its "| parameter | type |
// default | meaning |" table, quotes around names and defaults taken off.
Tables documentedTables(const std::string& path) {
  std::ifstream in(path);
  Tables tables;
  std::string type;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## `", 0) == 0) {
      type = line.substr(4, line.find('`', 4) - 4);
      inTable = false;
      continue;
    }
    if (line == "| parameter | type | default | meaning |") {
      inTable = !type.empty();
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) {
      continue;
    }
    if (line.empty() || line[0] != '|') {
      inTable = false;
      continue;
    }
    std::vector<std::string> cells;
    std::stringstream stream(line.substr(1));
    for (std::string cell; std::getline(stream, cell, '|');) {
      cells.push_back(trim(cell));
    }
    EXPECT_EQ(cells.size(), 4u) << line;
    cells.resize(4);
    // A type may say what else its reader takes: "float (double and int accepted)".
    const std::string typeWord = cells[1].substr(0, cells[1].find(" ("));
    tables[type].push_back({unquoted(cells[0]), typeWord, unquoted(cells[2]), cells[3]});
  }
  return tables;
}

// The tables of wzrender --list-receivers: a type's name alone on a line,
// then its header and rows, columns where the header's words start.
Tables listedTables(const std::string& text) {
  Tables tables;
  std::stringstream stream(text);
  std::string type;
  std::array<std::size_t, 4> starts{};
  for (std::string line; std::getline(stream, line);) {
    if (line.empty()) {
      continue;
    }
    if (line[0] != ' ') {
      type = line;
      starts = {};
      continue;
    }
    if (trim(line).rfind("parameter ", 0) == 0) {
      starts = {line.find("parameter"), line.find("type"), line.find("default"), line.find("meaning")};
      continue;
    }
    if (starts[3] == 0) {
      continue;  // "(declares no settings)"
    }
    Row row;
    for (std::size_t c = 0; c < 4; ++c) {
      const std::size_t end = c + 1 < 4 ? starts[c + 1] : std::string::npos;
      row[c] = trim(line.substr(starts[c], end == std::string::npos ? end : end - starts[c]));
    }
    tables[type].push_back(row);
  }
  return tables;
}

TEST(ReceiverDocs, DeclarationsTheDocsAndTheListAgree) {
  Tables declared;
  for (const std::string& type : WZCoreImage::registeredDisplayDriverTypes()) {
    const auto parameters = WZCoreImage::displayDriverParameters(type);
    if (!parameters) {
      continue;  // test receivers that declare nothing
    }
    for (const auto& p : *parameters) {
      declared[type].push_back(
          {p.name, WZCoreImage::parameterTypeName(p.type), p.required ? "required" : p.defaultValue, p.help});
    }
  }
  for (const char* type : {"exr", "memory", "display"}) {
    EXPECT_FALSE(declared[type].empty()) << type << " declares nothing";
  }

  const Tables documented = documentedTables(WZ_SOURCE_DIR "/docs/receivers.md");
  EXPECT_EQ(documented, declared) << "docs/receivers.md's tables are not the declarations";

  const ProgramResult run = runProgram(WZ_WZRENDER, {"--list-receivers"});
  ASSERT_EQ(run.status, 0) << run.err;
  Tables listed = listedTables(run.out);
  // wzrender links only the library's own receivers.
  for (auto it = listed.begin(); it != listed.end();) {
    it = declared.count(it->first) ? std::next(it) : listed.erase(it);
  }
  EXPECT_EQ(listed, declared) << "--list-receivers does not print the declarations\n" << run.out;
}

}  // namespace
