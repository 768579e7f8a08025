// netroster: the process entry. Parses the command line, opens the database,
// builds every long-lived object once, starts the background tasks and the
// HTTP server, and shuts down in order on an interrupt or terminate signal.
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include "auth/limiter.h"
#include "auth/password.h"
#include "auth/sessions.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/random.h"
#include "db/db.h"
#include "purge.h"
#include "scan/scanner.h"
#include "scan/scheduler.h"
#include "web/app.h"
#include "web/server.h"

using namespace netroster;
using namespace std::chrono_literals;

namespace {

// Blocks SIGINT and SIGTERM in every thread; the entry point waits for them
// with sigwait, so they no longer end the process by themselves.
sigset_t blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are blocked before any thread starts, so every thread inherits it.
  const sigset_t sigs = blockSignals();

  if (auto r = auth::InitDummyHash(); !r) {
    std::fprintf(stderr, "auth: failed to generate dummy bcrypt hash: %s\n", r.error().msg.c_str());
    return 1;
  }

  // 1. The command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string prog = argc > 0 ? argv[0] : "netroster";
  auto parsed = core::parseCommandLine(args);
  if (parsed.outcome == core::ParseOutcome::Ok &&
      parsed.options.eventRetentionDays > kMaxRetentionDays) {
    parsed.outcome = core::ParseOutcome::Error;
    parsed.problem = "invalid value \"" + std::to_string(parsed.options.eventRetentionDays) +
                     "\" for flag -event-retention-days: at most " +
                     std::to_string(kMaxRetentionDays) + " days are supported";
  }
  if (parsed.outcome == core::ParseOutcome::Help) {
    std::cerr << core::usage(prog);
    return 0;
  }
  if (parsed.outcome == core::ParseOutcome::Error) {
    std::cerr << parsed.problem << "\n" << core::usage(prog);
    return 2;
  }
  const core::Options& opt = parsed.options;

  // 2. The logger.
  auto logger = core::Logger::Stdout();

  // 3. The database.
  auto dbr = db::Database::Open(opt.db);
  if (!dbr) {
    logger->error("open db", {{"err", dbr.error()}});
    return 1;
  }
  std::shared_ptr<db::Database> database = *dbr;

  // 5. The stop signal; background tasks run on jthreads that are detached
  // at exit rather than joined (the process does not wait for them).
  std::stop_source stop;
  std::vector<std::thread> tasks;
  auto spawn = [&](auto fn) { tasks.emplace_back(std::move(fn)).detach(); };

  // 6, 7. Sessions and the login limiter with their purge tasks.
  auto sessions = std::make_shared<auth::SessionStore>(database);
  spawn([sessions, t = stop.get_token()] { sessions->PurgeLoop(t, 1h); });
  auto limiter = std::make_shared<auth::LoginLimiter>(10, 15min, 15min);
  spawn([limiter, t = stop.get_token()] { limiter->PurgeLoop(t, 5min); });

  // 8. Event retention.
  if (opt.eventRetentionDays > 0) {
    const auto retention = std::chrono::seconds(opt.eventRetentionDays * 86400);
    spawn([database, retention, logger, t = stop.get_token()] {
      purgeEvents(t, database, retention, logger);
    });
  }

  // 9, 10. Scanner and scheduler.
  auto scanner = scan::NewScanner(logger);
  auto scheduler = scan::NewScheduler(database, scanner, logger);
  spawn([scheduler, t = stop.get_token()] { scheduler->Run(t); });

  // 11, 12. The setup token.
  auto users = database->queryInt("SELECT COUNT(*) FROM users");
  if (!users) {
    logger->error("count users for setup check", {{"err", users.error()}});
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::string setupToken;
  if (users->value_or(0) == 0) {
    if (!opt.setupToken.empty()) {
      setupToken = opt.setupToken;
      logger->info("first-run setup required; using -setup-token value");
    } else {
      auto tok = core::randomHex(16);
      if (!tok) {
        logger->error("generate setup token", {{"err", tok.error()}});
        std::fflush(stdout);
        std::_Exit(1);
      }
      setupToken = *tok;
      logger->warn(
          "first-run setup required — enter this token in /setup",
          {{"setup_token", setupToken},
           {"note", "suppress this message by passing -setup-token=<value> next startup"}});
    }
  }

  // 13. The HTTP handler.
  web::RouterConfig rc{logger,  database,  sessions,   limiter,
                       scanner, scheduler, setupToken, opt.trustProxy};
  auto handler = web::NewRouter(rc);
  if (!handler) {
    logger->error("parse templates", {{"err", handler.error()}});
    std::fflush(stdout);
    std::_Exit(1);
  }

  // 14, 15. The server on its own task, reporting into a one-slot queue.
  web::HttpServer server(web::HttpServer::Config{opt.addr, *handler});
  std::promise<Error> outcome;
  auto served = outcome.get_future();
  std::thread listener([&] {
    logger->info("listening", {{"addr", opt.addr}});
    outcome.set_value(server.listenAndServe());
  });
  listener.detach();

  // 16, 17. Wait for a signal or the server's outcome.
  std::promise<int> sigOutcome;
  auto gotSignal = sigOutcome.get_future();
  std::thread sigWaiter([&sigs, &sigOutcome] {
    int sig = 0;
    sigwait(&sigs, &sig);
    sigOutcome.set_value(sig);
  });
  sigWaiter.detach();

  for (;;) {
    if (served.wait_for(20ms) == std::future_status::ready) {
      Error e = served.get();
      if (e.msg == web::HttpServer::closedText()) break;
      logger->error("server", {{"err", e}});
      std::fflush(stdout);
      std::_Exit(1);
    }
    if (gotSignal.wait_for(20ms) == std::future_status::ready) {
      logger->info("shutting down");
      stop.request_stop();
      server.shutdown(10s);
      break;
    }
  }
  stop.request_stop();
  database->close();
  std::fflush(stdout);
  // Background tasks end with the process.
  std::_Exit(0);
}
