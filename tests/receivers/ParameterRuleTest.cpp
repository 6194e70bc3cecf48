// Every receiver reads its settings by one rule, in one voice: a missing
// setting takes its default (the other tests rely on that), while a null one
// is refused like one of the wrong type, with the receiver, the setting, what
// it must be and what it is. A refused setting is a SettingError, and the
// receiver's registered check refuses it alike without making anything.

#include <gtest/gtest.h>

#include <string>

#include "ReceiverTestSupport.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace {

using namespace ReceiverTest;

TEST(ReceiverParameters, NullMistypedAndBadSettingsAreRefusedAlikeWhenMadeAndWhenChecked) {
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 3));
  struct Case {
    const char* type;
    Parameters parameters;
    const char* message;
  } cases[] = {
      {"exr",
       {{"fileName", nullptr}},
       "The \"exr\" receiver's parameter \"fileName\" must be text, not nothing."},
      {"exr",
       {{"fileName", text("never.exr")}, {"pixelAspect", text("1")}},
       "The \"exr\" receiver's parameter \"pixelAspect\" must be a number, not text."},
      {"memory",
       {{"acceptsRedraws", nullptr}},
       "The \"memory\" receiver's parameter \"acceptsRedraws\" must be true or false, not nothing."},
      {"memory",
       {{"handle", nullptr}},
       "The \"memory\" receiver's parameter \"handle\" must be text, not nothing."},
      // The display receiver reads its settings before it connects, so none
      // of these needs a server.
      {"display",
       {{"displayHost", nullptr}},
       "The \"display\" receiver's parameter \"displayHost\" must be text, not nothing."},
      {"display",
       {{"imageName", new WZCore::IntData(7)}},
       "The \"display\" receiver's parameter \"imageName\" must be text, not an integer."},
      {"display",
       {{"acceptsRedraws", nullptr}},
       "The \"display\" receiver's parameter \"acceptsRedraws\" must be true or false, not nothing."},
      {"display",
       {{"displayPort", new WZCore::FloatData(14158.0f)}},
       "The \"display\" receiver's parameter \"displayPort\" must be an integer (or text holding one), not a "
       "number."},
      {"display",
       {{"displayPort", nullptr}},
       "The \"display\" receiver's parameter \"displayPort\" must be an integer (or text holding one), not "
       "nothing."},
      {"display",
       {{"displayWaitMilliseconds", text("soon")}},
       "The \"display\" receiver's parameter \"displayWaitMilliseconds\" is \"soon\", not a whole number "
       "from "
       "-2147483648 to 2147483647."},
      {"display",
       {{"displayQueueBytes", text("99999999999")}},
       "The \"display\" receiver's parameter \"displayQueueBytes\" is \"99999999999\", not a whole number "
       "from "
       "-2147483648 to 2147483647."},
      {"display",
       {{"displayPort", text(" 14158")}},
       "The \"display\" receiver's parameter \"displayPort\" is \" 14158\", not a whole number from "
       "-2147483648 to 2147483647."},
      // Values of the right type that the receiver does not take.
      {"exr",
       {{"fileName", text("never.exr")}, {"compression", text("zipp")}},
       "The \"exr\" receiver does not know the compression \"zipp\"; use one of \"none\", \"rle\", \"zips\", "
       "\"zip\", \"piz\", \"pxr24\", \"b44\", \"b44a\", \"dwaa\", \"dwab\"."},
      {"exr",
       {{"fileName", text("never.exr")}, {"pixelType", text("double")}},
       "The \"exr\" receiver's \"pixelType\" names the pixel type \"double\", which it does not know; use "
       "\"float\" or \"half\"."},
      {"exr",
       {{"fileName", text("never.exr")}, {"threads", new WZCore::IntData(2000)}},
       "The \"exr\" receiver's \"threads\" must be from 0 (every core) to 1024, not 2000."},
      {"exr",
       {},
       "The \"exr\" receiver needs the parameter \"fileName\": the path of the OpenEXR file to write."},
      {"display",
       {{"displayPort", new WZCore::IntData(99999)}},
       "The \"display\" receiver's parameter \"displayPort\" is 99999, not a port number (1 to 65535)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parameters = makeParameters(c.parameters);
    try {
      WZCoreImage::DisplayDriver::create(c.type, window, window, {"R"}, parameters);
      ADD_FAILURE() << "created";
    } catch (const WZCore::Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_NE(dynamic_cast<const WZCoreImage::SettingError*>(&e), nullptr) << "not a SettingError";
    }
    try {
      WZCoreImage::checkDisplayDriverSettings(c.type, parameters.get());
      ADD_FAILURE() << "the check took it";
    } catch (const WZCoreImage::SettingError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Good settings pass the check, and a type nobody registered does not.
  EXPECT_NO_THROW(
      WZCoreImage::checkDisplayDriverSettings("exr", makeParameters({{"fileName", text("a.exr")}}).get()));
  EXPECT_NO_THROW(WZCoreImage::checkDisplayDriverSettings("display", nullptr));
  EXPECT_THROW(WZCoreImage::checkDisplayDriverSettings("exrr", nullptr), WZCoreImage::SettingError);
}

}  // namespace
