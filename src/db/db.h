// The database handle: a pool of SQLite connections to the one file, each
// carrying foreign keys on, the write-ahead journal and a 5-second busy
// time-out; prepared statements are cached per connection. Open() creates the
// schema and applies the column migrations.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace netroster::db {

class Conn;

// A prepared statement borrowed from a connection's cache. Positional
// parameters are 1-based. The statement is reset and its bindings cleared when
// this object goes away, so it is ready for the next user.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, Conn* c, bool owned = false) : s_(s), c_(c), owned_(owned) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_), c_(o.c_), owned_(o.owned_) { o.s_ = nullptr; }
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bindNull(int i);

  // Binds every argument in order, starting at parameter 1.
  template <class... A>
  Stmt& bindAll(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row. Returns true when a row is available, false when
  // the statement is done, or the database's error (also when interrupted).
  Result<bool> step();

  // Steps until done; returns the number of rows changed.
  Result<int64_t> run();

  int64_t getInt(int col) const { return sqlite3_column_int64(s_, col); }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string getText(int col) const { return std::string(textView(col)); }
  std::string_view textView(int col) const;

 private:
  sqlite3_stmt* s_;     // owned by the connection's cache unless owned_
  Conn* c_;             // the connection it runs on
  bool owned_ = false;  // finalized on destruction (not cached)
};

// One connection with its statement cache. Used by one task at a time.
class Conn {
 public:
  ~Conn();
  // Opens a connection to `path` and applies the three connection settings.
  static Result<std::unique_ptr<Conn>> open(const std::string& path);

  // Returns the cached prepared statement for `sql`, preparing it once.
  Result<Stmt> prepare(std::string_view sql);

  // Prepares `sql` without caching it, for statement texts that vary.
  Result<Stmt> prepareOnce(std::string_view sql);

  // Executes `sql`, which may hold several statements, without parameters.
  Result<void> execScript(std::string_view sql);

  // Runs a single statement with the arguments bound; returns rows changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bindAll(args...);
    return st->run();
  }

  sqlite3* raw() const { return db_; }
  std::string errmsg() const { return sqlite3_errmsg(db_); }

  // The stop signal the current statements run under; unset when none.
  const std::stop_token& stop() const { return stop_; }

 private:
  friend class Lease;
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;                                           // owned
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // sql text -> statement
  std::stop_token stop_;                                  // set by Lease::runUnder
};

class Database;

// A connection taken from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease(Database* db, std::unique_ptr<Conn> c) : db_(db), c_(std::move(c)) {}
  // A lease is moved only before runUnder; the callback does not travel.
  Lease(Lease&& o) noexcept : db_(o.db_), c_(std::move(o.c_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn* operator->() const { return c_.get(); }
  Conn& operator*() const { return *c_; }

  // From now until the lease ends, statements on this connection fail with
  // "interrupted" once `stop` fires; a running statement is interrupted.
  void runUnder(std::stop_token stop);

 private:
  struct Interrupt {
    sqlite3* db;
    void operator()() const { sqlite3_interrupt(db); }
  };
  Database* db_;
  std::unique_ptr<Conn> c_;
  std::optional<std::stop_callback<Interrupt>> cb_;
};

// A transaction on a lease: rolled back on destruction unless committed.
class Tx {
 public:
  // Begins the transaction; check ok() / error().
  explicit Tx(Conn& c);
  ~Tx();
  Result<void> begun() const { return began_; }
  Result<void> commit();

 private:
  Conn& c_;
  Result<void> began_;
  bool open_ = false;
};

class Database {
 public:
  // Opens (creating when missing) the database file at `path`, applies the
  // schema and the migrations. On failure everything opened is closed and the
  // error is returned: "apply schema: ..." or "migrate (\"...\"): ...".
  static Result<std::shared_ptr<Database>> Open(const std::string& path);

  // Takes an idle connection or opens a new one.
  Result<Lease> acquire();

  // Closes every idle connection; leases still out close theirs when returned.
  void close();

  // Runs one statement on a pooled connection; returns rows changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    auto l = acquire();
    if (!l) return std::unexpected(l.error());
    return (*l)->exec(sql, args...);
  }

  // Runs a query whose first row's first column is an integer. No row gives
  // std::nullopt.
  template <class... A>
  Result<std::optional<int64_t>> queryInt(std::string_view sql, const A&... args) {
    auto l = acquire();
    if (!l) return std::unexpected(l.error());
    auto st = (*l)->prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bindAll(args...);
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<int64_t>{};
    return std::optional<int64_t>{st->getInt(0)};
  }

  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  explicit Database(std::string path) : path_(std::move(path)) {}
  void release(std::unique_ptr<Conn> c);

  std::string path_;  // constant after construction
  std::mutex mu_;     // guards idle_ and closed_
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

// The schema text, executed as one unit on every start.
extern const char* const kSchema;
// The column migrations, in order.
extern const char* const kMigrations[6];

}  // namespace netroster::db
