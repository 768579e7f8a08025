// The request and response types that handlers see. They carry no socket, so
// handlers and the middleware run the same in tests as behind the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace netroster::web {

struct Header {
  std::string name;   // as received or set
  std::string value;  // raw value
};

// Decoded name/value pairs in the order received.
class Params {
 public:
  void add(std::string k, std::string v) { items_.emplace_back(std::move(k), std::move(v)); }
  // First value of `name`, or the empty text.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Decodes an application/x-www-form-urlencoded text ('+' is a space).
Result<Params> parseQuery(std::string_view s);

// Cleans a URL path the way a router expects: one slash between segments,
// "." and ".." resolved, a trailing slash kept.
std::string cleanPath(std::string_view p);

struct Request {
  std::string method;    // e.g. "GET"
  std::string target;    // request target as received
  std::string path;      // decoded path
  std::string rawPath;   // escaped path as received, without the query
  std::string rawQuery;  // text after '?', without it
  std::vector<Header> headers;
  std::string body;
  bool bodyTooLarge = false;  // the body passed the 1 MiB limit and was not read
  std::string remoteAddr;     // "ip:port", IPv6 in brackets
  bool tls = false;           // the connection itself is TLS

  // Set by the router and the authentication gate.
  std::map<std::string, std::string> pathValues;
  int64_t userID = 0;  // the signed-in user; 0 when nobody is signed in

  // First value of a header (name compared without case), or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First cookie called `name`, if any.
  std::optional<std::string> cookie(std::string_view name) const;
  // Query parameters (a malformed query gives what could be read).
  const Params& query();
  // Reads the body form (URL-encoded or multipart, for POST, PUT and PATCH)
  // once; an error when the body cannot be read as a form.
  Result<void> parseForm();
  // First value of a form field: body fields before query parameters.
  std::string formValue(std::string_view name);
  bool hasFormValue(std::string_view name);
  // Every value of a form field: body fields first, then query parameters.
  std::vector<std::string> formValues(std::string_view name);
  std::string pathValue(std::string_view name) const;

 private:
  std::optional<Params> query_;
  std::optional<Params> postForm_;
  std::optional<Error> formErr_;
};

// The response a handler writes. Headers may change until the first body byte
// or writeHead; the body is buffered and then streamed in chunks, so a large
// answer is never held whole in memory.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Replaces every header called `name` with one value.
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  void delHeader(std::string_view name);
  std::optional<std::string> getHeader(std::string_view name) const;
  const std::vector<Header>& headers() const { return headers_; }

  // Sends the status; later calls are ignored.
  void writeHead(int status);
  // Appends body bytes (sending status 200 first when none was sent).
  void write(std::string_view data);
  // Sends what is buffered; the answer is complete.
  void finish();

  bool headSent() const { return headSent_; }
  int status() const { return status_; }
  // True when the peer can no longer be written to.
  bool broken() const { return broken_; }

 protected:
  // Sends the status line and headers; `length` is the whole body's length
  // when it is known, else the body follows in chunks.
  virtual void sendHead(int status, const std::vector<Header>& headers,
                        std::optional<std::size_t> length) = 0;
  virtual void sendBody(std::string_view data) = 0;
  virtual void endBody() = 0;
  void markBroken() { broken_ = true; }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  std::vector<Header> headers_;
  std::string buf_;
  int status_ = 0;
  bool statusSet_ = false;
  bool headSent_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

// A response that keeps everything in memory, for tests and fuzzing.
class RecordedResponse : public ResponseWriter {
 public:
  int code = 0;
  std::vector<Header> sent;
  std::string body;
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;

 protected:
  void sendHead(int status, const std::vector<Header>& headers,
                std::optional<std::size_t>) override {
    code = status;
    sent = headers;
  }
  void sendBody(std::string_view data) override { body.append(data); }
  void endBody() override {}
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Answers a plain-text error: the message and a line feed.
void httpError(ResponseWriter& w, std::string_view msg, int status);
// Redirects to `location` with `status`.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
// The reason phrase for a status code.
std::string_view statusText(int status);
// Formats a time as an HTTP date (IMF-fixdate).
std::string httpDate(int64_t unixSeconds);

}  // namespace netroster::web
