// The simulated cmdlets: parameter binding and execution against the host.
#include "cmdlets.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "delivery.h"
#include "disks.h"
#include "format.h"
#include "text.h"

namespace hvsim {

namespace {

// Builds the cmdlet table once, on first use, as a function-local static, so every caller shares
// one vector and the CmdletDef and ParamDef pointers handed out by FindCmdlet and BindOne stay
// valid for the whole run. FindCmdlet returns the first entry whose name or alias matches, so
// table order decides which entry wins if two share a name. The fourth CmdletDef field marks the
// stage cmdlets (Select-Object, ConvertTo-Json, Out-String) that Bind allows only after another
// command.
const std::vector<CmdletDef>& Cmdlets() {
  static const std::vector<CmdletDef> cmdlets = [] {
    std::vector<CmdletDef> s;
    // One -VMName definition, copied into each GPU partition adapter cmdlet so all of them bind
    // and convert the machine names the same way.
    const ParamDef vm_name{"VMName", nullptr, ParamType::kStringArray, true, true, 0};
    s.push_back({"Get-VM",
                 nullptr,
                 "Microsoft.HyperV.PowerShell.Commands.GetVM",
                 false,
                 {{"Name", "VMName", ParamType::kStringArray, false, true, 0}}});
    s.push_back({"Set-VM",
                 nullptr,
                 "Microsoft.HyperV.PowerShell.Commands.SetVM",
                 false,
                 {{"Name", "VMName", ParamType::kStringArray, true, true, 0},
                  {"GuestControlledCacheTypes", nullptr, ParamType::kBool, false, false, 0},
                  {"LowMemoryMappedIoSpace", nullptr, ParamType::kUInt32, false, false, 0},
                  {"HighMemoryMappedIoSpace", nullptr, ParamType::kUInt64, false, false, 0}}});
    s.push_back({"Get-VMGpuPartitionAdapter",
                 nullptr,
                 "Microsoft.HyperV.PowerShell.Commands.GetVMGpuPartitionAdapter",
                 false,
                 {vm_name}});
    s.push_back({"Add-VMGpuPartitionAdapter",
                 nullptr,
                 "Microsoft.HyperV.PowerShell.Commands.AddVMGpuPartitionAdapter",
                 false,
                 {vm_name, {"InstancePath", nullptr, ParamType::kString, false, true, 0}}});
    s.push_back({"Remove-VMGpuPartitionAdapter",
                 nullptr,
                 "Microsoft.HyperV.PowerShell.Commands.RemoveVMGpuPartitionAdapter",
                 false,
                 {vm_name}});
    CmdletDef set_adapter{"Set-VMGpuPartitionAdapter",
                          nullptr,
                          "Microsoft.HyperV.PowerShell.Commands.SetVMGpuPartitionAdapter",
                          false,
                          {vm_name}};
    // Set-VMGpuPartitionAdapter gets one UInt64 parameter per entry of kResourceNames. AddAdapter
    // nulls that same list, SetAdapters writes it and AdapterObject reads it, so a name added
    // there appears in all four places.
    for (const char* r : kResourceNames) {
      set_adapter.params.push_back({r, nullptr, ParamType::kUInt64, false, true, 0});
    }
    s.push_back(std::move(set_adapter));
    s.push_back({"Get-VMHostPartitionableGpu",
                 nullptr,
                 "Microsoft.HyperV.PowerShell.Commands.GetVMHostPartitionableGpu",
                 false,
                 {}});
    s.push_back({"Get-WmiObject",
                 "gwmi",
                 "Microsoft.PowerShell.Commands.GetWmiObjectCommand",
                 false,
                 {{"Class", nullptr, ParamType::kString, true, false, 0}}});
    // The disk and delivery modules append their own definitions here. They come after the Hyper-V
    // entries above and before the formatting cmdlets, which matters only if a name is repeated.
    AddDiskCmdlets(&s);
    AddDeliveryCmdlets(&s);
    s.push_back({"Select-Object",
                 "select",
                 "Microsoft.PowerShell.Commands.SelectObjectCommand",
                 true,
                 {{"Property", nullptr, ParamType::kObjectArray, false, false, 0}}});
    s.push_back({"ConvertTo-Json",
                 nullptr,
                 "Microsoft.PowerShell.Commands.ConvertToJsonCommand",
                 true,
                 {{"Depth", nullptr, ParamType::kInt32, false, false, 1},
                  {"Compress", nullptr, ParamType::kSwitch, false, false, 0}}});
    s.push_back({"Out-String",
                 nullptr,
                 "Microsoft.PowerShell.Commands.OutStringCommand",
                 true,
                 {{"Width", nullptr, ParamType::kInt32, false, false, 2}}});
    return s;
  }();
  return cmdlets;
}

// Linear, case-insensitive search on the canonical name and then the alias, so "GWMI" and
// "get-wmiobject" both find the Get-WmiObject entry; nullptr means no cmdlet by that name.
const CmdletDef* FindCmdlet(std::string_view name) {
  for (const CmdletDef& s : Cmdlets()) {
    if (EqualsIgnoreCase(name, s.name) || (s.alias != nullptr && EqualsIgnoreCase(name, s.alias))) {
      return &s;
    }
  }
  return nullptr;
}

// Gives the .NET type name quoted in binding error messages. The return after the switch covers
// any enumerator value the cases do not list.
const char* TypeName(ParamType t) {
  switch (t) {
    case ParamType::kString:
      return "System.String";
    case ParamType::kStringArray:
      return "System.String[]";
    case ParamType::kBool:
      return "System.Boolean";
    case ParamType::kUInt32:
      return "System.UInt32";
    case ParamType::kUInt64:
      return "System.UInt64";
    case ParamType::kInt32:
      return "System.Int32";
    case ParamType::kSwitch:
      return "System.Management.Automation.SwitchParameter";
    case ParamType::kObjectArray:
      return "System.Object[]";
    case ParamType::kUInt32Array:
      return "System.UInt32[]";
  }
  return "System.Object";
}

// Every type that is neither UInt32 nor Int32 gets the UInt64 wording. Only the three integer
// types reach this function, through FromNumber and FromString.
const char* OverflowText(ParamType t) {
  switch (t) {
    case ParamType::kUInt32:
      return "Value was either too large or too small for a UInt32.";
    case ParamType::kInt32:
      return "Value was either too large or too small for an Int32.";
    default:
      return "Value was either too large or too small for a UInt64.";
  }
}

// The .NET FormatException text. FromString uses it both for text that is not a number and for
// number-syntax text whose value does not fit.
constexpr const char* kFormatText = "Input string was not in a correct format.";

// The defaults describe a parameter-binding failure. error_id joins the id and the cmdlet's class
// name, so a missing argument to Set-VM gives
// "MissingArgument,Microsoft.HyperV.PowerShell.Commands.SetVM".
ErrorRecord CommandError(const std::string& invocation, const CmdletDef& cmdlet, std::string id,
                         std::string message, Extent extent,
                         std::string category = "InvalidArgument",
                         std::string reason = "ParameterBindingException") {
  ErrorRecord r;
  r.invocation_name = invocation;
  r.message = std::move(message);
  r.extent = extent;
  r.category = std::move(category);
  r.activity = cmdlet.name;
  r.reason = std::move(reason);
  r.error_id = id + "," + cmdlet.class_name;
  return r;
}

// Integers print exactly through to_string. Doubles print with up to 15 significant digits: 1e3 as
// a double shows as "1000", 0.5 as "0.5" and 1e20 as "1e+20". Forty bytes holds any %.15g result.
std::string NumberShown(const Number& n) {
  if (n.type != Number::Type::kDouble) return std::to_string(n.i);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", n.d);
  return buf;
}

// The outcome of one integer conversion. On failure, shown and error are spliced into the "Cannot
// convert value" message; on success, value holds an int64 for Int32 parameters and a uint64
// otherwise.
struct Converted {
  bool ok = false;
  Json value;
  std::string shown;  // the value as the conversion error quotes it
  std::string error;  // the .NET exception message
};

// An integral number into [lo, hi], the way Convert.ToUIntNN / ToInt32 take it (doubles round to
// the nearest even integer).
Converted FromNumber(const Number& n, long double lo, long double hi, ParamType t) {
  // shown is set first so that failure messages also quote the value, e.g. 4294967296 with the
  // UInt32 overflow text.
  Converted c;
  c.shown = NumberShown(n);
  // nearbyint follows the current rounding mode, which by default rounds half to even: 2.5 becomes
  // 2, 3.5 becomes 4, and 4294967295.6 becomes 4294967296, which then fails the UInt32 range
  // check.
  long double v = n.type == Number::Type::kDouble ? std::nearbyint(static_cast<long double>(n.d))
                                                  : static_cast<long double>(n.i);
  // NaN needs its own test because every comparison with NaN is false, so the range check below
  // would let it through.
  if (n.type == Number::Type::kDouble && std::isnan(n.d)) {
    c.error = OverflowText(t);
    return c;
  }
  if (v < lo || v > hi) {
    c.error = OverflowText(t);
    return c;
  }
  c.ok = true;
  // A negative lower bound means Int32, stored signed. For unsigned types an integer input keeps
  // n.i exactly rather than the long double copy, which is only as precise as double where long
  // double is 64 bits wide.
  if (lo < 0) {
    c.value = static_cast<std::int64_t>(v);
  } else if (n.type == Number::Type::kDouble) {
    c.value = static_cast<std::uint64_t>(v);
  } else {
    c.value = static_cast<std::uint64_t>(n.i);
  }
  return c;
}

// Removes from both ends the characters PowerShell counts as blanks or newlines, plus U+0085. Text
// made only of those becomes empty.
std::u16string TrimDotNet(std::u16string_view s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  auto blank = [](char16_t c) { return IsPsBlank(c) || IsPsNewline(c) || c == 0x85; };
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::u16string(s.substr(a, b - a));
}

// LanguagePrimitives' string-to-integer conversion: "" is 0; the integer type converter (an
// optional sign and digits, or 0x hex); then PowerShell's own number syntax ("1GB", "1e3").
Converted FromString(const std::u16string& text, ParamType t) {
  // Bounds per target type. The lower bound is zero for both unsigned types, so any negative
  // result is an overflow, not a format error.
  const bool is_signed = t == ParamType::kInt32;
  const long double hi = t == ParamType::kUInt32  ? 4294967295.0L
                         : t == ParamType::kInt32 ? 2147483647.0L
                                                  : 18446744073709551615.0L;
  const long double lo = is_signed ? -2147483648.0L : 0.0L;
  Converted c;
  c.shown = ToUtf8(text);
  // Only text that is empty before trimming is zero here. Blank-only text trims to empty, finds no
  // digits below and goes on to the number-syntax attempt.
  if (text.empty()) {
    c.ok = true;
    c.value = is_signed ? Json(std::int64_t{0}) : Json(std::uint64_t{0});
    return c;
  }
  const std::u16string s = TrimDotNet(text);
  bool format_error = false;
  // Hex needs at least one digit after the prefix. "0x" alone is two characters, so it takes the
  // decimal branch, stops at 'x' and becomes a format error.
  if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
    unsigned long long v = 0;
    bool overflow = false;
    for (std::size_t i = 2; i < s.size(); ++i) {
      int d = -1;
      if (s[i] >= u'0' && s[i] <= u'9') d = s[i] - u'0';
      if (s[i] >= u'a' && s[i] <= u'f') d = s[i] - u'a' + 10;
      if (s[i] >= u'A' && s[i] <= u'F') d = s[i] - u'A' + 10;
      if (d < 0) {
        format_error = true;
        break;
      }
      // If any of the top four bits is already set, the next multiply by 16 would pass 64 bits.
      // The loop keeps scanning after an overflow so that a later non-hex character still reports
      // a format error instead.
      if (v >> 60) overflow = true;
      v = v * 16 + static_cast<unsigned>(d);
    }
    if (!format_error) {
      // Hex gets no two's-complement wrap: "0xFFFFFFFF" is 4294967295 for UInt32 but an overflow
      // for Int32, whose upper bound is 2147483647.
      if (overflow || static_cast<long double>(v) > hi) {
        c.error = OverflowText(t);
        return c;
      }
      c.ok = true;
      c.value = is_signed ? Json(static_cast<std::int64_t>(v)) : Json(std::uint64_t{v});
      return c;
    }
  } else {
    std::size_t i = 0;
    bool negative = false;
    // Accepts at most one leading sign. negative records whether that sign was '-'.
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    const std::size_t first = i;
    long double v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') v = v * 10 + (s[i++] - u'0');
    // This branch needs at least one digit and nothing but digits after the sign. "+", "12a" and
    // "1GB" fall through as format errors and get the number-syntax attempt.
    if (i == s.size() && i > first) {
      if (negative) v = -v;
      if (v < lo || v > hi) {
        c.error = OverflowText(t);
        return c;
      }
      c.ok = true;
      c.value =
          is_signed ? Json(static_cast<std::int64_t>(v)) : Json(static_cast<std::uint64_t>(v));
      // Only zero and negative zero pass the range check with v <= 0 when unsigned. "-0" therefore
      // binds as an unsigned 0 rather than a value built from -0.0.
      if (!is_signed && v <= 0) c.value = std::uint64_t{0};
      return c;
    }
    format_error = true;
  }
  if (format_error) {
    // The second attempt parses the trimmed text with PowerShell's number syntax. Its result is
    // range-checked by FromNumber against the same bounds, and the untrimmed text is kept for the
    // message.
    if (std::optional<Number> n = ParseNumberLiteral(s)) {
      Converted r = FromNumber(*n, lo, hi, t);
      r.shown = c.shown;
      // When the number syntax does not fit either, the error is the first attempt's ("32GB").
      if (!r.ok) r.error = kFormatText;
      return r;
    }
  }
  // Reached when the text is neither a plain integer nor a number literal, e.g. "abc" or "0xZZ".
  c.error = kFormatText;
  return c;
}

// Gives the text a literal stands for. Numbers are re-rendered by NumberShown. $true and $false
// (any case) become "True" and "False". Any other variable, $null included, becomes the empty
// string, and every other kind gives its parsed value.
std::u16string LiteralText(const Literal& l) {
  switch (l.kind) {
    case LiteralKind::kNumber:
      return ToUtf16(NumberShown(l.number));
    case LiteralKind::kVariable:
      if (EqualsIgnoreCase(l.value, u"true")) return u"True";
      if (EqualsIgnoreCase(l.value, u"false")) return u"False";
      return u"";
    default:
      return l.value;
  }
}

// Names a literal's kind in the must-quote error. Single-quoted literals reach the return after
// the switch, as does any kind the cases do not list.
std::string Described(LiteralKind kind) {
  switch (kind) {
    case LiteralKind::kBare:
      return "a bare word";
    case LiteralKind::kDoubleQuoted:
      return "a double-quoted string";
    case LiteralKind::kNumber:
      return "a number";
    case LiteralKind::kVariable:
      return "a variable";
    case LiteralKind::kCimProperty:
      return "a hash table";
    case LiteralKind::kSingleQuoted:
      break;
  }
  return "a single-quoted literal";
}

// Slices the typed command text by an extent. start must not exceed the text's length, or substr
// throws std::out_of_range.
std::u16string Source(std::u16string_view text, Extent e) {
  return std::u16string(text.substr(e.start, e.end - e.start));
}

// Binds one parsed command at a time against the cmdlet table. It holds no state, so Bind reuses
// one instance for the whole pipeline.
class Binder {
 public:
  // Resolves the cmdlet, then walks the elements left to right and stops at the first error. On
  // success out->params lists the parameters in the order typed. On error, out may already be
  // partly filled.
  std::optional<ErrorRecord> BindOne(const Command& command, BoundCommand* out) {
    const std::string typed_name = ToUtf8(command.name);
    const CmdletDef* cmdlet = FindCmdlet(typed_name);
    if (cmdlet == nullptr) {
      // Built by hand because there is no CmdletDef to give CommandError. The category and target
      // describe the typed name itself.
      ErrorRecord r;
      r.invocation_name = typed_name;
      r.message = "The term '" + typed_name +
                  "' is not recognized as the name of a cmdlet, function, script file, or "
                  "operable program. Check the spelling of the name, or if a path was included, "
                  "verify that the path is correct and try again.";
      r.extent = command.name_extent;
      r.category = "ObjectNotFound";
      r.target_name = typed_name;
      r.target_type = "String";
      r.reason = "CommandNotFoundException";
      r.error_id = "CommandNotFoundException";
      return r;
    }
    out->cmdlet = cmdlet;
    out->command = &command;
    out->invocation_name = typed_name;
    const auto& elements = command.elements;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Element& e = elements[i];
      // No parameter binds by position, so any argument not claimed by a preceding parameter
      // fails. A single item is quoted by its text; a list shows as "System.Object[]".
      if (!e.is_parameter) {
        const Argument& a = e.argument;
        const std::string shown =
            a.items.size() == 1 ? ToUtf8(LiteralText(a.items[0])) : "System.Object[]";
        return CommandError(
            typed_name, *cmdlet, "PositionalParameterNotFound",
            "A positional parameter cannot be found that accepts argument '" + shown + "'.",
            e.extent);
      }
      const ParamDef* ps = nullptr;
      // Exact, case-insensitive match on name or alias, with no prefix matching: "-VMNam" is
      // NamedParameterNotFound. The loop does not break, so a later definition with the same name
      // would win.
      for (const ParamDef& p : cmdlet->params) {
        if (EqualsIgnoreCase(ToUtf8(e.name), p.name) ||
            (p.alias != nullptr && EqualsIgnoreCase(ToUtf8(e.name), p.alias))) {
          ps = &p;
        }
      }
      if (ps == nullptr) {
        return CommandError(
            typed_name, *cmdlet, "NamedParameterNotFound",
            "A parameter cannot be found that matches parameter name '" + ToUtf8(e.name) + "'.",
            e.extent);
      }
      // The check compares ParamDef pointers, so on Get-VM "-Name a -VMName b" counts as the same
      // parameter twice, since VMName is Name's alias there.
      for (const BoundParam& b : out->params) {
        if (b.param == ps) {
          return CommandError(
              typed_name, *cmdlet, "ParameterAlreadyBound",
              "Cannot bind parameter because parameter '" + ToUtf8(e.name) +
                  "' is specified more than once. To provide multiple values to parameters that "
                  "can accept multiple values, use the array syntax. For example, \"-parameter "
                  "value1,value2,value3\".",
              e.extent);
        }
      }
      BoundParam bound;
      bound.param = ps;
      bound.typed = e.name;
      bound.extent = e.extent;
      // A switch written without a colon is simply true and takes no argument. "-Compress:$false"
      // goes the colon route and is converted as a Boolean.
      if (ps->type == ParamType::kSwitch && !e.colon) {
        bound.value = true;
        out->params.push_back(std::move(bound));
        continue;
      }
      const Argument* arg = nullptr;
      // A colon argument is attached to the element itself. Otherwise the next element is taken if
      // it is not a parameter, and ++i makes the loop skip it.
      if (e.colon) {
        arg = &e.argument;
      } else if (i + 1 < elements.size() && !elements[i + 1].is_parameter) {
        arg = &elements[++i].argument;
      } else {
        return CommandError(typed_name, *cmdlet, "MissingArgument",
                            "Missing an argument for parameter '" + ToUtf8(e.name) +
                                "'. Specify a parameter of type '" + TypeName(ps->type) +
                                "' and try again.",
                            e.extent);
      }
      bound.argument = arg;
      if (std::optional<ErrorRecord> err = Convert(*cmdlet, typed_name, *ps, *arg, &bound.value)) {
        return err;
      }
      out->params.push_back(std::move(bound));
    }
    // Mandatory parameters are checked only after every element bound, so earlier errors take
    // priority. Missing names are joined with spaces in table order, e.g. Set-VM with no -Name
    // reports "parameters: Name.".
    std::string missing;
    for (const ParamDef& p : cmdlet->params) {
      if (!p.mandatory || out->Get(p.name) != nullptr) continue;
      if (!missing.empty()) missing += " ";
      missing += p.name;
    }
    if (!missing.empty()) {
      return CommandError(typed_name, *cmdlet, "MissingMandatoryParameter",
                          "Cannot process command because of one or more missing mandatory "
                          "parameters: " +
                              missing + ".",
                          command.extent);
    }
    return std::nullopt;
  }

 private:
  // Turns an argument's literals into the Json value for one parameter. Calculated properties and
  // the quoting rule are checked before the type conversion, so they report first.
  static std::optional<ErrorRecord> Convert(const CmdletDef& cmdlet, const std::string& inv,
                                            const ParamDef& p, const Argument& a, Json* out) {
    // Both messages quote the Converted text and error. For example, a bare abc for a UInt32
    // parameter reads: Cannot convert value "abc" to type "System.UInt32". Error: "Input string
    // was not in a correct format."
    auto cannot_convert = [&](const Converted& c) {
      // A script function's typed parameter converts through an argument transformation.
      if (std::string_view(cmdlet.class_name).find('.') == std::string_view::npos) {
        return CommandError(inv, cmdlet, "ParameterArgumentTransformationError",
                            std::string("Cannot process argument transformation on parameter '") +
                                p.name + "'. Cannot convert value \"" + c.shown + "\" to type \"" +
                                TypeName(p.type) + "\". Error: \"" + c.error + "\"",
                            a.extent, "InvalidData", "ParameterBindingArgumentTransformationException");
      }
      return CommandError(inv, cmdlet, "CannotConvertArgumentNoMessage",
                          std::string("Cannot bind parameter '") + p.name +
                              "'. Cannot convert value \"" + c.shown + "\" to type \"" +
                              TypeName(p.type) + "\". Error: \"" + c.error + "\"",
                          a.extent);
    };
    // Calculated properties are items of kind kCimProperty. Only an Object[] parameter, which
    // Select-Object -Property is in the table, can carry them.
    for (const Literal& l : a.items) {
      if (l.kind == LiteralKind::kCimProperty && p.type != ParamType::kObjectArray) {
        return CommandError(inv, cmdlet, "HyperVSimUnsupportedSyntax",
                            std::string("The simulated shell takes a calculated property only "
                                        "for Select-Object -Property, not for '") +
                                p.name + "'.",
                            a.extent);
      }
    }
    // A parameter that must be quoted needs exactly one single-quoted literal. -VMName 'a','b'
    // gets "a list of 2 values" and -VMName vm1 gets "a bare word".
    if (p.must_quote) {
      std::string got;
      if (a.items.size() != 1) {
        got = "a list of " + std::to_string(a.items.size()) + " values";
      } else if (a.items[0].kind != LiteralKind::kSingleQuoted) {
        got = Described(a.items[0].kind);
      }
      if (!got.empty()) {
        return CommandError(inv, cmdlet, "HyperVSimUnquotedArgument",
                            std::string("Cannot bind parameter '") + p.name +
                                "'. The simulated shell takes this value only as one "
                                "single-quoted literal, the form in which the tool must pass "
                                "inventory values; it got " +
                                got + ".",
                            a.extent);
      }
    }
    // Reads the first item, so any argument that reaches here must hold at least one literal.
    const Literal& first = a.items.front();
    switch (p.type) {
      // A list bound to a string parameter is joined with single spaces, so 'a','b' becomes "a b".
      case ParamType::kString: {
        std::u16string joined;
        for (std::size_t i = 0; i < a.items.size(); ++i) {
          if (i > 0) joined += u" ";  // an array becomes a string joined by $OFS
          joined += LiteralText(a.items[i]);
        }
        *out = ToUtf8(joined);
        return std::nullopt;
      }
      // Each calculated property becomes an object holding its name and CIM property name, which
      // Select reads later. Every other item becomes its text.
      case ParamType::kStringArray:
      case ParamType::kObjectArray: {
        Json list = Json::array();
        for (const Literal& l : a.items) {
          if (l.kind == LiteralKind::kCimProperty) {
            list.push_back({{"name", ToUtf8(l.value)}, {"cim", ToUtf8(l.cim)}});
            continue;
          }
          // Hyper-V's String[] parameters (names, disk paths) carry ValidateNotNullOrEmpty.
          if (p.type == ParamType::kStringArray && LiteralText(l).empty()) {
            return CommandError(
                inv, cmdlet, "ParameterArgumentValidationError",
                std::string("Cannot validate argument on parameter '") + p.name +
                    "'. The argument is null, empty, or an element of the argument collection "
                    "contains a null value. Supply a collection that does not contain any null "
                    "values and then try the command again.",
                a.extent, "InvalidData", "ParameterBindingValidationException");
          }
          list.push_back(ToUtf8(LiteralText(l)));
        }
        *out = std::move(list);
        return std::nullopt;
      }
      // A single variable other than $null is true only for $true (any case), so $false and
      // unknown variables give false. A single number is true when nonzero. Lists, strings and
      // $null fail, and the message names the type converted from.
      case ParamType::kBool:
      case ParamType::kSwitch: {
        if (a.items.size() == 1 && first.kind == LiteralKind::kVariable &&
            !EqualsIgnoreCase(first.value, u"null")) {
          *out = EqualsIgnoreCase(first.value, u"true");
          return std::nullopt;
        }
        if (a.items.size() == 1 && first.kind == LiteralKind::kNumber) {
          *out = first.number.type == Number::Type::kDouble ? first.number.d != 0
                                                            : first.number.i != 0;
          return std::nullopt;
        }
        const char* from = a.items.size() != 1                    ? "System.Object[]"
                           : first.kind == LiteralKind::kVariable ? "null"
                                                                  : "System.String";
        return CommandError(inv, cmdlet, "ParameterArgumentTransformationError",
                            std::string("Cannot process argument transformation on parameter '") +
                                p.name + "'. Cannot convert value \"" + from +
                                "\" to type \"System.Boolean\". Boolean parameters accept only "
                                "Boolean values and numbers, such as $True, $False, 1 or 0.",
                            a.extent, "InvalidData",
                            "ParameterBindingArgumentTransformationException");
      }
      // Each item is converted as its own UInt32 argument, using the item's extent so errors point
      // at the offending value. The copied definition keeps min_value and must_quote, so both
      // apply to each item.
      case ParamType::kUInt32Array: {
        ParamDef one = p;
        one.type = ParamType::kUInt32;
        Json list = Json::array();
        for (const Literal& l : a.items) {
          Argument single;
          single.items.push_back(l);
          single.extent = l.extent;
          Json v;
          if (std::optional<ErrorRecord> err = Convert(cmdlet, inv, one, single, &v)) return err;
          list.push_back(std::move(v));
        }
        *out = std::move(list);
        return std::nullopt;
      }
      case ParamType::kUInt32:
      case ParamType::kUInt64:
      case ParamType::kInt32: {
        Converted c;
        // Integer parameters take exactly one item. A list fails with the same Object[] wording
        // the real binder uses.
        if (a.items.size() != 1) {
          c.shown = "System.Object[]";
          c.error =
              "Cannot convert the \"System.Object[]\" value of type \"System.Object[]\" to "
              "type \"" +
              std::string(TypeName(p.type)) + "\".";
          return cannot_convert(c);
        }
        const long double hi = p.type == ParamType::kUInt32  ? 4294967295.0L
                               : p.type == ParamType::kInt32 ? 2147483647.0L
                                                             : 18446744073709551615.0L;
        const long double lo = p.type == ParamType::kInt32 ? -2147483648.0L : 0.0L;
        if (first.kind == LiteralKind::kNumber) {
          c = FromNumber(first.number, lo, hi, p.type);
        } else if (first.kind == LiteralKind::kVariable) {
          c.ok = true;
          c.value = EqualsIgnoreCase(first.value, u"true") ? 1 : 0;
        } else {
          c = FromString(first.value, p.type);
        }
        if (!c.ok) return cannot_convert(c);
        // A zero min_value means no minimum. For example, ConvertTo-Json -Depth 0 fails with "The
        // 0 argument is less than the minimum allowed range of 1".
        if (p.min_value != 0 && c.value.get<long long>() < p.min_value) {
          const std::string v = c.value.dump();
          const std::string m = std::to_string(p.min_value);
          return CommandError(inv, cmdlet, "ParameterArgumentValidationError",
                              std::string("Cannot validate argument on parameter '") + p.name +
                                  "'. The " + v +
                                  " argument is less than the minimum allowed range of " + m +
                                  ". Supply an argument that is greater than or equal to " + m +
                                  " and then try the command again.",
                              a.extent, "InvalidData", "ParameterBindingValidationException");
        }
        *out = c.value;
        return std::nullopt;
      }
    }
    // Reached only for a type the switch does not list; *out is then left as it was.
    return std::nullopt;
  }
};

// Rejects a cmdlet in a pipeline position the simulator does not support. It points at the whole
// command and uses its own category and reason.
ErrorRecord PipelineError(const BoundCommand& c, const std::string& message) {
  return CommandError(c.invocation_name, *c.cmdlet, "HyperVSimUnsupportedPipeline", message,
                      c.command->extent, "InvalidOperation", "HyperVSimException");
}

// ---- execution ----

class Runner {
 public:
  // Keeps a reference to the host, which must outlive the Runner. Each public entry point moves
  // result_ out, so the free functions below build a fresh Runner for every call.
  explicit Runner(Host& host) : host_(host) {}

  // The first command produces items, then each later command replaces the whole list with its
  // output. Errors from every step collect in result_.errors, and the pipeline must not be empty.
  RunResult Execute(const std::vector<BoundCommand>& pipeline) {
    std::vector<PsItem> items = Produce(pipeline.front());
    for (std::size_t i = 1; i < pipeline.size(); ++i) items = Stage(pipeline[i], std::move(items));
    result_.output = std::move(items);
    return std::move(result_);
  }

  // Runs every command as a stage on caller-supplied items. With no stages, the input comes back
  // unchanged as the output.
  RunResult ExecuteOn(const std::vector<BoundCommand>& stages, std::vector<PsItem> items) {
    for (const BoundCommand& stage : stages) items = Stage(stage, std::move(items));
    result_.output = std::move(items);
    return std::move(result_);
  }

  // Resolves the machines a command names without running it. Lookup errors use the non-adapter
  // ids, and the pointers refer to the host's own entries rather than copies.
  Selection SelectOnly(const BoundCommand& c) {
    Selection s;
    s.machines = Machines(c, false);
    s.errors = std::move(result_.errors);
    return s;
  }

  PsObject Machine(const Json& m) { return VmObject(m); }

 private:
  // Reads a bound value as one string: the first element of an array, the string itself, or ""
  // when the parameter is absent, empty or of another kind.
  static std::string Str(const BoundCommand& c, const char* name) {
    const BoundParam* p = c.Get(name);
    if (p == nullptr) return "";
    if (p->value.is_array()) return p->value.empty() ? "" : p->value[0].get<std::string>();
    return p->value.is_string() ? p->value.get<std::string>() : "";
  }

  // Every runtime error gets the reason "VirtualizationException". A caller can change the record
  // afterwards through result_.errors.back(), as Machines does for wildcard errors.
  void Error(const BoundCommand& c, std::string id, std::string message, std::string category,
             std::string target_name = "", std::string target_type = "") {
    result_.errors.push_back(CmdletError(c, std::move(id), std::move(message), std::move(category),
                                         "VirtualizationException", std::move(target_name),
                                         std::move(target_type)));
  }

  // The machines the -Name / -VMName value selects; an error for a plain name that none has.
  // `literal`: the value is a name as written, wildcard characters included.
  std::vector<Json*> Machines(const BoundCommand& c, bool adapter_cmdlet, bool literal = false) {
    // VMName is looked up before Name; with neither, every machine is returned. Names match
    // case-insensitively, and a machine matched by two names is listed twice ('vm1','vm*' gives
    // vm1 twice). A wildcard that matches nothing is not an error.
    std::vector<Json*> found;
    const BoundParam* p = c.Get("VMName");
    if (p == nullptr) p = c.Get("Name");
    if (p == nullptr) {
      for (Json& m : host_.Machines()) found.push_back(&m);
      return found;
    }
    for (const Json& name_json : p->value) {
      const std::string name = name_json.get<std::string>();
      const std::u16string pattern = ToUtf16(name);
      const bool wild = !literal && HasWildcards(pattern);
      if (wild && !WildcardValid(pattern)) {
        Error(c, "InvalidWildcardPattern",
              "The specified wildcard character pattern is not valid: " + name, "InvalidArgument",
              name, "String");
        // A bad wildcard pattern keeps its own exception name instead of the
        // VirtualizationException default set by Error.
        result_.errors.back().reason = "WildcardPatternException";
        // Remembered for the rest of this Runner, so RemoveAdapters and SetAdapters can add their
        // adapter-not-found error after a name that failed to resolve.
        missing_ = true;
        continue;
      }
      bool any = false;
      for (Json& m : host_.Machines()) {
        const std::u16string mn = ToUtf16(Host::MachineName(m));
        if (wild ? WildcardMatch(pattern, mn) : EqualsIgnoreCase(pattern, mn)) {
          found.push_back(&m);
          any = true;
        }
      }
      // Adapter cmdlets report a plain ObjectNotFound. Get-VM and Set-VM report InvalidParameter
      // with the name as target, so the same typo reads differently by cmdlet.
      if (!any && !wild) {
        const std::string message =
            "Hyper-V was unable to find a virtual machine with name \"" + name + "\".";
        if (adapter_cmdlet) {
          Error(c, "ObjectNotFound", message, "ObjectNotFound");
        } else {
          Error(c, "InvalidParameter", message, "InvalidArgument", name, "String");
        }
        missing_ = true;
      }
    }
    return found;
  }

  // The summary line is followed by a fixed second line after a newline, giving a two-line
  // message.
  void InvalidState(const BoundCommand& c, const std::string& summary) {
    Error(c, "InvalidState",
          summary + "\nThe operation cannot be performed while the object is in its current state.",
          "InvalidOperation");
  }

  void NoAdapter(const BoundCommand& c) {
    Error(c, "ObjectNotFound",
          "Unable to find a Gpu partition adapter matching the given criteria.", "ObjectNotFound");
  }

  // Dispatches a pipeline's first command by its canonical name. Disk and delivery cmdlets go to
  // their modules first; the nullptr input marks the disk call as a producer. Names with no branch
  // give no output.
  std::vector<PsItem> Produce(const BoundCommand& c) {
    const std::string name = c.cmdlet->name;
    std::vector<PsItem> out;
    if (IsDiskCmdlet(name)) return RunDiskCmdlet(c, nullptr, host_, &result_.errors);
    if (IsDeliveryCmdlet(name)) return RunDeliveryCmdlet(c, host_, &result_.errors);
    if (name == "Get-VMHardDiskDrive") {
      // Microsoft's reference gives -VMName of Get-VMHardDiskDrive as taking no wildcards.
      for (Json* m : Machines(c, true, true)) {
        Json& drives = Host::HardDrives(*m);
        for (std::size_t i = 0; i < drives.size(); ++i) {
          out.push_back(
              PsItem::Object(HardDiskDriveObject(*m, drives[i], i, host_.ComputerName())));
        }
      }
    } else if (name == "Get-VM") {
      for (Json* m : Machines(c, false)) out.push_back(PsItem::Object(VmObject(*m)));
    } else if (name == "Get-WmiObject") {
      const std::string cls = Str(c, "Class");
      // Only Win32_VideoController is served, compared case-insensitively. Any other class, e.g.
      // Win32_Processor, records an error and yields no objects.
      if (!EqualsIgnoreCase(cls, "Win32_VideoController")) {
        ErrorRecord r = CommandError(c.invocation_name, *c.cmdlet, "GetWMIManagementException",
                                     "Invalid class \"" + cls + "\"", c.command->extent,
                                     "InvalidType", "ManagementException");
        result_.errors.push_back(std::move(r));
        return out;
      }
      // Plain copies each entry's members as properties in the entry's own order.
      for (const Json& a : host_.DisplayAdapters()) out.push_back(PsItem::Object(Plain(a)));
    } else if (name == "Get-VMHostPartitionableGpu") {
      for (const Json& g : host_.PartitionableGpus()) out.push_back(PsItem::Object(Plain(g)));
    } else if (name == "Get-VMGpuPartitionAdapter") {
      for (Json* m : Machines(c, true)) {
        Json& adapters = Host::Adapters(*m);
        for (std::size_t i = 0; i < adapters.size(); ++i) {
          out.push_back(PsItem::Object(AdapterObject(*m, adapters[i], i)));
        }
      }
    } else if (name == "Add-VMGpuPartitionAdapter") {
      AddAdapter(c);
    } else if (name == "Remove-VMGpuPartitionAdapter") {
      RemoveAdapters(c);
    } else if (name == "Set-VMGpuPartitionAdapter") {
      SetAdapters(c);
    } else if (name == "Set-VM") {
      SetVm(c);
    }
    return out;
  }

  // Machines are resolved before the GPU path, so a name that cannot be found stops here with only
  // the lookup error. Each machine is then checked on its own: those whose state is not 3 get
  // InvalidState and the others each gain one adapter.
  void AddAdapter(const BoundCommand& c) {
    const std::vector<Json*> machines = Machines(c, true);
    if (machines.empty()) return;
    const BoundParam* path_param = c.Get("InstancePath");
    std::string path;
    Json& gpus = host_.PartitionableGpus();
    if (path_param == nullptr) {
      // Without -InstancePath Hyper-V picks a GPU itself; the first one stands for that choice.
      if (gpus.empty() || Host::Find(gpus[0], "Name") == nullptr) {
        Error(c, "ObjectNotFound", "Unable to find a partitionable GPU on this host.",
              "ObjectNotFound");
        return;
      }
      path = Host::Find(gpus[0], "Name")->get<std::string>();
    } else {
      // The typed path is checked case-insensitively against each GPU's Name, but it is stored as
      // typed, so its spelling may differ from the host's.
      path = path_param->value.get<std::string>();
      bool known = false;
      for (const Json& g : gpus) {
        const Json* n = Host::Find(g, "Name");
        if (n != nullptr && n->is_string() &&
            EqualsIgnoreCase(ToUtf16(n->get<std::string>()), ToUtf16(path))) {
          known = true;
        }
      }
      if (!known) {
        Error(c, "ObjectNotFound",
              "Unable to find a partitionable GPU with instance path '" + path + "'.",
              "ObjectNotFound", path, "String");
        return;
      }
    }
    for (Json* m : machines) {
      if (Host::MachineState(*m) != 3) {
        InvalidState(c, "Failed to add device 'GPU Partition'.");
        continue;
      }
      // A new adapter carries only its InstancePath. Every resource value starts null until
      // Set-VMGpuPartitionAdapter writes it.
      Json adapter = Json::object();
      adapter["InstancePath"] = path;
      for (const char* r : kResourceNames) adapter[r] = nullptr;
      Host::Adapters(*m).push_back(std::move(adapter));
      host_.MarkChanged();
    }
  }

  void RemoveAdapters(const BoundCommand& c) {
    const std::vector<Json*> machines = Machines(c, true);
    // Adds a second error alongside the not-found error from Machines. Because missing_ persists,
    // it is reported once per call.
    if (missing_) NoAdapter(c);
    for (Json* m : machines) {
      Json& adapters = Host::Adapters(*m);
      // The empty check comes before the state check, so a machine in any state with no adapters
      // gives no error.
      if (adapters.empty()) continue;  // nothing to remove is no error
      if (Host::MachineState(*m) != 3) {
        InvalidState(c, "Failed to remove device 'GPU Partition'.");
        continue;
      }
      // Removes every adapter on the machine at once; the cmdlet takes no parameter to choose one.
      adapters = Json::array();
      host_.MarkChanged();
    }
  }

  // Every adapter on each selected machine gets the same values, and only the resource parameters
  // given are written. A machine with no adapters gets NoAdapter before its state is looked at.
  void SetAdapters(const BoundCommand& c) {
    const std::vector<Json*> machines = Machines(c, true);
    if (missing_) NoAdapter(c);
    for (Json* m : machines) {
      Json& adapters = Host::Adapters(*m);
      if (adapters.empty()) {
        NoAdapter(c);
        continue;
      }
      if (Host::MachineState(*m) != 3) {
        InvalidState(c, "Failed to modify device 'GPU Partition'.");
        continue;
      }
      for (Json& a : adapters) {
        for (const char* r : kResourceNames) {
          if (const BoundParam* p = c.Get(r)) Host::Set(a, r, p->value);
        }
      }
      // Runs even when no resource parameter was given, so the host is marked changed for every
      // machine in state 3 that has adapters.
      host_.MarkChanged();
    }
  }

  // Without any setting parameter nothing is written and no state is checked. The machines are
  // still resolved, so a missing name is still reported.
  void SetVm(const BoundCommand& c) {
    static const char* const kSettings[] = {"GuestControlledCacheTypes", "LowMemoryMappedIoSpace",
                                            "HighMemoryMappedIoSpace"};
    bool any = false;
    for (const char* s : kSettings) any = any || c.Get(s) != nullptr;
    for (Json* m : Machines(c, false)) {
      if (!any) continue;
      if (Host::MachineState(*m) != 3) {
        InvalidState(c, "Modifying the properties of '" + Host::MachineName(*m) + "' failed.");
        continue;
      }
      for (const char* s : kSettings) {
        if (const BoundParam* p = c.Get(s)) Host::Set(*m, s, p->value);
      }
      host_.MarkChanged();
    }
  }

  // Property order is Name, State, VMName, VMId, Id, then unmodelled entry members, then the three
  // settings and ComputerName. Ids are lowercased, and missing settings show the defaults.
  PsObject VmObject(const Json& m) {
    static const char* const kModelled[] = {"Name",
                                            "State",
                                            "Id",
                                            "GpuPartitionAdapters",
                                            "HardDrives",
                                            "Firmware",
                                            "GuestControlledCacheTypes",
                                            "LowMemoryMappedIoSpace",
                                            "HighMemoryMappedIoSpace"};
    PsObject o;
    const std::int64_t state = Host::MachineState(m);
    auto get = [&](const char* key, Json fallback) {
      const Json* v = Host::Find(m, key);
      return v != nullptr ? *v : fallback;
    };
    std::string id = Host::MachineId(m);
    for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Name and State as the entry holds them, so that a test can hand the tool odd kinds.
    const Json* name_value = Host::Find(m, "Name");
    const Json name = name_value != nullptr ? *name_value : Json("");
    const Json* state_value = Host::Find(m, "State");
    // An integer state, or a missing one, is shown as the numeric state with StateName's display
    // text. A state of any other Json kind is passed through raw with no display text.
    const bool whole = state_value == nullptr || state_value->is_number_integer();
    o.properties.push_back({"Name", name, ""});
    o.properties.push_back(
        {"State", whole ? Json(state) : *state_value, whole ? StateName(state) : ""});
    o.properties.push_back({"VMName", name, ""});
    o.properties.push_back({"VMId", id, ""});
    o.properties.push_back({"Id", id, ""});
    // Further members of the machine's entry (Version, Generation, ...) pass through as properties.
    for (auto it = m.begin(); it != m.end(); ++it) {
      bool modelled = false;
      // The match ignores case, so an entry key such as "name" or "state" is treated as modelled
      // and not repeated.
      for (const char* k : kModelled) modelled = modelled || EqualsIgnoreCase(it.key(), k);
      if (!modelled) o.properties.push_back({it.key(), it.value(), ""});
    }
    o.properties.push_back(
        {"GuestControlledCacheTypes", get("GuestControlledCacheTypes", false), ""});
    o.properties.push_back(
        {"LowMemoryMappedIoSpace", get("LowMemoryMappedIoSpace", kDefaultLowMmio), ""});
    o.properties.push_back(
        {"HighMemoryMappedIoSpace", get("HighMemoryMappedIoSpace", kDefaultHighMmio), ""});
    o.properties.push_back({"ComputerName", host_.ComputerName(), ""});
    return o;
  }

  // Copies an entry's members as properties; anything that is not a Json object yields an object
  // with none.
  static PsObject Plain(const Json& source) {
    PsObject o;
    if (!source.is_object()) return o;
    for (auto it = source.begin(); it != source.end(); ++it) {
      o.properties.push_back({it.key(), it.value(), ""});
    }
    return o;
  }

  // The resource values come first, null when unset, followed by the fixed identity properties. Id
  // uses the machine id in its stored case, and VMId its lowercase form.
  PsObject AdapterObject(const Json& m, const Json& a, std::size_t index) {
    PsObject o;
    for (const char* r : kResourceNames) {
      const Json* v = Host::Find(a, r);
      o.properties.push_back({r, v != nullptr ? *v : Json(nullptr), ""});
    }
    const Json* path = Host::Find(a, "InstancePath");
    std::string vm_id = Host::MachineId(m);
    char suffix[48];
    // The index is counted from 1 and printed as 8 uppercase hex digits: index 0 gives
    // "\00000001-0000-4000-8000-00000000A0A0" and index 10 gives "\0000000B-...". The longest
    // output is 1+16+28 characters plus NUL, 46 bytes, within 48.
    std::snprintf(suffix, sizeof suffix, "\\%08zX-0000-4000-8000-00000000A0A0", index + 1);
    o.properties.push_back({"InstancePath", path != nullptr ? *path : Json(nullptr), ""});
    o.properties.push_back({"Name", "GPU Partition Settings", ""});
    o.properties.push_back({"Id", "Microsoft:" + vm_id + suffix, ""});
    for (char& ch : vm_id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    o.properties.push_back({"VMId", vm_id, ""});
    o.properties.push_back({"VMName", Host::MachineName(m), ""});
    o.properties.push_back({"ComputerName", host_.ComputerName(), ""});
    o.properties.push_back({"IsDeleted", false, ""});
    return o;
  }

  // Dispatches a command that gets the previous step's items. Get-VMHardDiskDrive is checked
  // before the anywhere flag, and any command not matched above is run as Out-String.
  std::vector<PsItem> Stage(const BoundCommand& c, std::vector<PsItem> in) {
    const std::string name = c.cmdlet->name;
    if (name == "Get-VMHardDiskDrive") return DrivesOf(in);
    if (c.cmdlet->anywhere) return RunDiskCmdlet(c, &in, host_, &result_.errors);
    if (name == "Select-Object") return Select(c, std::move(in));
    if (name == "ConvertTo-Json") {
      const BoundParam* depth = c.Get("Depth");
      const BoundParam* compress = c.Get("Compress");
      // Depth defaults to 2 and Compress to off. When ConvertToJson gives no text, the stage
      // outputs nothing rather than an empty string.
      std::optional<std::string> json =
          ConvertToJson(in, depth != nullptr ? depth->value.get<int>() : 2,
                        compress != nullptr && compress->value.get<bool>());
      std::vector<PsItem> out;
      if (json) out.push_back(PsItem::String(*json));
      return out;
    }
    // Out-String
    const BoundParam* width = c.Get("Width");
    std::vector<PsItem> out;
    // Width defaults to 120. The whole input is rendered into one string item.
    out.push_back(PsItem::String(OutString(in, width != nullptr ? width->value.get<int>() : 120)));
    return out;
  }

  // Get-VM | Get-VMHardDiskDrive: -VM binds the machine objects, found again by their Id.
  std::vector<PsItem> DrivesOf(const std::vector<PsItem>& in) {
    // Strings are skipped. Of an object's string Id or VMId properties, the last one wins, and
    // machines are matched against it case-insensitively. Drives are numbered from 0 within each
    // machine.
    std::vector<PsItem> out;
    for (const PsItem& item : in) {
      if (item.is_string) continue;
      std::string id;
      for (const PsProperty& p : item.object.properties) {
        if ((EqualsIgnoreCase(p.name, "Id") || EqualsIgnoreCase(p.name, "VMId")) &&
            p.value.is_string()) {
          id = p.value.get<std::string>();
        }
      }
      for (Json& m : host_.Machines()) {
        if (!EqualsIgnoreCase(ToUtf16(Host::MachineId(m)), ToUtf16(id))) continue;
        Json& drives = Host::HardDrives(m);
        for (std::size_t i = 0; i < drives.size(); ++i) {
          out.push_back(PsItem::Object(HardDiskDriveObject(m, drives[i], i, host_.ComputerName())));
        }
      }
    }
    return out;
  }

  static std::vector<PsItem> Select(const BoundCommand& c, std::vector<PsItem> in) {
    const BoundParam* prop = c.Get("Property");
    // With no -Property, items pass through as they are. Otherwise each item, string or object,
    // becomes a new object holding the requested properties in the order requested.
    if (prop == nullptr) return in;
    std::vector<PsItem> out;
    for (const PsItem& item : in) {
      PsObject o;
      for (const Json& want : prop->value) {
        if (want.is_object()) {
          // $_.CimInstanceProperties['P'].Value: the instance's own value; null for an object
          // that is no CIM instance or lacks the property.
          Json value = nullptr;
          if (!item.is_string) {
            for (const auto& [k, v] : item.object.cim) {
              if (EqualsIgnoreCase(ToUtf16(k), ToUtf16(want["cim"].get<std::string>()))) value = v;
            }
          }
          // The script block writes an array's items: none is null, one the item itself, more
          // an object[] (5.1's JSON: its items and the Count its type data adds).
          if (value.is_array()) {
            if (value.empty()) {
              value = nullptr;
            } else if (value.size() == 1) {
              value = Json(value[0]);
            } else {
              value = Json{{"value", value}, {"Count", value.size()}};
            }
          }
          o.properties.push_back({want["name"].get<std::string>(), std::move(value), ""});
          continue;
        }
        const std::u16string pattern = ToUtf16(want.get<std::string>());
        // A wildcard adds every matching property, while a plain name adds only the first match. A
        // string item has just Length, counted in UTF-16 code units, so "abc" gives 3.
        const bool wild = HasWildcards(pattern);
        bool any = false;
        if (!item.is_string) {
          for (const PsProperty& p : item.object.properties) {
            const std::u16string pn = ToUtf16(p.name);
            if (wild ? WildcardMatch(pattern, pn) : EqualsIgnoreCase(pattern, pn)) {
              o.properties.push_back(p);
              any = true;
              if (!wild) break;
            }
          }
        } else if (EqualsIgnoreCase(pattern, u"Length")) {
          o.properties.push_back({"Length", ToUtf16(item.text).size(), ""});
          any = true;
        }
        // A property the object lacks is added with a null value.
        if (!any && !wild) o.properties.push_back({want.get<std::string>(), nullptr, ""});
      }
      out.push_back(PsItem::Object(std::move(o)));
    }
    return out;
  }

  // Shared by all methods. host_ is read and changed in place, result_ collects errors and the
  // final output, and missing_ is set by Machines and never cleared for this Runner.
  Host& host_;
  RunResult result_;
  bool missing_ = false;
};

// Describes one literal for diagnostics: its kind name, its value (a number as NumberShown renders
// it) and the source text its extent covers.
Json DescribeLiteral(const Literal& l, std::u16string_view text) {
  Json j = Json::object();
  j["kind"] = LiteralKindName(l.kind);
  j["value"] = ToUtf8(l.kind == LiteralKind::kNumber ? LiteralText(l) : l.value);
  j["literal"] = ToUtf8(Source(text, l.extent));
  return j;
}

}  // namespace

// The public form of CommandError for runtime failures. It always points at the whole command and
// adds the error's target name and type.
ErrorRecord CmdletError(const BoundCommand& c, std::string id, std::string message,
                        std::string category, std::string reason, std::string target_name,
                        std::string target_type) {
  ErrorRecord r = CommandError(c.invocation_name, *c.cmdlet, std::move(id), std::move(message),
                               c.command->extent, std::move(category), std::move(reason));
  r.target_name = std::move(target_name);
  r.target_type = std::move(target_type);
  return r;
}

// Finds a bound parameter by its definition's name or alias, ignoring case, so Get("Name") also
// finds a value typed as -VMName on Get-VM. Returns nullptr when unbound.
const BoundParam* BoundCommand::Get(std::string_view name) const {
  for (const BoundParam& p : params) {
    if (EqualsIgnoreCase(name, p.param->name) ||
        (p.param->alias != nullptr && EqualsIgnoreCase(name, p.param->alias))) {
      return &p;
    }
  }
  return nullptr;
}

BindResult Bind(const std::vector<Command>& pipeline) { return Bind(pipeline, false); }

// Binding stops at the first command that fails, returning the commands bound before it. Position
// rules are then checked: without input, a stage-only cmdlet cannot come first, and any later
// command, or the first when input is given, must be a stage cmdlet or one marked anywhere. So
// "Get-VM | Get-VM" fails on its second command.
BindResult Bind(const std::vector<Command>& pipeline, bool has_input) {
  BindResult result;
  Binder binder;
  for (const Command& command : pipeline) {
    BoundCommand bound;
    if (std::optional<ErrorRecord> err = binder.BindOne(command, &bound)) {
      result.error = std::move(err);
      return result;
    }
    result.commands.push_back(std::move(bound));
  }
  for (std::size_t i = 0; i < result.commands.size(); ++i) {
    const BoundCommand& c = result.commands[i];
    if (i == 0 && !has_input && c.cmdlet->stage && !c.cmdlet->anywhere) {
      result.error = PipelineError(c, "The simulated shell runs '" + std::string(c.cmdlet->name) +
                                          "' only after another command in a pipeline.");
      return result;
    }
    if ((i > 0 || has_input) && !c.cmdlet->stage && !c.cmdlet->anywhere) {
      result.error = PipelineError(c, "The simulated shell runs '" + std::string(c.cmdlet->name) +
                                          "' only at the start of a pipeline.");
      return result;
    }
  }
  return result;
}

// Uses a throwaway Runner. Lookup errors take the non-adapter form, InvalidParameter with the name
// as target.
Selection SelectMachines(const BoundCommand& command, Host& host) {
  return Runner(host).SelectOnly(command);
}

PsObject MachineObject(const Json& machine, Host& host) { return Runner(host).Machine(machine); }

RunResult Run(const std::vector<BoundCommand>& pipeline, Host& host) {
  // An empty pipeline yields an empty result, since Execute reads the first command.
  if (pipeline.empty()) return {};
  return Runner(host).Execute(pipeline);
}

RunResult Run(const std::vector<BoundCommand>& stages, Host& host, std::vector<PsItem> input) {
  return Runner(host).ExecuteOn(stages, std::move(input));
}

// Consecutive objects are batched into one OutString call at width 120, and each string is written
// as its own CRLF-terminated line. Objects a, b, string s, object c render as OutString(a,b), s,
// OutString(c).
std::string RenderOutput(const std::vector<PsItem>& items) {
  std::string out;
  std::vector<PsItem> objects;
  auto flush = [&] {
    if (objects.empty()) return;
    out += OutString(objects, 120);
    objects.clear();
  };
  for (const PsItem& item : items) {
    if (item.is_string) {
      flush();
      out += item.text;
      out += "\r\n";
    } else {
      objects.push_back(item);
    }
  }
  flush();
  return out;
}

// Gives one JSON entry per bound command. A switch bound without an argument has no Argument, so
// its literal is null and its items list is empty.
Json DescribeBound(const std::vector<BoundCommand>& pipeline, std::u16string_view text) {
  Json list = Json::array();
  for (const BoundCommand& c : pipeline) {
    Json cmd = Json::object();
    cmd["cmdlet"] = c.cmdlet->name;
    cmd["typed"] = c.invocation_name;
    Json params = Json::array();
    for (const BoundParam& p : c.params) {
      Json j = Json::object();
      j["name"] = p.param->name;
      j["typed"] = ToUtf8(p.typed);
      j["value"] = p.value;
      // literal is the argument's whole source text, e.g. 'a','b', while items describes each
      // literal in it separately.
      if (p.argument != nullptr) {
        j["literal"] = ToUtf8(Source(text, p.argument->extent));
        Json items = Json::array();
        for (const Literal& l : p.argument->items) items.push_back(DescribeLiteral(l, text));
        j["items"] = std::move(items);
      } else {
        j["literal"] = nullptr;
        j["items"] = Json::array();
      }
      params.push_back(std::move(j));
    }
    cmd["parameters"] = std::move(params);
    list.push_back(std::move(cmd));
  }
  return list;
}

// Describes the parse before binding. "parameter" appears only on parameter elements and "items"
// only where an argument was parsed, so a bare switch gives only "parameter".
Json DescribeParsed(const std::vector<Command>& pipeline, std::u16string_view text) {
  Json list = Json::array();
  for (const Command& c : pipeline) {
    Json cmd = Json::object();
    cmd["typed"] = ToUtf8(c.name);
    Json elements = Json::array();
    for (const Element& e : c.elements) {
      Json j = Json::object();
      if (e.is_parameter) {
        j["parameter"] = ToUtf8(e.name);
      }
      if (e.has_argument) {
        Json items = Json::array();
        for (const Literal& l : e.argument.items) items.push_back(DescribeLiteral(l, text));
        j["items"] = std::move(items);
      }
      elements.push_back(std::move(j));
    }
    cmd["elements"] = std::move(elements);
    list.push_back(std::move(cmd));
  }
  return list;
}

// Maps any case variant or alias to the table spelling, e.g. "gwmi" to "Get-WmiObject" and
// "SELECT" to "Select-Object". Unknown names give "".
std::string CanonicalCmdletName(std::string_view name) {
  const CmdletDef* cmdlet = FindCmdlet(name);
  return cmdlet != nullptr ? cmdlet->name : "";
}

}  // namespace hvsim
