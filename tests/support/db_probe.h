#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/db_handle.h"
#include "core/store/run_store.h"

namespace kivo_test {

// The database file at `path` (created when missing) as a plain handle; a failure to open
// throws, which fails the calling test (or its fixture's construction).
kivo_core::store::DbHandle open_db(const std::string& path);

// A run store on the database file at `path` (created when missing); a failure throws, as
// open_db's does.
kivo_core::store::RunStore open_run_store(const std::string& path);

// First column of the first row of `sql`, read on `db` as an integer / as text. A failure
// (no row, wrong type, SQL error) fails the calling test and answers -1 / "".
int64_t query_int(const kivo_core::store::DbHandle& db, std::string_view sql);
std::string query_text(const kivo_core::store::DbHandle& db, std::string_view sql);
// Runs `sql` as a batch on `db`, failing the calling test on error.
void exec_sql(const kivo_core::store::DbHandle& db, std::string_view sql);

}  // namespace kivo_test
