// Error kinds whose difference changes behaviour somewhere in the system.
//
// Every kind derives from velk::Error (a std::runtime_error) and reports the
// Python-style kind name through type_name(), which log lines print.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string_view type_name() const noexcept { return "Exception"; }
};

#define VELK_DEFINE_ERROR(Name, Base)                                          \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    std::string_view type_name() const noexcept override { return #Name; }     \
  }

VELK_DEFINE_ERROR(ValueError, Error);
VELK_DEFINE_ERROR(TypeError, Error);
VELK_DEFINE_ERROR(KeyError, Error);
VELK_DEFINE_ERROR(RuntimeError, Error);
VELK_DEFINE_ERROR(OSError, Error);
VELK_DEFINE_ERROR(FileNotFoundError, OSError);
VELK_DEFINE_ERROR(PermissionError, OSError);
VELK_DEFINE_ERROR(TimeoutError, OSError);
VELK_DEFINE_ERROR(ValidationError, ValueError);

#undef VELK_DEFINE_ERROR

// The kind name of any exception: ours report their own; anything else is
// named by its demangled C++ type.
std::string error_type_name(const std::exception& e);

// The kind name of a captured error, as above; "Exception" for anything that
// is not a std::exception (and for no error at all).
std::string error_type_name(std::exception_ptr error);

// The message of a captured error, for a log line: what() of a standard
// exception, "unknown error" for anything else.
std::string error_message(std::exception_ptr error);

}  // namespace velk
