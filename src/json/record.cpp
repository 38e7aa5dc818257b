#include "json/record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "text/json_string.hpp"

namespace nimbra::json {
namespace {

namespace bj = boost::json;
using bj::error_code;
using bj::string_view;

constexpr std::string_view kFrame = "Failed to read JSON: ";

// Token text shown in a message is cut after this many bytes.
constexpr std::size_t kExcerptLimit = 100;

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

  RecordHandler(const RecordSchema& schema, const ReadLimits& limits)
      : schema_(schema), limits_(limits), values_(schema.fields.size()), seen_(schema.fields.size(), false) {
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
  bool on_object_end(std::size_t, error_code& ec) { return end(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return end(ec); }

  bool on_string_part(string_view s, std::size_t, error_code& ec) { return string_part(s, ec); }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    return string_part(s, ec) && scalar(Token::string, ec);
  }

  bool on_number_part(string_view s, error_code&) {
    excerpt_.add(s);
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code& ec) { return number(Token::integer, s, ec); }
  bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return number(Token::integer, s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return number(Token::floating, s, ec); }
  bool on_bool(bool v, error_code& ec) {
    excerpt_.add(v ? "true" : "false");
    return scalar(Token::boolean, ec);
  }
  bool on_null(error_code& ec) { return scalar(Token::null, ec); }

  bool on_key_part(string_view s, std::size_t, error_code& ec) { return key_part(s, ec); }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (!key_part(s, ec)) return false;
    switch (state_) {
      case State::object: return record_key(ec);
      case State::map: map_key(); return true;
      case State::members: member_key(); return true;
      default: return true;  // a key inside a skipped value
    }
  }

 private:
  enum class State {
    top,      // before the document's value
    object,   // the record as an object: a key or its end comes next
    array,    // the record as an array: field index_ or the end comes next
    field,    // the value of field field_, under its key
    map,      // a map field's object: a key or its end comes next
    entry,    // the value of a map entry that may be kept
    members,  // inside such an entry's object: a member name or its end
    member,   // the value of a member the keeper asked for
    skip,     // inside a value that nothing keeps; then back to resume_
    done,
  };
  // What the value that is arriving now stands for.
  enum class Role { record, text, map, extra, skipped, entry, member };

  Role role() const {
    switch (state_) {
      case State::top: return Role::record;
      case State::field: return kind_role(field_);
      case State::array:
        return index_ < schema_.fields.size() ? kind_role(index_) : Role::extra;
      case State::entry: return Role::entry;
      case State::member: return Role::member;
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
      case Token::string: return "string " + text::json_string(excerpt_.text()) + (excerpt_.cut() ? "..." : "");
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

  // Every string the record keeps grows through here, so none passes the limit.
  bool keep(std::string& into, string_view s, error_code& ec) {
    if (s.size() > limits_.kept_string - into.size()) {
      return refuse("string longer than " + std::to_string(limits_.kept_string) + " bytes", ec);
    }
    into.append(s.data(), s.size());
    return true;
  }

  bool string_part(string_view s, error_code& ec) {
    switch (role()) {
      case Role::text:
      case Role::entry:
      case Role::member: return keep(text_, s, ec);
      case Role::skipped: return true;
      default: excerpt_.add(s); return true;
    }
  }

  bool key_part(string_view s, error_code& ec) {
    switch (state_) {
      case State::object: bounded_key(s, key_limit_); return true;
      case State::members: bounded_key(s, member_limit_); return true;
      case State::map: return map_key_part(s, ec);
      default: return true;
    }
  }

  // Only the names looked for matter; a longer key is not stored.
  void bounded_key(string_view s, std::size_t limit) {
    if (key_.size() + s.size() <= limit) key_.append(s.data(), s.size());
    else key_.assign(limit + 1, '\0');
  }

  // A map key is read only while its entry may be kept.
  bool map_key_part(string_view s, error_code& ec) {
    if (!collecting_) return true;
    // One byte past the limit is enough to tell a key that is too long.
    std::size_t room = limits_.kept_string + 1 - key_.size();
    key_.append(s.data(), std::min(s.size(), room));
    if (!keeper_->may_keep(key_)) {
      collecting_ = false;
      return true;
    }
    if (key_.size() > limits_.kept_string) {
      return refuse("string longer than " + std::to_string(limits_.kept_string) + " bytes", ec);
    }
    return true;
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
    skip_next(State::object);
    return true;
  }

  void map_key() {
    if (collecting_) {
      entry_key_ = std::move(key_);
      state_ = State::entry;
    } else {
      keeper_->skipped(key_);
      skip_next(State::map);
    }
    key_.clear();
    collecting_ = true;
  }

  void member_key() {
    auto names = keeper_->member_names();
    member_ = static_cast<std::size_t>(std::find(names.begin(), names.end(), key_) - names.begin());
    key_.clear();
    if (member_ < names.size()) state_ = State::member;
    else skip_next(State::members);
  }

  // The next value is read past and forgotten.
  void skip_next(State resume) {
    state_ = State::skip;
    depth_ = 0;
    resume_ = resume;
  }
  // The same for a container whose opening has just arrived.
  void skip_rest(State resume) {
    state_ = State::skip;
    depth_ = 1;
    resume_ = resume;
  }

  // A field's value is complete: back to the record.
  void field_done() {
    state_ = form_;
    if (form_ == State::array) ++index_;
  }

  void entry_done(MapEntry entry) {
    keeper_->add(std::move(entry_key_), std::move(entry));
    entry_key_.clear();
    state_ = State::map;
  }

  bool begin(Token t, error_code& ec) {
    switch (role()) {
      case Role::record:
        form_ = state_ = t == Token::object ? State::object : State::array;
        return true;
      case Role::text: return invalid_type(t, "a string", ec);
      case Role::map: {
        if (t == Token::array) return invalid_type(t, "a map", ec);
        field_ = field_index();
        keeper_ = schema_.fields[field_].make_keeper();
        auto names = keeper_->member_names();
        member_limit_ = 0;
        for (auto name : names) member_limit_ = std::max(member_limit_, name.size() + 1);
        collecting_ = true;
        state_ = State::map;
        return true;
      }
      case Role::extra: return refuse("trailing characters", ec);
      case Role::skipped: ++depth_; return true;
      case Role::entry:
        if (t == Token::object) {
          entry_ = MapEntry{MapEntry::Shape::object, {}, {}};
          entry_.members.resize(keeper_->member_names().size());
          state_ = State::members;
        } else {
          entry_done(MapEntry{});
          skip_rest(State::map);
        }
        return true;
      case Role::member:
        entry_.members[member_].reset();
        skip_rest(State::members);
        return true;
    }
    return true;
  }

  bool end(error_code& ec) {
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
      case State::map: {
        std::string why = keeper_->finish();
        if (!why.empty()) return refuse(std::move(why), ec);
        values_[field_].map = std::move(keeper_);
        field_done();
        return true;
      }
      case State::members: entry_done(std::move(entry_)); return true;
      case State::skip:
        if (--depth_ == 0) state_ = resume_;
        return true;
      default: return true;
    }
  }

  bool scalar(Token t, error_code& ec) {
    bool ok = true;
    switch (role()) {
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
        if (depth_ == 0) state_ = resume_;
        break;
      case Role::entry:
        entry_done(t == Token::string ? MapEntry{MapEntry::Shape::string, std::move(text_), {}} : MapEntry{});
        break;
      case Role::member:
        // As in a JSON object, the last member of a name is the one that counts.
        if (t == Token::string) entry_.members[member_] = std::move(text_);
        else entry_.members[member_].reset();
        state_ = State::members;
        break;
    }
    text_.clear();
    excerpt_.clear();
    return ok;
  }

  bool number(Token t, string_view s, error_code& ec) {
    excerpt_.add(s);
    refused_after_token_ = true;
    if (scalar(t, ec)) {
      refused_after_token_ = false;
      return true;
    }
    return false;
  }

  const RecordSchema& schema_;
  const ReadLimits& limits_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  std::size_t key_limit_ = 0;

  State state_ = State::top;
  State form_ = State::object;  // the record's own form: object or array
  State resume_ = State::object;
  std::size_t field_ = 0;
  std::size_t index_ = 0;  // array form: fields read so far
  std::size_t depth_ = 0;  // nesting inside a skipped value

  std::string key_;
  std::string text_;
  Excerpt excerpt_;

  std::unique_ptr<MapKeeper> keeper_;  // of the map field being read
  bool collecting_ = true;             // the map key so far may still be kept
  std::string entry_key_;
  MapEntry entry_;
  std::size_t member_ = 0;
  std::size_t member_limit_ = 0;

  std::string refusal_;
  bool refused_after_token_ = false;
};

using Parser = bj::basic_parser<RecordHandler>;

// Where the next byte of the body lies. Columns count bytes from 1.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;  // bytes of the current line already seen

  void advance(std::string_view bytes) {
    std::size_t last = bytes.rfind('\n');
    if (last == std::string_view::npos) {
      column += bytes.size();
      return;
    }
    line += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    column = bytes.size() - last - 1;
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

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A message names the byte where a document went wrong, the byte at which
// it first could not be read on, as if the body came one byte at a time;
// whatever way the body was split, the message is the same. The parser that
// reads the body cannot say which byte that was (it reports where it gave
// up on the piece it was given: the start of "tru}" rather than its "}"), so
// after a failure a second parser reads the same bytes again and is given
// the failing piece one byte at a time. The bytes since its starting point
// are held for that; past a bound it moves on to the bytes held, in one
// write, and they are let go.
class RecordReader {
 public:
  RecordReader(const RecordSchema& schema, const ReadLimits& limits)
      : schema_(schema), limits_(limits), lead_(options(), schema, limits) {}

  std::expected<std::vector<FieldValue>, std::string> read(BodyStream& body) {
    auto buf = std::make_unique<std::array<char, 16384>>();
    bool finished = false;  // the value is complete; only white space may follow
    for (;;) {
      auto got = body.read(*buf);
      if (!got) {
        if (got.error().kind == io::IoFailure::Kind::timed_out) return std::unexpected(got.error().text);
        return std::unexpected(std::string(kFrame) + got.error().text);
      }
      if (*got == 0) break;
      std::string_view chunk(buf->data(), *got);
      // Bytes past the limit are never parsed: the document fails at the first of them.
      const bool over = *got > limits_.document - size_;
      if (over) chunk = chunk.substr(0, static_cast<std::size_t>(limits_.document - size_));
      size_ += chunk.size();
      if (finished) {
        std::size_t stray = chunk.find_first_not_of(" \t\n\r");
        if (stray != std::string_view::npos) return trailing(chunk.substr(0, stray));
        pos_.advance(chunk);
      } else if (!chunk.empty()) {
        hold(chunk);
        error_code ec;
        std::size_t used = lead_.write_some(true, chunk.data(), chunk.size(), ec);
        if (ec) return std::unexpected(locate(chunk));
        // The parser stops early only at a byte after the complete value
        // that is not white space.
        if (used < chunk.size()) return trailing(chunk.substr(0, used));
        pos_.advance(chunk);
        finished = lead_.done();
      }
      if (over) return std::unexpected(at("document larger than " + size_text(limits_.document), pos_.line, pos_.column + 1));
    }
    if (!finished) {
      // The end of the body may complete a number, or leave the value open.
      error_code ec;
      lead_.write_some(false, "", 0, ec);
      if (ec) return std::unexpected(failure_text(lead_, ec, pos_));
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

  // The second parser, at the start of the bytes held.
  Parser& replay() {
    if (!replay_) replay_.emplace(options(), schema_, limits_);
    return *replay_;
  }

  void hold(std::string_view chunk) {
    if (!held_.empty() && held_.size() + chunk.size() > limits_.held) {
      error_code ec;
      replay().write_some(true, held_.data(), held_.size(), ec);
      // The lead parser took these bytes; so must this one.
      if (ec) replay_broken_ = true;
      held_.clear();
    }
    held_.append(chunk);
  }

  // The lead parser has refused something in `chunk`, the last bytes held.
  std::string locate(std::string_view chunk) {
    if (!replay_broken_) {
      Parser& parser = replay();
      error_code ec;
      parser.write_some(true, held_.data(), held_.size() - chunk.size(), ec);
      for (std::size_t i = 0; !ec && i < chunk.size(); ++i) {
        parser.write_some(true, chunk.data() + i, 1, ec);
        if (ec) {
          pos_.advance(chunk.substr(0, i));
          return failure_text(parser, ec, pos_);
        }
      }
    }
    // Not reached: both parsers see the same bytes. Report without a position.
    error_code ec;
    lead_.write_some(true, "", 0, ec);
    const std::string& refusal = lead_.handler().refusal();
    return std::string(kFrame) + (refusal.empty() ? parser_error_text(ec) : refusal);
  }

  const RecordSchema& schema_;
  const ReadLimits& limits_;
  Parser lead_;
  std::optional<Parser> replay_;
  bool replay_broken_ = false;
  std::string held_;
  std::uint64_t size_ = 0;  // bytes of the body so far
  Position pos_;
};

}  // namespace

std::expected<std::vector<FieldValue>, std::string> read_record(const RecordSchema& schema,
                                                                BodyStream& body, const ReadLimits& limits) {
  try {
    auto reader = std::make_unique<RecordReader>(schema, limits);
    return reader->read(body);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kFrame) + "out of memory");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kFrame) + e.what());
  }
}

}  // namespace nimbra::json
