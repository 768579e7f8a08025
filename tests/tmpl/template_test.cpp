/*
 * Exercises the template engine by parsing and executing templates against test structs exposed
 * through static TypeInfo field tables, plus two custom functions. run() parses into a fresh Set
 * and renders to a string, while parseError() returns only the parse message, or empty on success.
 * The tests cover control flow, escaping of hostile values by HTML and URL context, rejection at
 * parse time of places where printing is disallowed, and errors raised at execution. Templates can
 * reach only the fields listed in a TypeInfo.
 */
#include "tmpl/template.h"

#include <gtest/gtest.h>

using namespace netroster::tmpl;

namespace {

struct Item {
  std::string Name;
  int64_t N = 0;
  static const TypeInfo& tmplType() {
    // Fields are reachable by these names only. Any other name fails at execution, as the Nope
    // case shows.
    static const TypeInfo t{"Item", {field<&Item::Name>("Name"), field<&Item::N>("N")}};
    return t;
  }
};

struct Page {
  std::string Title;
  std::string V;
  bool On = false;
  std::vector<Item> Items;
  Item One;
  // An empty Value prints as nothing, which is why "{{upper .Title}}{{.Data}}" yields just "T".
  Value Data;
  static const TypeInfo& tmplType() {
    static const TypeInfo t{
        "Page",
        {field<&Page::Title>("Title"), field<&Page::V>("V"), field<&Page::On>("On"),
         field<&Page::Items>("Items"), field<&Page::One>("One"), field<&Page::Data>("Data")}};
    return t;
  }
};

FuncMap funcs() {
  FuncMap f;
  f["upper"] = [](std::span<const Value> a) -> netroster::Result<Value> {
    // Uppercases byte by byte with toupper, which leaves non-ASCII bytes as they are in the
    // default locale.
    std::string s(a[0].asText());
    for (auto& c : s) c = static_cast<char>(toupper(c));
    return Value::ownedText(s);
  };
  // Splits on single spaces and drops empty pieces, so "x  y" gives ["x", "y"].
  f["words"] = [](std::span<const Value> a) -> netroster::Result<Value> {
    std::vector<std::string> w;
    std::string cur;
    for (char c : a[0].asText()) {
      if (c == ' ') {
        if (!cur.empty()) w.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) w.push_back(cur);
    return Value::ownedWords(w);
  };
  return f;
}

std::string run(const std::string& text, const Page& p) {
  Set s(funcs());
  auto r = s.parse("t.html", text);
  EXPECT_TRUE(r) << r.error().msg;
  // A fixed marker string makes a parse failure show up plainly in the comparison as well.
  if (!r) return "<parse error>";
  StringWriter w;
  auto e = s.execute("t.html", toValue(p), w);
  EXPECT_TRUE(e) << e.error().msg;
  return w.out;
}

std::string parseError(const std::string& text) {
  Set s(funcs());
  auto r = s.parse("bad.html", text);
  return r ? "" : r.error().msg;
}

}  // namespace

TEST(Template, ControlFlow) {
  Page p;
  p.Title = "T";
  p.Items = {{"a", 1}, {"b", 0}};
  p.One = {"one", 7};
  // $ always refers to the root data, here the Page, wherever it appears.
  EXPECT_EQ(run("{{.Title}}|{{.One.Name}}|{{$.One.N}}", p), "T|one|7");
  // On is false and Title "T" is non-empty, so the else-if branch is chosen.
  EXPECT_EQ(run("{{if .On}}on{{else if .Title}}title{{else}}none{{end}}", p), "title");
  // For item b, N is 0, which counts as false and prints "zero". $.Title reaches the page even
  // inside range.
  EXPECT_EQ(
      run("{{range .Items}}[{{.Name}}:{{if .N}}{{.N}}{{else}}zero{{end}}:{{$.Title}}]{{end}}", p),
      "[a:1:T][b:zero:T]");
  Page empty;
  EXPECT_EQ(
      run("{{range .Items}}x{{else}}empty{{end}}|{{with .V}}v={{.}}{{else}}no v{{end}}", empty),
      "empty|no v");
  EXPECT_EQ(
      run("{{if eq .Title \"T\"}}eq{{end}}{{if not .On}}!on{{end}}{{if and .Title .On}}and{{end}}",
          p),
      "eq!on");
  EXPECT_EQ(run("{{define \"frag\"}}<b>{{.Name}}</b>{{end}}{{template \"frag\" .One}}", p),
            "<b>one</b>");
  EXPECT_EQ(run("{{range words \"x  y\"}}[{{.}}]{{end}}", p), "[x][y]");
  // The trim markers remove the whitespace on both sides, the template comment prints nothing, and
  // the HTML comment is stripped from the output.
  EXPECT_EQ(run("a {{- /* comment */ -}} b<!-- gone -->c", p), "abc");
  EXPECT_EQ(run("{{upper .Title}}{{.Data}}", p), "T");
}

TEST(Template, HostileValuesStayData) {
  const std::vector<std::string> hostile = {"\"><script>alert(1)</script>", "javascript:alert(1)",
                                            "' onmouseover=alert(1) x='",
                                            std::string("nul\0byte", 8), "bad\xFF\xFEutf8"};
  struct Ctx {
    const char* tmpl;
    const char* name;
  } ctxs[] = {
      {"<p>{{.V}}</p>", "text"},
      {"<input value=\"{{.V}}\">", "double-quoted attribute"},
      {"<input value='{{.V}}'>", "single-quoted attribute"},
      {"<a href=\"{{.V}}\">x</a>", "URL attribute start"},
      {"<a href=\"/x/{{.V}}\">x</a>", "URL attribute path"},
      {"<a href=\"/x?q={{.V}}\">x</a>", "URL attribute query"},
      {"<textarea>{{.V}}</textarea>", "text area"},
      {"<title>{{.V}}</title>", "title"},
  };
  for (const auto& c : ctxs) {
    for (const auto& h : hostile) {
      Page p;
      p.V = h;
      const std::string out = run(c.tmpl, p);
      const std::string lit = c.tmpl;
      // The literal text around the action is split at the first "{{" and the "}}", so
      // "<p>{{.V}}</p>" gives before "<p>" and after "</p>". Whatever lies between them in the
      // output is what the value became.
      const std::string before = lit.substr(0, lit.find("{{"));
      const std::string after = lit.substr(lit.find("}}") + 2);
      ASSERT_TRUE(out.starts_with(before) && out.ends_with(after)) << c.name << ": " << out;
      const std::string value =
          out.substr(before.size(), out.size() - before.size() - after.size());
      // Nothing the value carries can open or close markup, a quote or a tag.
      EXPECT_EQ(value.find_first_of("<>\"'"), std::string::npos) << c.name << ": " << value;
      EXPECT_EQ(value.find('\0'), std::string::npos) << c.name;
      EXPECT_EQ(value.find('\xFF'), std::string::npos) << c.name;
      if (std::string_view(c.name) == "URL attribute start" && h.starts_with("javascript:")) {
        // A javascript: scheme at the start of a URL attribute is replaced with this fixed marker.
        EXPECT_EQ(value, "#ZgotmplZ");
      }
    }
  }
  Page p;
  p.V = "http://example.test/a b?c=d&e";
  // A whole URL is normalised: the space becomes %20 and the & is entity-escaped. Inside a query
  // value, both & and space are percent-encoded instead.
  EXPECT_EQ(run("<a href=\"{{.V}}\">", p), "<a href=\"http://example.test/a%20b?c=d&amp;e\">");
  p.V = "a&b c";
  EXPECT_EQ(run("<a href=\"/q?x={{.V}}\">", p), "<a href=\"/q?x=a%26b%20c\">");
}

TEST(Template, UnsafeContextsAreParseErrors) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"<script>var x = {{.V}};</script>", "bad.html:1:"},
      {"<style>\np { color: {{.V}} }</style>", "bad.html:2:"},
      {"<a onclick=\"{{.V}}\">", "bad.html:1:"},
      {"<p style=\"{{.V}}\">", "bad.html:1:"},
      {"\n\n<input value={{.V}}>", "bad.html:3:"},
      {"<a{{.V}}>", "bad.html:1:"},
      {"<input {{.V}}>", "bad.html:1:"},
      {"<!-- {{.V}} -->", "bad.html:1:"},
      {"<a href=\"{{if .On}}x\"{{end}}>", "bad.html:1:"},
      {"{{if .On}}", "bad.html:1:"},
      {"{{nosuchfunc .V}}", "bad.html:1:"},
  };
  for (const auto& c : cases) {
    const std::string e = parseError(c.text);
    EXPECT_NE(e.find(c.line), std::string::npos) << c.text << " -> " << e;
  }
  // Conditions may stand inside a tag; only printing is restricted there.
  EXPECT_EQ(parseError("<option value=\"a\"{{if .On}} selected{{end}}>"), "");
}

TEST(Template, ExecutionErrors) {
  Set s(funcs());
  ASSERT_TRUE(s.parse("t.html", "{{.Nope}}"));
  StringWriter w;
  Page p;
  auto e = s.execute("t.html", toValue(p), w);
  ASSERT_FALSE(e);
  // The message names both the missing field and the Page type. Executing a template name that was
  // never parsed also fails.
  EXPECT_NE(e.error().msg.find("can't evaluate field Nope in type Page"), std::string::npos);
  EXPECT_FALSE(s.execute("missing", toValue(p), w));
}
