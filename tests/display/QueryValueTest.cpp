// Values in a request's query as the server decodes them: percent escapes and
// '+' for a space, the same for every key that carries text; a broken escape
// is refused, never read as something else.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HttpRouting.h"

namespace {

struct QueryCase {
  const char* query;                 // after "?name="
  std::optional<std::string> value;  // nullopt: refused
};

TEST(QueryValue, PercentEscapesAndPlusAreDecodedAndBrokenEscapesRefused) {
  const QueryCase cases[] = {
      {"plain.exr", "plain.exr"},
      {"", ""},
      {"a+b", "a b"},
      {"+", " "},
      {"a%2Bb", "a+b"},
      {"%41%7a", "Az"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"end%20", "end "},
      {"%2541", "%41"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    const auto named = wzdisplay::parseTarget(std::string("/api/images?name=") + c.query);
    EXPECT_EQ(named.badQuery, !c.value);
    if (c.value) {
      EXPECT_EQ(named.name, c.value);
    }
    // A token is decoded alike; a broken one is kept as one that matches no token.
    const auto token = wzdisplay::parseTarget(std::string("/?token=") + c.query + "&limit=1");
    EXPECT_EQ(token.token, c.value ? c.value : std::optional<std::string>(std::string()));
    EXPECT_EQ(token.limit, 1u);
  }
}

}  // namespace
