/*
 * Pins the names and messages reported for library errors, standard exceptions and thrown values
 * of other types, given either as a reference or as an exception pointer.
 */
#include "velk/errors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Errors, KindNamesAndMessages) {
  EXPECT_EQ(velk::error_type_name(velk::ValueError("x")), "ValueError");
  EXPECT_EQ(velk::error_type_name(velk::FileNotFoundError("x")), "FileNotFoundError");
  // A kind derived from another still reports its own name, and is caught as its base.
  try {
    throw velk::ValidationError("bad record");
  } catch (const velk::ValueError& e) {
    EXPECT_EQ(velk::error_type_name(e), "ValidationError");
  }
  // Standard exceptions keep their qualified name, while the library's own kinds are reported
  // without a namespace.
  EXPECT_EQ(velk::error_type_name(std::out_of_range("x")), "std::out_of_range");

  EXPECT_EQ(velk::error_type_name(std::make_exception_ptr(velk::PermissionError("x"))), "PermissionError");
  EXPECT_EQ(velk::error_type_name(std::make_exception_ptr(std::logic_error("x"))), "std::logic_error");
  // An int has no type name or message to ask for, so fixed fallbacks are expected.
  EXPECT_EQ(velk::error_type_name(std::make_exception_ptr(42)), "Exception");

  EXPECT_EQ(velk::error_message(std::make_exception_ptr(velk::KeyError("'k'"))), "'k'");
  EXPECT_EQ(velk::error_message(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(velk::error_message(nullptr), "unknown error");
}

}  // namespace
