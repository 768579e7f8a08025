// Fuzzes the template parser, the escaping analysis, execution and the
// escapers. Input: a template text, a NUL byte, then a value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tmpl/template.h"

using namespace netroster::tmpl;

namespace {

// tmplType names the four fields, so a template can reach V, N, B and L of the record passed in.
struct Rec {
  std::string V;
  int64_t N = 0;
  bool B = false;
  std::vector<std::string> L;
  static const TypeInfo& tmplType() {
    static const TypeInfo t{
        "Rec",
        {field<&Rec::V>("V"), field<&Rec::N>("N"), field<&Rec::B>("B"), field<&Rec::L>("L")}};
    return t;
  }
};

class Sink : public Writer {
 public:
  std::string out;
  void write(std::string_view s) override { out.append(s); }
};

// Any angle bracket, either quote mark or NUL byte aborts, which is how the fuzzer reports a
// failure.
void mustBeInert(const std::string& s) {
  for (char c : s) {
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\0') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Everything before the first NUL is the template text; everything after it is the value, which
  // is empty when there is no NUL.
  const auto nul = in.find('\0');
  std::string_view text = in.substr(0, nul);
  std::string value(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));

  // The escapers never let markup or quotes through, whatever the value.
  Sink a, b, c, d;
  escapeHTML(value, a);
  // escapeURL is checked under three of its flag combinations, each into its own sink.
  escapeURL(value, true, false, b);
  escapeURL(value, false, false, c);
  escapeURL(value, false, true, d);
  mustBeInert(a.out);
  mustBeInert(b.out);
  mustBeInert(c.out);
  mustBeInert(d.out);

  FuncMap f;
  // up returns its single argument's text unchanged as a new owned value, and any other argument
  // count is an error; this gives execution a function call to exercise.
  f["up"] = [](std::span<const Value> args) -> netroster::Result<Value> {
    if (args.size() != 1) return netroster::fail("want 1");
    return Value::ownedText(std::string(args[0].asText()));
  };
  Set set(f);
  // An input whose template fails to parse ends here, so only templates that parse reach
  // execution.
  if (!set.parse("f.html", text)) return 0;
  Rec r;
  r.V = value;
  // N and B come from the input size so they differ between inputs; size 7 gives N = 7 and B =
  // false.
  r.N = static_cast<int64_t>(size);
  r.B = size % 2 == 0;
  r.L = {value, "x"};
  Sink out;
  (void)set.execute("f.html", toValue(r), out);
  return 0;
}
