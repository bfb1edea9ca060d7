/*
 * Turns SQLite result codes into Error values and ties handles, prepared statements and
 * transactions to the lifetime of C++ objects. A connection prepares statements on its handle; a
 * statement is bound, stepped and then read column by column. SQLite keeps the details of a
 * failure on the handle, so they are fetched before another call can replace them. Cached
 * statements belong to the connection and are lent out under an in-use flag that the lease clears
 * when it ends. Leases must therefore end before the connection closes, and a transaction needs
 * its Connection object to stay in place.
 */
#include "core/store/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "core/util/fd.h"
#include "core/util/owner_only.h"

namespace kivo_core::store {
namespace {

// Every connection waits this long for another connection's lock before answering busy.
constexpr int kBusyTimeoutMs = 5000;

// Used for error messages only; the default covers BLOB, the one storage class left.
std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_NULL:
            return "Null";
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        default:
            return "Blob";
    }
}

// Creates the database file at `path` with 0600, whatever the umask, unless something is there
// already: it will hold transcripts, prompts and tool inputs. SQLite then opens it as an empty
// database and creates its -wal, -shm and -journal files with the same mode. A URI or an
// in-memory name is left to SQLite; a failure here is SQLite's to report when it opens.
void create_owner_only_file(const std::string& path) {
    // An empty name makes SQLite open a temporary database, so there is no file to create for it
    // either.
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
    // O_EXCL makes the open fail when the name exists, even as a symbolic link, so an existing
    // database keeps its mode.
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                             util::kOwnerOnlyFileMode));
    // The umask can strip bits from the mode given to open: 0277 would leave 0400 of 0600. fchmod
    // is not subject to it.
    if (fd) (void)::fchmod(fd.get(), util::kOwnerOnlyFileMode);
}

}  // namespace

std::string Error::text() const {
    return "store: " + detail();
}

std::string Error::detail() const {
    // The other kinds leave extended_code at 0, and printing "(code 0)" for them would mislead.
    if (kind == Kind::sqlite) return fmt::format("{} (code {})", message, extended_code);
    return message;
}

Error Error::from_sqlite(sqlite3* db, int rc) {
    Error e;
    e.kind = Kind::sqlite;
    // Only the connection knows the extended code and the detailed message; an open that
    // failed before a handle existed has neither.
    e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // A handle may hold no error for a call that still returned one; rc then stands in, so a
    // failure is not recorded as SQLITE_OK.
    if (e.extended_code == SQLITE_OK) e.extended_code = rc;
    // The low byte of an extended code is its primary code: 2067, a UNIQUE violation, gives 19,
    // SQLITE_CONSTRAINT.
    e.code = e.extended_code & 0xff;
    e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return e;
}

Error Error::no_rows() {
    Error e;
    e.kind = Kind::no_rows;
    e.message = "query returned no rows";
    return e;
}

Error Error::from_sql(int column, std::string_view declared_type, std::string_view detail) {
    Error e;
    e.kind = Kind::from_sql_conversion;
    e.column = column;
    e.message =
        fmt::format("conversion of column {} ({}) failed: {}", column, declared_type, detail);
    return e;
}

Error Error::to_sql(std::string_view detail) {
    Error e;
    e.kind = Kind::to_sql_conversion;
    e.message = fmt::format("value not convertible for SQL: {}", detail);
    return e;
}

std::expected<Connection, Error> Connection::open(std::string_view path, OpenMode mode) {
    // SQLite takes a C string and would stop at the NUL, so "a.db", a NUL and "x" would open a.db
    // instead of failing.
    if (auto nul = path.find('\0'); nul != std::string_view::npos) {
        Error e;
        e.kind = Error::Kind::nul_in_path;
        e.message = fmt::format("path has a NUL byte at position {}", nul);
        return std::unexpected(std::move(e));
    }
    const int flags =
        mode == OpenMode::read_write_create
            ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
            : SQLITE_OPEN_READONLY;
    const std::string c_path(path);
    // Must come before the open below, which would otherwise create the file itself with SQLite's
    // default mode.
    if (mode == OpenMode::read_write_create) create_owner_only_file(c_path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(c_path.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when the open fails. Taking it before rc is checked
    // gets it closed, yet keeps it alive while the error is read from it.
    Connection conn(raw);  // closes the handle on every early return below
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(raw, rc));
    sqlite3_extended_result_codes(raw, 1);
    rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(raw, rc));
    return conn;
}

namespace detail {

// The statements a connection keeps prepared, by SQL text.
struct StatementCache {
    // Leases point at both members, so an entry must keep its address; held by unique_ptr, it also
    // stays put when the connection is moved.
    struct Entry {
        Statement stmt;
        bool in_use = false;
    };
    // std::less<> lets a string_view be looked up without building a string. Keys match exactly,
    // so texts that differ by one space are two entries.
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
};

}  // namespace detail

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<detail::StatementCache>()) {}

// The source keeps a null handle and no cache, fit only for destruction or assignment. The hook's
// heap address, which SQLite holds, does not change.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      wal_hook_(std::move(other.wal_hook_)) {}

// Also runs on a moved-from connection, where closing a null handle does nothing. The hook is
// freed last because the open handle still points to it. A plain Statement still held elsewhere
// delays the release of the handle until it is finalized.
void Connection::close() noexcept {
    cache_.reset();  // finalized before the handle closes
    sqlite3_close_v2(db_);
    db_ = nullptr;
    wal_hook_.reset();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        wal_hook_ = std::move(other.wal_hook_);
    }
    return *this;
}

void Connection::on_wal_commit(std::function<void(int frames)> hook) {
    if (!hook) {
        // SQLite must let go of the pointer before the function behind it is destroyed.
        sqlite3_wal_hook(db_, nullptr, nullptr);
        wal_hook_.reset();
        return;
    }
    auto held = std::make_unique<std::function<void(int)>>(std::move(hook));
    sqlite3_wal_hook(
        db_,
        [](void* arg, sqlite3*, const char*, int frames) {
            (*static_cast<std::function<void(int)>*>(arg))(frames);
            // Any other value would make the committing statement report an error although its
            // commit stands.
            return SQLITE_OK;
        },
        held.get());
    wal_hook_ = std::move(held);  // the previous hook is replaced above before it dies here
}

Connection::~Connection() {
    close();
}

// A miss prepares the text and stores it, and a failed prepare leaves no entry behind. Hit or
// miss, a free entry is then marked as leased.
std::expected<CachedStatement, Error> Connection::prepare_cached(std::string_view sql) {
    auto it = cache_->entries.find(sql);
    if (it == cache_->entries.end()) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        it = cache_->entries
                 .emplace(std::string(sql),
                          std::make_unique<detail::StatementCache::Entry>(std::move(*stmt)))
                 .first;
    }
    auto& entry = *it->second;
    // Sharing a leased statement would disturb the other holder's bindings and current row. The
    // extra one is not cached and is finalized with its lease.
    if (entry.in_use) {
        auto own = prepare(sql);
        if (!own) return std::unexpected(std::move(own.error()));
        return CachedStatement(std::move(*own));
    }
    entry.in_use = true;
    return CachedStatement(&entry.stmt, &entry.in_use);
}

CachedStatement::~CachedStatement() {
    if (in_use_ == nullptr) return;  // moved from, or a statement of its own
    // Resetting first hands the next lease a clean statement and ends any read that a half-stepped
    // query still holds open.
    stmt_->reset();
    *in_use_ = false;
}

std::expected<void, Error> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_, rc));
    return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(Error::from_sqlite(db_, rc));
    }
    if (stmt == nullptr) {
        // Only white space or comments: SQLite's own answer for an empty statement.
        return std::unexpected(Error::from_sqlite(nullptr, SQLITE_MISUSE));
    }
    return Statement(db_, stmt);
}

int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Parameters can be bound only before the first step or after a reset; SQLite refuses them in
// between, as it does an index outside the statement's parameters.
std::expected<void, Error> Statement::bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_, rc));
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::string_view value) {
    // A null data pointer would bind NULL; an empty text must stay a text.
    const char* data = value.data() != nullptr ? value.data() : "";
    int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_, rc));
    return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_, rc));
    return {};
}

std::expected<bool, Error> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Error::from_sqlite(db_, rc));
}

std::expected<int64_t, Error> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
    }
    // The count is that of the connection's latest INSERT, UPDATE or DELETE, so after any other
    // kind of statement it says nothing about the one just run.
    return sqlite3_changes64(db_);
}

void Statement::reset() noexcept {
    // The code repeats the last step's outcome, which that step already reported.
    (void)sqlite3_reset(stmt_);
    (void)sqlite3_clear_bindings(stmt_);
}

// A NULL in an integer column named total at index 0 reads "column 0 (total) holds Null, not
// Integer".
Error Statement::type_error(int index, std::string_view wanted) const {
    Error e;
    e.kind = Error::Kind::invalid_column_type;
    e.column = index;
    const char* name = sqlite3_column_name(stmt_, index);
    e.message = fmt::format("column {} ({}) holds {}, not {}", index, name != nullptr ? name : "?",
                            type_name(sqlite3_column_type(stmt_, index)), wanted);
    return e;
}

// The type is checked first because SQLite converts silently: the text "12abc" would read as 12
// and NULL as 0.
std::expected<int64_t, Error> Statement::column_int64(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_) ||
        sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
        return std::unexpected(type_error(index, "Integer"));
    }
    return sqlite3_column_int64(stmt_, index);
}

std::expected<std::string, Error> Statement::column_text(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_) ||
        sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
        return std::unexpected(type_error(index, "Text"));
    }
    // The text is fetched before its size, since fetching may convert it to UTF-8 and change the
    // byte count. It is copied out because the pointer lasts only until the statement moves on.
    const auto* data = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

// Only a NULL in an existing column gives none; a bad index falls through to column_int64, which
// reports it.
std::expected<std::optional<int64_t>, Error> Statement::column_optional_int64(int index) const {
    if (index >= 0 && index < sqlite3_column_count(stmt_) &&
        sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    return column_int64(index);
}

std::expected<std::optional<std::string>, Error> Statement::column_optional_text(int index) const {
    if (index >= 0 && index < sqlite3_column_count(stmt_) &&
        sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    return column_text(index);
}

// A deferred transaction takes no lock yet, so a busy database shows up at a later statement. The
// guard exists only once BEGIN has worked, so a failed begin sends no ROLLBACK.
std::expected<Transaction, Error> Transaction::begin_deferred(Connection& conn) {
    if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r)
        return std::unexpected(std::move(r.error()));
    return Transaction(conn);
}

std::expected<void, Error> Transaction::commit() {
    if (auto r = conn_->execute_batch("COMMIT"); !r) return r;
    // Cleared only after success, so a COMMIT refused as busy still gets its rollback from the
    // destructor. A committed transaction must not be committed again.
    conn_ = nullptr;
    return {};
}

Transaction::~Transaction() {
    // The caller is already returning the error that brought us here; a failed rollback
    // has nothing to add to it.
    if (conn_ != nullptr) (void)conn_->execute_batch("ROLLBACK");
}

std::expected<bool, Error> has_column(Connection& conn, std::string_view table, std::string_view column) {
    auto probe = prepare_bound(conn, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                               table, column);
    if (!probe) return std::unexpected(std::move(probe.error()));
    auto row = probe->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    auto count = probe->column_int64(0);
    if (!count) return std::unexpected(std::move(count.error()));
    return *count > 0;
}

}  // namespace kivo_core::store
