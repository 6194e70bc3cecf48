/*
 * Reads typed settings out of a receiver's parameter map and does the size, bounds and copy
 * arithmetic for images held as interleaved floats. Each parameter reader looks the member up,
 * tries the types it accepts in turn and throws a SettingError when none fits; an absent member
 * gives nullopt, which leaves the default to the caller. For images, the total size is checked
 * once when storage is made, then each region has to pass checkRegion before copyRegion, which
 * tests nothing itself.
 */
#include "ReceiverSupport.h"

#include <boost/format.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "WZCoreImage/DisplayDriverRegistry.h"

namespace WZCoreImage {
namespace ReceiverSupport {
namespace {

// The member under name: nullopt when the map has none (or there is no map);
// a member that is there but null is there, as null.
std::optional<const WZCore::Data*> findParameter(const WZCore::CompoundData* parameters, const char* name) {
  if (!parameters) {
    return std::nullopt;
  }
  const auto& members = parameters->readable();
  auto it = members.find(WZCore::InternedString(name));
  if (it == members.end()) {
    return std::nullopt;
  }
  // The pointer is borrowed from the map, so it is good only while the map keeps the member.
  // Callers test the optional for absence and leave a null pointer to the type checks.
  return it->second.get();
}

[[noreturn]] void throwWrongType(const WZCore::Data* value, const char* name, const char* receiverType,
                                 const char* expected) {
  throw SettingError(boost::str(boost::format("The \"%s\" receiver's parameter \"%s\" must be %s, not %s.") %
                                receiverType % name % expected % parameterValueDescription(value)));
}

// Null gives nullptr just as a wrong type does, so a null member ends in the caller's wrong-type
// error instead of passing as absent.
template <typename T>
const T* as(const WZCore::Data* value) {
  return value && value->isOfType(T::staticTypeId()) ? static_cast<const T*>(value) : nullptr;
}

// A whole number written out, for settings that take one as text.
std::optional<int> intFromText(const std::string& text) {
  int number = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no plus sign, so " 12" and "+12" are refused while "-5"
  // is read. "12px" stops at the "p", short of the end, and a number too large for int comes back
  // as an error.
  const auto [last, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || last != end) {
    return std::nullopt;
  }
  return number;
}

// Both ends are inclusive, so 0 to 1919 gives 1920. Widening first matters: the full int range
// holds 4294967296 values, more than an int can.
int64_t extent(int min, int max) { return int64_t(max) - int64_t(min) + 1; }

}  // namespace

std::optional<std::string> stringParameter(const WZCore::CompoundData* parameters, const char* name,
                                           const char* receiverType) {
  const auto value = findParameter(parameters, name);
  if (!value) {
    return std::nullopt;
  }
  if (const auto* text = as<WZCore::StringData>(*value)) {
    return text->readable();
  }
  throwWrongType(*value, name, receiverType, "text");
}

std::optional<bool> boolParameter(const WZCore::CompoundData* parameters, const char* name,
                                  const char* receiverType) {
  const auto value = findParameter(parameters, name);
  if (!value) {
    return std::nullopt;
  }
  if (const auto* flag = as<WZCore::BoolData>(*value)) {
    return flag->readable();
  }
  // Integers count as flags, with any nonzero value true; text such as "true" is refused.
  if (const auto* number = as<WZCore::IntData>(*value)) {
    return number->readable() != 0;
  }
  throwWrongType(*value, name, receiverType, "true or false");
}

std::optional<int> intParameter(const WZCore::CompoundData* parameters, const char* name,
                                const char* receiverType, IntText text) {
  const auto value = findParameter(parameters, name);
  if (!value) {
    return std::nullopt;
  }
  if (const auto* number = as<WZCore::IntData>(*value)) {
    return number->readable();
  }
  if (const auto* number = as<WZCore::UIntData>(*value)) {
    // A larger unsigned value, say 3000000000, is not wrapped to a negative int but falls through
    // to the error at the end.
    if (number->readable() <= unsigned(std::numeric_limits<int>::max())) {
      return int(number->readable());
    }
  }
  // Text that is allowed but does not parse gets an error quoting it and the range; where text is
  // not allowed, it is a wrong type like any other.
  if (const auto* written = as<WZCore::StringData>(*value); written && text == IntText::Accepted) {
    if (const auto number = intFromText(written->readable())) {
      return number;
    }
    throw SettingError(boost::str(
        boost::format("The \"%s\" receiver's parameter \"%s\" is \"%s\", not a whole number from %d to %d.") %
        receiverType % name % written->readable() % std::numeric_limits<int>::min() %
        std::numeric_limits<int>::max()));
  }
  throwWrongType(*value, name, receiverType,
                 text == IntText::Accepted ? "an integer (or text holding one)" : "an integer");
}

std::optional<double> numberParameter(const WZCore::CompoundData* parameters, const char* name,
                                      const char* receiverType) {
  const auto value = findParameter(parameters, name);
  if (!value) {
    return std::nullopt;
  }
  if (const auto* number = as<WZCore::FloatData>(*value)) {
    return number->readable();
  }
  if (const auto* number = as<WZCore::DoubleData>(*value)) {
    return number->readable();
  }
  if (const auto* number = as<WZCore::IntData>(*value)) {
    return number->readable();
  }
  throwWrongType(*value, name, receiverType, "a number");
}

std::string boxText(const Imath::Box2i& box) {
  return boost::str(boost::format("(%d, %d) - (%d, %d)") % box.min.x % box.min.y % box.max.x % box.max.y);
}

std::size_t imageFloatCount(const Imath::Box2i& dataWindow, std::size_t channelCount,
                            const char* receiverType) {
  if (dataWindow.isEmpty()) {
    throw WZCore::Exception(
        boost::str(boost::format("The \"%s\" receiver got an empty data window %s; nothing can be stored.") %
                   receiverType % boxText(dataWindow)));
  }
  // Worked in unsigned 64 bits and checked at each step, so no window can
  // wrap around to a small allocation.
  const uint64_t width = uint64_t(extent(dataWindow.min.x, dataWindow.max.x));
  const uint64_t height = uint64_t(extent(dataWindow.min.y, dataWindow.max.y));
  // The most floats whose size in bytes still fits a ptrdiff_t, so pointer differences within the
  // image stay representable.
  const uint64_t limit = uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
  // One stands in for zero channels only to keep the division below valid; the result still uses
  // the real count and is 0.
  const uint64_t channels = channelCount == 0 ? 1 : channelCount;
  // Dividing the limit avoids the overflow being tested for, and the first test has to pass before
  // width * height is computed. With a 64-bit ptrdiff_t, a window over the full int range is 2^32
  // each way: limit / height is 536870911, so it is refused, where the product would have wrapped
  // to 0. Height is at least 1 because empty windows were turned away above.
  if (width > limit / height || width * height > limit / channels) {
    throw WZCore::Exception(boost::str(
        boost::format("The \"%s\" receiver cannot hold an image of %d x %d pixels with %d channels.") %
        receiverType % width % height % channelCount));
  }
  return std::size_t(width * height * channelCount);
}

bool checkRegion(const Imath::Box2i& dataWindow, std::size_t channelCount, const Imath::Box2i& box,
                 const float* data, std::size_t count, const char* receiverType) {
  // Has to come before the bounds test, since an inverted box can lie within the window and would
  // give extents of zero or less.
  if (box.isEmpty()) {
    // A bucket of no width or height arrives with no values: nothing to store.
    if (count == 0) {
      return false;
    }
    throw WZCore::Exception(boost::str(boost::format("The \"%s\" receiver got an empty region %s to write.") %
                                       receiverType % boxText(box)));
  }
  if (box.min.x < dataWindow.min.x || box.min.y < dataWindow.min.y || box.max.x > dataWindow.max.x ||
      box.max.y > dataWindow.max.y) {
    throw WZCore::Exception(boost::str(
        boost::format("The \"%s\" receiver got a region %s that is not inside its data window %s; nothing "
                      "was written.") %
        receiverType % boxText(box) % boxText(dataWindow)));
  }
  // Inside the data window, so no overflow: the window's size was checked
  // when the image was made.
  const uint64_t expected =
      uint64_t(extent(box.min.x, box.max.x)) * uint64_t(extent(box.min.y, box.max.y)) * channelCount;
  // An exact match keeps copyRegion from reading past the data: a box (0, 0) - (15, 15) with 4
  // channels needs 16 * 16 * 4 = 1024 values.
  if (count != expected) {
    throw WZCore::Exception(boost::str(
        boost::format("The \"%s\" receiver got %d values for the region %s, which needs %d (%d channels a "
                      "pixel); nothing was written.") %
        receiverType % count % boxText(box) % expected % channelCount));
  }
  if (count && !data) {
    throw WZCore::Exception(boost::str(boost::format("The \"%s\" receiver got no data for the region %s.") %
                                       receiverType % boxText(box)));
  }
  return true;
}

// Expects a box that checkRegion accepted and an image sized by imageFloatCount for the same
// window and channels. The source must not overlap the image, as memcpy requires.
void copyRegion(float* image, const Imath::Box2i& dataWindow, std::size_t channelCount,
                const Imath::Box2i& box, const float* data) {
  const std::size_t imageRow = std::size_t(extent(dataWindow.min.x, dataWindow.max.x)) * channelCount;
  const std::size_t boxRow = std::size_t(extent(box.min.x, box.max.x)) * channelCount;
  // With a window (10, 20) - (19, 29), 3 channels and a box starting at (12, 21), a row is 30
  // floats and the copy starts at 1 * 30 + 2 * 3 = 36.
  float* target = image + std::size_t(box.min.y - dataWindow.min.y) * imageRow +
                  std::size_t(box.min.x - dataWindow.min.x) * channelCount;
  // A 64-bit y lets the loop end even when box.max.y is the largest int. The image advances by a
  // whole window row and the data by a box row, because the region's rows are packed without gaps.
  for (int64_t y = box.min.y; y <= box.max.y; ++y) {
    std::memcpy(target, data, boxRow * sizeof(float));
    target += imageRow;
    data += boxRow;
  }
}

}  // namespace ReceiverSupport
}  // namespace WZCoreImage
