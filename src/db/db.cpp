// Connection pool, statement cache, schema and migrations.
#include "db/db.h"

#include <cstdio>

namespace netroster::db {

// IF NOT EXISTS lets this run on every open. A new file gets every column here, so each migration
// then fails as a duplicate column, which Open ignores.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  ui_theme TEXT NOT NULL DEFAULT 'light',
  ui_layout TEXT NOT NULL DEFAULT 'normal',
  ui_density TEXT NOT NULL DEFAULT 'standard',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sessions_expires ON sessions(expires_at);
CREATE TABLE IF NOT EXISTS subnets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cidr TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  scan_enabled INTEGER NOT NULL DEFAULT 1,
  scan_interval_sec INTEGER NOT NULL DEFAULT 300,
  last_scan_at INTEGER,
  last_scan_err TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hosts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  subnet_id INTEGER NOT NULL,
  ip TEXT NOT NULL,
  mac TEXT NOT NULL DEFAULT '',
  hostname_dns TEXT NOT NULL DEFAULT '',
  hostname_override TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'unknown',
  first_seen INTEGER,
  last_seen INTEGER,
  comments TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  UNIQUE (subnet_id, ip),
  FOREIGN KEY (subnet_id) REFERENCES subnets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_hosts_subnet ON hosts(subnet_id);
CREATE TABLE IF NOT EXISTS scan_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  event TEXT NOT NULL,
  details TEXT NOT NULL DEFAULT '',
  FOREIGN KEY (host_id) REFERENCES hosts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_scan_events_host ON scan_events(host_id);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Each statement adds a column the CREATE TABLE text already has. They only take effect on a file
// whose table lacks that column.
const char* const kMigrations[6] = {
    "ALTER TABLE subnets ADD COLUMN last_scan_at INTEGER",
    "ALTER TABLE subnets ADD COLUMN last_scan_err TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE hosts ADD COLUMN tags TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE users ADD COLUMN ui_theme TEXT NOT NULL DEFAULT 'light'",
    "ALTER TABLE users ADD COLUMN ui_layout TEXT NOT NULL DEFAULT 'normal'",
    "ALTER TABLE users ADD COLUMN ui_density TEXT NOT NULL DEFAULT 'standard'",
};

namespace {

// Writes `s` in double quotes, escaping quotes, backslashes and controls.
std::string quoteStatement(std::string_view s) {
  // Used only to show a failed migration in an error message. Single quotes and bytes at or above
  // 0x80 are copied as they are.
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Owned statements from prepareOnce are finalized. Cached ones are reset and unbound so the next
// prepare of the same text starts clean. A moved-from Stmt has a null s_ and does nothing.
Stmt::~Stmt() {
  if (s_ != nullptr && owned_) {
    sqlite3_finalize(s_);
  } else if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may go away after the call. The explicit
  // length keeps embedded NULs and needs no terminator.
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

// The view points into SQLite's buffer and lasts only until the row changes. A NULL column gives
// an empty view, like empty text, so use isNull to tell them apart.
std::string_view Stmt::textView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))};
}

Result<bool> Stmt::step() {
  // Catches statements started after the stop fired. The lease's interrupt callback only reaches a
  // statement already running.
  if (c_->stop().stop_possible() && c_->stop().stop_requested()) return fail("interrupted");
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, so it describes the failed step. The reset leaves the
  // cached statement reusable.
  std::string msg = c_->errmsg();
  sqlite3_reset(s_);
  return fail(std::move(msg));
}

Result<int64_t> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  // sqlite3_changes64 counts rows changed by the connection's most recent INSERT, UPDATE or
  // DELETE. After a SELECT it still reports the earlier statement's count.
  return static_cast<int64_t>(sqlite3_changes64(c_->raw()));
}

Conn::~Conn() {
  // The cached statements are finalized before closing. close_v2 defers the close while any other
  // statement is still alive.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle that has the detailed message. It must be
    // closed in both cases.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(std::move(msg));
  }
  std::unique_ptr<Conn> c(new Conn(raw));
  // With only primary result codes, step's comparison with SQLITE_ROW and SQLITE_DONE matches
  // exactly.
  sqlite3_extended_result_codes(raw, 0);
  // These settings are per connection, so every new pool member runs them. If they fail, `c` is
  // destroyed and the connection closed.
  auto r = c->execScript(
      "PRAGMA foreign_keys = 1; PRAGMA journal_mode = WAL; "
      "PRAGMA busy_timeout = 5000;");
  if (!r) return std::unexpected(r.error());
  return c;
}

// The cache key is the exact SQL text, so different spellings prepare separately. Stmts for the
// same text on one connection share one handle.
Result<Stmt> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) return Stmt(it->second, this);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(errmsg());
  }
  cache_.emplace(std::move(key), st);
  return Stmt(st, this);
}

Result<Stmt> Conn::prepareOnce(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(errmsg());
  }
  return Stmt(st, this, true);
}

// The copy supplies the terminating NUL that sqlite3_exec needs. The stop is checked only before
// starting.
Result<void> Conn::execScript(std::string_view sql) {
  if (stop_.stop_possible() && stop_.stop_requested()) return fail("interrupted");
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : errmsg();
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

// The callback goes first so sqlite3_interrupt cannot hit a connection already back in the pool.
// The stop token is cleared so the next lease starts unsignalled.
Lease::~Lease() {
  cb_.reset();
  if (c_) {
    c_->stop_ = std::stop_token();
    db_->release(std::move(c_));
  }
}

// If `stop` has already fired, the callback interrupts at once in its constructor, and later steps
// fail with "interrupted".
void Lease::runUnder(std::stop_token stop) {
  cb_.reset();
  c_->stop_ = stop;
  cb_.emplace(std::move(stop), Interrupt{c_->raw()});
}

// IMMEDIATE takes the write lock at once, so any busy wait happens at BEGIN. open_ is set only
// when BEGIN succeeded.
Tx::Tx(Conn& c) : c_(c), began_(c.execScript("BEGIN IMMEDIATE")) {
  open_ = began_.has_value();
}

Tx::~Tx() {
  if (open_) {
    // A rollback must run even after the stop signal fired.
    char* err = nullptr;
    // Calls SQLite directly because execScript refuses once the stop has fired.
    sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
  }
}

Result<void> Tx::commit() {
  auto r = c_.execScript("COMMIT");
  // After a failed COMMIT, open_ stays true, so the destructor rolls back.
  if (r) open_ = false;
  return r;
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  auto c = Conn::open(path);
  if (!c) return std::unexpected(c.error());
  // On any error return, `c` is destroyed and the connection closed. On success it becomes the
  // first idle connection.
  if (auto r = (*c)->execScript(kSchema); !r)
    return std::unexpected(wrap("apply schema", r.error()));
  for (const char* m : kMigrations) {
    auto r = (*c)->execScript(m);
    // Matches on the message text, so any error mentioning "duplicate column" is treated as
    // already migrated.
    if (!r && r.error().msg.find("duplicate column") == std::string::npos) {
      return std::unexpected(wrap("migrate (" + quoteStatement(m) + ")", r.error()));
    }
  }
  std::shared_ptr<Database> db(new Database(path));
  db->idle_.push_back(std::move(*c));
  return db;
}

// The lock covers only taking an idle connection. New connections are opened outside it, and
// nothing here limits how many exist.
Result<Lease> Database::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = Conn::open(path_);
  if (!c) return std::unexpected(c.error());
  return Lease(this, std::move(*c));
}

void Database::release(std::unique_ptr<Conn> c) {
  // A connection whose statement failed mid-transaction must not carry it on.
  if (!sqlite3_get_autocommit(c->raw())) {
    char* err = nullptr;
    sqlite3_exec(c->raw(), "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
  }
  std::lock_guard lock(mu_);
  if (closed_) return;  // c closes as it goes out of scope
  idle_.push_back(std::move(c));
}

void Database::close() {
  // `doomed` is declared before the lock, so the lock is released first and the connections close
  // outside the mutex.
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lock(mu_);
  closed_ = true;
  doomed.swap(idle_);
}

}  // namespace netroster::db
