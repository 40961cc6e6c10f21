/*
 * Opens SQLite connections, runs statements on them and turns result codes into error values. A
 * Database owns the connection, while statements and transactions keep only a raw pointer to it,
 * which stays valid when the Database is moved because the same handle is passed on. The usual
 * path is open, prepare, bind, step until it gives false, then reset before binding again. Error
 * text is read from the connection, so a failure must become an Error before another call on that
 * connection replaces it.
 */
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace support::sqlite {

// A null handle has no message to ask for, so it is reported as SQLITE_NOMEM.
Error last_error(sqlite3* db) {
    if (db == nullptr) return Error("out of memory").with_code(SQLITE_NOMEM);
    return Error(sqlite3_errmsg(db)).with_code(sqlite3_extended_errcode(db));
}

// ---- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far must be finalized before its pointer is overwritten, or it
        // would leak; SQLite ignores a null one.
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check(int rc) const {
    if (rc == SQLITE_OK) return {};
    return last_error(db_);
}

Status Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }

Status Statement::bind(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before the statement is stepped.
Status Statement::bind(int index, Blob blob) {
    return check(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

// A locked database (SQLITE_BUSY) comes back as an error, not as false, so test the Result before
// the bool inside it.
Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return last_error(db_);
}

// Rows that do come back are stepped over and dropped; the first error ends the loop.
Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!*row) return {};
    }
}

// SQLite returns the last step's error again here, so a failure may repeat one that step already
// reported; the statement is reset all the same.
Status Statement::reset() { return check(sqlite3_reset(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Type Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return Type::Integer;
        case SQLITE_FLOAT: return Type::Float;
        case SQLITE_TEXT: return Type::Text;
        case SQLITE_BLOB: return Type::Blob;
        default: return Type::Null;
    }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// Fetch the pointer before the length: reading as text may convert the value and change its byte
// count (the integer 42 becomes "42", length 2). SQL NULL gives an empty view, as empty text does;
// column_type, asked before any conversion, tells them apart.
std::string_view Statement::column_text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (data == nullptr) return {};
    return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view Statement::column_blob(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    if (data == nullptr) return {};
    return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Database ----------------------------------------------------------------

Result<Database> Database::open(std::string_view path, const OpenOptions& options) {
    // c_str() below would end at the NUL, so "a\0b" would open the file "a".
    if (path.find('\0') != std::string_view::npos)
        return Error("the path holds a NUL byte, so it cannot be a file name").with_code(SQLITE_CANTOPEN);
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    const std::string name(path);
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, and that handle carries the
    // message, so it is owned before rc is looked at.
    Database db(raw);  // closes the handle on every path below
    if (raw == nullptr) return Error("out of memory").with_code(SQLITE_NOMEM);
    sqlite3_extended_result_codes(raw, 1);
    // The error is built before db goes out of scope and closes the connection it reads from.
    if (rc != SQLITE_OK) return last_error(raw);
    if (options.busy_timeout.count() > 0) sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
    return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // The v2 close accepts a connection that still has unfinalized statements and frees it
        // once the last of them is finalized, so a Statement may outlive its Database.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Status Database::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return last_error(db_);
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    Statement statement(db_, stmt);
    if (rc != SQLITE_OK) return last_error(db_);
    // Empty text or a lone comment prepares without error but yields no statement.
    if (stmt == nullptr) return Error("no SQL statement in the text").with_code(SQLITE_MISUSE);
    // One statement per prepare: trailing text (a second statement) is refused.
    for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail)
        if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';')
            return Error("more than one SQL statement in the text").with_code(SQLITE_MISUSE);
    return statement;
}

Result<Transaction> Database::begin(const char* begin_sql) {
    if (auto st = exec(begin_sql); !st) return std::move(st).error();
    return Transaction(db_);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

// ---- Transaction -------------------------------------------------------------

Transaction::~Transaction() {
    if (db_ != nullptr) (void)rollback();
}

Status Transaction::commit() {
    // Giving up the pointer first ends this object's part whatever the outcome: the destructor
    // then does nothing, and a second commit is refused.
    sqlite3* db = std::exchange(db_, nullptr);
    if (db == nullptr) return Error("the transaction has already ended").with_code(SQLITE_MISUSE);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Taken before the ROLLBACK, which would replace the COMMIT's message on the connection.
        Error e = last_error(db);
        // A failed COMMIT can leave the transaction open: end it here.
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
    }
    return {};
}

Status Transaction::rollback() {
    sqlite3* db = std::exchange(db_, nullptr);
    if (db == nullptr) return {};
    // An error may already have rolled the transaction back.
    if (sqlite3_get_autocommit(db) != 0) return {};
    // Reached only with autocommit off, that is, with a transaction still open; outside one,
    // ROLLBACK would itself fail.
    if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) return last_error(db);
    return {};
}

}  // namespace support::sqlite
