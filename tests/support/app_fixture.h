// The real web application on 127.0.0.1 with a real database file, for tests
// that speak HTTP to it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "auth/password.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/app.h"
#include "web/server.h"

namespace testutil {

// The lambda that logger() builds captures this, so a CapturedLog must outlive every logger it
// hands out. Both the sink and contains() take the mutex because server threads may log while the
// test reads.
struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<netroster::core::Logger> logger() {
    return std::make_shared<netroster::core::Logger>([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  bool contains(const std::string& s) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      // This is a substring match, so a partial line fragment is enough.
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

class AppFixture : public ::testing::Test {
 protected:
  // The order matters because each object takes the ones built before it. The scanner, scheduler
  // and router all share one logger and one database file in the temporary folder. The dummy hash
  // is initialised before anything can try a login.
  void SetUp() override {
    ASSERT_TRUE(netroster::auth::InitDummyHash());
    auto d = netroster::db::Database::Open(dir.file("test.db"));
    ASSERT_TRUE(d) << d.error().msg;
    db = *d;
    logger = log.logger();
    scanner = std::make_shared<netroster::scan::Scanner>();
    scanner->logger = logger;
    scheduler = std::make_shared<netroster::scan::Scheduler>(db, scanner, logger);
    sessions = std::make_shared<netroster::auth::SessionStore>(db);
    limiter = std::make_shared<netroster::auth::LoginLimiter>(10, std::chrono::minutes(15),
                                                              std::chrono::minutes(15));
    start();
  }

  // setupToken and trustProxy are read only here. A test that changes them has to call start()
  // again.
  void start() {
    netroster::web::RouterConfig rc{logger,  db,        sessions,   limiter,
                                    scanner, scheduler, setupToken, trustProxy};
    // NewRouter fills app through the pointer as well as returning the handler.
    auto h = netroster::web::NewRouter(rc, &app);
    ASSERT_TRUE(h) << h.error().msg;
    server = std::make_unique<netroster::web::HttpServer>(
        netroster::web::HttpServer::Config{"127.0.0.1:0", *h});
    serving = std::thread([this] { server->listenAndServe(); });
    // The server binds port 0 on its own thread. This waits up to 500 × 2 ms ≈ 1 s for the chosen
    // port, and leaves port at 0 if none appears.
    for (int i = 0; i < 500 && server->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    port = server->port();
  }

  void TearDown() override {
    // Shutdown is given 2 s before the serving thread is joined. The server is only destroyed
    // after that thread has finished.
    if (server) server->shutdown(std::chrono::seconds(2));
    if (serving.joinable()) serving.join();
    server.reset();
  }

  // Creates a user directly in the database.
  int64_t addUser(const std::string& name, const std::string& password) {
    auto h = netroster::auth::HashPassword(password);
    EXPECT_TRUE(h);
    // created_at is fixed at 0. The id is read back by username.
    EXPECT_TRUE(db->exec("INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, 0)",
                         name, *h));
    return *db->queryInt("SELECT id FROM users WHERE username = ?", name).value();
  }

  // A client signed in as a fresh user "admin".
  Client signedIn() {
    // The admin user is created only if the query finds no id, so repeated calls reuse the same
    // user. The expected 303 is the post-login redirect, and the session cookie stays in the
    // returned client.
    if (!db->queryInt("SELECT id FROM users WHERE username = 'admin'").value())
      addUser("admin", "password123");
    Client c(port);
    auto r = c.post("/login", {{"username", "admin"}, {"password", "password123"}});
    EXPECT_EQ(r.status, 303);
    return c;
  }

  int64_t addSubnet(const std::string& cidr, const std::string& name = "") {
    EXPECT_TRUE(
        db->exec("INSERT INTO subnets (cidr, name, created_at) VALUES (?, ?, 0)", cidr, name));
    return *db->queryInt("SELECT id FROM subnets WHERE cidr = ?", cidr).value();
  }

  int64_t addHost(int64_t subnet, const std::string& ip, const std::string& status = "up") {
    // first_seen and last_seen are both fixed at 1.
    EXPECT_TRUE(db->exec(
        "INSERT INTO hosts (subnet_id, ip, status, first_seen, last_seen) VALUES (?, ?, ?, 1, 1)",
        subnet, ip, status));
    return *db->queryInt("SELECT id FROM hosts WHERE subnet_id = ? AND ip = ?", subnet, ip).value();
  }

  void addEvent(int64_t host, int64_t ts, const std::string& ev, const std::string& details = "") {
    EXPECT_TRUE(
        db->exec("INSERT INTO scan_events (host_id, ts, event, details) VALUES (?, ?, ?, ?)", host,
                 ts, ev, details));
  }

  // Members are destroyed in reverse order of declaration. The folder is therefore removed only
  // after the database and everything holding it are gone, and log outlives every logger that
  // writes into it.
  TempDir dir;
  CapturedLog log;
  std::shared_ptr<netroster::core::Logger> logger;
  std::shared_ptr<netroster::db::Database> db;
  std::shared_ptr<netroster::scan::Scanner> scanner;
  std::shared_ptr<netroster::scan::Scheduler> scheduler;
  std::shared_ptr<netroster::auth::SessionStore> sessions;
  std::shared_ptr<netroster::auth::LoginLimiter> limiter;
  std::shared_ptr<netroster::web::Server> app;
  std::unique_ptr<netroster::web::HttpServer> server;
  std::thread serving;
  std::string setupToken;
  bool trustProxy = false;
  uint16_t port = 0;
};

}  // namespace testutil
