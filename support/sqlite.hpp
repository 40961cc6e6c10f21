// A thin wrapper over SQLite 3 (with FTS5): RAII handles for a connection and
// a prepared statement, transactions that roll back unless committed, and
// failures as error values holding SQLite's message (the text) and its
// extended result code (`Error::code()`).
//
// Outside text never becomes SQL: statements are fixed texts in the code and
// every value goes in through a bound parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace support::sqlite {

struct OpenOptions {
    bool read_only = false;     // otherwise read-write
    bool create = true;         // create the file when missing (read-write only)
    bool uri = false;           // accept "file:" URI names
    bool no_mutex = false;      // no connection mutex: the connection stays on one thread
    std::chrono::milliseconds busy_timeout{0};  // wait for a lock held elsewhere
};

// A BLOB parameter (text parameters are bound as TEXT).
struct Blob {
    std::string_view bytes;
};

enum class Type { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL ("?1").
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, double value);
    Status bind(int index, std::string_view text);  // copied by SQLite
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, Blob blob);
    Status bind_null(int index);

    // One step: true with a row to read, false when the statement is done.
    Result<bool> step();
    // Steps until done (for statements that return no rows).
    Status run();
    // Back to the start, keeping the bindings.
    Status reset();

    // Columns count from 0 and are read after a step that gave a row. A text
    // or blob view lasts until the next step, reset or the end of the statement.
    int column_count() const;
    Type column_type(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string_view column_text(int column) const;
    std::string_view column_blob(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Transaction;

class Database {
public:
    // Opens (and by default creates) a database file. The error is SQLite's
    // message with its extended code; a name holding NUL cannot be a file name.
    static Result<Database> open(std::string_view path, const OpenOptions& options = {});

    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs fixed SQL text, possibly several statements (a schema). Never for
    // text from outside: values go through `prepare` and `bind`.
    Status exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    // Begins a transaction with the given statement ("BEGIN DEFERRED",
    // "BEGIN IMMEDIATE", ...); it rolls back unless committed.
    Result<Transaction> begin(const char* begin_sql = "BEGIN DEFERRED");

    std::int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Transaction {
public:
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();  // rolls back when still open

    Status commit();
    Status rollback();

private:
    friend class Database;
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// The error value for the connection's latest failure (message and extended code).
Error last_error(sqlite3* db);

}  // namespace support::sqlite
