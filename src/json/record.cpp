#include "json/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

#include "text/ascii.hpp"

namespace nimbra::json {
namespace {

namespace bj = boost::json;
using bj::error_code;
using bj::string_view;

constexpr std::string_view kFrame = "Failed to read JSON: ";

// Token text shown in a message is cut after this many bytes.
constexpr std::size_t kExcerptLimit = 100;

// A JSON string as it would be written in a document, so that quotes and
// control characters in a message stay visible and harmless.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += text::hex_lower[c >> 4];
          out += text::hex_lower[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The first bytes of a token, for messages. Which bytes are kept depends only
// on the token, never on how the body was split into chunks.
class Excerpt {
 public:
  void clear() {
    text_.clear();
    cut_ = false;
  }
  void add(std::string_view part) {
    std::size_t room = kExcerptLimit - text_.size();
    if (part.size() > room) cut_ = true;
    text_.append(part.substr(0, room));
  }
  // Never ends inside a UTF-8 sequence; "..." marks a cut.
  std::string text() const {
    if (!cut_) return text_;
    std::size_t end = text_.size();
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text_[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      unsigned char c = static_cast<unsigned char>(text_[lead - 1]);
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (end - (lead - 1) < need) end = lead - 1;
    }
    return text_.substr(0, end);
  }
  bool cut() const { return cut_; }

 private:
  std::string text_;
  bool cut_ = false;
};

enum class Token { object, array, string, integer, floating, boolean, null };

class RecordHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit RecordHandler(const RecordSchema& schema)
      : schema_(schema), values_(schema.fields.size()), seen_(schema.fields.size(), false) {
    for (const auto& f : schema.fields) key_limit_ = std::max(key_limit_, f.key.size() + 1);
  }

  bool complete() const { return state_ == State::done; }
  // Why the record refused the document; empty when it did not.
  const std::string& refusal() const { return refusal_; }
  // A number is only known to have ended at the byte after it; its refusal
  // belongs to its last digit.
  bool refused_after_token() const { return refused_after_token_; }
  std::vector<FieldValue> take_values() { return std::move(values_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return begin(Token::object, ec); }
  bool on_array_begin(error_code& ec) { return begin(Token::array, ec); }
  bool on_object_end(std::size_t n, error_code& ec) { return end(Token::object, n, ec); }
  bool on_array_end(std::size_t n, error_code& ec) { return end(Token::array, n, ec); }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    string_part(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (role() == Role::entry) stack_.push_string(s);
    else string_part(s);
    return scalar(Token::string, ec);
  }

  bool on_number_part(string_view s, error_code&) {
    if (role() == Role::entry) number_.append(s.data(), s.size());
    else excerpt_.add(s);
    return true;
  }
  bool on_int64(std::int64_t v, string_view s, error_code& ec) {
    return number(Token::integer, s, ec, [&] { stack_.push_int64(v); });
  }
  bool on_uint64(std::uint64_t v, string_view s, error_code& ec) {
    return number(Token::integer, s, ec, [&] { stack_.push_uint64(v); });
  }
  bool on_double(double v, string_view s, error_code& ec) {
    return number(Token::floating, s, ec, [&] { stack_.push_double(nearest(v, s)); });
  }
  bool on_bool(bool v, error_code& ec) {
    if (role() == Role::entry) stack_.push_bool(v);
    excerpt_.add(v ? "true" : "false");
    return scalar(Token::boolean, ec);
  }
  bool on_null(error_code& ec) {
    if (role() == Role::entry) stack_.push_null();
    return scalar(Token::null, ec);
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_part(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    switch (state_) {
      case State::object:
        key_part(s);
        return record_key(ec);
      case State::map:
        key_part(s);
        state_ = State::entry;
        depth_ = 0;
        stack_.reset();
        return true;
      case State::entry: stack_.push_key(s); return true;
      default: return true;  // a key inside a skipped value
    }
  }

 private:
  enum class State {
    top,     // before the document's value
    object,  // the record as an object: a key or its end comes next
    array,   // the record as an array: field index_ or the end comes next
    field,   // the value of field field_, under its key
    skip,    // inside the value of an unknown key
    map,     // a map field's object: a key or its end comes next
    entry,   // a map entry's value, built whole
    done,
  };
  // What the value that is arriving now stands for.
  enum class Role { record, text, map, extra, skipped, entry };

  Role role() const {
    switch (state_) {
      case State::top: return Role::record;
      case State::field: return kind_role(field_);
      case State::array:
        return index_ < schema_.fields.size() ? kind_role(index_) : Role::extra;
      case State::skip: return Role::skipped;
      case State::entry: return Role::entry;
      default: return Role::skipped;  // keys, not values, arrive in the others
    }
  }
  Role kind_role(std::size_t i) const {
    return schema_.fields[i].kind == RecordField::Kind::text ? Role::text : Role::map;
  }
  // The field that the arriving value fills, in object or array form.
  std::size_t field_index() const { return state_ == State::array ? index_ : field_; }

  bool refuse(std::string description, error_code& ec) {
    refusal_ = std::move(description);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  std::string describe(Token t) const {
    switch (t) {
      case Token::object: return "object";
      case Token::array: return "array";
      case Token::null: return "null";
      case Token::string: return "string " + quoted(excerpt_.text()) + (excerpt_.cut() ? "..." : "");
      case Token::integer: return "integer `" + excerpt_.text() + (excerpt_.cut() ? "...`" : "`");
      case Token::floating:
        return "floating point `" + excerpt_.text() + (excerpt_.cut() ? "...`" : "`");
      case Token::boolean: return "boolean `" + excerpt_.text() + "`";
    }
    return {};
  }
  bool invalid_type(Token t, std::string_view expected, error_code& ec) {
    return refuse("invalid type: " + describe(t) + ", expected " + std::string(expected), ec);
  }

  void string_part(string_view s) {
    switch (role()) {
      case Role::text: text_.append(s.data(), s.size()); break;
      case Role::entry: stack_.push_chars(s); break;
      case Role::skipped: break;
      default: excerpt_.add(s); break;
    }
  }

  void key_part(string_view s) {
    switch (state_) {
      case State::object:
        // Only the record's own keys matter; a longer key is not stored.
        if (key_.size() + s.size() <= key_limit_) key_.append(s.data(), s.size());
        else key_.assign(key_limit_ + 1, '\0');
        break;
      case State::map: map_key_.append(s.data(), s.size()); break;
      case State::entry: stack_.push_chars(s); break;
      default: break;
    }
  }

  bool record_key(error_code& ec) {
    std::string key = std::move(key_);
    key_.clear();
    for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
      if (schema_.fields[i].key != key) continue;
      // Refused before the value is read, whatever the first value was.
      if (seen_[i]) return refuse("duplicate field `" + key + "`", ec);
      seen_[i] = true;
      field_ = i;
      state_ = State::field;
      return true;
    }
    state_ = State::skip;
    depth_ = 0;
    return true;
  }

  // A field's value is complete: back to the record.
  void field_done() {
    state_ = form_;
    if (form_ == State::array) ++index_;
  }

  void entry_done() {
    if (depth_ != 0) return;
    // A later duplicate key replaces the earlier entry.
    map_.insert_or_assign(std::move(map_key_), stack_.release());
    map_key_.clear();
    state_ = State::map;
  }

  bool begin(Token t, error_code& ec) {
    switch (role()) {
      case Role::record:
        form_ = state_ = t == Token::object ? State::object : State::array;
        return true;
      case Role::text: return invalid_type(t, "a string", ec);
      case Role::map:
        if (t == Token::array) return invalid_type(t, "a map", ec);
        field_ = field_index();
        map_.clear();
        state_ = State::map;
        return true;
      case Role::extra: return refuse("trailing characters", ec);
      case Role::skipped:
      case Role::entry: ++depth_; return true;
    }
    return true;
  }

  bool end(Token t, std::size_t n, error_code& ec) {
    switch (state_) {
      case State::object: state_ = State::done; return true;
      case State::array:
        if (index_ < schema_.fields.size()) {
          return refuse("invalid length " + std::to_string(index_) + ", expected " +
                            std::string(schema_.name) + " with " +
                            std::to_string(schema_.fields.size()) + " elements",
                        ec);
        }
        state_ = State::done;
        return true;
      case State::map:
        values_[field_].map = std::move(map_);
        map_.clear();
        field_done();
        return true;
      case State::skip:
        if (--depth_ == 0) state_ = State::object;
        return true;
      case State::entry:
        if (t == Token::object) stack_.push_object(n);
        else stack_.push_array(n);
        --depth_;
        entry_done();
        return true;
      default: return true;
    }
  }

  bool scalar(Token t, error_code& ec) {
    Role r = role();
    bool ok = true;
    switch (r) {
      case Role::text:
        if (t == Token::string) values_[field_index()].text = std::move(text_);
        else if (t != Token::null) ok = invalid_type(t, "a string", ec);
        if (ok) field_done();
        break;
      case Role::map:
        if (t != Token::null) ok = invalid_type(t, "a map", ec);
        else field_done();
        break;
      case Role::record: ok = invalid_type(t, schema_.name, ec); break;
      case Role::extra: ok = refuse("trailing characters", ec); break;
      case Role::skipped:
        if (depth_ == 0) state_ = State::object;
        break;
      case Role::entry: entry_done(); break;
    }
    text_.clear();
    excerpt_.clear();
    return ok;
  }

  // Boost.JSON's own conversion of a long decimal may miss the nearest
  // double by a few units, and differently when the number arrives in
  // pieces; an entry keeps the correctly rounded value of the whole text.
  double nearest(double parsed, string_view last) {
    number_.append(last.data(), last.size());
    double v = 0;
    auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), v);
    return ec == std::errc() && end == number_.data() + number_.size() ? v : parsed;
  }

  template <class Push>
  bool number(Token t, string_view s, error_code& ec, Push push) {
    if (role() == Role::entry) {
      push();
      number_.clear();
      return scalar(t, ec);
    }
    excerpt_.add(s);
    refused_after_token_ = true;
    if (scalar(t, ec)) {
      refused_after_token_ = false;
      return true;
    }
    return false;
  }

  const RecordSchema& schema_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  std::size_t key_limit_ = 0;

  State state_ = State::top;
  State form_ = State::object;  // the record's own form: object or array
  std::size_t field_ = 0;
  std::size_t index_ = 0;  // array form: fields read so far
  std::size_t depth_ = 0;  // nesting inside a skipped value or an entry

  std::string key_;
  std::string text_;
  Excerpt excerpt_;
  std::map<std::string, bj::value> map_;
  std::string map_key_;
  std::string number_;  // the text of an entry's number so far
  bj::value_stack stack_;

  std::string refusal_;
  bool refused_after_token_ = false;
};

using Parser = bj::basic_parser<RecordHandler>;

// Where the next byte of the body lies. Columns count bytes from 1.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;  // bytes of the current line already seen

  void advance(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  }
};

std::string parser_error_text(const error_code& ec) {
  if (ec == bj::error::incomplete) return "unexpected end of input";
  if (ec == bj::error::syntax) return "syntax error";
  if (ec == bj::error::too_deep) {
    return "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
  }
  if (ec == bj::error::exponent_overflow) return "number out of range";
  // Boost.JSON names a bad escape differently depending on where the input
  // was split; one description keeps the message independent of that.
  if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape ||
      ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "invalid \\u escape";
  }
  return ec.message();
}

std::string at(std::string description, std::uint64_t line, std::uint64_t column) {
  return std::string(kFrame) + description + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// The failure of a parser that has just refused input; `pos` is the
// position of the byte it refused (or of the end of the body).
std::string failure_text(Parser& parser, const error_code& ec, const Position& pos) {
  const RecordHandler& h = parser.handler();
  if (h.refusal().empty()) return at(parser_error_text(ec), pos.line, pos.column + 1);
  return at(h.refusal(), pos.line, pos.column + (h.refused_after_token() ? 0 : 1));
}

class RecordReader {
 public:
  explicit RecordReader(const RecordSchema& schema)
      : lead_(options(), schema), shadow_(options(), schema) {}

  std::expected<std::vector<FieldValue>, std::string> read(BodyStream& body) {
    auto buf = std::make_unique<std::array<char, 16384>>();
    bool finished = false;  // the value is complete; only white space may follow
    for (;;) {
      auto got = body.read(*buf);
      if (!got) {
        if (got.error().kind == http::IoFailure::Kind::timed_out) return std::unexpected(got.error().text);
        return std::unexpected(std::string(kFrame) + got.error().text);
      }
      if (*got == 0) break;
      std::string_view chunk(buf->data(), *got);
      if (finished) {
        std::size_t stray = chunk.find_first_not_of(" \t\n\r");
        if (stray != std::string_view::npos) return trailing(chunk.substr(0, stray));
        pos_.advance(chunk);
        continue;
      }
      error_code ec;
      std::size_t used = lead_.write_some(true, chunk.data(), chunk.size(), ec);
      if (ec) return std::unexpected(locate(chunk));
      shadow_.write_some(true, chunk.data(), chunk.size(), ec);
      // The parser stops early only at a byte after the complete value
      // that is not white space.
      if (used < chunk.size()) return trailing(chunk.substr(0, used));
      pos_.advance(chunk);
      finished = lead_.done();
    }
    if (!finished) {
      // The end of the body may complete a number, or leave the value open.
      error_code ec;
      lead_.write_some(false, "", 0, ec);
      if (ec) {
        shadow_.write_some(false, "", 0, ec);
        return std::unexpected(failure_text(shadow_, ec, pos_));
      }
    }
    if (!lead_.handler().complete()) {
      return std::unexpected(at("unexpected end of input", pos_.line, pos_.column + 1));
    }
    return lead_.handler().take_values();
  }

 private:
  static bj::parse_options options() {
    bj::parse_options o;
    o.max_depth = kJsonMaxDepth;
    return o;
  }

  std::unexpected<std::string> trailing(std::string_view before) {
    pos_.advance(before);
    return std::unexpected(at("trailing characters", pos_.line, pos_.column + 1));
  }

  // Boost.JSON reports what failed but not where. The shadow parser has seen
  // everything before this chunk; fed the chunk a byte at a time it stops at
  // exactly the byte that failed.
  std::string locate(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      error_code ec;
      shadow_.write_some(true, chunk.data() + i, 1, ec);
      if (ec) {
        pos_.advance(chunk.substr(0, i));
        return failure_text(shadow_, ec, pos_);
      }
    }
    // Not reached: both parsers see the same bytes. Report without a position.
    error_code ec;
    lead_.write_some(true, "", 0, ec);
    const std::string& refusal = lead_.handler().refusal();
    return std::string(kFrame) + (refusal.empty() ? parser_error_text(ec) : refusal);
  }

  Parser lead_;
  Parser shadow_;
  Position pos_;
};

}  // namespace

std::expected<std::vector<FieldValue>, std::string> read_record(const RecordSchema& schema,
                                                                BodyStream& body) {
  try {
    auto reader = std::make_unique<RecordReader>(schema);
    return reader->read(body);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kFrame) + "out of memory");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kFrame) + e.what());
  }
}

}  // namespace nimbra::json
