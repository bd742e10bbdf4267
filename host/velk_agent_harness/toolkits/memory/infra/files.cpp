#include "velk_agent_harness/toolkits/memory/infra/files.hpp"

#include "velk/fs.hpp"

namespace velk_agent_harness::toolkits::memory::infra {

void atomic_write(const std::string& path, std::string_view text) { velk::fs::write_atomic(path, text); }

}  // namespace velk_agent_harness::toolkits::memory::infra
