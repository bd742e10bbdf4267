// [INPUT]
// - utils.db.sqlite: database errors and the default busy timeout.
// [OUTPUT]
// - PreUserRows: what a store file tells of the rows it held before users were kept apart.
// - record_pre_user_owner: names, inside an upgrade, the user those rows were given to.
// - read_pre_user_rows: reads that from a file without changing it.
// [POS]
// Host memory storage helper (reference implementation). The relational and
// graph stores of one folder were written for one user before users were
// kept apart, and each store upgrades its own file. So that a folder's old
// rows all go to one user, whatever stops an opening part way or opens the
// folder at the same time, the memory manager decides that user once per
// folder from what the files tell, and each upgraded file names it.
#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velk_agent_harness::toolkits::memory::_internal {

struct PreUserRows {
  // The file is still in the format without users: opening its store
  // upgrades it.
  bool pending = false;
  // The user its old rows were given to when it was upgraded. A file
  // upgraded before that user was named tells the user of its oldest row.
  // None for a file that is missing, new, still old, or has nothing to tell.
  std::optional<std::string> owner;

  bool operator==(const PreUserRows&) const = default;
};

// Names `owner` in the file `db` as the user its old rows went to; called by
// a store's upgrade, inside its transaction.
void record_pre_user_owner(SQLite::Database& db, const std::string& owner);

// What the file at `db_path` tells, read without changing it. `version` is
// the store's current format (an older stamp is pending), `oldest_owner_sql`
// a query giving the user of the file's oldest row, or NULL. A missing file,
// a file that is not a database and one written by a newer version tell
// nothing (opening the store reports the latter two); another SQLite failure
// gives velk::OSError naming the path.
PreUserRows read_pre_user_rows(const std::filesystem::path& db_path, int version, const char* oldest_owner_sql);

}  // namespace velk_agent_harness::toolkits::memory::_internal
