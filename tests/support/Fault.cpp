/*
 * Turns words into Fault values, and Fault values into display names or thrown exceptions. The two
 * spellings differ: faultName() gives "Int", which faultNamed() rejects because it takes "int".
 */
#include "Fault.h"

#include <stdexcept>

#include "ImagingLibrary.h"

namespace testsupport {

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "None";
    case Fault::RuntimeError:
      return "RuntimeError";
    case Fault::LibraryError:
      return "LibraryError";
    case Fault::LogicError:
      return "LogicError";
    case Fault::Int:
      return "Int";
    case Fault::Struct:
      return "Struct";
  }
  return "?";
}

Fault faultNamed(const std::string& name) {
  if (name.empty()) return Fault::None;
  if (name == "runtimeError") return Fault::RuntimeError;
  if (name == "libraryError") return Fault::LibraryError;
  if (name == "logicError") return Fault::LogicError;
  if (name == "int") return Fault::Int;
  if (name == "struct") return Fault::Struct;
  throw std::invalid_argument("unknown fault kind \"" + name + "\"");
}

// Returning for None lets callers invoke this unconditionally, without testing for a fault first.
void raise(Fault fault, const std::string& text) {
  switch (fault) {
    case Fault::None:
      return;
    case Fault::RuntimeError:
      throw std::runtime_error(text);
    case Fault::LibraryError:
      throw WZCore::Exception(text);
    case Fault::LogicError:
      throw std::logic_error(text);
    case Fault::Int:
      // Neither this int nor the struct below is caught by a std::exception handler; only their
      // own type or catch (...) stops them, and text is dropped.
      throw 42;
    case Fault::Struct:
      throw NotAStdException{7};
  }
}

}  // namespace testsupport
