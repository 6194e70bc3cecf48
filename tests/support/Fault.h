// How a receiver of tests fails when told to: with each kind of exception a
// receiver may throw, standard or not.
#pragma once

#include <string>

namespace testsupport {

// Thrown for Fault::Struct: not derived from std::exception.
struct NotAStdException {
  int code;
};

enum class Fault {
  None,
  RuntimeError,  // std::runtime_error
  LibraryError,  // WZCore::Exception
  LogicError,    // std::logic_error
  Int,           // throw 42
  Struct,        // throw NotAStdException
};

const char* faultName(Fault fault);
// "runtimeError", "libraryError", "logicError", "int", "struct"; "" for None.
// Throws std::invalid_argument for any other name.
Fault faultNamed(const std::string& name);
// Throws the kind, with text where it takes one; returns for None.
void raise(Fault fault, const std::string& text);

}  // namespace testsupport
