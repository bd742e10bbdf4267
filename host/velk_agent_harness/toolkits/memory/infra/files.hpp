// [INPUT]
// - velk::fs: the one atomic write.
// [OUTPUT]
// - atomic_write: replaces a file's content in one step.
// [POS]
// Host file helpers of the memory toolkit. The deduplicator saves its hash
// cache through atomic_write.
#pragma once

#include <string>
#include <string_view>

namespace velk_agent_harness::toolkits::memory::infra {

// Replaces the file at `path` with `text`, all or nothing (velk::fs::write_atomic:
// a temporary file in the same folder, synced and renamed over `path`).
// Readers see the old content or the new one, never a part. The folder must
// exist; a failure throws an OSError kind naming `path` and leaves the file
// as it was.
void atomic_write(const std::string& path, std::string_view text);

}  // namespace velk_agent_harness::toolkits::memory::infra
