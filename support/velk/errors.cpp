/*
 * Turns exceptions into kind names and messages for logs. A captured error is rethrown and caught
 * again, since an exception_ptr gives no direct access to its object.
 */
#include "velk/errors.hpp"

#include <boost/core/demangle.hpp>
#include <typeinfo>

namespace velk {

std::string error_type_name(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return std::string(ours->type_name());
  // typeid through the reference names the dynamic type, not std::exception.
  return boost::core::demangle(typeid(e).name());
}

std::string error_type_name(std::exception_ptr error) {
  if (!error) return "Exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_type_name(e);
  } catch (...) {
    return "Exception";
  }
}

std::string error_message(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velk
