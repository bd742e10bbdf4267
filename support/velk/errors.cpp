#include "velk/errors.hpp"

#include <boost/core/demangle.hpp>
#include <typeinfo>

namespace velk {

std::string error_type_name(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return std::string(ours->type_name());
  return boost::core::demangle(typeid(e).name());
}

}  // namespace velk
