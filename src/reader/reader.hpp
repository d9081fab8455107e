// Reader: turns source text into forms, each wrapped in a Meta that records
// its span (but for the parts of data quoted outside templates, other than
// symbols: see quotes_). One pass with one character of lookahead; stops at the first
// error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/shared_string.hpp"
#include "base/step_budget.hpp"
#include "reader/error.hpp"
#include "reader/span.hpp"
#include "reader/value.hpp"

namespace qv {

class Reader {
 public:
  // Deepest nesting of forms (collections, reader macros, dispatch forms
  // and discards each count one level); deeper input is a reader error.
  static constexpr size_t kMaxDepth = 512;

  explicit Reader(std::string_view source, std::optional<uint32_t> source_id = std::nullopt)
      : source_(source), source_id_(source_id) {}
  static Reader with_source_id(std::string_view source, uint32_t source_id) { return Reader(source, source_id); }

  // What the reader pays as it goes: a step for every kStepBytes of text,
  // kTextChunk bytes at a time, and a step for every entry it puts into a
  // map or set. A payment that says stop ends the read with the error "Read
  // stopped" (the budget's owner knows why it stopped it). By default the
  // reader pays nothing and never stops.
  void set_budget(StepBudget* budget) {
    budget_ = budget;
    next_pay_ = budget_ ? pos_ + kTextChunk : SIZE_MAX;
  }

  // Reads data whose places nobody asks for: no form is wrapped in a Meta
  // (the host's EDN and read-string, which drop every span, skip making
  // them).
  void drop_spans() { spans_ = false; }

  // Reads map and set literals without making their tries, for a reader
  // whose result is converted at once (read-string): each reads as a list of
  // two, a marker and a vector of its forms in the order of the text (a
  // map's keys and values alternating). No text reads as the marker (a
  // native function), so unfilled_items tells such a list apart from any
  // list read. Nothing about the literals is checked later: an odd map is
  // still an error of the read. Within an anonymous-function literal, a
  // map's forms are only those of the entries the reader's map keeps (see
  // rewrite_anon_args).
  void keep_items_unfilled() { fill_ = false; }
  enum class Unfilled : uint8_t { Map, Set };
  struct UnfilledItems {
    Unfilled kind;
    const Value::Vector* items;
  };
  // The kind and forms of a literal that keep_items_unfilled left as a
  // list; none for any other value.
  static std::optional<UnfilledItems> unfilled_items(const Value& v);
  // The value with every literal in it that keep_items_unfilled left
  // unfilled made as the reader makes it (for the few values that need
  // the reader's own maps and sets: it recurses, as deep as the read went).
  static Value filled(const Value& v);

  // Every top-level form, in order, or the first error.
  Result<std::vector<Value>, Error> read_all();
  // After a read that the budget stopped: the forms it had read, whole or in
  // part, kept for the owner to release where it likes (a long read leaves
  // much behind, and freeing it takes time).
  std::vector<Value> take_stopped_parts() { return std::move(stopped_parts_); }
  // One form wrapped in Meta; "Unexpected EOF" at the end of the text.
  Result<Value, Error> read_form();

 private:
  // The reading functions below give nothing after recording the first
  // error in error_. Every level of nesting passes through next_form,
  // read_unwrapped and one collection, macro or dispatch function, so these
  // keep small stack frames; the heavier leaf work lives in functions that
  // are never inlined into them.
  std::optional<Value> next_form();
  std::optional<Value> read_unwrapped(size_t start);
  std::optional<Value> read_dispatch(size_t start);
  std::optional<Value> read_xpath();
  std::optional<Value> read_string(size_t start);
  std::optional<Value> read_regex(size_t quote);
  std::optional<Value> read_keyword(size_t start);
  std::optional<Value> read_symbol_or_number(size_t start);
  std::optional<Value> read_macro(const char* head);
  // A collection up to its closing character (the opening one consumed;
  // `open` is its offset).
  enum class Coll { List, Vector, Map, Set, AnonFn };
  std::optional<Value> read_coll(Coll kind, size_t open);
  // A list or a vector: its items go straight into the persistent vector,
  // so that a long one is never moved nor rebuilt all at once.
  std::optional<Value> read_seq(Coll kind, size_t open);
  // A map or set literal left unfilled (see keep_items_unfilled).
  std::optional<Value> read_unfilled(Coll kind, size_t open);
  // The items up to the closing character, which is consumed: false on an
  // error or a stop (the items kept when stopped).
  template <class Items>
  bool read_items(Coll kind, size_t open, Items& items);
  std::optional<Value> finish_coll(Coll kind, std::vector<Value>&& items, size_t open);
  bool read_unicode_escape(size_t quote, std::string& out);
  void take_plain_run(std::string& out);

  // Characters up to the next delimiter, which is not consumed.
  std::string read_token();
  // Whitespace (the comma included) and ; comments.
  void skip_whitespace_and_comments();
  // Whitespace, comments and #_ discards with their forms.
  bool skip_ignorable();
  // Consumes one character; nothing at the end of the text. ASCII takes the
  // inline path, other characters are decoded out of line.
  std::optional<char32_t> advance() {
    if (at_end()) return std::nullopt;
    auto b = static_cast<unsigned char>(source_[pos_]);
    if (b >= 0x80) return advance_decoded();
    ++pos_;
    if (b == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return b;
  }
  std::optional<char32_t> peek() const {
    if (at_end()) return std::nullopt;
    auto b = static_cast<unsigned char>(source_[pos_]);
    if (b >= 0x80) return peek_decoded();
    return b;
  }
  std::optional<char32_t> advance_decoded();
  char32_t peek_decoded() const;
  // The byte at pos + off, or 0 past the end.
  char peek_byte(size_t off) const { return pos_ + off < source_.size() ? source_[pos_ + off] : '\0'; }
  bool at_end() const { return pos_ >= source_.size(); }

  // Pays for the text read since the last payment once it reaches
  // kTextChunk bytes: false when the budget stops the read (the error
  // recorded).
  bool keep_going() { return pos_ < next_pay_ || pay_now(); }
  bool pay_now();
  // Records the stop of the read; nothing.
  std::nullopt_t stop();
  // A map or set literal's value, paying for its entries; nothing when the
  // budget stops it (what it holds so far kept with the stopped parts).
  std::optional<Value> make_map(std::vector<Value>&& items);
  std::optional<Value> make_set(std::vector<Value>&& items);
  // Keeps the items of a level that a stop unwinds; nothing.
  std::nullopt_t keep_if_stopped(std::vector<Value>& items);
  std::nullopt_t keep_if_stopped(PVector<Value>& items);

  // Records a reader error (line and column 0) and gives nothing.
  std::nullopt_t fail_at(std::string message, size_t start, size_t end);
  Error take_error();

  std::string_view source_;
  size_t pos_ = 0;
  size_t line_ = 0;
  size_t col_ = 0;
  std::optional<uint32_t> source_id_;
  size_t depth_ = 0;
  std::optional<Error> error_;
  StepBudget* budget_ = nullptr;
  size_t next_pay_ = SIZE_MAX;
  bool stopped_ = false;
  bool spans_ = true;
  bool fill_ = true;
  // The plain quotes and the syntax-quotes around the form being read. A
  // form quoted as data (within no template, whose unquoted parts are code)
  // is never compiled, so no error or macro asks for its place: it is left
  // unwrapped, which spares a large quoted literal a block for every
  // element. Symbols keep theirs, for the errors of an anonymous function's
  // parameters, which reach into quoted data.
  uint32_t quotes_ = 0;
  uint32_t templates_ = 0;
  std::vector<Value> stopped_parts_;
  // The `fn` symbol that heads every anonymous function this reader
  // desugars (made at the first): the rewriting of an enclosing literal
  // knows them by it.
  Value anon_fn_head_;
};

namespace reader {

// Reads a whole text whose spans carry the given source id.
Result<std::vector<Value>, Error> read_str_with_source(std::string_view text, uint32_t source_id);
// Reads a whole text without source id.
Result<std::vector<Value>, Error> read_str(std::string_view text);

// Splits a token at its first '/' when that is neither its first nor its
// last character: (namespace, name); otherwise (none, whole token).
std::pair<std::optional<SharedString>, SharedString> split_namespace(std::string_view token);

// The number a token denotes, none when it is not a number, or the message
// of a malformed number literal.
Result<std::optional<Value>, std::string> parse_number(std::string_view token);

// Greatest common divisor of |a| and |b| (2^63 fits the result type).
uint64_t gcd_i64(int64_t a, int64_t b);
// n/d in lowest terms with the sign on the numerator (d != 0); none when the
// reduced value leaves the 64-bit range (as -9223372036854775808/-1 does).
std::optional<Ratio> reduce_ratio(int64_t n, int64_t d);

// Highest parameter index an anonymous function may use (the largest arity).
inline constexpr uint64_t kMaxAnonFnIndex = 255;

// What the body of an anonymous-function literal uses.
struct AnonFnState {
  uint64_t max_index = 0;
  bool used_percent = false;
  bool used_rest = false;
};

// N for a name made of '%' and one or more ASCII digits (saturating at the
// largest count); none for any other name.
std::optional<uint64_t> parse_percent_index(std::string_view name);

// Rewrites % to %1 and records the parameters a form uses. `where` locates
// the form when it carries no span of its own. A %N beyond kMaxAnonFnIndex
// is an error. A nested anonymous function already desugared (a list of
// three whose head is `head` itself, the very symbol that desugar_anon_fn
// was given, then a parameter vector and a body) is kept as it is and adds
// its parameters to the state, so nested literals cost linear time: a
// written (fn ...) list never has that head, with spans or without. A map
// literal left unfilled (Reader::keep_items_unfilled) keeps only the entries
// the reader's map of it holds, in that map's order: the others are not
// looked at.
Result<Value, Error> rewrite_anon_args(const Value& form, AnonFnState& state, const Span& where, const Value& head);

// The (fn [params] body) form of an anonymous-function literal whose body
// forms are `body`, headed by `head` (a `fn` symbol); `where` is the
// literal's span.
Result<Value, Error> desugar_anon_fn(const List& body, const Span& where, const Value& head);

}  // namespace reader

}  // namespace qv
