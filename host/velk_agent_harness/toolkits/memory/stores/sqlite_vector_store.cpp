/*
 * Stores documents with their vectors in SQLite and searches them by cosine similarity over a copy
 * of the vectors in memory. Each operation takes the mutex, opens a transaction and reloads memory
 * if another connection has changed the file; writes touch memory only after their commit. Search
 * scans the unit rows of a matrix, keeps the best hits and reads their text and payload from the
 * file in the same transaction. Filters work on columns of value numbers, built per payload key on
 * first use. A second, thin store forwards to the first and copes with collections that do not
 * exist yet.
 */
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/utils/db/json_column.hpp"

namespace velk_agent_harness::toolkits::memory::stores {

namespace fs = std::filesystem;
using protocols::ScrollOptions;
using protocols::ScrollPage;
using protocols::SearchOptions;
using protocols::VectorDocument;
using protocols::VectorSearchResult;
using velk::Json;

// Vectors are stored as the raw bytes of their float32 components.
static_assert(std::endian::native == std::endian::little, "float32 blobs are stored little-endian");

namespace {

// Impl hands ensure_schema no migrations, so raising this number also means passing a step for
// files of version 1.
constexpr int kSchemaVersion = 1;

// AUTOINCREMENT never gives a seq twice, so new rows sort after all earlier ones and a scroll
// cursor cannot come to mean another document. UNIQUE (collection, id) is the conflict target of
// upsert. The vector column holds the components as the caller gave them, not the unit form used
// in memory.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vector_collections (
  name TEXT PRIMARY KEY,
  dimension INTEGER NOT NULL CHECK (dimension > 0),
  distance TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vector_documents (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  collection TEXT NOT NULL REFERENCES vector_collections(name) ON DELETE CASCADE,
  id TEXT NOT NULL,
  content TEXT NOT NULL,
  vector BLOB NOT NULL,
  payload TEXT NOT NULL,
  UNIQUE (collection, id)
);
CREATE INDEX IF NOT EXISTS idx_vector_documents_collection ON vector_documents(collection, seq);
)sql";

// Marks a row whose payload lacks the key. Value numbers count up from 0, so this largest number
// stays free for the mark.
constexpr std::uint32_t kNoValue = std::numeric_limits<std::uint32_t>::max();

// The value a filter compares, as one text: numbers by value (1 and 1.0
// alike, large integers exactly), bools apart from numbers, lists and maps
// whole, as stored. Stored values and filters (see clauses) hold only UTF-8.
std::string filter_key(const Json& value) {
  // The leading letter keeps the kinds apart: the text "1" gives "s1", the integer 1 gives "i1"
  // and true gives "b1".
  switch (value.type()) {
    case Json::value_t::string:
      return "s" + value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "b1" : "b0";
    case Json::value_t::null:
      return "n";
    case Json::value_t::number_integer:
      return "i" + std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Unsigned numbers that fit a signed one share its prefix, so 5 gives "i5" whichever way the
      // JSON library holds it. 9223372036854775808 is one too large and gets the prefix "u".
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "i" + std::to_string(u);
      return "u" + std::to_string(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Whole floats join the integers: 2.0 gives "i2", while 2.5 stays a float with the prefix
      // "d". The bound lies just under the int64 maximum of about 9.22e18, because casting a
      // double beyond it is undefined. NaN and infinity fail the first test.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return "i" + std::to_string(static_cast<std::int64_t>(d));
      }
      return "d" + velk::py::float_repr(d);
    }
    default:
      return "j" + utils::db::encode_json_column(value, "filter value");
  }
}

// Float32 dot product over `n` components in four lanes of four, summed in a
// fixed order so the result does not depend on the data's alignment.
typedef float Lane __attribute__((vector_size(16)));

// With n = 20, one pass of the lane loop takes components 0 to 15 and the last loop adds 16 to 19.
// Both arrays must hold n floats.
float dot(const float* a, const float* b, std::size_t n) {
  Lane acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lane a0, a1, a2, a3, b0, b1, b2, b3;
    // The lanes are loaded through memcpy because neither array need be aligned to 16 bytes.
    std::memcpy(&a0, a + i, sizeof(Lane));
    std::memcpy(&a1, a + i + 4, sizeof(Lane));
    std::memcpy(&a2, a + i + 8, sizeof(Lane));
    std::memcpy(&a3, a + i + 12, sizeof(Lane));
    std::memcpy(&b0, b + i, sizeof(Lane));
    std::memcpy(&b1, b + i + 4, sizeof(Lane));
    std::memcpy(&b2, b + i + 8, sizeof(Lane));
    std::memcpy(&b3, b + i + 12, sizeof(Lane));
    acc0 += a0 * b0;
    acc1 += a1 * b1;
    acc2 += a2 * b2;
    acc3 += a3 * b3;
  }
  // The pairing of these sums is part of the result: float addition is not associative, so another
  // order could change the last bits of a score.
  const Lane acc = (acc0 + acc1) + (acc2 + acc3);
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Declared ahead because unit calls it before its definition.
bool scale_to_unit(float* v, std::size_t n);

// `v` scaled to unit length, or nothing when it has a NaN or infinite
// component or length zero.
std::optional<std::vector<float>> unit(const float* v, std::size_t n) {
  // Works on a copy, so the caller's vector stays as given.
  std::vector<float> out(v, v + n);
  if (!scale_to_unit(out.data(), n)) return std::nullopt;
  return out;
}

// Scales `v` to unit length in place; false when it has a NaN or infinite
// component or length zero (it is then left unusable).
bool scale_to_unit(float* v, std::size_t n) {
  // Summed in double: the square of a large float, such as 1e30, overflows float but fits here,
  // and the square of a tiny one does not vanish to zero.
  double norm2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
    norm2 += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  // Written as a negated comparison so that a NaN sum is refused along with zero.
  if (!(norm2 > 0.0) || !std::isfinite(norm2)) return false;
  const double inv = 1.0 / std::sqrt(norm2);
  // For [3, 4] the sum of squares is 25 and the factor 0.2, which gives [0.6, 0.8].
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<double>(v[i]) * inv);
  return true;
}

// The payload must be a map because filters look up its keys. A null metadata is refused too,
// since null is not an object.
std::string payload_text(const VectorDocument& doc) {
  if (!doc.metadata.is_object()) {
    throw velk::ValueError("metadata of document " + velk::py::repr(doc.id) + " must be a map");
  }
  return utils::db::encode_json_column(doc.metadata, "metadata of document " + velk::py::repr(doc.id));
}

// The allocator of the matrix. Growth does not zero the new elements first
// (the matrix is filled right after it grows; zeroing would write every
// vector twice), and a large buffer is asked to live on huge pages, which
// halves the cost of first touching a matrix of a hundred megabytes.
template <class T>
struct MatrixAllocator : std::allocator<T> {
  // 2 MiB, the size from which a buffer comes from aligned_alloc. allocate and deallocate must
  // test against the same bound.
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  template <class U>
  struct rebind {
    using other = MatrixAllocator<U>;
  };
  MatrixAllocator() = default;
  template <class U>
  MatrixAllocator(const MatrixAllocator<U>&) noexcept {}

  // Runs for elements added by resize without a value. U without parentheses leaves a float
  // uninitialised, so whoever grows the matrix must write the new elements before reading them.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  // Runs when a value is given, as in the insert of append_row.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>::allocate(n);
    // aligned_alloc wants a size that is a multiple of the alignment. 750,000 floats are 3,000,000
    // bytes, which round up to two pages, 4,194,304 bytes.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused, the buffer works as it is
#endif
    return static_cast<T*>(p);
  }
  // A container gives back the same n it asked for, so this test picks the release that matches
  // the allocation. Mixing the two would free memory with the wrong function.
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kHugePage) {
      std::allocator<T>::deallocate(p, n);
    } else {
      std::free(p);
    }
  }
};
using FloatBuffer = std::vector<float, MatrixAllocator<float>>;

}  // namespace

// The open file and its copy in memory, guarded by one mutex that the public methods take before
// they call in here. Memory may only be read after begin, which brings it up to date.
struct SQLiteVectorStore::Impl {
  // Row order is insertion order: rows are appended with growing sequence
  // numbers, a replaced document keeps its row, and a deleted one leaves a
  // dead row until the collection is compacted.
  struct Column {
    // One entry per row of the collection, dead rows included; it must grow and shrink with seqs.
    std::vector<std::uint32_t> value_of_row;  // kNoValue: key absent
    // From filter_key text to value number. Entries stay when the last row with that value changes
    // or goes; such a number then matches no row.
    std::unordered_map<std::string, std::uint32_t> value_ids;
  };
  // matrix, seqs, ids, alive and the value_of_row of each loaded column share one row index.
  // Whatever adds, moves or drops a row must do so in all of them.
  struct Collection {
    std::int64_t dimension = 0;
    std::string distance;
    FloatBuffer matrix;  // rows x dimension, unit rows
    // Strictly ascending; scroll searches it by bisection, and column merges it with rows read in
    // seq order.
    std::vector<std::int64_t> seqs;
    std::vector<std::string> ids;
    std::vector<std::uint8_t> alive;
    std::size_t dead = 0;
    // Holds live rows only: delete_ erases the id as it marks the row dead.
    std::unordered_map<std::string, std::size_t> row_of_id;
    std::unordered_map<std::string, Column> columns;

    // Counts dead rows as well; the number of documents is rows() - dead.
    std::size_t rows() const { return seqs.size(); }
    const float* row(std::size_t r) const { return matrix.data() + r * static_cast<std::size_t>(dimension); }
  };

  // One filter clause resolved to a column: rows whose value number is `want`.
  struct Clause {
    // Points into Collection::columns. An unordered_map keeps its elements in place when it grows,
    // so earlier clauses stay valid while later ones load more columns; a reload ends their life.
    const Column* column;
    std::uint32_t want;
  };

  using Collections = std::map<std::string, Collection, std::less<>>;

  // Must stay declared above db, whose initialiser reads it.
  fs::path db_path;
  std::mutex mutex;
  SQLite::Database db;
  // The transparent comparison of the map lets find look up a string_view without building a
  // string.
  Collections collections;
  // The file's change counter when memory was last brought up to date; -1:
  // never.
  std::int64_t seen_version = -1;

  Impl(fs::path path, const utils::db::ConnectionProfile& profile)
      : db_path(std::move(path)), db(utils::db::open_database(db_path, profile)) {
    try {
      utils::db::ensure_schema(db, db_path, "vector store", kSchema, kSchemaVersion);
      // Only read in, so it is never committed and rolls back at the end of the block.
      // seen_version is still -1 here, which makes refresh load the file.
      SQLite::Transaction tx(db);
      refresh();
    } catch (const SQLite::Exception& e) {
      throw utils::db::database_error("cannot open vector store", db_path, e);
    }
  }

  // Opens the transaction of one operation in `tx` and brings memory up to
  // what the file holds in it. A read is deferred (its view of the file is
  // fixed by its first statement, so rows found in memory are still there
  // when they are read); a write takes the write lock when it begins, so it
  // waits in the busy timeout for another process's write and then sees it.
  void begin(std::optional<SQLite::Transaction>& tx, SQLite::TransactionBehavior behavior) {
    try {
      // The transaction lives in the caller. A caller that returns or throws before commit rolls
      // it back when `tx` is destroyed, and since `tx` is declared after the lock guard, that
      // happens with the mutex still held.
      tx.emplace(db, behavior);
      refresh();
    } catch (const SQLite::Exception& e) {
      throw utils::db::database_error(
          behavior == SQLite::TransactionBehavior::DEFERRED ? "cannot read vector store" : "cannot write vector store",
          db_path, e);
    }
  }

  // Reloads every collection when another connection, of this process or
  // another, has committed since the last look; this connection's own
  // writes are applied to memory as they commit. Call inside a transaction.
  void refresh() {
    const std::int64_t version = utils::db::data_version(db);
    if (version == seen_version) return;
    load();
    // Set only after load has succeeded, so a load that throws is tried again by the next
    // operation.
    seen_version = version;
  }

  // The noreturn mark matters to stored_payload, which ends in this call without a return.
  [[noreturn]] void corrupt(const std::string& what) const {
    throw velk::OSError("damaged vector store " + db_path.string() + ": " + what);
  }

  // The payload of document `id`, decoded from its stored text.
  Json stored_payload(const SQLite::Column& column, const std::string& id) const {
    const char* text = column.getText();  // before getBytes, which then counts its bytes
    const auto size = static_cast<std::size_t>(column.getBytes());
    try {
      return utils::db::decode_json_column(std::string_view(text, size),
                                           [&] { return "payload of document " + velk::py::repr(id); });
    } catch (const velk::ValueError& e) {
      corrupt(e.what());
    }
  }

  // Reads every collection from the file; memory is replaced only when all
  // of it has been read.
  void load() {
    // Filled apart from `collections`, so a damaged row or an SQLite error leaves the earlier
    // memory whole.
    Collections loaded;
    SQLite::Statement list(db, "SELECT name, dimension, distance FROM vector_collections");
    while (list.executeStep()) {
      Collection c;
      c.dimension = list.getColumn(1).getInt64();
      c.distance = list.getColumn(2).getString();
      if (c.dimension <= 0) corrupt("collection " + velk::py::repr(list.getColumn(0).getString()) + " has no dimension");
      loaded.emplace(list.getColumn(0).getString(), std::move(c));
    }
    SQLite::Statement size(db, "SELECT count(*) FROM vector_documents WHERE collection = ?");
    SQLite::Statement docs(db, "SELECT seq, id, vector FROM vector_documents WHERE collection = ? ORDER BY seq");
    for (auto& [name, c] : loaded) {
      // Both statements serve every collection in turn, and SQLite refuses to bind to a statement
      // that has been stepped and not reset.
      size.reset();
      size.bind(1, name);
      // Counting first lets the buffers be reserved once; a matrix that grew step by step would be
      // copied again and again.
      const auto n = size.executeStep() ? static_cast<std::size_t>(size.getColumn(0).getInt64()) : 0;
      const auto dim = static_cast<std::size_t>(c.dimension);
      c.matrix.reserve(n * dim);
      c.seqs.reserve(n);
      c.ids.reserve(n);
      c.alive.reserve(n);
      c.row_of_id.reserve(n);
      docs.reset();
      docs.bind(1, name);
      while (docs.executeStep()) {
        const SQLite::Column blob = docs.getColumn(2);
        const void* bytes = blob.getBlob();
        // Checked before the copy, which reads dim floats: for a dimension of 384 the blob must
        // have 1536 bytes.
        if (static_cast<std::size_t>(blob.getBytes()) != dim * sizeof(float)) {
          corrupt("document " + velk::py::repr(docs.getColumn(1).getString()) + " of collection " +
                  velk::py::repr(name) + " has a vector of the wrong size");
        }
        // Copied straight into the matrix (the blob need not be aligned) and
        // scaled there.
        const std::size_t at = c.matrix.size();
        // The new floats are uninitialised until the memcpy below, as the allocator does not zero
        // them.
        c.matrix.resize(at + dim);
        std::memcpy(c.matrix.data() + at, bytes, dim * sizeof(float));
        // Upsert refuses vectors that cannot be scaled, so finding one in the file counts as
        // damage.
        if (!scale_to_unit(c.matrix.data() + at, dim)) {
          corrupt("document " + velk::py::repr(docs.getColumn(1).getString()) + " has an unusable vector");
        }
        c.seqs.push_back(docs.getColumn(0).getInt64());
        c.ids.push_back(docs.getColumn(1).getString());
        // Comes after the two pushes: it reads the id back from ids and takes the row number from
        // the size of seqs.
        c.row_of_id.emplace(c.ids.back(), c.seqs.size() - 1);
        c.alive.push_back(1);
      }
    }
    // Replaces the filter columns as well, which start empty and are read again on demand.
    // References into the old collections, and clauses built on them, are dead from here on.
    collections = std::move(loaded);
  }

  // Adds a live row at the end. seq must be above those already held, to keep seqs ascending. The
  // loaded columns are not extended here; upsert does that.
  static void append_row(Collection& c, std::int64_t seq, std::string id, const std::vector<float>& unit_vector) {
    c.matrix.insert(c.matrix.end(), unit_vector.begin(), unit_vector.end());
    c.seqs.push_back(seq);
    // Done before the id is moved into ids on the next line.
    c.row_of_id[id] = c.seqs.size() - 1;
    c.ids.push_back(std::move(id));
    c.alive.push_back(1);
  }

  // Call after begin: a reload replaces the collections and would leave the returned reference
  // dangling.
  Collection& find(std::string_view name) {
    auto it = collections.find(name);
    if (it == collections.end()) throw velk::ValueError("Collection " + velk::py::repr(name) + " does not exist");
    return it->second;
  }

  // The unit-length form of a vector given for `c`, or velk::ValueError.
  static std::vector<float> checked_unit(const Collection& c, const std::vector<float>& v, std::string_view what) {
    // The size is compared first, because dot reads as many components as the collection's
    // dimension from the query.
    if (static_cast<std::int64_t>(v.size()) != c.dimension) {
      throw velk::ValueError(std::string(what) + " has dimension " + std::to_string(v.size()) + ", expected " +
                             std::to_string(c.dimension));
    }
    auto u = unit(v.data(), v.size());
    if (!u) throw velk::ValueError(std::string(what) + " has a NaN or infinite component or length zero");
    return std::move(*u);
  }

  // The column of `key`, read from the file on first use.
  Column& column(std::string_view collection_name, Collection& c, const std::string& key) {
    auto it = c.columns.find(key);
    if (it != c.columns.end()) return it->second;
    Column col;
    // Dead rows and rows without the key keep this mark.
    col.value_of_row.assign(c.rows(), kNoValue);
    SQLite::Statement rows(db, "SELECT seq, payload FROM vector_documents WHERE collection = ? ORDER BY seq");
    rows.bind(1, std::string(collection_name));
    std::size_t r = 0;
    while (rows.executeStep()) {
      // Both sides ascend by seq, so one pass joins them. With seqs 1, 2, 3 in memory and document
      // 2 deleted, the file gives 1 and 3, and r steps over the dead row when 3 arrives.
      const std::int64_t seq = rows.getColumn(0).getInt64();
      while (r < c.rows() && c.seqs[r] < seq) ++r;
      if (r == c.rows() || c.seqs[r] != seq) continue;  // not loaded: cannot happen between writes
      const Json payload = stored_payload(rows.getColumn(1), c.ids[r]);
      if (payload.is_object()) {
        // A key stored as null gets the number of its "n" text, while an absent key stays
        // kNoValue; a null filter thus matches only payloads that hold the null.
        auto found = payload.find(key);
        if (found != payload.end()) col.value_of_row[r] = value_id(col, *found);
      }
    }
    // Added only once it is complete, so an error on the way leaves no half-filled column for
    // later calls.
    return c.columns.emplace(key, std::move(col)).first->second;
  }

  static std::uint32_t value_id(Column& col, const Json& value) {
    // The size is taken before the insertion, so new values get 0, 1, 2 and so on; a known value
    // keeps its number.
    auto [it, inserted] = col.value_ids.try_emplace(filter_key(value), static_cast<std::uint32_t>(col.value_ids.size()));
    return it->second;
  }

  // The clauses of `filters`; nothing when some clause can match no row.
  std::optional<std::vector<Clause>> clauses(std::string_view collection_name, Collection& c, const Json& filters) {
    // An empty clause list lets every live row through, in contrast to the nothing returned
    // further down, which stands for no match at all.
    if (filters.is_null()) return std::vector<Clause>{};
    if (!filters.is_object()) throw velk::TypeError("filters must be a map");
    // A filter holding text that is not UTF-8 could match no payload (they
    // are refused when written); it is refused the same way.
    utils::db::check_json_column(filters, "filters");
    std::vector<Clause> out;
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      Column& col = column(collection_name, c, it.key());
      // Looks up without inserting, so filters for unknown values do not fill the column's table.
      auto found = col.value_ids.find(filter_key(it.value()));
      // No payload held this value since the column was read, so the caller can skip the scan.
      if (found == col.value_ids.end()) return std::nullopt;
      out.push_back({&col, found->second});
    }
    return out;
  }

  // A row passes when it is alive and meets every clause. A row without the key never does, since
  // `want` comes from value_ids and is never kNoValue.
  static bool passes(const Collection& c, const std::vector<Clause>& clauses, std::size_t r) {
    if (!c.alive[r]) return false;
    for (const Clause& clause : clauses) {
      if (clause.column->value_of_row[r] != clause.want) return false;
    }
    return true;
  }

  // Takes a statement prepared from kBySeq, so one statement serves many documents. The vector
  // returned is the stored one, not scaled. Memory and file agree within the operation's
  // transaction, so a missing row is treated as damage.
  VectorDocument read_document(SQLite::Statement& by_seq, std::int64_t seq, const Collection& c) {
    by_seq.reset();
    by_seq.bind(1, seq);
    if (!by_seq.executeStep()) corrupt("document #" + std::to_string(seq) + " is missing");
    VectorDocument doc;
    doc.id = by_seq.getColumn(0).getString();
    doc.content = by_seq.getColumn(1).getString();
    const SQLite::Column blob = by_seq.getColumn(2);
    const auto dim = static_cast<std::size_t>(c.dimension);
    if (static_cast<std::size_t>(blob.getBytes()) != dim * sizeof(float)) {
      corrupt("document " + velk::py::repr(doc.id) + " has a vector of the wrong size");
    }
    doc.vector.resize(dim);
    std::memcpy(doc.vector.data(), blob.getBlob(), dim * sizeof(float));
    doc.metadata = stored_payload(by_seq.getColumn(3), doc.id);
    return doc;
  }

  // read_document takes these columns by position, so their order is fixed.
  static constexpr const char* kBySeq = "SELECT id, content, vector, payload FROM vector_documents WHERE seq = ?";

  // Drops dead rows once they make up more than half of the collection, so
  // deletes cost amortised constant time and memory stays proportional to
  // the documents.
  static void maybe_compact(Collection& c) {
    // With 10 rows, 5 dead ones are kept (10 <= 10) and the sixth starts the compaction (12 > 10).
    if (c.dead * 2 <= c.rows()) return;
    const auto dim = static_cast<std::size_t>(c.dimension);
    std::size_t w = 0;
    // Live rows slide down in order, so seqs stays ascending. w never passes r, so a row is
    // overwritten only after it has been moved or found dead.
    for (std::size_t r = 0; r < c.rows(); ++r) {
      if (!c.alive[r]) continue;
      if (w != r) {
        std::memmove(c.matrix.data() + w * dim, c.matrix.data() + r * dim, dim * sizeof(float));
        c.seqs[w] = c.seqs[r];
        c.ids[w] = std::move(c.ids[r]);
        for (auto& [key, col] : c.columns) col.value_of_row[w] = col.value_of_row[r];
      }
      ++w;
    }
    c.matrix.resize(w * dim);
    c.matrix.shrink_to_fit();
    c.seqs.resize(w);
    c.ids.resize(w);
    // Reset only now, because the loop above still reads the old marks.
    c.alive.assign(w, 1);
    for (auto& [key, col] : c.columns) col.value_of_row.resize(w);
    c.dead = 0;
    // Row numbers have changed, so the map is built anew from ids. Scroll cursors survive, as they
    // hold a seq and not a row.
    c.row_of_id.clear();
    for (std::size_t r = 0; r < w; ++r) c.row_of_id[c.ids[r]] = r;
  }
};

SQLiteVectorStore::SQLiteVectorStore(fs::path db_path, const utils::db::ConnectionProfile& profile)
    : impl_(std::make_unique<Impl>(std::move(db_path), profile)) {}

SQLiteVectorStore::~SQLiteVectorStore() = default;

const fs::path& SQLiteVectorStore::db_path() const { return impl_->db_path; }

// Although const, it may reload memory through impl_. It takes the mutex itself, so a caller
// already holding it would deadlock.
std::optional<std::int64_t> SQLiteVectorStore::collection_dimension(std::string_view name) const {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::DEFERRED);
  auto it = s.collections.find(name);
  if (it == s.collections.end()) return std::nullopt;
  return it->second.dimension;
}

velk::Awaitable<void> SQLiteVectorStore::ensure_collection(std::string name, std::int64_t dimension,
                                                           std::string distance) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  // Under the write lock: a collection another process has just created is
  // found, not created a second time.
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::IMMEDIATE);
  // An existing collection ends the call before the other arguments are looked at, and its
  // dimension stays as it is.
  if (s.collections.contains(name)) co_return;
  if (name.empty()) throw velk::ValueError("a collection needs a name");
  if (dimension <= 0) throw velk::ValueError("dimension must be positive, got " + std::to_string(dimension));
  // Search scores by the dot product of unit vectors, which is the cosine and no other distance.
  if (distance != "cosine") throw velk::ValueError("unsupported distance " + velk::py::repr(distance));
  try {
    SQLite::Statement insert(s.db, "INSERT INTO vector_collections (name, dimension, distance) VALUES (?, ?, ?)");
    insert.bind(1, name);
    insert.bind(2, static_cast<std::int64_t>(dimension));
    insert.bind(3, distance);
    insert.exec();
    // The commit comes before the change to memory; if it fails, the collection exists in neither.
    tx->commit();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write vector store", s.db_path, e);
  }
  Impl::Collection c;
  c.dimension = dimension;
  c.distance = std::move(distance);
  s.collections.emplace(std::move(name), std::move(c));
}

velk::Awaitable<void> SQLiteVectorStore::upsert(std::string collection, std::vector<VectorDocument> documents) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::IMMEDIATE);
  // Looked up before the test for an empty list, so an unknown collection is an error even with
  // nothing to write.
  Impl::Collection& c = s.find(collection);
  if (documents.empty()) co_return;

  // Check everything before the first write: a bad document refuses the call.
  std::vector<std::vector<float>> units;
  std::vector<std::string> payloads;
  units.reserve(documents.size());
  payloads.reserve(documents.size());
  for (const VectorDocument& doc : documents) {
    units.push_back(Impl::checked_unit(c, doc.vector, "vector of document " + velk::py::repr(doc.id)));
    payloads.push_back(payload_text(doc));
  }

  std::vector<std::int64_t> seqs;
  seqs.reserve(documents.size());
  try {
    // A new id gets a new seq; for a known id the row is updated and RETURNING gives the seq it
    // already had.
    SQLite::Statement insert(
        s.db,
        "INSERT INTO vector_documents (collection, id, content, vector, payload) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(collection, id) DO UPDATE SET content = excluded.content, vector = excluded.vector, "
        "payload = excluded.payload RETURNING seq");
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const VectorDocument& doc = documents[i];
      insert.reset();
      insert.bind(1, collection);
      insert.bind(2, doc.id);
      insert.bind(3, doc.content);
      // The file gets the vector as given, while memory gets the scaled form from `units`.
      insert.bind(4, static_cast<const void*>(doc.vector.data()), static_cast<int>(doc.vector.size() * sizeof(float)));
      insert.bind(5, payloads[i]);
      // This error is no SQLite::Exception and passes the handler below; the transaction then
      // rolls back as it is destroyed.
      if (!insert.executeStep()) throw velk::RuntimeError("vector store insert gave no row");
      seqs.push_back(insert.getColumn(0).getInt64());
      insert.reset();  // no statement may be left running at commit
    }
    tx->commit();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write vector store", s.db_path, e);
  }

  // Committed: bring memory up to date.
  const auto dim = static_cast<std::size_t>(c.dimension);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::size_t r;
    // Looked up per document and not once for the call: when an id comes twice, the first appends
    // a row and the second overwrites it, so the last one wins in memory as in the file.
    auto it = c.row_of_id.find(documents[i].id);
    if (it != c.row_of_id.end()) {
      r = it->second;
      std::copy(units[i].begin(), units[i].end(), c.matrix.begin() + static_cast<std::ptrdiff_t>(r * dim));
      // Cleared first because the new payload may lack a key that the old one had.
      for (auto& [key, col] : c.columns) col.value_of_row[r] = kNoValue;
    } else {
      // The seq is fresh from AUTOINCREMENT and thus above those in memory, which keeps seqs
      // ascending.
      Impl::append_row(c, seqs[i], documents[i].id, units[i]);
      r = c.rows() - 1;
      for (auto& [key, col] : c.columns) col.value_of_row.push_back(kNoValue);
    }
    const Json& payload = documents[i].metadata;
    // Only columns already loaded need this; the others read the new payload from the file on
    // first use.
    for (auto& [key, col] : c.columns) {
      auto found = payload.find(key);
      if (found != payload.end()) col.value_of_row[r] = Impl::value_id(col, *found);
    }
  }
}

velk::Awaitable<std::vector<VectorSearchResult>> SQLiteVectorStore::search(std::string collection,
                                                                           std::vector<float> query_vector,
                                                                           SearchOptions options) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::DEFERRED);
  Impl::Collection& c = s.find(collection);
  // Checked before the limit, so a query vector of the wrong size is refused even when no results
  // are wanted.
  const std::vector<float> query = Impl::checked_unit(c, query_vector, "query vector");
  std::vector<VectorSearchResult> results;
  if (options.limit <= 0) co_return results;

  std::optional<std::vector<Impl::Clause>> clauses;
  try {
    clauses = s.clauses(collection, c, options.filters);
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read vector store", s.db_path, e);
  }
  if (!clauses) co_return results;

  // Best `limit` rows: a min-heap on (score, then later insertion first out).
  struct Hit {
    float score;
    std::size_t row;
  };
  // priority_queue puts the element that sorts last on top, here the lowest score and, among
  // equals, the latest row. With a limit of 2 and scores 0.9, 0.5, 0.7, the top is 0.5 when 0.7
  // arrives, and 0.7 takes its place.
  const auto worse = [](const Hit& a, const Hit& b) { return a.score > b.score || (a.score == b.score && a.row < b.row); };
  std::priority_queue<Hit, std::vector<Hit>, decltype(worse)> best(worse);
  const auto limit = static_cast<std::size_t>(options.limit);
  const auto dim = static_cast<std::size_t>(c.dimension);
  const float* q = query.data();
  const std::size_t rows = c.rows();
  for (std::size_t r = 0; r < rows; ++r) {
    if (!Impl::passes(c, *clauses, r)) continue;
    // Both vectors have unit length, so the dot product is their cosine.
    const float score = dot(q, c.row(r), dim);
    // The threshold is inclusive: a score equal to it stays.
    if (options.score_threshold && static_cast<double>(score) < *options.score_threshold) continue;
    if (best.size() < limit) {
      best.push({score, r});
    } else if (score > best.top().score) {
      // Reached only by a strictly higher score, so on a tie the earlier row keeps its place.
      best.pop();
      best.push({score, r});
    }
  }
  std::vector<Hit> hits;
  hits.reserve(best.size());
  while (!best.empty()) {
    hits.push_back(best.top());
    best.pop();
  }
  // The heap gives up the worst hit first, so the order is turned to best first.
  std::reverse(hits.begin(), hits.end());

  try {
    SQLite::Statement by_seq(s.db, Impl::kBySeq);
    for (const Hit& hit : hits) {
      // Rounding can carry the cosine of two equal directions slightly past 1, hence the clamp.
      // Only the final hits are read from the file.
      results.push_back({std::clamp(static_cast<double>(hit.score), -1.0, 1.0), s.read_document(by_seq, c.seqs[hit.row], c)});
    }
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read vector store", s.db_path, e);
  }
  co_return results;
}

velk::Awaitable<std::vector<VectorDocument>> SQLiteVectorStore::get(std::string collection,
                                                                    std::vector<std::string> ids) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::DEFERRED);
  Impl::Collection& c = s.find(collection);
  std::vector<VectorDocument> out;
  // The views point into `ids`, which must not change while the set is in use.
  std::unordered_set<std::string_view> seen;
  try {
    SQLite::Statement by_seq(s.db, Impl::kBySeq);
    for (const std::string& id : ids) {
      auto it = c.row_of_id.find(id);
      // Unknown ids are skipped without an error and repeated ones are given once, so the result
      // follows the order of `ids` but may be shorter.
      if (it == c.row_of_id.end() || !seen.insert(id).second) continue;
      out.push_back(s.read_document(by_seq, c.seqs[it->second], c));
    }
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read vector store", s.db_path, e);
  }
  co_return out;
}

velk::Awaitable<std::int64_t> SQLiteVectorStore::count(std::string collection, Json filters) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::DEFERRED);
  Impl::Collection& c = s.find(collection);
  // Without filters the count comes straight from the row numbers, with no scan and no column
  // loaded.
  if (filters.is_null() || filters.empty()) co_return static_cast<std::int64_t>(c.rows() - c.dead);
  std::optional<std::vector<Impl::Clause>> clauses;
  try {
    clauses = s.clauses(collection, c, filters);
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read vector store", s.db_path, e);
  }
  if (!clauses) co_return 0;
  std::int64_t n = 0;
  for (std::size_t r = 0; r < c.rows(); ++r) n += Impl::passes(c, *clauses, r) ? 1 : 0;
  co_return n;
}

velk::Awaitable<ScrollPage> SQLiteVectorStore::scroll(std::string collection, ScrollOptions options) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::DEFERRED);
  Impl::Collection& c = s.find(collection);
  std::int64_t from = 0;
  if (options.offset) {
    const auto parsed = velk::py::parse_int(*options.offset);
    // A cursor is the seq of the next document as plain decimal text. Turning the number back into
    // text refuses other spellings: "007" would come back as "7".
    if (!parsed || *parsed < 0 || std::to_string(*parsed) != *options.offset) {
      throw velk::ValueError("not a scroll cursor: " + velk::py::repr(*options.offset));
    }
    from = *parsed;
  }
  ScrollPage page;
  if (options.limit <= 0) {
    // A page of no documents hands the cursor back, so the caller's place is not lost.
    page.next_offset = options.offset;
    co_return page;
  }
  try {
    const std::optional<std::vector<Impl::Clause>> clauses = s.clauses(collection, c, options.filters);
    if (!clauses) co_return page;
    const auto limit = static_cast<std::size_t>(options.limit);
    SQLite::Statement by_seq(s.db, Impl::kBySeq);
    // Starts at the first row whose seq is not below the cursor. If document 5 was deleted since
    // the last page and 7 follows, a cursor of 5 goes on with 7.
    auto r = static_cast<std::size_t>(std::lower_bound(c.seqs.begin(), c.seqs.end(), from) - c.seqs.begin());
    for (; r < c.rows(); ++r) {
      if (!Impl::passes(c, *clauses, r)) continue;
      // The cursor is set only when a further match turns up, so a last page that is exactly full
      // has none and the caller asks for no empty page.
      if (page.documents.size() == limit) {
        page.next_offset = std::to_string(c.seqs[r]);
        break;
      }
      page.documents.push_back(s.read_document(by_seq, c.seqs[r], c));
    }
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot read vector store", s.db_path, e);
  }
  co_return page;
}

velk::Awaitable<void> SQLiteVectorStore::delete_(std::string collection, std::vector<std::string> ids) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.mutex);
  std::optional<SQLite::Transaction> tx;
  s.begin(tx, SQLite::TransactionBehavior::IMMEDIATE);
  Impl::Collection& c = s.find(collection);
  std::vector<std::size_t> rows;
  for (const std::string& id : ids) {
    auto it = c.row_of_id.find(id);
    if (it != c.row_of_id.end() && c.alive[it->second]) rows.push_back(it->second);
  }
  std::sort(rows.begin(), rows.end());
  // An id given twice would otherwise raise `dead` twice for one row and make the document count
  // wrong.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Nothing matched, so the call ends without a commit.
  if (rows.empty()) co_return;
  try {
    SQLite::Statement remove(s.db, "DELETE FROM vector_documents WHERE seq = ?");
    for (std::size_t r : rows) {
      remove.reset();
      remove.bind(1, c.seqs[r]);
      remove.exec();
    }
    // Rows are marked dead only after this; a failed delete leaves memory matching the file.
    tx->commit();
  } catch (const SQLite::Exception& e) {
    throw utils::db::database_error("cannot write vector store", s.db_path, e);
  }
  for (std::size_t r : rows) {
    c.alive[r] = 0;
    c.row_of_id.erase(c.ids[r]);
    ++c.dead;
  }
  // Must follow the loop, as compaction renumbers the rows that `rows` refers to.
  Impl::maybe_compact(c);
}

// ---- SQLiteSkillVectorStore ---------------------------------------------------

SQLiteSkillVectorStore::SQLiteSkillVectorStore(std::shared_ptr<SQLiteVectorStore> store) : store_(std::move(store)) {
  // The other methods use the pointer without testing it, so an empty one is refused here.
  if (!store_) throw velk::ValueError("SQLiteSkillVectorStore needs a store");
}

velk::Awaitable<void> SQLiteSkillVectorStore::upsert(std::string collection, std::vector<VectorDocument> documents) {
  if (documents.empty()) co_return;
  // The first upsert creates the collection with the length of its first vector; documents of
  // another length are then refused by the store. The lock is free between the two calls, but if
  // someone else creates the collection meanwhile, ensure_collection finds it and does nothing.
  if (!store_->collection_dimension(collection)) {
    co_await store_->ensure_collection(collection, static_cast<std::int64_t>(documents.front().vector.size()));
  }
  co_await store_->upsert(std::move(collection), std::move(documents));
}

velk::Awaitable<void> SQLiteSkillVectorStore::delete_(std::string collection, std::vector<std::string> ids) {
  // The store would throw for an unknown collection; here there is simply nothing to delete.
  if (!store_->collection_dimension(collection)) co_return;
  co_await store_->delete_(std::move(collection), std::move(ids));
}

velk::Awaitable<std::vector<VectorSearchResult>> SQLiteSkillVectorStore::search(
    std::string collection, std::vector<float> vector, retriever::vector::SearchOptions options) {
  // A collection that was never written to counts as empty, not as an error.
  if (!store_->collection_dimension(collection)) co_return std::vector<VectorSearchResult>{};
  // The two stores have separate option types; limit and filters are what is carried across.
  SearchOptions memory_options;
  memory_options.limit = options.limit;
  memory_options.filters = std::move(options.filters);
  co_return co_await store_->search(std::move(collection), std::move(vector), std::move(memory_options));
}

velk::Awaitable<retriever::vector::CollectionInfo> SQLiteSkillVectorStore::get_collection_info(std::string collection) {
  const std::optional<std::int64_t> dimension = store_->collection_dimension(collection);
  if (!dimension) throw velk::ValueError("Collection " + velk::py::repr(collection) + " does not exist");
  // Dimension and count come from two separate transactions, so the count may already include
  // writes made after the dimension was read.
  const std::int64_t count = co_await store_->count(collection);
  co_return retriever::vector::CollectionInfo{.name = collection, .document_count = count, .dimension = *dimension};
}

}  // namespace velk_agent_harness::toolkits::memory::stores
