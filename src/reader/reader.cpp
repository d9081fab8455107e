/*
 * Turns UTF-8 text into Value forms by recursive descent. next_form skips what is ignorable,
 * guards the depth and attaches spans; read_unwrapped picks a reader by the first character, and
 * the collection readers come back to next_form for their items. A failure travels up as an empty
 * optional while its error waits in error_, until read_all or read_form takes it. When the budget
 * stops a read, stopped_ is set and values already collected move to stopped_parts_ instead of
 * being freed while the calls unwind. The free functions at the end parse numbers and rewrite
 * anonymous functions, which finish_coll calls for.
 */
#include "reader/reader.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/native_stack.hpp"
#include "base/text.hpp"

namespace qv {

namespace {

// The comma counts as whitespace, so [1, 2] reads like [1 2]. The range from tab to carriage
// return takes in line feed, vertical tab and form feed.
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == U' ' || c == U',' || (c >= U'\t' && c <= U'\r');
  return text::is_white_space(c);
}

// The characters '#', ':', '@' and the single quote are not here, so they can stand inside a
// token: a'b is one symbol.
bool is_delimiter(char32_t c) {
  switch (c) {
    case U'"': case U'`': case U'(': case U')': case U';':
    case U'[': case U']': case U'{': case U'}': case U'~':
      return true;
    default:
      return is_whitespace(c);
  }
}

int hex_digit(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) out.push_back(static_cast<char>(c));
  else text::append_utf8(out, c);
}

// Keeps the nesting count of one read_form call.
class DepthGuard {
 public:
  explicit DepthGuard(size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  size_t& depth_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Characters, whitespace and comments

char32_t Reader::peek_decoded() const { return text::decode_utf8(source_, pos_).cp; }

std::optional<char32_t> Reader::advance_decoded() {
  text::Decoded d = text::decode_utf8(source_, pos_);
  // At least one byte is passed even if the decoder reports a length of 0, so loops that advance
  // come to an end.
  pos_ += std::max<size_t>(d.len, 1);
  ++col_;  // never a line feed: that is ASCII
  return d.cp;
}

void Reader::skip_whitespace_and_comments() {
  while (auto c = peek()) {
    if (is_whitespace(*c)) {
      advance();
    } else if (*c == U';') {
      // The line feed that ends a comment is consumed with it; a comment on the last line may end
      // with the text instead.
      while (auto d = advance())
        if (*d == U'\n') break;
    } else {
      return;
    }
  }
}

bool Reader::skip_ignorable() {
  for (;;) {
    skip_whitespace_and_comments();
    if (peek_byte(0) != '#' || peek_byte(1) != '_') return true;
    advance();
    advance();
    // The discarded form is read in full and must be valid. Discards nest through next_form: in
    // "#_ #_ a b" the inner one drops a, the outer one then drops b. False means that an error is
    // pending.
    if (!next_form()) return false;
  }
}

[[gnu::noinline, gnu::cold]] std::nullopt_t Reader::fail_at(std::string message, size_t start, size_t end) {
  // The first error wins, so a reader that fails while the calls unwind cannot hide the cause.
  // Line and column stay 0; the byte offsets give the place.
  if (!error_) error_ = Error::reader(std::move(message), Span{start, end, 0, 0, source_id_});
  return std::nullopt;
}

[[gnu::noinline]] bool Reader::pay_now() {
  // The place of the next payment moves one chunk past pos_ before the budget is asked.
  // take_plain_run stops at that place too, so a long string cannot run past a payment. budget_
  // must not be null here.
  next_pay_ = pos_ + kTextChunk;
  if (budget_->pay(kTextChunkSteps)) return true;
  stop();
  return false;
}

[[gnu::noinline, gnu::cold]] std::nullopt_t Reader::stop() {
  // fail_at may keep an earlier error, but stopped_ is set in either case, and keep_if_stopped
  // goes by that flag alone.
  fail_at("Read stopped", pos_, pos_);
  stopped_ = true;
  return std::nullopt;
}

std::nullopt_t Reader::keep_if_stopped(PVector<Value>& items) {
  // After an ordinary error the items are left to be freed with the caller's frame. After a stop
  // they are kept as one vector value, so unwinding does not free them.
  if (stopped_ && !items.empty()) stopped_parts_.push_back(Value::vector(std::move(items)));
  return std::nullopt;
}

std::nullopt_t Reader::keep_if_stopped(std::vector<Value>& items) {
  if (!stopped_) return std::nullopt;
  // Only to be freed, in any order: the shorter list joins the longer one.
  if (items.size() > stopped_parts_.size()) std::swap(items, stopped_parts_);
  // Thanks to the swap only the shorter list is appended: with 1000 items and 3 parts already
  // kept, 3 values are added to the 1000.
  stopped_parts_.insert(stopped_parts_.end(), std::make_move_iterator(items.begin()),
                        std::make_move_iterator(items.end()));
  return std::nullopt;
}

Error Reader::take_error() {
  Error e = error_ ? std::move(*error_) : Error::reader("Unexpected EOF", Span{pos_, pos_, 0, 0, source_id_});
  // Cleared because fail_at ignores a new error while an old one is held.
  error_.reset();
  return e;
}

// ---------------------------------------------------------------------------
// Forms

Result<std::vector<Value>, Error> Reader::read_all() {
  std::vector<Value> forms;
  for (;;) {
    // Ignorable text goes before the end is tested: next_form fails at the end of the text, so a
    // trailing comment or discard would otherwise turn into an "Unexpected EOF" error.
    if (!skip_ignorable()) {
      keep_if_stopped(forms);
      return fail(take_error());
    }
    if (at_end()) return forms;
    auto form = next_form();
    if (!form) {
      keep_if_stopped(forms);
      return fail(take_error());
    }
    forms.push_back(std::move(*form));
  }
}

// Reads one form and leaves the text after it unread. Text without a form is an error here,
// whereas read_all gives an empty vector for it.
Result<Value, Error> Reader::read_form() {
  auto form = next_form();
  if (!form) return fail(take_error());
  return std::move(*form);
}

// Builders of the values of nested forms. They are kept out of line so that
// their temporaries do not enlarge the frames of the recursive readers.
namespace {

[[gnu::noinline]] Value make_meta(Value&& v, const Span& span) { return Value::meta(std::move(v), span); }

// Counts a reader macro's level while its form is read.
class LevelGuard {
 public:
  // A null level counts nothing, so read_macro can use one guard for every head.
  explicit LevelGuard(uint32_t* level) : level_(level) {
    if (level_) ++*level_;
  }
  ~LevelGuard() {
    if (level_) --*level_;
  }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  uint32_t* level_;
};

// Gives the two-element list (head x), such as (quote x) for 'x.
[[gnu::noinline]] Value make_pair_list(const char* head, Value&& x) {
  return Value::list_from_iter({Value::symbol(head), std::move(x)});
}

}  // namespace

std::optional<Value> Reader::next_form() {
  skip_whitespace_and_comments();
  // Nesting is limited both by count and by the native stack that is left, since every level of
  // the text recurses. The test comes before the guard, so a refused level is not counted.
  if (depth_ >= kMaxDepth || NativeStack::current().low()) return fail_at("Nesting too deep", pos_, pos_);
  if (!keep_going()) return std::nullopt;
  DepthGuard guard(depth_);
  if (!skip_ignorable()) return std::nullopt;
  // Taken after discards are skipped, so the span begins at the form itself.
  size_t start = pos_, line = line_, col = col_;
  auto v = read_unwrapped(start);
  // Under a quote, with no syntax-quote open, only symbols get a span. In '(a 1) the inner list
  // and the 1 stay bare and a is wrapped; the whole (quote ...) form is wrapped too, since quotes_
  // is back at its old count by then.
  if (!v || !spans_ || (quotes_ > 0 && templates_ == 0 && v->tag() != ValueTag::Symbol)) return v;
  return make_meta(std::move(*v), Span{start, pos_, line, col, source_id_});
}

// The string, dispatch and keyword readers consume their own first character; for the macros and
// brackets it is consumed here. A stray closing bracket goes to the default case, which rejects it
// as an empty token.
[[gnu::noinline]] std::optional<Value> Reader::read_unwrapped(size_t start) {
  auto c = peek();
  if (!c) return fail_at("Unexpected EOF", pos_, pos_);
  switch (*c) {
    case U'"': return read_string(start);
    case U'#': return read_dispatch(start);
    case U'\'': advance(); return read_macro("quote");
    case U'@': advance(); return read_macro("deref");
    case U'`': advance(); return read_macro("syntax-quote");
    case U'~':
      advance();
      // Looked at before plain unquote, or ~@x would read as (unquote (deref x)).
      if (peek_byte(0) == '@') {
        advance();
        return read_macro("unquote-splicing");
      }
      return read_macro("unquote");
    case U':': return read_keyword(start);
    case U'(': advance(); return read_coll(Coll::List, start);
    case U'[': advance(); return read_coll(Coll::Vector, start);
    case U'{': advance(); return read_coll(Coll::Map, start);
    default: return read_symbol_or_number(start);
  }
}

std::optional<Value> Reader::read_macro(const char* head) {
  const std::string_view name = head;
  // The count is raised just while the operand is read, and next_form uses it to decide on spans.
  // An unquote lowers neither count, so inside a template forms keep their spans throughout.
  LevelGuard level(name == "quote" ? &quotes_ : name == "syntax-quote" ? &templates_ : nullptr);
  auto x = next_form();
  if (!x) return x;
  return make_pair_list(head, std::move(*x));
}

namespace {
// Both tables are indexed by the Coll value in read_items, so their order must match that enum.
constexpr char32_t kClose[] = {U')', U']', U'}', U'}', U')'};
constexpr const char* kUnclosed[] = {"Unclosed list", "Unclosed vector", "Unclosed map", "Unclosed set",
                                     "Unclosed anonymous fn"};

// The two overloads let read_items fill either kind of container.
[[gnu::noinline]] void append(PVector<Value>& items, Value&& v) { items.push_back_inplace(std::move(v)); }
void append(std::vector<Value>& items, Value&& v) { items.push_back(std::move(v)); }

[[gnu::noinline]] Value make_seq(bool list, PVector<Value>&& items) {
  return list ? Value::list(List(std::move(items))) : Value::vector(std::move(items));
}

}  // namespace

std::optional<Value> Reader::read_coll(Coll kind, size_t open) {
  // Lists and vectors collect straight into the PVector that becomes the value. The other kinds
  // need a std::vector, whose elements finish_coll can move out; with fill_ off, maps and sets
  // stay as marked lists of their items.
  if (kind == Coll::List || kind == Coll::Vector) return read_seq(kind, open);
  if (!fill_ && (kind == Coll::Map || kind == Coll::Set)) return read_unfilled(kind, open);
  std::vector<Value> items;
  if (!read_items(kind, open, items)) return std::nullopt;
  return finish_coll(kind, std::move(items), open);
}

std::optional<Value> Reader::read_seq(Coll kind, size_t open) {
  PVector<Value> items;
  if (!read_items(kind, open, items)) return std::nullopt;
  return make_seq(kind == Coll::List, std::move(items));
}

namespace {

// The names of the markers of unfilled literals.
constexpr std::string_view kUnfilledMap = "map items";
constexpr std::string_view kUnfilledSet = "set items";

// The literal {a 1} becomes the list (marker [a 1]), with duplicates and source order kept. The
// marker is a native function value with a null function pointer, which is what unfilled_items
// looks for.
[[gnu::noinline]] Value make_unfilled(std::string_view marker, PVector<Value>&& items) {
  PVector<Value> pair;
  pair.push_back_inplace(Value::native_fn(NativeFn{marker, nullptr}));
  pair.push_back_inplace(Value::vector(std::move(items)));
  return Value::list(List(std::move(pair)));
}

}  // namespace

std::optional<Value> Reader::read_unfilled(Coll kind, size_t open) {
  PVector<Value> items;
  if (!read_items(kind, open, items)) return std::nullopt;
  if (kind == Coll::Set) return make_unfilled(kUnfilledSet, std::move(items));
  // Tested here as well because an unfilled map never reaches finish_coll. For {a 1 b} there are 3
  // items, and the error covers the literal from its opening brace.
  if (items.size() % 2 != 0) return fail_at("Map literal requires even number of forms", open, pos_);
  return make_unfilled(kUnfilledMap, std::move(items));
}

// The pointer in the result leads into the storage of v, so v must stay alive while it is used.
// Both the null function pointer and the marker's name have to match.
std::optional<Reader::UnfilledItems> Reader::unfilled_items(const Value& v) {
  const List* l = v.as_list();
  if (!l || l->len() != 2) return std::nullopt;
  const NativeFn* marker = l->first()->as_native_fn();
  if (!marker || marker->func) return std::nullopt;
  const Value::Vector* items = l->get(1)->as_vector();
  if (!items) return std::nullopt;
  if (marker->name == kUnfilledMap) return UnfilledItems{Unfilled::Map, items};
  if (marker->name == kUnfilledSet) return UnfilledItems{Unfilled::Set, items};
  return std::nullopt;
}

Value Reader::filled(const Value& v) {
  if (auto u = unfilled_items(v)) {
    const Value::Vector& items = *u->items;
    if (u->kind == Unfilled::Set) {
      Value::Set s;
      // Elements are filled before they are inserted, so nested literals are compared as real maps
      // and sets and not as marked lists.
      for (const Value& e : items) s.insert_inplace(filled(e));
      return Value::set(std::move(s));
    }
    Value::Map m;
    // Insertion in source order lets the last of several equal keys decide the value, as make_map
    // does.
    for (size_t i = 0; i + 1 < items.size(); i += 2) m.insert_inplace(filled(items[i]), filled(items[i + 1]));
    return Value::map(std::move(m));
  }
  const bool list = v.as_list() != nullptr;
  // Anything that is neither a list nor a vector comes back as it is. Lists and vectors are
  // rebuilt even when they hold nothing unfilled.
  if (!list && !v.as_vector()) return v;
  PVector<Value> out;
  for (const Value& e : list ? v.as_list()->iter() : *v.as_vector()) out.push_back_inplace(filled(e));
  return list ? Value::list(List(std::move(out))) : Value::vector(std::move(out));
}

template <class Items>
bool Reader::read_items(Coll kind, size_t open, Items& items) {
  const auto k = static_cast<size_t>(kind);
  for (;;) {
    // Discards must go before the closing character is looked for. In [1 #_2] next_form would
    // otherwise drop the 2, meet the ']' and fail.
    if (!skip_ignorable()) return keep_if_stopped(items), false;
    auto c = peek();
    if (!c) return fail_at(kUnclosed[k], open, pos_), false;
    // A wrong closing bracket, as in (1], does not match and is left to next_form, which fails
    // with "Unexpected token".
    if (*c == kClose[k]) break;
    auto form = next_form();
    if (!form) return keep_if_stopped(items), false;
    append(items, std::move(*form));
  }
  advance();  // the closing character
  return true;
}

[[gnu::noinline]] std::optional<Value> Reader::finish_coll(Coll kind, std::vector<Value>&& items, size_t open) {
  switch (kind) {
    case Coll::List:
    case Coll::Vector: break;  // read_seq reads these
    case Coll::Map:
      if (items.size() % 2 != 0) return fail_at("Map literal requires even number of forms", open, pos_);
      return make_map(std::move(items));
    case Coll::Set: return make_set(std::move(items));
    // The head symbol is made once and then reused by this reader. The rewriter recognises nested
    // anonymous functions by that very object, so a new symbol for each literal would break this.
    case Coll::AnonFn: {
      // The span of the whole literal starts at the '#' before the '('.
      if (anon_fn_head_.is_nil()) anon_fn_head_ = Value::symbol("fn");
      auto fn = reader::desugar_anon_fn(List::from_iter(std::move(items)), Span{open - 1, pos_, 0, 0, source_id_},
                                        anon_fn_head_);
      if (!fn) {
        error_ = std::move(fn.error());
        return std::nullopt;
      }
      return std::move(*fn);
    }
  }
  return std::nullopt;
}

// Later keys replace earlier equal ones. The map is filled at once, paying
// as it goes a step an entry, its entries taken straight out of items (nil
// left in their places).
[[gnu::noinline]] std::optional<Value> Reader::make_map(std::vector<Value>&& items) {
  Value::Map m;
  // Entry i has its key at 2 * i and its value at 2 * i + 1: for {a 1 b 2}, entry 1 is items[2]
  // and items[3]. finish_coll has already made sure that the count is even.
  const bool whole = m.fill_paying(
      items.size() / 2, [&](size_t i) -> const Value& { return items[2 * i]; },
      [&](size_t i) {
        return Value::Map::value_type(std::exchange(items[2 * i], Value()), std::exchange(items[2 * i + 1], Value()));
      },
      [payer = CountingPayer(budget_)](size_t entries) mutable { return payer.steps(entries); });
  if (whole) return Value::map(std::move(m));
  // Stopped: the entries taken make a map; the rest stay in items.
  stop();
  // stop() has to come first, because keep_if_stopped saves nothing until stopped_ is set.
  stopped_parts_.push_back(Value::map(std::move(m)));
  return keep_if_stopped(items);
}

// Earlier elements stay; later equal ones are dropped.
[[gnu::noinline]] std::optional<Value> Reader::make_set(std::vector<Value>&& items) {
  Value::Set s;
  // The first callback only lends an element; the second moves it out, leaving a nil that can
  // still be handed to keep_if_stopped.
  const bool whole = s.fill_paying(
      items.size(), [&](size_t i) -> const Value& { return items[i]; },
      [&](size_t i) { return std::exchange(items[i], Value()); },
      [payer = CountingPayer(budget_)](size_t entries) mutable { return payer.steps(entries); });
  if (whole) return Value::set(std::move(s));
  // Stopped: the elements taken make a set; the rest stay in items.
  stop();
  stopped_parts_.push_back(Value::set(std::move(s)));
  return keep_if_stopped(items);
}

[[gnu::noinline]] std::optional<Value> Reader::read_xpath() {
  advance();  // 'x'
  // The quote must follow the x directly, without whitespace. The string is read without
  // next_form, so it gets no span of its own, and its errors start at the quote rather than at the
  // '#'.
  if (peek_byte(0) != '"') return fail_at("Expected string after #x", pos_, pos_);
  auto s = read_string(pos_);
  if (!s) return s;
  return make_pair_list("xpath", std::move(*s));
}

// A discard never reaches here: skip_ignorable consumes every "#_" before a
// form is dispatched on.
std::optional<Value> Reader::read_dispatch(size_t start) {
  advance();  // '#'
  switch (peek_byte(0)) {
    case 'x': return read_xpath();
    case '{': {
      // Errors in a set are placed from the brace, not from the '#' before it.
      size_t open = pos_;
      advance();
      return read_coll(Coll::Set, open);
    }
    case '"': return read_regex(pos_);
    case '(': {
      // finish_coll finds the '#' at open - 1, so open must be the place of the parenthesis right
      // after it.
      size_t open = pos_;
      advance();
      return read_coll(Coll::AnonFn, open);
    }
    default: return fail_at("Unsupported reader macro", start, pos_);
  }
}

// ---------------------------------------------------------------------------
// Strings and regular expressions

[[gnu::noinline]] std::optional<Value> Reader::read_string(size_t start) {
  advance();  // opening quote
  std::string out;
  for (;;) {
    // Paying comes before the run, since take_plain_run copies nothing once pos_ has reached
    // next_pay_.
    if (!keep_going()) return std::nullopt;
    take_plain_run(out);
    auto c = advance();
    if (!c) return fail_at("Unclosed string", start, pos_);
    if (*c == U'"') return Value::string(SharedString(out));
    // Line feeds and non-ASCII characters arrive here one by one, because advance has to count
    // lines and decode.
    if (*c != U'\\') {
      append_char(out, *c);
      continue;
    }
    auto e = advance();
    if (!e) return fail_at("Invalid escape", start, pos_);
    switch (*e) {
      case U'"': out.push_back('"'); break;
      case U'\\': out.push_back('\\'); break;
      case U'n': out.push_back('\n'); break;
      case U'r': out.push_back('\r'); break;
      case U't': out.push_back('\t'); break;
      case U'u':
        if (!read_unicode_escape(start, out)) return std::nullopt;
        break;
      default: return fail_at("Unsupported escape", start, pos_);
    }
  }
}

// Plain ASCII bytes (no quote, backslash or line feed) stand for
// themselves: they are copied as a block, up to the next payment's place.
void Reader::take_plain_run(std::string& out) {
  size_t end = pos_, limit = std::min(source_.size(), next_pay_);
  while (end < limit) {
    auto b = static_cast<unsigned char>(source_[end]);
    if (b >= 0x80 || b == '"' || b == '\\' || b == '\n') break;
    ++end;
  }
  out.append(source_.substr(pos_, end - pos_));
  // One column a byte is right because the run holds only ASCII and no line feed.
  col_ += end - pos_;
  pos_ = end;
}

bool Reader::read_unicode_escape(size_t quote, std::string& out) {
  char32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = advance();
    int d = c ? hex_digit(*c) : -1;
    if (d < 0) {
      fail_at("Invalid unicode escape", quote, pos_);
      return false;
    }
    cp = cp * 16 + static_cast<char32_t>(d);
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    fail_at("Invalid unicode code point", quote, pos_);
    return false;
  }
  append_char(out, cp);
  return true;
}

[[gnu::noinline]] std::optional<Value> Reader::read_regex(size_t quote) {
  advance();  // opening quote
  std::string pattern;
  for (;;) {
    auto c = advance();
    if (!c) return fail_at("Unclosed regex", quote, pos_);
    if (*c == U'"') break;
    // Only an escaped quote loses its backslash. Any other backslash is passed on, so \d reaches
    // Regex::compile as written.
    if (*c == U'\\' && peek_byte(0) == '"') {
      advance();
      pattern.push_back('"');
      continue;
    }
    append_char(pattern, *c);
  }
  auto re = Regex::compile(pattern);
  // The closing quote is consumed by now, so the error covers the whole literal from its opening
  // quote.
  if (!re) return fail_at("Invalid regex: " + re.error(), quote, pos_);
  return Value::regex(std::move(*re));
}

// ---------------------------------------------------------------------------
// Tokens: keywords, symbols and numbers

namespace {
// Delimiters among the ASCII bytes: whitespace (the comma included) and the
// characters that end a token.
constexpr auto kAsciiDelimiters = [] {
  std::array<bool, 128> t{};
  // These must be the ASCII characters that is_delimiter accepts. If one were left out, the fast
  // run in read_token would swallow it into the token.
  for (unsigned char c : std::string_view("\"`()[]{};~ ,\t\n\v\f\r")) t[c] = true;
  return t;
}();
}  // namespace

std::string Reader::read_token() {
  // A run of ASCII bytes that are no delimiters holds no line feed: it is
  // taken at once, a column per byte.
  size_t end = pos_;
  while (end < source_.size()) {
    auto b = static_cast<unsigned char>(source_[end]);
    // The test for non-ASCII bytes comes first and keeps the index below the table's 128 entries.
    if (b >= 0x80 || kAsciiDelimiters[b]) break;
    ++end;
  }
  std::string token(source_.substr(pos_, end - pos_));
  col_ += end - pos_;
  pos_ = end;
  // Goes on where the run met a non-ASCII character, and takes the rest of the token, ASCII
  // included. An empty token means that a delimiter or the end came first; the callers turn that
  // into an error.
  while (auto c = peek()) {
    if (is_delimiter(*c)) break;
    advance();
    append_char(token, *c);
  }
  return token;
}

[[gnu::noinline]] std::optional<Value> Reader::read_keyword(size_t start) {
  advance();  // ':'
  std::string token = read_token();
  if (token.empty()) return fail_at("Invalid keyword", start, pos_);
  // For :a/b the namespace is a and the name b. A second colon is part of the token, so ::a has
  // the name ":a".
  auto [ns, name] = reader::split_namespace(token);
  return Value::keyword(Keyword(std::move(ns), std::move(name)));
}

[[gnu::noinline]] std::optional<Value> Reader::read_symbol_or_number(size_t start) {
  std::string token = read_token();
  // Reached for a character that ends tokens but starts no form, such as a closing bracket.
  // Nothing was consumed, so the span is empty.
  if (token.empty()) return fail_at("Unexpected token", pos_, pos_);
  if (token == "nil") return Value::nil();
  if (token == "true") return Value::boolean(true);
  if (token == "false") return Value::boolean(false);
  // There are three outcomes: an error for a malformed number such as 0xZZ, a value for 12, and an
  // empty optional for x2, which then becomes a symbol.
  auto number = reader::parse_number(token);
  if (!number) return fail_at(std::move(number.error()), start, pos_);
  if (*number) return std::move(**number);
  auto [ns, name] = reader::split_namespace(token);
  return Value::symbol(Symbol(std::move(ns), std::move(name)));
}

// ---------------------------------------------------------------------------
// Free functions

namespace reader {

Result<std::vector<Value>, Error> read_str_with_source(std::string_view text, uint32_t source_id) {
  return Reader::with_source_id(text, source_id).read_all();
}

Result<std::vector<Value>, Error> read_str(std::string_view text) { return Reader(text).read_all(); }

std::pair<std::optional<SharedString>, SharedString> split_namespace(std::string_view token) {
  SharedString whole(token);
  size_t slash = token.find('/');
  // A slash at either end does not split, so "/", "/a" and "a/" stay whole. Otherwise the first
  // slash counts: a/b/c has namespace a and name b/c.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == token.size()) return {std::nullopt, whole};
  return {whole.substr(0, slash), whole.substr(slash + 1)};
}

namespace {

// The base of a radix literal: optional '+', decimal digits, 2 to 36.
std::optional<int> radix_base(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int base = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap also keeps the product from overflowing, however many digits there are.
    base = std::min(base * 10 + (c - '0'), 1000);  // saturates well above 36
  }
  if (base < 2 || base > 36) return std::nullopt;
  return base;
}

}  // namespace

Result<std::optional<Value>, std::string> parse_number(std::string_view token) {
  if (size_t slash = token.find('/'); slash != std::string_view::npos) {
    auto n = text::parse_int(token.substr(0, slash));
    auto d = text::parse_int(token.substr(slash + 1));
    // Unless both sides are integers the token is no ratio and goes on to the later tests, so a/b
    // can end as a symbol.
    if (n && d) {
      // reduce_ratio relies on this test: for 0/0 the divisor would be 0 and it would divide by
      // it.
      if (*d == 0) return fail(std::string("Division by zero in ratio literal"));
      auto r = reduce_ratio(*n, *d);
      if (!r) return fail(std::string("Ratio literal out of range"));
      return Value::ratio(r->numer, r->denom);
    }
  }
  // Hex comes before the float test because its digits may include an e, as in 0x1e.
  if (token.size() > 1 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    auto v = text::parse_int(token.substr(2), 16);
    if (!v) return fail(std::string("Invalid hex literal"));
    return Value::integer(*v);
  }
  if (size_t r = token.find('r'); r != std::string_view::npos) {
    // Words that hold an r get past this: in "error" the text before the first r is "e", which is
    // no base. Once the base is valid, bad digits are an error and not a symbol.
    if (auto base = radix_base(token.substr(0, r))) {
      auto v = text::parse_int(token.substr(r + 1), *base);
      if (!v) return fail(std::string("Invalid radix literal"));
      return Value::integer(*v);
    }
  }
  // Only tokens with a point or an exponent letter are tried as floats, so inf and nan become
  // symbols whatever the float parser accepts.
  if (token.find_first_of(".eE") != std::string_view::npos) {
    if (auto f = text::parse_float(token)) return Value::floating(*f);
  }
  if (auto i = text::parse_int(token)) return Value::integer(*i);
  return std::optional<Value>();
}

namespace {
// Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit in
// int64_t.
uint64_t magnitude(int64_t x) { return x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }
}  // namespace

uint64_t gcd_i64(int64_t a, int64_t b) {
  uint64_t x = magnitude(a), y = magnitude(b);
  // For -12 and 18 the pair (x, y) goes (12, 18), (18, 12), (12, 6), (6, 0), giving 6. With both
  // arguments 0 the result is 0.
  while (y != 0) {
    uint64_t t = x % y;
    x = y;
    y = t;
  }
  return x;
}

std::optional<Ratio> reduce_ratio(int64_t n, int64_t d) {
  uint64_t g = gcd_i64(n, d);  // d != 0, so g >= 1
  uint64_t num = magnitude(n) / g;
  uint64_t den = magnitude(d) / g;
  // The sign moves to the numerator: 6/-4 has g = 2 and becomes -3/2. Zero is never negative, so
  // 0/-5 becomes 0/1.
  bool negative = num != 0 && ((n < 0) != (d < 0));
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A denominator of INT64_MIN that does not reduce has magnitude 2^63, which the positive result
  // cannot hold.
  if (den > kMax) return std::nullopt;
  if (negative) {
    // A negative numerator may reach 2^63, since INT64_MIN exists. A positive one may not, so
    // INT64_MIN/-1 is refused below.
    if (num > kMax + 1) return std::nullopt;
    // -num computed in unsigned arithmetic, then reinterpreted.
    return Ratio{static_cast<int64_t>(uint64_t{0} - num), static_cast<int64_t>(den)};
  }
  if (num > kMax) return std::nullopt;
  return Ratio{static_cast<int64_t>(num), static_cast<int64_t>(den)};
}

std::optional<uint64_t> parse_percent_index(std::string_view name) {
  // A lone "%" is too short, and "%&" fails at its first character in the loop; note handles both
  // by name.
  if (name.size() < 2 || name[0] != '%') return std::nullopt;
  uint64_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Saturates instead of wrapping, so a very long index stays too large and cannot come out as a
    // small valid one.
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

namespace {

// The parameters of a (fn [params] body) list that desugar_anon_fn built
// with `head`: its head is that very symbol, which no list read from the
// text holds (each symbol read is made anew).
const Value::Vector* desugared_fn_params(const List& l, const Value& head) {
  const Symbol* own = head.as_symbol();
  // Compares the address of the symbol, not its name, so a (fn [x] y) written in the source does
  // not match. If head is no symbol, nothing matches.
  if (!own || l.len() != 3 || l.get(0)->as_symbol() != own) return nullptr;
  return l.get(1)->as_vector();
}

// The walk of rewrite_anon_args. It recurses once per level of nesting of
// the forms, so it gives nothing on failure and leaves the error's place in
// `too_large`, keeping its frames small.
struct Rewriter {
  AnonFnState& state;
  const Value& head;
  std::optional<Span> too_large;

  // Records what a symbol uses; false for a %N beyond the limit.
  bool note(const Symbol& s, const Span& where) {
    if (s.name == "%") {
      state.used_percent = true;
    } else if (s.name == "%&") {
      state.used_rest = true;
    } else if (auto n = parse_percent_index(s.name)) {
      // Also bounds the parameter list, which desugar_anon_fn makes with one symbol for each index
      // up to the largest used.
      if (*n > kMaxAnonFnIndex) {
        too_large = where;
        return false;
      }
      state.max_index = std::max(state.max_index, *n);
    }
    return true;
  }

  template <class Seq>
  std::optional<std::vector<Value>> all(const Seq& items, const Span& where) {
    std::vector<Value> out;
    out.reserve(items.size());
    for (const Value& x : items) {
      auto r = form(x, where);
      if (!r) return std::nullopt;
      out.push_back(std::move(*r));
    }
    return out;
  }

  // where is the span of the nearest enclosing Meta, or the caller's span if there is none; it
  // gives the place for an index that is too large.
  std::optional<Value> form(const Value& v, const Span& where) {
    switch (v.tag()) {
      case ValueTag::Symbol: {
        const Symbol& s = *v.as_symbol();
        if (!note(s, where)) return std::nullopt;
        // A bare % and %1 are the same argument, and the parameter list only has the numbered
        // name.
        return s.name == "%" ? Value::symbol("%1") : v;
      }
      case ValueTag::List: return list(*v.as_list(), v, where);
      case ValueTag::Vector: {
        auto items = all(*v.as_vector(), where);
        if (!items) return std::nullopt;
        return Value::vector(
            Value::Vector::from_range(std::make_move_iterator(items->begin()), std::make_move_iterator(items->end())));
      }
      case ValueTag::Map: return map(*v.as_map(), where);
      case ValueTag::Set: {
        auto items = all(*v.as_set(), where);
        if (!items) return std::nullopt;
        Value::Set s;
        // Rewriting can make elements equal: #{% %1} becomes a set with %1 alone.
        for (Value& x : *items) s.insert_inplace(std::move(x));
        return Value::set(std::move(s));
      }
      case ValueTag::Meta: {
        const Meta& m = *v.as_meta();
        const Span span = m.span();
        auto inner = form(m.value(), span);
        if (!inner) return std::nullopt;
        return Value::meta(std::move(*inner), span);
      }
      default: return v;
    }
  }

  std::optional<Value> list(const List& l, const Value& v, const Span& where) {
    // A nested anonymous function is rewritten already; its parameters name
    // every index its body uses, so only they need a look.
    if (const Value::Vector* params = desugared_fn_params(l, head)) {
      // Noting the parameters makes the outer function cover them too: in #(f #(g %2)) the inner
      // list has [%1 %2], so the outer one also gets %1 and %2.
      for (const Value& p : *params)
        if (const Symbol* s = p.as_symbol(); s && !note(*s, where)) return std::nullopt;
      return v;
    }
    // An unfilled set needs no case of its own: the general path keeps its marker and rewrites the
    // vector of items.
    if (auto u = Reader::unfilled_items(v); u && u->kind == Reader::Unfilled::Map)
      return unfilled_map(*u->items, where);
    auto items = all(l.iter(), where);
    if (!items) return std::nullopt;
    return Value::list_from_iter(std::move(*items));
  }

  // A map literal left unfilled: the entries that the reader's map of it
  // keeps (each key's last), in that map's order, as an unfilled literal
  // again. The entries it drops are neither rewritten nor counted.
  std::optional<Value> unfilled_map(const Value::Vector& items, const Span& where) {
    // Maps each filled key to the index of its last entry. For {a 1 a 2} the key a is first given
    // 0 and then 2, so only items 2 and 3 are rewritten.
    Value::Map last;
    for (size_t i = 0; i + 1 < items.size(); i += 2)
      last.insert_inplace(Reader::filled(items[i]), Value::integer(static_cast<int64_t>(i)));
    PVector<Value> out;
    for (const auto& [k, at] : last) {
      const auto i = static_cast<size_t>(*at.as_int());
      for (size_t j : {i, i + 1}) {
        auto x = form(items[j], where);
        if (!x) return std::nullopt;
        out.push_back_inplace(std::move(*x));
      }
    }
    return make_unfilled(kUnfilledMap, std::move(out));
  }

  std::optional<Value> map(const Value::Map& m, const Span& where) {
    Value::Map out;
    for (const auto& [k, x] : m) {
      auto k2 = form(k, where);
      if (!k2) return std::nullopt;
      auto x2 = form(x, where);
      if (!x2) return std::nullopt;
      // Keys that differ only as % and %1 do become equal here, and the entry later in the order
      // of m replaces the earlier one.
      out.insert_inplace(std::move(*k2), std::move(*x2));
    }
    return Value::map(std::move(out));
  }

  Error error() const {
    // May be called only after a walk has failed, since too_large is empty until then.
    const Span& at = *too_large;
    return Error::reader("Anonymous fn parameter index too large", Span{at.start, at.end, 0, 0, at.source_id});
  }
};

}  // namespace

Result<Value, Error> rewrite_anon_args(const Value& form, AnonFnState& state, const Span& where, const Value& head) {
  // The caller's state is updated in place, so what several forms use can be gathered by calls in
  // turn. After a failure it holds what was noted up to that point.
  Rewriter rw{state, head, std::nullopt};
  auto v = rw.form(form, where);
  if (!v) return fail(rw.error());
  return std::move(*v);
}

Result<Value, Error> desugar_anon_fn(const List& body, const Span& where, const Value& head) {
  AnonFnState state;
  Rewriter rw{state, head, std::nullopt};
  auto rewritten = rw.all(body.iter(), where);
  if (!rewritten) return fail(rw.error());
  // For #(+ % %3) the largest index is 3, so the result is (fn [%1 %2 %3] (+ %1 %3)). Indexes that
  // are skipped still get a parameter, which keeps the positions right; a bare % alone asks for
  // one.
  uint64_t n = std::max<uint64_t>(state.max_index, state.used_percent ? 1 : 0);
  Value::Vector params;
  for (uint64_t i = 1; i <= n; ++i) params.push_back_inplace(Value::symbol("%" + std::to_string(i)));
  if (state.used_rest) {
    params.push_back_inplace(Value::symbol("&"));
    params.push_back_inplace(Value::symbol("%&"));
  }
  // desugared_fn_params depends on this shape: three elements, the given head first and the bare
  // parameter vector second.
  return Value::list_from_iter({head, Value::vector(std::move(params)), Value::list_from_iter(std::move(*rewritten))});
}

}  // namespace reader

}  // namespace qv
