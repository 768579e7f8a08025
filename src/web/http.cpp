// Request helpers (headers, cookies, query and form decoding), path cleaning
// and the buffered, streaming response writer.
#include "web/http.h"

#include "tmpl/template.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse_query.hpp>

#include <strings.h>
#include <ctime>

namespace netroster::web {

namespace {

// ASCII case-insensitive equality. Lengths are compared first so strncasecmp never reads past the
// shorter view.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first header called `name` (compared without case), or nullptr.
const Header* findHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (iequals(h.name, name)) return &h;
  }
  return nullptr;
}

// Removes leading and trailing spaces and tabs only, not other whitespace.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A cookie name must be a non-empty token. Control bytes, space, DEL and above, and the listed
// separators all reject it.
bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Space is allowed. Control bytes, DEL and above, double quote, semicolon and backslash are not.
// An empty value passes.
bool validCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// Extracts a parameter such as boundary="x" from a header value.
std::string headerParam(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    std::string_view part = trimOWS(
        value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      if (iequals(trimOWS(part.substr(0, eq)), key)) {
        std::string_view v = trimOWS(part.substr(eq + 1));
        // Surrounding quotes are removed only when present at both ends. An absent key and an
        // empty value both give an empty string.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return {};
}

// Splits a multipart body on "--" plus the boundary and keeps only named parts without a filename,
// as plain text fields. Any framing problem fails the whole form instead of returning the parts
// read so far.
Result<Params> parseMultipart(std::string_view body, std::string_view contentType) {
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) return fail("no multipart boundary");
  const std::string delim = "--" + boundary;
  Params out;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
  pos += delim.size();
  for (;;) {
    // Right after a delimiter, "--" marks the closing delimiter and "\r\n" starts another part.
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return fail("multipart: bad delimiter line");
    pos += 2;
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return fail("multipart: bad part header");
    std::string_view head = body.substr(pos, headEnd - pos);
    // A part's content ends just before CRLF followed by the next delimiter. That CRLF belongs to
    // the delimiter, not to the content.
    const std::size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) return fail("multipart: unexpected EOF");
    std::string_view content = body.substr(headEnd + 4, next - headEnd - 4);
    std::string name;
    bool isFile = false;
    std::size_t hp = 0;
    // The part headers are read line by line. Only Content-Disposition matters; its name parameter
    // is read with the same helper used for the boundary.
    while (hp <= head.size()) {
      std::size_t eol = head.find("\r\n", hp);
      std::string_view line =
          head.substr(hp, eol == std::string_view::npos ? std::string_view::npos : eol - hp);
      if (auto colon = line.find(':');
          colon != std::string_view::npos &&
          iequals(trimOWS(line.substr(0, colon)), "Content-Disposition")) {
        std::string_view v = line.substr(colon + 1);
        name = headerParam(v, "name");
        // Any header value containing "filename" marks the part as a file, and such parts are left
        // out of the form.
        isFile = v.find("filename") != std::string_view::npos;
      }
      if (eol == std::string_view::npos) break;
      hp = eol + 2;
    }
    if (!name.empty() && !isFile) out.add(name, std::string(content));
    // Skips the CRLF and the delimiter, so pos lands on either "--" or "\r\n". For example, with
    // boundary X the body "--X\r\n…\r\n\r\n1\r\n--X--" ends after one part.
    pos = next + 2 + delim.size();
  }
}

}  // namespace

// Returns the first value stored under the name. A missing name and an empty value both give "".
std::string Params::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return {};
}

bool Params::has(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return true;
  }
  return false;
}

// Returns every value for the name in insertion order, which is how repeated fields such as
// host_ids are read.
std::vector<std::string> Params::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// Decodes a URL query or urlencoded body. Pairs keep their order and duplicates are kept.
Result<Params> parseQuery(std::string_view s) {
  Params out;
  if (s.empty()) return out;
  auto r = boost::urls::parse_query(boost::core::string_view(s.data(), s.size()));
  if (r.has_error()) return fail("invalid query: " + r.error().message());
  boost::urls::encoding_opts opts;
  // Treats '+' as a space, as form encoding requires.
  opts.space_as_plus = true;
  for (auto p : *r) {
    // Skips empty segments such as the one between "&&" in "a=1&&b=2". "=x" is still kept, under
    // an empty key.
    if (p.key.empty() && !p.has_value) continue;
    out.add(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  }
  return out;
}

// Collapses empty and "." segments and resolves "..", never going above the root. The result
// always starts with '/'. For example, "a/../b/" gives "/b/" and "/.." gives "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  // A trailing slash (also one implied by a final "." or "..") is kept.
  const bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  // Each part takes its text plus one leading '/'. With no parts, the single '/' is the whole
  // result.
  std::size_t len = parts.empty() ? 1 : 0;
  for (auto s : parts) len += s.size() + 1;
  // The string starts as all slashes, so only the segment text is copied in. The optional trailing
  // slash is already the last character.
  std::string out(len + (trailing && !parts.empty() ? 1 : 0), '/');
  std::size_t pos = 0;
  for (auto s : parts) {
    s.copy(out.data() + pos + 1, s.size());
    pos += s.size() + 1;
  }
  return out;
}

std::string_view Request::header(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? std::string_view(h->value) : std::string_view();
}

bool Request::hasHeader(std::string_view name) const {
  return findHeader(headers, name) != nullptr;
}

// Searches every Cookie header for the first pair with this exact name whose value is valid. A
// pair with an invalid name or value is skipped, so a later duplicate can still match.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!iequals(h.name, "Cookie")) continue;
    std::string_view line = h.value;
    std::size_t pos = 0;
    while (pos <= line.size()) {
      std::size_t semi = line.find(';', pos);
      std::string_view part = trimOWS(
          line.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      // When no ';' is left, pos goes past the end so this pass is the last one.
      pos = semi == std::string_view::npos ? line.size() + 1 : semi + 1;
      if (part.empty()) continue;
      // A pair without '=' is read as a name with an empty value.
      std::string_view n = part, v;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      if (!validCookieName(n) || n != name) continue;
      // The quotes are removed before validation, so a quoted value is checked without them.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!validCookieValue(v)) continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Parsed on first use and then cached. A malformed query is treated as empty, with no error
// reported.
const Params& Request::query() {
  if (!query_) {
    auto q = parseQuery(rawQuery);
    query_ = q ? std::move(*q) : Params{};
  }
  return *query_;
}

// Runs once per request and caches both the parsed form and any error. Only POST, PUT and PATCH
// bodies are read; other methods get an empty form.
Result<void> Request::parseForm() {
  if (postForm_) {
    if (formErr_) return std::unexpected(*formErr_);
    return {};
  }
  postForm_.emplace();
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (bodyTooLarge) {
      formErr_ = Error{"http: request body too large"};
      return std::unexpected(*formErr_);
    }
    std::string_view ct = header("Content-Type");
    std::string_view mediaType = trimOWS(ct.substr(0, ct.find(';')));
    // A missing Content-Type is parsed as urlencoded. Media types other than the two handled here
    // leave the form empty without an error.
    if (iequals(mediaType, "application/x-www-form-urlencoded") || mediaType.empty()) {
      auto p = parseQuery(body);
      if (!p) {
        formErr_ = p.error();
      } else {
        postForm_ = std::move(*p);
      }
    } else if (iequals(mediaType, "multipart/form-data")) {
      auto p = parseMultipart(body, ct);
      if (!p) {
        formErr_ = p.error();
      } else {
        postForm_ = std::move(*p);
      }
    }
  }
  if (formErr_) return std::unexpected(*formErr_);
  return {};
}

// A body field wins over a query field of the same name. Parse errors are ignored here, leaving an
// empty body form.
std::string Request::formValue(std::string_view name) {
  (void)parseForm();
  if (postForm_->has(name)) return postForm_->get(name);
  return query().get(name);
}

bool Request::hasFormValue(std::string_view name) {
  (void)parseForm();
  return postForm_->has(name) || query().has(name);
}

// Body values come first, then any query values with the same name.
std::vector<std::string> Request::formValues(std::string_view name) {
  (void)parseForm();
  auto out = postForm_->all(name);
  for (auto& v : query().all(name)) out.push_back(std::move(v));
  return out;
}

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? std::string() : it->second;
}

// Replaces every header of that name, compared without case, with one value.
void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  delHeader(name);
  headers_.push_back({std::string(name), std::string(value)});
}

// Appends without removing anything, so repeated headers such as Set-Cookie survive.
void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  headers_.push_back({std::string(name), std::string(value)});
}

void ResponseWriter::delHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string> ResponseWriter::getHeader(std::string_view name) const {
  const Header* h = findHeader(headers_, name);
  if (h == nullptr) return std::nullopt;
  return h->value;
}

// Only the first call takes effect, so a later error status cannot replace one that is already
// set.
void ResponseWriter::writeHead(int status) {
  if (statusSet_) return;
  statusSet_ = true;
  status_ = status;
}

// Buffers output. The headers and the buffer are first sent once kFlushAt bytes build up, and
// after that header changes are no longer sent. Writes after finish or a broken connection are
// dropped.
void ResponseWriter::write(std::string_view data) {
  if (!statusSet_) writeHead(200);
  if (finished_ || broken_) return;
  buf_.append(data);
  if (buf_.size() >= kFlushAt) {
    if (!headSent_) {
      if (!getHeader("Content-Type")) setHeader("Content-Type", "text/plain; charset=utf-8");
      headSent_ = true;
      // No length is passed, since the body is still being produced at this point.
      sendHead(status_, headers_, std::nullopt);
    }
    sendBody(buf_);
    buf_.clear();
  }
}

// Can be called more than once. If nothing was sent yet, the whole response goes out with the
// buffer size as its length; otherwise the rest is flushed and the body is ended.
void ResponseWriter::finish() {
  if (finished_) return;
  if (!statusSet_) writeHead(200);
  finished_ = true;
  if (!headSent_) {
    headSent_ = true;
    // An empty body gets no default Content-Type.
    if (!buf_.empty() && !getHeader("Content-Type")) {
      setHeader("Content-Type", "text/plain; charset=utf-8");
    }
    sendHead(status_, headers_, buf_.size());
    if (!buf_.empty() && !broken_) sendBody(buf_);
  } else {
    if (!buf_.empty() && !broken_) sendBody(buf_);
    if (!broken_) endBody();
  }
  buf_.clear();
  // shrink_to_fit releases the buffer's memory once the response is complete.
  buf_.shrink_to_fit();
}

std::string RecordedResponse::header(std::string_view name) const {
  const Header* h = findHeader(sent, name);
  return h ? h->value : std::string();
}

// Every value of the name in sent order, for headers such as Set-Cookie that can repeat.
std::vector<std::string> RecordedResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : sent) {
    if (iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Replaces the response with a plain-text error line. Because writeHead ignores later calls, the
// status only applies if none was set before.
void httpError(ResponseWriter& w, std::string_view msg, int status) {
  w.delHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHead(status);
  w.write(msg);
  w.write("\n");
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.setHeader("Location", location);
  // GET and HEAD also get a short HTML link to the target. Other methods get only Location and the
  // status.
  if (r.method == "GET" || r.method == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHead(status);
    // A small page linking to the target, escaped for the attribute value.
    tmpl::StringWriter link;
    // The location is HTML-escaped because it is placed inside an href attribute value.
    tmpl::escapeHTML(location, link);
    w.write("<a href=\"");
    w.write(link.out);
    w.write("\">");
    w.write(statusText(status));
    w.write("</a>.\n\n");
  } else {
    w.writeHead(status);
  }
}

// Reason phrases for the codes used here. Any other code gives "Status".
std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Formats the fixed-width GMT HTTP date. For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The name tables are indexed by tm_wday (0 = Sunday) and tm_mon (0 = January), as gmtime_r
  // fills them.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace netroster::web
