#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over the SQLite C API: every call answers with a value or an Error,
// columns are read with strict type checks, and nothing here throws.
namespace kivo_core::store {

// A failed store call. `text()` is what callers show; the fields let them tell cases apart.
struct Error {
    enum class Kind {
        sqlite,               // SQLite refused: code, extended_code and SQLite's own message
        nul_in_path,          // a file path with a NUL byte; nothing was opened
        no_rows,              // a single-row query found no row
        invalid_column_type,  // a column held NULL or a value of another type
        from_sql_conversion,  // a column's value did not convert (e.g. stored JSON)
        to_sql_conversion,    // a value could not be written for a statement
    };

    Kind kind = Kind::sqlite;
    int code = 0;           // primary result code (sqlite kind only)
    int extended_code = 0;  // extended result code (sqlite kind only)
    int column = -1;        // column index of a decoding error
    std::string message;    // SQLite's message, or the decoding detail

    // "store: " followed by detail().
    std::string text() const;
    // The message (and the extended code for SQLite errors) without the module prefix, for
    // callers that put their own prefix in front.
    std::string detail() const;

    // The error SQLite reports for `rc` on `db` (db may be null when the open itself failed).
    static Error from_sqlite(sqlite3* db, int rc);
    static Error no_rows();
    static Error from_sql(int column, std::string_view declared_type, std::string_view detail);
    static Error to_sql(std::string_view detail);
};

class Statement;
class CachedStatement;

namespace detail {
struct StatementCache;
}

enum class OpenMode {
    // read-write, create, URI file names, no SQLite-side mutex (the caller serialises)
    read_write_create,
    // read-only: no create, no URI, default threading
    read_only,
};

// One open SQLite connection; closed when the owner drops it. Not safe for concurrent use:
// the caller serialises (DbHandle does).
class Connection {
  public:
    // Opens `path`, switches extended result codes on and sets a 5000 ms busy timeout.
    // A path holding a NUL byte fails before any file is touched. A database file that a
    // read-write open creates is its owner's alone (0600), and so are the -wal, -shm and
    // -journal files SQLite makes beside it, which take the database file's mode.
    static std::expected<Connection, Error> open(std::string_view path, OpenMode mode);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs every statement of `sql` in order (rows, if any, are dropped); stops at the first error.
    std::expected<void, Error> execute_batch(std::string_view sql);
    // Prepares one statement (text after the first statement is ignored).
    std::expected<Statement, Error> prepare(std::string_view sql);
    // The statement for `sql`, prepared on first use and kept for the connection's life; it
    // is reset with its bindings cleared when the lease ends. For fixed texts of the hot path
    // only: every distinct text stays prepared. A text whose statement is already leased
    // gets a statement of its own for this lease.
    std::expected<CachedStatement, Error> prepare_cached(std::string_view sql);
    // Rowid of the last successful INSERT on this connection.
    int64_t last_insert_rowid() const;
    // Calls `hook` with the write-ahead log's frame count after each commit on this
    // connection; SQLite's own automatic checkpoints stay off while a hook is set. An empty
    // hook removes it (automatic checkpoints stay off until set again by pragma).
    void on_wal_commit(std::function<void(int frames)> hook);

  private:
    explicit Connection(sqlite3* db);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    std::unique_ptr<detail::StatementCache> cache_;
    std::unique_ptr<std::function<void(int)>> wal_hook_;  // stable while SQLite holds it
};

// A prepared statement. Parameters are bound by position (1-based); columns are read by
// index (0-based) from the row the last `step` produced.
class Statement {
  public:
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds a signed 64-bit integer to parameter `index`.
    std::expected<void, Error> bind(int index, int64_t value);
    // Binds a text (copied) to parameter `index`.
    std::expected<void, Error> bind(int index, std::string_view value);
    // Binds NULL to parameter `index`.
    std::expected<void, Error> bind_null(int index);
    // Binds `args` to ?1, ?2, ... in order; stops at the first failure.
    template <class... Args>
    std::expected<void, Error> bind_all(const Args&... args) {
        std::expected<void, Error> result;
        int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Advances: true when a row is ready, false when the statement is done.
    std::expected<bool, Error> step();
    // Steps to the end, ignoring any rows; answers the number of rows the statement changed.
    std::expected<int64_t, Error> execute();
    // Makes the statement ready to run again and clears its bindings.
    void reset() noexcept;

    // Column `index` of the current row as an integer; NULL or another type is an error.
    std::expected<int64_t, Error> column_int64(int index) const;
    // Column `index` of the current row as text; NULL or another type is an error.
    std::expected<std::string, Error> column_text(int index) const;
    // Column `index` as an integer, none for NULL; another type is an error.
    std::expected<std::optional<int64_t>, Error> column_optional_int64(int index) const;
    // Column `index` as text, none for NULL; another type is an error.
    std::expected<std::optional<std::string>, Error> column_optional_text(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Error type_error(int index, std::string_view wanted) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A lease on a connection's cached statement (see Connection::prepare_cached). Move-only;
// the connection must outlive it.
class CachedStatement {
  public:
    CachedStatement(CachedStatement&& other) noexcept
        : own_(std::move(other.own_)),
          stmt_(std::exchange(other.stmt_, nullptr)),
          in_use_(std::exchange(other.in_use_, nullptr)) {
        if (own_) stmt_ = &*own_;
    }
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() { return *stmt_; }
    Statement* operator->() { return stmt_; }

  private:
    friend class Connection;
    CachedStatement(Statement* cached, bool* in_use) : stmt_(cached), in_use_(in_use) {}
    explicit CachedStatement(Statement own) : own_(std::move(own)), stmt_(&*own_) {}

    std::optional<Statement> own_;  // set when the cached one was already leased
    Statement* stmt_ = nullptr;
    bool* in_use_ = nullptr;
};

// Steps `stmt` to the end, decoding each row with `map` (Statement → expected<T, Error>).
// All or nothing: the first row that fails ends the read with its error.
template <class T, class Map>
std::expected<std::vector<T>, Error> collect_rows(Statement& stmt, Map&& map) {
    std::vector<T> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return out;
        auto value = map(stmt);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
}

// Prepares `sql` with `args` bound to ?1, ?2, ... in order.
template <class... Args>
std::expected<Statement, Error> prepare_bound(Connection& conn, std::string_view sql,
                                              const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt;
    if (auto r = stmt->bind_all(args...); !r) return std::unexpected(std::move(r.error()));
    return stmt;
}

// Runs one statement with `args` bound in order; answers the number of rows it changed.
template <class... Args>
std::expected<int64_t, Error> execute(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = prepare_bound(conn, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->execute();
}

// The connection's cached statement for `sql` with `args` bound to ?1, ?2, ... in order.
template <class... Args>
std::expected<CachedStatement, Error> prepare_cached_bound(Connection& conn, std::string_view sql,
                                                           const Args&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return stmt;
    if (auto r = (*stmt)->bind_all(args...); !r) return std::unexpected(std::move(r.error()));
    return stmt;
}

// execute() on the connection's cached statement for `sql`: for statements run again and again.
template <class... Args>
std::expected<int64_t, Error> execute_cached(Connection& conn, std::string_view sql,
                                             const Args&... args) {
    auto stmt = prepare_cached_bound(conn, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return (*stmt)->execute();
}

// Runs one query with `args` bound in order and decodes every row with `map`; all or nothing.
template <class T, class Map, class... Args>
std::expected<std::vector<T>, Error> query_rows(Connection& conn, std::string_view sql, Map&& map,
                                                const Args&... args) {
    auto stmt = prepare_bound(conn, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return collect_rows<T>(*stmt, map);
}

// Whether `table` has a column named `column`: what tells a file an older daemon made from one
// this one makes, where a table grew a column.
std::expected<bool, Error> has_column(Connection& conn, std::string_view table, std::string_view column);

// A "BEGIN DEFERRED" transaction; rolled back when dropped uncommitted.
class Transaction {
  public:
    // Starts the transaction on `conn`, which must outlive it.
    static std::expected<Transaction, Error> begin_deferred(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Commits; on failure the transaction is rolled back when dropped.
    std::expected<void, Error> commit();

  private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

}  // namespace kivo_core::store
