// Lexer, parser, escaping-context analysis and executor of the engine.
#include "tmpl/template.h"

#include <fmt/format.h>

#include <cctype>

#include "core/text.h"

namespace netroster::tmpl {

// ---------------------------------------------------------------------------
// Values

Value Value::ownedText(std::string s) {
  // The string is moved into a shared allocation that hold_ keeps alive. The text the Value was
  // built from therefore lives as long as this Value holds it.
  auto p = std::make_shared<const std::string>(std::move(s));
  Value v = text(*p);
  v.hold_ = p;
  return v;
}

// Same scheme as ownedText: the word list lives in a shared allocation owned through hold_, and
// the list Value points at it.
Value Value::ownedWords(std::vector<std::string> words) {
  auto p = std::make_shared<const std::vector<std::string>>(std::move(words));
  Value v = list(p.get(), ListOf<std::string>::info());
  v.hold_ = p;
  return v;
}

// These are the truth rules that if, with, and, or and not use. Nil, false, 0, "" and an empty
// list are false. A record is false only when its pointer is null.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::Nil:
      return false;
    case Kind::Bool:
    case Kind::Int:
      return i_ != 0;
    case Kind::String:
      return !s_.empty();
    case Kind::List:
      return size() != 0;
    case Kind::Record:
      return p_ != nullptr;
  }
  return false;
}

// The name appears in execution error messages. A record reports its type's name when a type is
// attached.
std::string_view Value::typeName() const {
  switch (kind_) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::String:
      return "string";
    case Kind::List:
      return "list";
    case Kind::Record:
      return t_ ? t_->name : "record";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Syntax tree

struct Expr {
  // Dot is a bare ".". Field is a chain that starts at dot, Root one that starts at "$". Call
  // covers the built-ins and FuncMap functions.
  enum class K { Dot, Field, Root, Str, Int, Bool, Nil, Call } k = K::Dot;
  std::vector<std::string> path;  // Field (from dot) or Root (from $)
  std::string s;                  // Str literal, Call function name
  int64_t i = 0;                  // Int literal
  bool b = false;                 // Bool literal
  std::vector<Expr> args;         // Call arguments
};

// Each print action gets one escaping mode from the context pass. UrlStart differs from UrlPath in
// that the value's scheme is checked, because the value begins the URL.
enum class Esc { Text, Attr, UrlStart, UrlPath, UrlQuery };

// One node of a template body. If, Range and With nest through body and alt; else-if chains are
// stored as a single nested node in alt.
struct Node {
  enum class K { Text, Print, If, Range, With, Call } k = K::Text;
  std::string text;        // Text
  Expr expr;               // Print, If, Range, With, Call argument
  Esc esc = Esc::Text;     // Print: decided by the context pass
  std::vector<Node> body;  // If/Range/With
  std::vector<Node> alt;   // else branch
  std::string name;        // Call: template name
  // When this is false, the called template runs with a Nil value as its data.
  bool hasArg = false;     // Call: an argument was given
  int line = 0;            // source line
};

struct Tmpl {
  std::string file;         // source file name
  std::vector<Node> nodes;  // body
};

// `funcs` is used both when parsing, to reject unknown function names, and when executing.
// std::less<> lets templates be looked up by string_view without building a std::string.
struct Set::Impl {
  FuncMap funcs;
  std::map<std::string, Tmpl, std::less<>> tmpls;
};

namespace {

// ---------------------------------------------------------------------------
// Lexing: the text is cut into literal text and actions.

struct Item {
  // An action item holds the text between the braces with any trim markers removed; `line` is the
  // line on which the item starts.
  bool action = false;
  std::string text;  // literal text or action content
  int line = 1;
};

int countLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Cuts the source into alternating literal and action items. "{{- " trims white space at the end
// of the literal before it, and " -}}" trims white space at the start of the literal after it. So
// "a \n{{- .X -}}\n b" yields "a", the action ".X", and "b". Literals left empty by trimming are
// dropped.
Result<std::vector<Item>> lex(std::string_view file, std::string_view text) {
  std::vector<Item> items;
  int line = 1;
  std::size_t pos = 0;
  bool trimNext = false;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    std::string_view lit =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    const int litLine = line;
    line += countLines(lit);
    bool trimPrev = false;
    // The left marker needs the space after '-', so "{{-3}}" is an action whose content is "-3", a
    // negative number, not a trim.
    if (open != std::string_view::npos && text.substr(open + 2, 2) == "- ") {
      trimPrev = true;
    }
    if (trimNext) {
      while (!lit.empty() && isSpaceChar(lit.front())) lit.remove_prefix(1);
    }
    if (trimPrev) {
      while (!lit.empty() && isSpaceChar(lit.back())) lit.remove_suffix(1);
    }
    if (!lit.empty()) items.push_back({false, std::string(lit), litLine});
    trimNext = false;
    if (open == std::string_view::npos) break;
    // Find the closing braces, skipping over quoted strings.
    std::size_t i = open + 2 + (trimPrev ? 2 : 0);
    const std::size_t start = i;
    char quote = 0;
    std::size_t close = std::string_view::npos;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote) {
        // Inside a double-quoted string a backslash skips the next character, so \" does not end
        // the string. Backquoted strings have no escapes. Either way a "}}" inside quotes does not
        // close the action.
        if (c == '\\' && quote == '"') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '"' || c == '`') {
        quote = c;
        continue;
      }
      if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) {
      // `line` has already moved past the preceding literal, so the error names the line where the
      // unclosed "{{" begins.
      return fail(fmt::format("template: {}:{}: unclosed action", file, line));
    }
    std::string_view content = text.substr(start, close - start);
    if (content.size() >= 2 && content.substr(content.size() - 2) == " -") {
      trimNext = true;
      content.remove_suffix(2);
    }
    items.push_back({true, std::string(content), line});
    // Newlines inside the action are counted too, so the next literal item gets the right starting
    // line.
    line += countLines(content);
    pos = close + 2;
  }
  return items;
}

// ---------------------------------------------------------------------------
// Parsing of one action's content.

struct Tok {
  enum class K { Ident, Field, Var, Str, Num, LParen, RParen, End } k = K::End;
  std::string s;
};

// Field and variable tokens take a whole dotted chain: ".A.B" and "$.X" are one token each. A '-'
// starts a number token, so "-5" becomes Num "-5". A '(' or ')' is a token of its own.
Result<std::vector<Tok>> tokenize(std::string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isSpaceChar(c)) {
      ++i;
    } else if (c == '(') {
      out.push_back({Tok::K::LParen, "("});
      ++i;
    } else if (c == ')') {
      out.push_back({Tok::K::RParen, ")"});
      ++i;
    } else if (c == '"') {
      std::string v;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < s.size()) {
          char e = s[i++];
          switch (e) {
            case 'n':
              v += '\n';
              break;
            case 't':
              v += '\t';
              break;
            case '\\':
              v += '\\';
              break;
            case '"':
              v += '"';
              break;
            default:
              return fail(std::string("unknown escape \\") + e);
          }
        } else {
          v += d;
        }
      }
      if (!closed) return fail("unterminated quoted string");
      out.push_back({Tok::K::Str, v});
    } else if (c == '`') {
      // A raw string is taken verbatim up to the next backquote.
      auto end = s.find('`', i + 1);
      if (end == std::string_view::npos) return fail("unterminated raw quoted string");
      out.push_back({Tok::K::Str, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '.' || c == '$') {
      std::size_t j = i + 1;
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.'))
        ++j;
      out.push_back({c == '.' ? Tok::K::Field : Tok::K::Var, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      std::size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::K::Num, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::K::Ident, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      return fail(fmt::format("unexpected {:?} in command", std::string(1, c)));
    }
  }
  return out;
}

// `chain` is never empty here, since tokenize always puts the leading '.' or '$' in the token.
// Empty segments are skipped: ".A..B" gives {A, B}.
std::vector<std::string> splitPath(std::string_view chain) {
  // ".A.B" -> {A, B}; "." -> {}; "$.A" -> {A}; "$" -> {}
  std::vector<std::string> out;
  std::size_t i = chain[0] == '$' ? 1 : 0;
  while (i < chain.size()) {
    if (chain[i] == '.') ++i;
    std::size_t j = chain.find('.', i);
    if (j == std::string_view::npos) j = chain.size();
    if (j > i) out.emplace_back(chain.substr(i, j - i));
    i = j;
  }
  return out;
}

// A recursive-descent parser over one action's tokens. A command is a function name followed by
// operands, or a single operand. Operands can be parenthesized commands, so "and (eq .A 1) .B"
// nests.
class ExprParser {
 public:
  ExprParser(std::vector<Tok> toks, const FuncMap& funcs) : t_(std::move(toks)), funcs_(funcs) {}

  // A whole pipeline: one command.
  Result<Expr> pipeline() {
    auto e = command();
    if (!e) return e;
    // Every token must be used up, so ".A .B" fails at ".B": two operands with no function name.
    if (pos_ != t_.size()) return fail(fmt::format("unexpected \"{}\" in command", t_[pos_].s));
    return e;
  }

 private:
  static bool builtin(std::string_view n) {
    return n == "and" || n == "or" || n == "not" || n == "eq";
  }

  // true, false and nil are literals, not function names. Names are checked against the built-ins
  // and the FuncMap here, so execution never meets an unknown function.
  Result<Expr> command() {
    if (pos_ >= t_.size()) return fail("missing value for command");
    const Tok& tk = t_[pos_];
    if (tk.k == Tok::K::Ident && tk.s != "true" && tk.s != "false" && tk.s != "nil") {
      if (!builtin(tk.s) && !funcs_.contains(tk.s)) {
        return fail(fmt::format("function \"{}\" not defined", tk.s));
      }
      Expr call;
      call.k = Expr::K::Call;
      call.s = tk.s;
      ++pos_;
      // Arguments stop at ')' without consuming it. The LParen case in operand() then checks for
      // it and consumes it.
      while (pos_ < t_.size() && t_[pos_].k != Tok::K::RParen) {
        auto a = operand();
        if (!a) return a;
        call.args.push_back(std::move(*a));
      }
      return call;
    }
    return operand();
  }

  Result<Expr> operand() {
    // The token is read unchecked. command() checks that pos_ is in range before it falls through
    // to here, and its argument loop checks too.
    const Tok tk = t_[pos_++];
    Expr e;
    switch (tk.k) {
      case Tok::K::Field:
        // A lone "." is Dot with an empty path; ".A.B" is Field with path {A, B}.
        e.k = tk.s == "." ? Expr::K::Dot : Expr::K::Field;
        e.path = splitPath(tk.s);
        return e;
      case Tok::K::Var:
        // Only "$" and "$.X" chains are accepted. Any other name, such as "$x", is reported as
        // undefined, because no variables can be declared.
        if (tk.s != "$" && tk.s.rfind("$.", 0) != 0)
          return fail(fmt::format("undefined variable \"{}\"", tk.s));
        e.k = Expr::K::Root;
        e.path = splitPath(tk.s);
        return e;
      case Tok::K::Str:
        e.k = Expr::K::Str;
        e.s = tk.s;
        return e;
      case Tok::K::Num: {
        e.k = Expr::K::Int;
        if (!core::parseInt64(tk.s, e.i))
          return fail(fmt::format("bad number syntax: \"{}\"", tk.s));
        return e;
      }
      case Tok::K::Ident:
        if (tk.s == "true" || tk.s == "false") {
          e.k = Expr::K::Bool;
          e.b = tk.s == "true";
          return e;
        }
        if (tk.s == "nil") {
          e.k = Expr::K::Nil;
          return e;
        }
        // A function used as an operand, as in "eq f 1", is called with no arguments.
        if (builtin(tk.s) || funcs_.contains(tk.s)) {
          // A function with no arguments used as an operand.
          e.k = Expr::K::Call;
          e.s = tk.s;
          return e;
        }
        return fail(fmt::format("function \"{}\" not defined", tk.s));
      // A parenthesized command must be followed by ')'; "(f .X" fails here.
      case Tok::K::LParen: {
        auto inner = command();
        if (!inner) return inner;
        if (pos_ >= t_.size() || t_[pos_].k != Tok::K::RParen) return fail("unclosed left paren");
        ++pos_;
        return inner;
      }
      default:
        return fail(fmt::format("unexpected \"{}\" in operand", tk.s));
    }
  }

  std::vector<Tok> t_;
  const FuncMap& funcs_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Parsing of the item list into nodes.

struct Parser {
  std::string_view file;
  const FuncMap& funcs;
  std::vector<Item> items;
  std::size_t pos = 0;
  // Points to the map that the caller collects this parse's templates in; define() adds to it.
  std::map<std::string, Tmpl, std::less<>>* out;

  Error err(int line, std::string_view msg) const {
    return Error{fmt::format("template: {}:{}: {}", file, line, msg)};
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceChar(s.back())) s.remove_suffix(1);
    return s;
  }

  // Every parse error gets the "template: file:line:" prefix. An action holding only white space
  // fails as a missing value.
  Result<Expr> parseExpr(std::string_view src, int line) {
    auto toks = tokenize(src);
    if (!toks) return std::unexpected(err(line, toks.error().msg));
    if (toks->empty()) return std::unexpected(err(line, "missing value for command"));
    auto e = ExprParser(std::move(*toks), funcs).pipeline();
    if (!e) return std::unexpected(err(line, e.error().msg));
    return e;
  }

  // Parses nodes until {{end}}, {{else…}} or the end of input; `stop`
  // receives the keyword text that ended the list ("" at end of input).
  Result<std::vector<Node>> list(std::string& stop, int& stopLine) {
    std::vector<Node> nodes;
    while (pos < items.size()) {
      Item& it = items[pos++];
      if (!it.action) {
        Node n;
        n.k = Node::K::Text;
        n.text = std::move(it.text);
        n.line = it.line;
        nodes.push_back(std::move(n));
        continue;
      }
      std::string_view a = trim(it.text);
      if (a.starts_with("/*")) {
        if (!a.ends_with("*/")) return std::unexpected(err(it.line, "unclosed comment"));
        continue;
      }
      // The keyword is the text before the first white space. For "else if .Y", `stop` receives
      // the whole action text, so block() can read what follows else.
      auto kw = a.substr(0, a.find_first_of(" \t\n\r"));
      std::string_view rest = trim(a.substr(kw.size()));
      if (kw == "end" || kw == "else") {
        stop = std::string(a);
        stopLine = it.line;
        return nodes;
      }
      if (kw == "if" || kw == "range" || kw == "with") {
        auto n = block(kw, rest, it.line);
        if (!n) return std::unexpected(n.error());
        nodes.push_back(std::move(*n));
      } else if (kw == "define") {
        auto r = define(rest, it.line);
        if (!r) return std::unexpected(r.error());
      } else if (kw == "template") {
        auto toks = tokenize(rest);
        if (!toks || toks->empty() || (*toks)[0].k != Tok::K::Str) {
          return std::unexpected(err(it.line, "template: expected quoted name"));
        }
        Node n;
        n.k = Node::K::Call;
        n.name = (*toks)[0].s;
        n.line = it.line;
        // The argument text starts one character past the name, skipping its closing quote. For
        // `"row" .Item` this gives ".Item".
        std::string_view argSrc =
            trim(rest.substr(rest.find((*toks)[0].s) + (*toks)[0].s.size() + 1));
        if (!argSrc.empty()) {
          auto e = parseExpr(argSrc, it.line);
          if (!e) return std::unexpected(e.error());
          n.expr = std::move(*e);
          n.hasArg = true;
        }
        nodes.push_back(std::move(n));
      } else {
        // Any action that is not a keyword prints the value of its expression.
        auto e = parseExpr(a, it.line);
        if (!e) return std::unexpected(e.error());
        Node n;
        n.k = Node::K::Print;
        n.expr = std::move(*e);
        n.line = it.line;
        nodes.push_back(std::move(n));
      }
    }
    // An empty `stop` tells callers the input ended without an {{end}} or {{else}}.
    stop.clear();
    return nodes;
  }

  // Parses a block from the action after its keyword up to {{end}}. A plain {{else}} gives an alt
  // list that must itself end in {{end}}. "else if" and "else with" build a nested block, which
  // becomes the only node in alt and consumes the one shared {{end}}.
  Result<Node> block(std::string_view kw, std::string_view cond, int line) {
    Node n;
    n.k = kw == "if" ? Node::K::If : kw == "range" ? Node::K::Range : Node::K::With;
    n.line = line;
    auto e = parseExpr(cond, line);
    if (!e) return std::unexpected(e.error());
    n.expr = std::move(*e);
    std::string stop;
    int stopLine = line;
    auto body = list(stop, stopLine);
    if (!body) return std::unexpected(body.error());
    n.body = std::move(*body);
    if (stop.empty()) return std::unexpected(err(line, fmt::format("unexpected EOF in {}", kw)));
    if (stop == "end") return n;
    // The first four characters of `stop` are dropped; for "else if .Y" this leaves "if .Y".
    std::string_view st = trim(std::string_view(stop).substr(4));  // after "else"
    if (st.empty()) {
      auto alt = list(stop, stopLine);
      if (!alt) return std::unexpected(alt.error());
      // An else branch must be closed by {{end}}, so a second {{else}} is rejected.
      if (stop != "end") return std::unexpected(err(stopLine, "expected end after else"));
      n.alt = std::move(*alt);
      return n;
    }
    // else if / else with: a nested block that consumes the shared {{end}}.
    auto kw2 = st.substr(0, st.find_first_of(" \t\n\r"));
    // An else chain must repeat the same keyword: "if … else with" is rejected, and range has no
    // chained form.
    if (kw2 != kw || kw == "range")
      return std::unexpected(err(stopLine, fmt::format("unexpected else {}", kw2)));
    auto nested = block(kw2, trim(st.substr(kw2.size())), stopLine);
    if (!nested) return nested;
    n.alt.push_back(std::move(*nested));
    return n;
  }

  // The name must be the only token, and the body runs to {{end}}. Names defined twice in one
  // parse fail here. Clashes with templates from earlier parses are checked in Set::parse.
  Result<void> define(std::string_view rest, int line) {
    auto toks = tokenize(rest);
    if (!toks || toks->size() != 1 || (*toks)[0].k != Tok::K::Str) {
      return std::unexpected(err(line, "define: expected quoted name"));
    }
    std::string stop;
    int stopLine = line;
    auto body = list(stop, stopLine);
    if (!body) return std::unexpected(body.error());
    if (stop != "end") return std::unexpected(err(line, "define: unexpected EOF or else"));
    const std::string& name = (*toks)[0].s;
    if (out->contains(name))
      return std::unexpected(
          err(line, fmt::format("template: multiple definition of template \"{}\"", name)));
    (*out)[name] = Tmpl{std::string(file), std::move(*body)};
    return {};
  }
};

// ---------------------------------------------------------------------------
// Escaping context: an HTML reader that follows the text around actions.

struct Ctx {
  // States of the HTML reader that tracks, across literal text, where each action will land in the
  // output.
  enum S {
    Text,
    TagOpen,
    InTag,
    AttrName,
    AfterAttrName,
    BeforeValue,
    ValDQ,
    ValSQ,
    ValUnq,
    Raw,
    RCData,
    Comment
  };
  enum A { Plain, Url, Unsafe };
  S s = Text;
  A attr = Plain;
  // Set at the opening quote of a value and cleared by any character of the value or by a URL
  // print. Prints made while it is set get the scheme check.
  bool urlStart = false;  // nothing of the URL value written yet
  bool urlQuery = false;  // past '?' or '#'
  bool endTag = false;    // the tag being read is an end tag
  std::string tag;        // tag name being read; raw-text element in Raw/RCData
  std::string attrName;   // attribute name being read

  // The three tag states count as one state. Quoted values must also agree on attribute kind and
  // query state, and raw-text states must agree on the element. urlStart is left out and is merged
  // by Escaper::join instead.
  bool sameAs(const Ctx& o) const {
    auto norm = [](S x) { return (x == AttrName || x == AfterAttrName) ? InTag : x; };
    if (norm(s) != norm(o.s)) return false;
    if (s == ValDQ || s == ValSQ) return attr == o.attr && urlQuery == o.urlQuery;
    if (s == Raw || s == RCData) return tag == o.tag;
    return true;
  }
};

// Gives the wording used in error messages; several states share a phrase.
const char* stateName(Ctx::S s) {
  switch (s) {
    case Ctx::Text:
      return "text";
    case Ctx::TagOpen:
      return "a tag name";
    case Ctx::InTag:
    case Ctx::AttrName:
    case Ctx::AfterAttrName:
      return "a tag (attribute name)";
    case Ctx::BeforeValue:
    case Ctx::ValUnq:
      return "an unquoted attribute value";
    case Ctx::ValDQ:
    case Ctx::ValSQ:
      return "an attribute value";
    case Ctx::Raw:
      return "a script or style element";
    case Ctx::RCData:
      return "text";
    case Ctx::Comment:
      return "an HTML comment";
  }
  return "?";
}

// A "data-" prefix and any namespace prefix are removed first, so "data-href" and "xlink:href"
// count as URL attributes. Event handlers (on…), style and srcdoc are Unsafe. Any name containing
// "url" or "uri" is a URL attribute.
Ctx::A classifyAttr(std::string name) {
  if (name.starts_with("data-")) name = name.substr(5);
  if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
  if (name.starts_with("on") || name == "style" || name == "srcdoc") return Ctx::Unsafe;
  static const char* kUrl[] = {"href",       "src",      "action",  "formaction", "cite",
                               "background", "data",     "poster",  "longdesc",   "usemap",
                               "codebase",   "manifest", "profile", "icon",       "srcset",
                               "ping",       "archive",  "classid", "xmlns"};
  for (const char* u : kUrl) {
    if (name == u) return Ctx::Url;
  }
  if (name.find("url") != std::string::npos || name.find("uri") != std::string::npos)
    return Ctx::Url;
  return Ctx::Plain;
}

// Compares ASCII case-insensitively, byte by byte; strings of different lengths are never equal.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Reads literal text in context `c`, returning it with HTML comments removed.
std::string scanText(std::string_view t, Ctx& c) {
  // Walks the text one character at a time through the state machine and copies it to `out`. HTML
  // comments are left out. `c` carries over from one text node to the next, so a tag split by an
  // action, as in <a href="{{.U}}">, is followed across the pieces.
  std::string out;
  out.reserve(t.size());
  // Runs at the '>' of a tag. A start tag of script or style enters Raw, and textarea or title
  // enters RCData. End tags and other elements return to Text.
  auto closeTag = [&] {
    if (!c.endTag && (c.tag == "script" || c.tag == "style")) {
      c.s = Ctx::Raw;
    } else if (!c.endTag && (c.tag == "textarea" || c.tag == "title")) {
      c.s = Ctx::RCData;
    } else {
      c.s = Ctx::Text;
    }
  };
  auto ws = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f';
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char ch = t[i];
    switch (c.s) {
      case Ctx::Text:
        if (ch == '<') {
          // "<!--", the comment body and "-->" are all dropped from the output.
          if (t.substr(i, 4) == "<!--") {
            c.s = Ctx::Comment;
            i += 4;
            continue;
          }
          // A '<' starts a tag only before a letter, or before "/" and a letter. In "a < b" it
          // stays plain text.
          if (i + 1 < t.size() && std::isalpha(static_cast<unsigned char>(t[i + 1]))) {
            c.s = Ctx::TagOpen;
            c.tag.clear();
            c.endTag = false;
            out += ch;
            ++i;
            continue;
          }
          if (i + 2 < t.size() && t[i + 1] == '/' &&
              std::isalpha(static_cast<unsigned char>(t[i + 2]))) {
            c.s = Ctx::TagOpen;
            c.tag.clear();
            c.endTag = true;
            out += "</";
            i += 2;
            continue;
          }
        }
        out += ch;
        ++i;
        continue;
      case Ctx::TagOpen:
        // Tag-name characters are lowercased into c.tag. The first other character moves to InTag
        // without being consumed, so that state reads it again.
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == ':') {
          c.tag += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          out += ch;
          ++i;
        } else {
          c.s = Ctx::InTag;
        }
        continue;
      case Ctx::InTag:
        if (ws(ch) || ch == '/') {
          out += ch;
          ++i;
        } else if (ch == '>') {
          out += ch;
          ++i;
          closeTag();
        } else {
          // Any other character starts an attribute name and is read again in AttrName.
          c.s = Ctx::AttrName;
          c.attrName.clear();
          c.attr = Ctx::Plain;
        }
        continue;
      case Ctx::AttrName:
        // The attribute is classified as soon as its name ends, so the value that follows knows
        // its kind. A '>' or '/' is not consumed; InTag handles it.
        if (ws(ch) || ch == '=' || ch == '>' || ch == '/') {
          c.attr = classifyAttr(c.attrName);
          c.s = ch == '=' ? Ctx::BeforeValue : ws(ch) ? Ctx::AfterAttrName : Ctx::InTag;
          if (ch == '=' || ws(ch)) {
            out += ch;
            ++i;
          }
        } else {
          c.attrName += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          out += ch;
          ++i;
        }
        continue;
      case Ctx::AfterAttrName:
        if (ws(ch)) {
          out += ch;
          ++i;
        } else if (ch == '=') {
          c.s = Ctx::BeforeValue;
          out += ch;
          ++i;
        } else {
          c.s = Ctx::InTag;
        }
        continue;
      case Ctx::BeforeValue:
        if (ws(ch)) {
          out += ch;
          ++i;
        } else if (ch == '"' || ch == '\'') {
          c.s = ch == '"' ? Ctx::ValDQ : Ctx::ValSQ;
          // At the opening quote the URL is at its start and before any query. In href="/x?{{.Q}}"
          // the '?' sets urlQuery before the action.
          c.urlStart = true;
          c.urlQuery = false;
          out += ch;
          ++i;
        } else if (ch == '>') {
          c.s = Ctx::InTag;
        } else {
          c.s = Ctx::ValUnq;
        }
        continue;
      case Ctx::ValDQ:
      case Ctx::ValSQ:
        if (ch == (c.s == Ctx::ValDQ ? '"' : '\'')) {
          c.s = Ctx::InTag;
        } else {
          c.urlStart = false;
          if (ch == '?' || ch == '#') c.urlQuery = true;
        }
        out += ch;
        ++i;
        continue;
      case Ctx::ValUnq:
        // White space ends an unquoted value and is copied. '>' ends it without being consumed, so
        // InTag closes the tag.
        if (ws(ch)) {
          c.s = Ctx::InTag;
        } else if (ch == '>') {
          c.s = Ctx::InTag;
          continue;
        }
        out += ch;
        ++i;
        continue;
      case Ctx::Raw:
      case Ctx::RCData:
        // Only "</" followed by the same element name, in any case, and then white space, '>', '/'
        // or the end of the text leaves raw text. "</scripts" does not.
        if (ch == '<' && i + 1 < t.size() && t[i + 1] == '/' &&
            ieq(t.substr(i + 2, c.tag.size()), c.tag)) {
          const std::size_t after = i + 2 + c.tag.size();
          if (after >= t.size() || ws(t[after]) || t[after] == '>' || t[after] == '/') {
            out += "</";
            i += 2;
            c.s = Ctx::TagOpen;
            c.endTag = true;
            c.tag.clear();
            continue;
          }
        }
        out += ch;
        ++i;
        continue;
      case Ctx::Comment:
        if (t.substr(i, 3) == "-->") {
          c.s = Ctx::Text;
          i += 3;
        } else {
          ++i;
        }
        continue;
    }
  }
  return out;
}

// Runs the context pass over one template: it rewrites text nodes without comments, gives each
// print its escaping mode, and rejects actions in contexts with no escaper.
struct Escaper {
  const std::string& file;
  std::string_view tmplName;

  Error err(int line, std::string_view msg) const {
    return Error{fmt::format("template: {}:{}: {}", file, line, msg)};
  }

  // Two branches must end in matching contexts. urlStart is OR-ed, so a later print keeps the
  // scheme check if either path left the URL at its start. States can differ only among the tag
  // states, and the result is then AfterAttrName. For example, <input {{if .C}}checked{{end}}>
  // ends its body in AttrName and its empty else in InTag.
  Result<Ctx> join(const Ctx& a, const Ctx& b, int line, std::string_view what) const {
    if (!a.sameAs(b)) {
      return std::unexpected(
          err(line, fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", what,
                                stateName(a.s), stateName(b.s))));
    }
    Ctx c = a;
    c.urlStart = a.urlStart || b.urlStart;
    if (a.s != b.s) {
      c.s = Ctx::AfterAttrName;
      c.attr = Ctx::Plain;
    }
    return c;
  }

  // Threads `c` through the nodes in order and returns the context after the last node. The nodes
  // are changed in place, so each parsed template goes through this pass once, before execution.
  Result<Ctx> list(std::vector<Node>& nodes, Ctx c) const {
    for (auto& n : nodes) {
      switch (n.k) {
        case Node::K::Text:
          n.text = scanText(n.text, c);
          break;
        case Node::K::Print: {
          // RCData content, such as a title, is escaped the same way as element text.
          if (c.s == Ctx::Text || c.s == Ctx::RCData) {
            n.esc = Esc::Text;
          } else if ((c.s == Ctx::ValDQ || c.s == Ctx::ValSQ) && c.attr != Ctx::Unsafe) {
            if (c.attr == Ctx::Url) {
              // href="{{.U}}" gives UrlStart, href="/p/{{.U}}" gives UrlPath, and
              // href="/p?q={{.U}}" gives UrlQuery. Clearing urlStart makes the second action in
              // href="{{.A}}{{.B}}" a UrlPath.
              n.esc = c.urlStart ? Esc::UrlStart : c.urlQuery ? Esc::UrlQuery : Esc::UrlPath;
              c.urlStart = false;
            } else {
              n.esc = Esc::Attr;
            }
          } else if (c.s == Ctx::ValDQ || c.s == Ctx::ValSQ) {
            return std::unexpected(
                err(n.line,
                    fmt::format(
                        "action in the attribute \"{}\" (script or style) cannot be escaped safely",
                        c.attrName)));
          } else {
            // Actions in a tag name, between attributes, in unquoted values, in script or style
            // content, or in comments are rejected at parse time.
            return std::unexpected(
                err(n.line, fmt::format("action in {} cannot be escaped safely", stateName(c.s))));
          }
          break;
        }
        case Node::K::If:
        case Node::K::With: {
          // Both branches start from `c`. A missing else is an empty alt that leaves `c` as it
          // was, so the body must end in a matching context.
          auto a = list(n.body, c);
          if (!a) return a;
          auto b = list(n.alt, c);
          if (!b) return b;
          auto j = join(*a, *b, n.line, n.k == Node::K::If ? "if" : "with");
          if (!j) return j;
          c = *j;
          break;
        }
        case Node::K::Range: {
          auto a = list(n.body, c);
          if (!a) return a;
          // The body may run any number of times, so it must end where it began. The else branch,
          // or zero iterations, leaves the start context, which is why the join is taken with `c`.
          if (!a->sameAs(c)) {
            return std::unexpected(
                err(n.line, fmt::format("{{{{range}}}} body ends in {}, not in {} where it began",
                                        stateName(a->s), stateName(c.s))));
          }
          auto b = list(n.alt, c);
          if (!b) return b;
          auto j = join(c, *b, n.line, "range");
          if (!j) return j;
          j->urlStart = j->urlStart || a->urlStart;
          c = *j;
          break;
        }
        case Node::K::Call:
          // Called templates are checked on their own, starting and ending in Text (see
          // Set::parse), so their output fits only where element text is expected.
          if (c.s != Ctx::Text) {
            return std::unexpected(err(
                n.line,
                fmt::format(
                    "{{{{template \"{}\"}}}} in {}; templates are called from element text only",
                    n.name, stateName(c.s))));
          }
          break;
      }
    }
    return c;
  }
};

// ---------------------------------------------------------------------------
// Execution

struct Exec {
  const Set::Impl& set;
  Writer& out;
  // Counts nested template calls during one execution.
  int depth = 0;

  Error err(const Tmpl& t, int line, std::string_view msg) const {
    return Error{fmt::format("template: {}:{}: {}", t.file, line, msg)};
  }

  // Follows field names from `v`. A Nil met along the way makes the result Nil, so .Host.Name with
  // a nil Host prints as empty. Any other non-record value, or a name that is not a field, is an
  // error.
  Result<Value> walk(const Tmpl& t, int line, Value v, const std::vector<std::string>& path) const {
    for (const auto& name : path) {
      if (v.kind() != Value::Kind::Record) {
        if (v.kind() == Value::Kind::Nil) return Value{};
        return std::unexpected(
            err(t, line, fmt::format("can't evaluate field {} in type {}", name, v.typeName())));
      }
      const FieldDef* f = v.type()->find(name);
      if (f == nullptr) {
        return std::unexpected(
            err(t, line, fmt::format("can't evaluate field {} in type {}", name, v.typeName())));
      }
      v = f->get(v.ptr());
    }
    return v;
  }

  // Only values of the same kind among string, int, bool and nil are compared. eq 1 "1" is an
  // error, not false.
  static Result<bool> equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.kind() == K::String && b.kind() == K::String) return a.asText() == b.asText();
    if (a.kind() == K::Int && b.kind() == K::Int) return a.asInt() == b.asInt();
    if (a.kind() == K::Bool && b.kind() == K::Bool) return a.asBool() == b.asBool();
    if (a.kind() == K::Nil && b.kind() == K::Nil) return true;
    return fail(
        fmt::format("incompatible types for comparison: {} and {}", a.typeName(), b.typeName()));
  }

  Result<Value> eval(const Tmpl& t, int line, const Expr& e, const Value& dot,
                     const Value& root) const {
    switch (e.k) {
      case Expr::K::Dot:
        return dot;
      case Expr::K::Field:
        return walk(t, line, dot, e.path);
      case Expr::K::Root:
        return walk(t, line, root, e.path);
      case Expr::K::Str:
        return Value::text(e.s);
      case Expr::K::Int:
        return Value::integer(e.i);
      case Expr::K::Bool:
        return Value::boolean(e.b);
      case Expr::K::Nil:
        return Value{};
      case Expr::K::Call:
        break;
    }
    // and/or evaluate left to right and stop at the first false (and) or true (or) argument,
    // returning that value itself rather than a bool. or "" "x" gives "x"; without an early stop
    // the last argument is returned.
    if (e.s == "and" || e.s == "or") {
      if (e.args.empty())
        return std::unexpected(err(t, line, fmt::format("wrong number of args for {}", e.s)));
      Value last;
      for (const auto& a : e.args) {
        auto v = eval(t, line, a, dot, root);
        if (!v) return v;
        last = *v;
        if (e.s == "and" ? !last.truthy() : last.truthy()) return last;
      }
      return last;
    }
    // Every other call evaluates all of its arguments before running.
    std::vector<Value> args;
    args.reserve(e.args.size());
    for (const auto& a : e.args) {
      auto v = eval(t, line, a, dot, root);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (e.s == "not") {
      if (args.size() != 1)
        return std::unexpected(err(t, line, "wrong number of args for not: want 1"));
      return Value::boolean(!args[0].truthy());
    }
    if (e.s == "eq") {
      if (args.size() < 2)
        return std::unexpected(err(t, line, "wrong number of args for eq: want at least 2"));
      // The first argument is compared with each of the rest in turn, so eq .X 1 2 is true when .X
      // is 1 or 2. A type mismatch fails as soon as it is reached, even if a later argument would
      // match.
      for (std::size_t i = 1; i < args.size(); ++i) {
        auto r = equal(args[0], args[i]);
        if (!r) return std::unexpected(err(t, line, "error calling eq: " + r.error().msg));
        if (*r) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    // The parser took only built-ins or names in the FuncMap this Set passed to it, so a name that
    // reaches here is found.
    auto it = set.funcs.find(e.s);
    auto r = it->second(args);
    if (!r)
      return std::unexpected(err(t, line, fmt::format("error calling {}: {}", e.s, r.error().msg)));
    return r;
  }

  // Nil prints as nothing and ints print in decimal. Lists and records cannot be printed.
  Result<void> print(const Tmpl& t, const Node& n, const Value& v) const {
    std::string buf;
    std::string_view s;
    switch (v.kind()) {
      case Value::Kind::Nil:
        s = "";
        break;
      case Value::Kind::Bool:
        s = v.asBool() ? "true" : "false";
        break;
      case Value::Kind::Int:
        buf = std::to_string(v.asInt());
        s = buf;
        break;
      case Value::Kind::String:
        s = v.asText();
        break;
      default:
        return std::unexpected(
            err(t, n.line, fmt::format("cannot print a value of type {}", v.typeName())));
    }
    switch (n.esc) {
      case Esc::Text:
      // Quoted attribute values use the same HTML escaping as text; it also encodes both quote
      // characters.
      case Esc::Attr:
        escapeHTML(s, out);
        break;
      case Esc::UrlStart:
        escapeURL(s, true, false, out);
        break;
      case Esc::UrlPath:
        escapeURL(s, false, false, out);
        break;
      case Esc::UrlQuery:
        escapeURL(s, false, true, out);
        break;
    }
    return {};
  }

  Result<void> run(const Tmpl& t, const std::vector<Node>& nodes, const Value& dot,
                   const Value& root) {
    for (const auto& n : nodes) {
      switch (n.k) {
        case Node::K::Text:
          if (!n.text.empty()) out.write(n.text);
          break;
        case Node::K::Print: {
          auto v = eval(t, n.line, n.expr, dot, root);
          if (!v) return std::unexpected(v.error());
          if (auto r = print(t, n, *v); !r) return r;
          break;
        }
        case Node::K::If:
        case Node::K::With: {
          auto v = eval(t, n.line, n.expr, dot, root);
          if (!v) return std::unexpected(v.error());
          Result<void> r;
          if (v->truthy()) {
            // with makes the tested value the new dot; if keeps the current dot. The else branch
            // always runs with the outer dot.
            r = run(t, n.body, n.k == Node::K::With ? *v : dot, root);
          } else {
            r = run(t, n.alt, dot, root);
          }
          if (!r) return r;
          break;
        }
        case Node::K::Range: {
          auto v = eval(t, n.line, n.expr, dot, root);
          if (!v) return std::unexpected(v.error());
          // Nil passes this check along with lists.
          if (v->kind() != Value::Kind::List && v->kind() != Value::Kind::Nil) {
            return std::unexpected(
                err(t, n.line, fmt::format("range can't iterate over {}", v->typeName())));
          }
          const std::size_t count = v->size();
          if (count == 0) {
            if (auto r = run(t, n.alt, dot, root); !r) return r;
            break;
          }
          for (std::size_t i = 0; i < count; ++i) {
            // Each element becomes dot for one pass of the body; $ stays the same.
            Value el = v->at(i);
            if (auto r = run(t, n.body, el, root); !r) return r;
          }
          break;
        }
        case Node::K::Call: {
          auto it = set.tmpls.find(n.name);
          if (it == set.tmpls.end()) {
            return std::unexpected(err(t, n.line, fmt::format("no such template \"{}\"", n.name)));
          }
          // The argument, or Nil when none is given, becomes both dot and $ inside the called
          // template, so $ there refers to the argument, not to the caller's data.
          Value arg;
          if (n.hasArg) {
            auto v = eval(t, n.line, n.expr, dot, root);
            if (!v) return std::unexpected(v.error());
            arg = *v;
          }
          // At most 100 nested calls are allowed; the 101st fails, which stops a template that
          // calls itself without end.
          if (++depth > 100)
            return std::unexpected(err(t, n.line, "exceeded maximum template depth (100)"));
          auto r = run(it->second, it->second.nodes, arg, arg);
          --depth;
          if (!r) return r;
          break;
        }
      }
    }
    return {};
  }
};

}  // namespace

// The function map is fixed at construction; parse and execute both rely on the same map.
Set::Set(FuncMap funcs) : impl_(std::make_unique<Impl>()) {
  impl_->funcs = std::move(funcs);
}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

bool Set::has(std::string_view name) const {
  return impl_->tmpls.contains(name);
}

// Templates from this text are collected in `fresh`, escaped and checked, and added to the set
// only if all of them pass. A failing parse therefore leaves the set unchanged.
Result<void> Set::parse(std::string_view file, std::string_view text) {
  auto items = lex(file, text);
  if (!items) return std::unexpected(items.error());
  std::map<std::string, Tmpl, std::less<>> fresh;
  Parser p{file, impl_->funcs, std::move(*items), 0, &fresh};
  std::string stop;
  int stopLine = 0;
  auto top = p.list(stop, stopLine);
  if (!top) return std::unexpected(top.error());
  // An {{end}} or {{else}} at the top level has no block to close.
  if (!stop.empty())
    return std::unexpected(p.err(stopLine, fmt::format("unexpected {{{{{}}}}}", stop)));
  // Top-level text outside {{define}} is the template named after the file,
  // unless it is only white space.
  bool blank = true;
  for (const auto& n : *top) {
    // A file holding only define blocks and white space adds no template named after the file.
    if (n.k != Node::K::Text || !Parser::trim(n.text).empty()) blank = false;
  }
  if (!blank) fresh[std::string(file)] = Tmpl{std::string(file), std::move(*top)};
  for (auto& [name, t] : fresh) {
    Escaper esc{t.file, name};
    auto end = esc.list(t.nodes, Ctx{});
    if (!end) return std::unexpected(end.error());
    // A template must end in element text so that its output fits wherever it is executed or
    // called.
    if (end->s != Ctx::Text) {
      return std::unexpected(
          Error{fmt::format("template: {}: \"{}\" ends in {}, not in element text", t.file, name,
                            stateName(end->s))});
    }
    // Clashes with templates from earlier parses are checked here, before anything is added.
    if (impl_->tmpls.contains(name)) {
      return std::unexpected(
          Error{fmt::format("template: {}: multiple definition of template \"{}\"", t.file, name)});
    }
  }
  for (auto& [name, t] : fresh) impl_->tmpls.emplace(name, std::move(t));
  return {};
}

// `data` is both dot and $ for the named template. Output is written as execution proceeds, so
// text produced before an error is already in `out`.
Result<void> Set::execute(std::string_view name, const Value& data, Writer& out) const {
  auto it = impl_->tmpls.find(name);
  if (it == impl_->tmpls.end()) return fail(fmt::format("template: no template \"{}\"", name));
  // Each call builds its own executor, so the depth count starts at zero every time.
  Exec ex{*impl_, out};
  return ex.run(it->second, it->second.nodes, data, data);
}

}  // namespace netroster::tmpl
