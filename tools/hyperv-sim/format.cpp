// What Windows PowerShell 5.1 prints: JSON, list and table views, error records.
#include "format.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace hvsim {

namespace {

constexpr const char16_t* kCrLf = u"\r\n";

std::u16string Spaces(std::size_t n) { return std::u16string(n, u' '); }

// HttpUtility.JavaScriptStringEncode, which JavaScriptSerializer (and so ConvertTo-Json in
// Windows PowerShell) uses: the HTML-sensitive characters and the Unicode line separators become
// \u escapes with lower-case hexadecimal digits, everything else beyond ASCII stays raw.
std::u16string EscapeJs(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size() + 2);
  for (const char16_t c : s) {
    switch (c) {
      case u'\r':
        out += u"\\r";
        break;
      case u'\t':
        out += u"\\t";
        break;
      case u'"':
        out += u"\\\"";
        break;
      case u'\\':
        out += u"\\\\";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\b':
        out += u"\\b";
        break;
      case u'\f':
        out += u"\\f";
        break;
      default:
        if (c < 0x20 || c == u'\'' || c == u'<' || c == u'>' || c == u'&' || c == 0x0085 ||
            c == 0x2028 || c == 0x2029) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          for (const char* p = buf; *p != '\0'; ++p) out.push_back(static_cast<char16_t>(*p));
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string NumberText(const Json& v) {
  if (v.is_number_float()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v.get<double>());
    return buf;
  }
  return v.dump();
}

// The text of a value as .NET's ToString and PowerShell's formatter give it.
std::string ValueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return NumberText(v);
    case Json::value_t::array: {
      // $FormatEnumerationLimit is 4.
      std::string out = "{";
      std::size_t n = 0;
      for (const Json& e : v) {
        if (n == 4) {
          out += "...";
          break;
        }
        if (n > 0) out += ", ";
        out += ValueText(e);
        ++n;
      }
      return out + "}";
    }
    case Json::value_t::object: {
      std::string out = "@{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += "; ";
        first = false;
        out += it.key() + "=" + ValueText(it.value());
      }
      return out + "}";
    }
    default:
      return "";
  }
}

class JsonWriter {
 public:
  JsonWriter(int depth, bool compress) : depth_(depth), compress_(compress) {}

  void Item(const PsItem& item, int level) {
    if (item.is_string) {
      String(item.text);
    } else {
      Members(item.object.properties, level);
    }
  }

  void Items(const std::vector<PsItem>& items) {
    const std::size_t col = Column();
    out_ += u"[";
    if (!compress_) out_ += kCrLf;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!compress_) out_ += Spaces(col + 4);
      Item(items[i], 1);
      if (i + 1 < items.size()) {
        out_ += u",";
        if (!compress_) out_ += kCrLf;
      }
    }
    if (!compress_) out_ += kCrLf + Spaces(col);
    out_ += u"]";
  }

  // A value that is the whole document, as -InputObject gives it: an array stays an array.
  void Document(const Json& value) { Value(value, 0); }

  std::string Take() { return ToUtf8(out_); }

 private:
  std::size_t Column() const {
    const std::size_t nl = out_.rfind(u'\n');
    return nl == std::u16string::npos ? out_.size() : out_.size() - nl - 1;
  }

  void String(std::string_view utf8) {
    out_ += u"\"";
    out_ += EscapeJs(ToUtf16(utf8));
    out_ += u"\"";
  }

  // Nested values start at the column where their key's value starts, four more for members.
  void Open(char16_t bracket, std::size_t count, std::size_t* col) {
    *col = Column();
    out_.push_back(bracket);
    if (compress_) return;
    out_ += kCrLf;
    if (count == 0) out_ += kCrLf;
  }
  void Close(char16_t bracket, std::size_t col) {
    if (!compress_) {
      if (out_.size() < 2 || out_.compare(out_.size() - 2, 2, kCrLf) != 0) out_ += kCrLf;
      out_ += Spaces(col);
    }
    out_.push_back(bracket);
  }

  void Key(const std::string& name, std::size_t col) {
    if (!compress_) out_ += Spaces(col + 4);
    String(name);
    out_ += compress_ ? u":" : u":  ";
  }

  void Members(const std::vector<PsProperty>& props, int level) {
    std::size_t col = 0;
    Open(u'{', props.size(), &col);
    for (std::size_t i = 0; i < props.size(); ++i) {
      Key(props[i].name, col);
      Value(props[i].value, level + 1);
      if (i + 1 < props.size()) {
        out_ += u",";
        if (!compress_) out_ += kCrLf;
      }
    }
    Close(u'}', col);
  }

  void Value(const Json& v, int level) {
    if ((v.is_object() || v.is_array()) && level > depth_) {
      // Past the depth the serializer takes the object's ToString().
      String(v.is_array() ? "System.Object[]" : ValueText(v));
      return;
    }
    switch (v.type()) {
      case Json::value_t::null:
        out_ += u"null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? u"true" : u"false";
        return;
      case Json::value_t::string:
        String(v.get<std::string>());
        return;
      case Json::value_t::object: {
        std::size_t col = 0;
        Open(u'{', v.size(), &col);
        std::size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
          Key(it.key(), col);
          Value(it.value(), level + 1);
          if (i + 1 < v.size()) {
            out_ += u",";
            if (!compress_) out_ += kCrLf;
          }
        }
        Close(u'}', col);
        return;
      }
      case Json::value_t::array: {
        std::size_t col = 0;
        Open(u'[', v.size(), &col);
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (!compress_) out_ += Spaces(col + 4);
          Value(v[i], level + 1);
          if (i + 1 < v.size()) {
            out_ += u",";
            if (!compress_) out_ += kCrLf;
          }
        }
        Close(u']', col);
        return;
      }
      default:
        out_ += ToUtf16(NumberText(v));
        return;
    }
  }

  int depth_;
  bool compress_;
  std::u16string out_;
};

// Splits a value into lines of at most `cells` screen cells, as the formatter wraps them.
std::vector<std::u16string> WrapCells(std::u16string_view text, std::size_t cells) {
  std::vector<std::u16string> out;
  std::size_t line_start = 0;
  while (true) {
    std::size_t nl = text.find(u'\n', line_start);
    std::u16string_view line =
        text.substr(line_start, nl == std::u16string_view::npos ? text.npos : nl - line_start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    std::u16string chunk;
    std::size_t used = 0;
    bool pushed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const std::size_t w = DisplayCells(line.substr(i, 1));
      if (used + w > cells && !chunk.empty()) {
        out.push_back(chunk);
        pushed = true;
        chunk.clear();
        used = 0;
      }
      chunk.push_back(line[i]);
      used += w;
    }
    if (!chunk.empty() || !pushed) out.push_back(chunk);
    if (nl == std::u16string_view::npos) break;
    line_start = nl + 1;
  }
  return out;
}

void ListView(const std::vector<const PsObject*>& objects, int width, std::u16string* out) {
  for (const PsObject* object : objects) {
    std::size_t label_cells = 0;
    for (const PsProperty& p : object->properties) {
      label_cells = std::max(label_cells, DisplayCells(ToUtf16(p.name)));
    }
    const std::size_t value_col = label_cells + 3;
    const std::size_t field =
        static_cast<std::size_t>(width) > value_col + 1 ? width - value_col : 1;
    *out += kCrLf;
    for (const PsProperty& p : object->properties) {
      const std::u16string name = ToUtf16(p.name);
      std::u16string label = name + Spaces(label_cells - DisplayCells(name)) + u" : ";
      const std::vector<std::u16string> lines = WrapCells(ToUtf16(ViewText(p)), field);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        *out += (i == 0 ? label : Spaces(value_col)) + lines[i] + kCrLf;
      }
    }
  }
  *out += kCrLf;
  *out += kCrLf;
}

void TableView(const std::vector<const PsObject*>& objects, std::u16string* out) {
  std::vector<std::string> headers;
  for (const PsProperty& p : objects.front()->properties) headers.push_back(p.name);
  const std::size_t n = headers.size();
  std::vector<std::vector<std::u16string>> rows;
  std::vector<bool> right(n, true);
  std::vector<bool> any(n, false);
  for (const PsObject* object : objects) {
    std::vector<std::u16string> row(n);
    for (std::size_t c = 0; c < n; ++c) {
      for (const PsProperty& p : object->properties) {
        if (!EqualsIgnoreCase(p.name, headers[c])) continue;
        row[c] = ToUtf16(ViewText(p));
        if (!row[c].empty()) {
          any[c] = true;
          if (!p.display.empty() || !p.value.is_number()) right[c] = false;
        }
        break;
      }
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> widths(n);
  for (std::size_t c = 0; c < n; ++c) {
    if (!any[c]) right[c] = false;
    widths[c] = DisplayCells(ToUtf16(headers[c]));
    for (const auto& row : rows) widths[c] = std::max(widths[c], DisplayCells(row[c]));
  }
  auto emit = [&](const std::vector<std::u16string>& cells) {
    std::u16string line;
    for (std::size_t c = 0; c < n; ++c) {
      if (c > 0) line += u" ";
      const std::size_t pad = widths[c] - DisplayCells(cells[c]);
      line += right[c] ? Spaces(pad) + cells[c] : cells[c] + Spaces(pad);
    }
    *out += std::u16string(TrimEnd(line)) + kCrLf;
  };
  std::vector<std::u16string> head;
  std::vector<std::u16string> dashes;
  for (const std::string& h : headers) {
    head.push_back(ToUtf16(h));
    dashes.push_back(std::u16string(DisplayCells(head.back()), u'-'));
  }
  *out += kCrLf;
  emit(head);
  emit(dashes);
  for (const auto& row : rows) emit(row);
  *out += kCrLf;
  *out += kCrLf;
}

}  // namespace

std::optional<std::string> ConvertToJson(const std::vector<PsItem>& items, int depth,
                                         bool compress) {
  if (items.empty()) return std::nullopt;
  JsonWriter writer(depth, compress);
  if (items.size() == 1) {
    writer.Item(items.front(), 0);
  } else {
    writer.Items(items);
  }
  return writer.Take();
}

std::string ConvertValueToJson(const Json& value, int depth, bool compress) {
  JsonWriter writer(depth, compress);
  writer.Document(value);
  return writer.Take();
}

std::string ViewText(const PsProperty& property) {
  if (!property.display.empty()) return property.display;
  return ValueText(property.value);
}

std::string OutString(const std::vector<PsItem>& items, int width) {
  std::u16string out;
  std::vector<const PsObject*> group;
  auto flush = [&] {
    if (group.empty()) return;
    // Windows PowerShell picks a table for up to four properties, a list for more.
    if (group.front()->properties.size() > 4) {
      ListView(group, width, &out);
    } else if (!group.front()->properties.empty()) {
      TableView(group, &out);
    }
    group.clear();
  };
  for (const PsItem& item : items) {
    if (item.is_string) {
      flush();
      out += ToUtf16(item.text) + kCrLf;
    } else {
      group.push_back(&item.object);
    }
  }
  flush();
  return ToUtf8(out);
}

namespace {

std::string PositionMessage(Extent extent, std::u16string_view text) {
  std::size_t line_start = 0;
  std::size_t line_no = 1;
  for (std::size_t i = 0; i < extent.start && i < text.size(); ++i) {
    if (text[i] == u'\n' || (text[i] == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n'))) {
      ++line_no;
      line_start = i + 1;
    }
  }
  std::size_t line_end = line_start;
  while (line_end < text.size() && !IsPsNewline(text[line_end])) ++line_end;
  const std::size_t column = extent.start - line_start + 1;
  std::string out = "At line:" + std::to_string(line_no) + " char:" + std::to_string(column);
  std::u16string src(TrimEnd(text.substr(line_start, line_end - line_start)));
  if (src.empty()) return out;

  std::size_t before = extent.start - line_start;
  std::size_t length = extent.end <= line_end ? extent.end - extent.start : src.size() - before;
  if (length == 0) length = 1;
  if (src.find(u'\t') != std::u16string::npos) {
    auto expand = [](std::u16string_view s) {
      std::u16string r;
      for (const char16_t c : s) r += c == u'\t' ? std::u16string(u"    ") : std::u16string(1, c);
      return r;
    };
    const std::u16string a = expand(src.substr(0, std::min(before, src.size())));
    const std::u16string b = expand(src.substr(std::min(before, src.size()), length));
    const std::u16string c = expand(src.substr(std::min(before + length, src.size())));
    before = a.size();
    length = b.size() == 0 ? 1 : b.size();
    src = a + b + c;
  }

  // The excerpt shows at most 69 characters: the error, up to 50 before it, then what follows,
  // with room left over given back to the part before. This fits every sample seen.
  constexpr std::size_t kMax = 69;
  std::size_t ws = 0;
  std::size_t we = src.size();
  if (src.size() > kMax) {
    const std::size_t after_error = src.size() > before + length ? src.size() - before - length : 0;
    std::size_t shown_before = std::min<std::size_t>(before, 50);
    if (length < kMax) {
      const std::size_t room = kMax - length;
      shown_before = std::min(shown_before, room);
      const std::size_t after = std::min(after_error, room - shown_before);
      shown_before = std::min(before, room - after);
    }
    ws = before - shown_before;
    we = std::min(src.size(), ws + kMax);
  }
  const std::u16string prefix = ws > 0 ? u"... " : u"";
  const std::u16string suffix = we < src.size() ? u" ..." : u"";
  const std::size_t tilde_end = std::min(before + length, std::max(we, before + 1));
  const std::size_t tildes = tilde_end > before ? tilde_end - before : 1;
  out += "\r\n+ " + ToUtf8(prefix + src.substr(ws, we - ws) + suffix);
  out += "\r\n+ " + std::string(prefix.size() + (before - ws), ' ') + std::string(tildes, '~');
  return out;
}

std::string CrLfLines(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string FormatErrorRecord(const ErrorRecord& r, std::u16string_view command_text) {
  std::string out;
  if (r.parse_error) {
    if (r.has_position) out += PositionMessage(r.extent, command_text) + "\r\n";
    out += CrLfLines(r.message) + "\r\n";
  } else {
    out += r.invocation_name + " : " + CrLfLines(r.message) + "\r\n";
    if (r.has_position) out += PositionMessage(r.extent, command_text) + "\r\n";
  }
  out += "    + CategoryInfo          : " + r.category + ": (" + r.target_name + ":" +
         r.target_type + ") [" + r.activity + "], " + r.reason + "\r\n";
  out += "    + FullyQualifiedErrorId : " + r.error_id + "\r\n";
  out += " \r\n";
  return out;
}

}  // namespace hvsim
