// Escapers for element text, quoted attribute values and URLs.
#include <cctype>

#include "core/text.h"
#include "tmpl/template.h"

namespace netroster::tmpl {

namespace {

// Writes `s` with invalid UTF-8 and NUL replaced by U+FFFD and the HTML
// special characters as references.
void htmlEscapeTo(std::string_view s, Writer& out) {
  std::size_t start = 0;
  auto flush = [&](std::size_t i) {
    if (i > start) out.write(s.substr(start, i - start));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    std::size_t len = 1;
    switch (c) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case 0:
        rep = "\xEF\xBF\xBD";
        break;
      default:
        if (c >= 0x80) {
          core::Rune r = core::decodeRune(s.substr(i));
          if (r.len == 1) {
            rep = "\xEF\xBF\xBD";
          } else {
            len = static_cast<std::size_t>(r.len);
          }
        }
    }
    if (rep != nullptr) {
      flush(i);
      out.write(rep);
      i += len;
      start = i;
    } else {
      i += len;
    }
  }
  flush(i);
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Characters a URL may carry as they are (RFC 3986 reserved and unreserved).
bool urlAllowed(unsigned char c) {
  if (unreserved(c)) return true;
  return std::string_view("!#$&*+,/:;=?@[]%()").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// True when `s` begins with a scheme other than http, https or mailto.
bool unsafeScheme(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const auto other = s.find_first_of("/?#");
  if (other != std::string_view::npos && other < colon) return false;
  std::string scheme;
  for (char c : s.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(scheme == "http" || scheme == "https" || scheme == "mailto");
}

}  // namespace

void escapeHTML(std::string_view s, Writer& out) {
  htmlEscapeTo(s, out);
}

void escapeURL(std::string_view s, bool atStart, bool inQuery, Writer& out) {
  if (atStart && unsafeScheme(s)) {
    out.write("#ZgotmplZ");
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string enc;
  enc.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool keep = inQuery ? unreserved(c) : urlAllowed(c);
    // A '%' is kept only when it starts a valid escape.
    if (keep && c == '%' &&
        !(i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2])))) {
      enc += "%25";
      continue;
    }
    if (keep) {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += kHex[c >> 4];
      enc += kHex[c & 0xF];
    }
  }
  htmlEscapeTo(enc, out);
}

}  // namespace netroster::tmpl
