// The option parser and its list of options.
#include "core/flags.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qd::core {

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // The default is kept as display text; an empty one stays empty so that Usage leaves out its
  // parenthesis, and any other is shown in quotes.
  flags_.push_back({std::move(name), kString, target, def.empty() ? "" : "\"" + def + "\"",
                    std::move(help)});
}

void FlagSet::Int(std::string name, int* target, int def, std::string help) {
  *target = def;
  flags_.push_back(
      {std::move(name), kInt, target, def == 0 ? "" : std::to_string(def), std::move(help)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  *target = false;
  flags_.push_back({std::move(name), kBool, target, "", std::move(help)});
}

void FlagSet::Duration(std::string name, core::Duration* target, core::Duration def,
                       std::string help) {
  *target = def;
  flags_.push_back({std::move(name), kDuration, target,
                    def == core::Duration::zero() ? "" : FormatDuration(def), std::move(help)});
}

// Linear search in definition order, so the first of two equal names wins. The pointer leads into
// flags_ and lasts only until the next definition makes the vector grow.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  return const_cast<FlagSet*>(this)->find(name);
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  for (const auto& f : flags_) out.push_back(f.name);
  return out;
}

bool FlagSet::Defined(std::string_view name) const { return find(name) != nullptr; }

bool FlagSet::Given(std::string_view name) const {
  const Flag* f = find(name);
  return f && f->given;
}

// Goes through the same conversion as Parse but leaves the given mark alone, so Given keeps
// answering for the command line only.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = find(name);
  if (!f) return Fail(Errorf("opción no definida: -{}", name));
  return set(*f, value);
}

// Converts value by the option's kind and writes through the target pointer only once the text has
// proved valid; after an error the target keeps its former value.
Status FlagSet::set(Flag& f, std::string_view value) {
  auto bad = [&](std::string_view expected) {
    return Fail(Errorf("valor «{}» no válido para la opción -{}: {}", value, f.name, expected));
  };
  switch (f.kind) {
    case kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case kInt: {
      std::string_view digits = value;
      // std::from_chars accepts a minus sign but no plus, so "+5" has to lose its sign first.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc::result_out_of_range) return bad("fuera de rango");
      // The whole text must be consumed: for "12x" the conversion succeeds with 12 but stops at
      // the x, which is rejected here.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return bad("se esperaba un número entero");
      }
      *static_cast<int*>(f.target) = v;
      return {};
    }
    case kBool:
      if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True") {
        *static_cast<bool*>(f.target) = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
                 value == "False") {
        *static_cast<bool*>(f.target) = false;
      } else {
        return bad("se esperaba true o false");
      }
      return {};
    case kDuration: {
      auto d = ParseDuration(value);
      if (!d) return bad("se esperaba una duración como 90s, 10m o 1h30m");
      *static_cast<core::Duration*>(f.target) = *d;
      return {};
    }
  }
  return {};
}

Result<FlagSet::Outcome> FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  // Only the marks are reset, so Given reflects the latest Parse; the targets keep whatever an
  // earlier Parse or Set stored.
  for (auto& f : flags_) f.given = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is too short to be an option, so it ends the options as well and becomes the
    // first entry of Rest.
    if (a.size() < 2 || a[0] != '-') break;  // not an option: the options end here
    if (a == "--") {
      // Steps over the "--" itself, which therefore does not appear in Rest.
      ++i;
      break;
    }
    // One or two leading dashes are dropped; "---x" leaves "-x" and is refused below, as is "-=x",
    // which has no name.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(Errorf("sintaxis de opción incorrecta: {}", a));
    }
    std::string_view name = body, value;
    bool hasValue = false;
    // Splits at the first '=' only, so "-a=b=c" gives the name a and the value "b=c". "-a=" counts
    // as having a value, the empty one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Tested only after the lookup fails, so a program that defines its own h or help option
      // gets that option instead.
      if (name == "h" || name == "help") return kHelp;
      return Fail(Errorf("opción no definida: -{}", name));
    }
    if (f->kind == kBool) {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
      // the options.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Errorf("falta el valor de la opción: -{}", name));
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value of
      // n.
      value = args[++i];
    }
    // Options are applied as they are read, so those before a faulty one have already changed
    // their targets when the error returns.
    if (auto st = set(*f, value); !st) return Fail(st.error());
    f->given = true;
  }
  // Here i is the index of the first argument not consumed, or args.size() when all were, which
  // leaves Rest empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return kParsed;
}

std::string FlagSet::Usage() const {
  // The heading is chosen at run time, so fmt cannot check it while compiling; a malformed one
  // throws from here.
  std::string out = fmt::format(fmt::runtime(words_.Heading), program_) + "\n";
  for (const auto& f : flags_) {
    std::string value;
    switch (f.kind) {
      case kString: value = " " + words_.Text; break;
      case kInt: value = " " + words_.Int; break;
      case kDuration: value = " " + words_.Duration; break;
      case kBool: break;
    }
    out += fmt::format("  -{}{}\n        {}", f.name, value, f.help);
    if (!f.def.empty()) out += fmt::format(" ({} {})", words_.Default, f.def);
    out += "\n";
  }
  return out;
}

// Reads number and unit pairs from the front of s and adds them up in nanoseconds. Units may come
// in any order and repeat; signs and spaces are rejected.
Result<core::Duration> ParseDuration(std::string_view s) {
  const Error bad = Errorf("duración no válida: «{}»", s);
  if (s.empty()) return Fail(bad);
  // The only number accepted without a unit.
  if (s == "0") return core::Duration::zero();
  long double total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0) return Fail(bad);
    long double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, number);
    // The scan above lets several dots through; for "1.2.3s" the conversion stops at the second
    // dot, and this comparison refuses it.
    if (ec != std::errc() || end != s.data() + n) return Fail(bad);
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return Fail(bad);
    // For "1h30m" the first round adds 3600e9 and the second 30 * 60e9, giving 5400e9 nanoseconds.
    total += number * scale;
    // Tested before the conversion to int64_t below, which could not hold a larger total.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return Fail(bad);
  }
  return std::chrono::duration_cast<core::Duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total))));
}

std::string FormatDuration(core::Duration d) {
  using namespace std::chrono;
  // Anything finer than a millisecond is dropped, so 400us prints as "0s".
  auto ms = duration_cast<milliseconds>(d).count();
  auto h = ms / 3'600'000;
  auto m = (ms / 60'000) % 60;
  auto sec = (ms / 1000) % 60;
  auto frac = ms % 1000;
  std::string out;
  if (h) out += fmt::format("{}h", h);
  // Minutes also appear when zero if there are hours: 3600 s gives "1h0m0s", 90 s gives "1m30s"
  // and 1500 ms gives "1.500s".
  if (h || m) out += fmt::format("{}m", m);
  if (frac) {
    out += fmt::format("{}.{:03}s", sec, frac);
  } else {
    out += fmt::format("{}s", sec);
  }
  return out;
}

}  // namespace qd::core
