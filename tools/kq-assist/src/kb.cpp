/*
 * Stores text files in an SQLite database and answers full-text queries over them. Each document
 * lives twice, as a row in `documents` and as a row in the `docs_fts` index, and nothing in the
 * schema links the two, so each write must change both inside one transaction. Indexing reads and
 * checks a file first and then hands it to Impl::store, which replaces an earlier copy under the
 * same path. Searches read the full-text table alone, while the statistics read `documents` alone.
 * The path text is the key throughout, so the same file indexed under two spellings is two
 * documents.
 */
#include "kb.hpp"

#include <chrono>

#include "files.hpp"
#include "support/fs.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace kq::assist {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
using support::Error;
using support::Result;
using support::Status;

namespace {

// Run at each open, so both statements must be harmless when the tables already exist. The
// full-text table has no uniqueness rule; only `documents` refuses a second row for a path.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS documents ("
    "id INTEGER PRIMARY KEY, "
    "path TEXT NOT NULL UNIQUE, "
    "content TEXT NOT NULL, "
    "indexed_at INTEGER NOT NULL"
    ");\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5(path, content);";

constexpr const char* kCountPath = "SELECT COUNT(*) FROM documents WHERE path = ?1";
constexpr const char* kDeleteFts = "DELETE FROM docs_fts WHERE path = ?1";
constexpr const char* kDeleteDocument = "DELETE FROM documents WHERE path = ?1";
constexpr const char* kInsertDocument = "INSERT INTO documents (path, content, indexed_at) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertFts = "INSERT INTO docs_fts (path, content) VALUES (?1, ?2)";
// FTS5 gives better matches a lower rank, so ascending order puts the best first. MATCH covers
// both columns, so a word in the path can also produce a hit.
constexpr const char* kSearch =
    "SELECT path, content, rank FROM docs_fts WHERE docs_fts MATCH ?1 ORDER BY rank LIMIT ?2";

// A clock set before 1970 gives 0 instead of a negative time.
int64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

// The comparison is exact, so "README.MD" and "Cargo.lock" are not indexed while "Cargo.toml" is.
bool is_indexed_extension(const fs::path& path) {
    auto ext = file_extension(path);
    return ext && (*ext == "md" || *ext == "toml" || *ext == "rs");
}

}  // namespace

struct KnowledgeBase::Impl {
    // Declared ahead of the statements so that it is destroyed after them; SQLite statements must
    // be finalized before their connection closes.
    sql::Database db;
    // Prepared once per connection and reset before each use.
    std::optional<sql::Statement> count_path, delete_fts, delete_document, insert_document, insert_fts, search;

    // Returns a statement ready for binding: prepared on first use, reset on later ones. The
    // reset's result is dropped because SQLite repeats the previous run's error there, which would
    // make one failure block the next use. The pointer refers into the slot, so it stays usable as
    // long as this Impl does.
    Result<sql::Statement*> statement(std::optional<sql::Statement>& slot, const char* text) {
        if (!slot) {
            auto prepared = db.prepare(text);
            if (!prepared) return std::move(prepared).error();
            slot = std::move(*prepared);
        } else {
            (void)slot->reset();
        }
        return &*slot;
    }

    // Runs one of the cached statements with the path text bound as ?1.
    Status run_with_path(std::optional<sql::Statement>& slot, const char* text, const std::string& path) {
        auto st = statement(slot, text);
        if (!st) return std::move(st).error();
        if (auto b = (*st)->bind(1, path); !b) return b;
        return (*st)->run();
    }

    // The number of documents stored under a path; a failed look-up counts as none.
    int64_t documents_at(const std::string& path) {
        auto st = statement(count_path, kCountPath);
        if (!st || !(*st)->bind(1, path)) return 0;
        auto row = (*st)->step();
        if (!row || !*row) return 0;
        int64_t count = (*st)->column_int64(0);
        (void)(*st)->reset();
        // The count was copied out before the reset, which ends the read as soon as the single row
        // has been used.
        return count;
    }

    Status store(const std::string& path, const std::string& content, int64_t indexed_at) {
        // The write lock is taken at the start: a transaction that began by
        // reading could not wait for another writer (SQLite answers "database
        // is locked" at once rather than risk a deadlock), while this one
        // waits out the busy time-out like any other.
        auto txn = db.begin("BEGIN IMMEDIATE");
        if (!txn) return std::move(txn).error();
        // The look-up uses the unique index on path, which spares new paths the full scan that
        // FTS5 needs for the delete by path. If the look-up fails and counts as none although a
        // row exists, the UNIQUE rule rejects the insert below, so no duplicate is stored.
        if (documents_at(path) > 0) {
            if (auto st = run_with_path(delete_fts, kDeleteFts, path); !st) return st;
            if (auto st = run_with_path(delete_document, kDeleteDocument, path); !st) return st;
        }
        {
            // This insert comes before the full-text one so that a duplicate path fails here,
            // before the index is touched.
            auto st = statement(insert_document, kInsertDocument);
            if (!st) return std::move(st).error();
            sql::Statement& s = **st;
            if (auto b = s.bind(1, path); !b) return b;
            if (auto b = s.bind(2, std::string_view(content)); !b) return b;
            if (auto b = s.bind(3, indexed_at); !b) return b;
            if (auto r = s.run(); !r) return r;
        }
        {
            auto st = statement(insert_fts, kInsertFts);
            if (!st) return std::move(st).error();
            sql::Statement& s = **st;
            if (auto b = s.bind(1, path); !b) return b;
            if (auto b = s.bind(2, std::string_view(content)); !b) return b;
            if (auto r = s.run(); !r) return r;
        }
        return txn->commit();  // any failure above rolled the transaction back
    }
};

// These members are defined here, where Impl is complete, because unique_ptr needs the full type
// to destroy it. A moved-from object holds no Impl and may only be assigned to or destroyed.
KnowledgeBase::KnowledgeBase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KnowledgeBase::KnowledgeBase(KnowledgeBase&&) noexcept = default;
KnowledgeBase& KnowledgeBase::operator=(KnowledgeBase&&) noexcept = default;
KnowledgeBase::~KnowledgeBase() = default;

Result<KnowledgeBase> KnowledgeBase::open(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, for which there is no directory to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return Error(support::os_error_text(ec.value()))
                .context("Failed to create directory " + support::display_path(parent));
    }
    sql::OpenOptions options;
    // With URI names enabled, SQLite reads a path that begins with "file:" as a URI.
    options.uri = true;
    // SQLite then does no locking of its own on the connection, so two threads must not use one
    // KnowledgeBase at the same time.
    options.no_mutex = true;
    options.busy_timeout = std::chrono::seconds(5);
    auto db = sql::Database::open(path.native(), options);
    if (!db) return std::move(db).error().context("Failed to open KB at " + support::display_path(path));
    auto impl = std::make_unique<Impl>();
    impl->db = std::move(*db);
    if (auto st = impl->db.exec(kSchema); !st)
        return std::move(st).error().context("Failed to initialize KB tables — my memory banks are malfunctioning!");
    return KnowledgeBase(std::move(impl));
}

Status KnowledgeBase::index_file(const fs::path& path) {
    auto content = support::read_file(path);
    // Bad encoding is turned into a failed read so that both cases get the same context below.
    // Either one returns before the store, leaving an earlier copy of the document untouched.
    if (content && !support::is_valid_utf8(*content)) content = Error("stream did not contain valid UTF-8");
    if (!content) return std::move(content).error().context("Failed to read " + support::display_path(path));
    return impl_->store(support::display_path(path), *content, now_seconds());
}

// Each file is stored in its own transaction, so an error stops the walk but keeps the files
// already indexed. `counter` is added to, not reset, and then tells how many were stored before
// the failure.
Status KnowledgeBase::walk_and_index(const fs::path& dir, uint64_t& counter) {
    support::WalkOptions options;
    options.follow_links = true;      // the directory test follows links
    options.skip_hidden_dirs = true;  // directories whose name begins with "." are not entered
    auto walker = support::DirectoryWalker::open(dir, options);
    if (!walker) return std::move(walker).error().context("Failed to read directory " + support::display_path(dir));
    while (auto entry = walker->next()) {
        if (entry->type == support::WalkType::Directory) {
            // A link back into a directory being walked is passed over rather than walked without end.
            if (entry->error)
                return Error(*entry->error).context("Failed to read directory " + support::display_path(entry->path));
            continue;
        }
        if (!is_indexed_extension(entry->path)) continue;
        if (auto st = index_file(entry->path); !st) return st;
        ++counter;
    }
    return {};
}

// The query is FTS5 syntax, not plain words, so a malformed one such as an unclosed quote comes
// back as an error. A negative limit means no limit in SQLite.
Result<std::vector<SearchResult>> KnowledgeBase::search(std::string_view query, int64_t limit) {
    auto prepared = impl_->statement(impl_->search, kSearch);
    if (!prepared) return std::move(prepared).error();
    sql::Statement* st = *prepared;
    if (auto b = st->bind(1, query); !b) return std::move(b).error();
    if (auto b = st->bind(2, limit); !b) return std::move(b).error();
    std::vector<SearchResult> hits;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        // SQLite columns can hold values of other types than expected, so the types are checked
        // before reading. Returning early leaves the statement mid-run, which is fine because the
        // next call to statement() resets it.
        if (st->column_type(0) != sql::Type::Text || st->column_type(1) != sql::Type::Text)
            return Error("Invalid column type: a text column holds another type");
        const sql::Type rank = st->column_type(2);
        if (rank != sql::Type::Float && rank != sql::Type::Integer)
            return Error("Invalid column type: the rank is not a number");
        // The texts are copied because SQLite's column memory lasts only until the next step or
        // reset.
        hits.push_back({std::string(st->column_text(0)), std::string(st->column_text(1)), st->column_double(2)});
    }
    (void)st->reset();
    return hits;
}

Result<KbStats> KnowledgeBase::stats() {
    auto single = [&](const char* text) -> Result<int64_t> {
        auto st = impl_->db.prepare(text);
        if (!st) return std::move(st).error();
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return Error("no row");
        return st->column_int64(0);
    };
    auto count = single("SELECT COUNT(*) FROM documents");
    if (!count) return std::move(count).error();
    // SUM over no rows is NULL, which COALESCE turns into 0 for an empty database. LENGTH counts
    // characters of text, not bytes.
    auto size = single("SELECT COALESCE(SUM(LENGTH(content)), 0) FROM documents");
    if (!size) return std::move(size).error();
    return KbStats{*count, static_cast<uint64_t>(*size < 0 ? 0 : *size)};
}

// Failures to open or search give an empty list, the same as no match. At most three hits come
// back, best first, with the rank dropped. Opening also creates the parent directory and the
// tables if needed, so this look-up can write to disk.
std::vector<DocHit> search_knowledge_base(const fs::path& db_path, std::string_view query) {
    std::vector<DocHit> hits;
    auto kb = KnowledgeBase::open(db_path);
    if (!kb) return hits;
    auto found = kb->search(query, 3);
    if (!found) return hits;
    for (auto& r : *found) hits.push_back({std::move(r.path), std::move(r.content)});
    return hits;
}

}  // namespace kq::assist
