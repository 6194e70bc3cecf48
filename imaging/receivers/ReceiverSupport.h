// What the receivers share: reading their settings from the parameter map and
// checking and copying the regions they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace WZCoreImage {
namespace ReceiverSupport {

// The one rule of every reader: a missing parameter (or no map at all) gives
// nothing, so the receiver uses its default; a null one, like one of another
// type, throws SettingError naming the receiver, the parameter, what it
// must be and what it is ("nothing" for null).
std::optional<std::string> stringParameter(const WZCore::CompoundData* parameters, const char* name,
                                           const char* receiverType);
// Accepts BoolData, or IntData with non-zero meaning true.
std::optional<bool> boolParameter(const WZCore::CompoundData* parameters, const char* name,
                                  const char* receiverType);
// Whether an int setting also takes text that holds a whole number and
// nothing else (as a port number typed on a command line).
enum class IntText { Refused, Accepted };
// Accepts IntData, UIntData that fits in an int, and with IntText::Accepted
// text holding an int.
std::optional<int> intParameter(const WZCore::CompoundData* parameters, const char* name,
                                const char* receiverType, IntText text = IntText::Refused);
// Accepts FloatData, DoubleData or IntData.
std::optional<double> numberParameter(const WZCore::CompoundData* parameters, const char* name,
                                      const char* receiverType);

// The number of floats that hold the data window with channelCount channels a
// pixel. Throws WZCore::Exception for an empty window or an image too large to
// address.
std::size_t imageFloatCount(const Imath::Box2i& dataWindow, std::size_t channelCount,
                            const char* receiverType);

// Throws WZCore::Exception unless box is a non-empty box inside dataWindow
// and count is exactly the number of floats it covers (with data not null).
// An empty box with no values is no error: it answers false, nothing to store.
bool checkRegion(const Imath::Box2i& dataWindow, std::size_t channelCount, const Imath::Box2i& box,
                 const float* data, std::size_t count, const char* receiverType);

// Copies a checked region into an interleaved buffer over dataWindow.
void copyRegion(float* image, const Imath::Box2i& dataWindow, std::size_t channelCount,
                const Imath::Box2i& box, const float* data);

// "(x0, y0) - (x1, y1)", for messages.
std::string boxText(const Imath::Box2i& box);

}  // namespace ReceiverSupport
}  // namespace WZCoreImage
