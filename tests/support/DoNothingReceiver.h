// A receiver that takes every region and keeps nothing but the count of
// floats it was given: the cost of the bucket path without a receiver's own.
#pragma once

#include <cstddef>

namespace testsupport {

// The type name, registered with the imaging library's factory on the first call.
const char* doNothingReceiverType();

// Floats handed to every do-nothing receiver so far.
std::size_t doNothingFloats();

}  // namespace testsupport
