#include "natives/xpath.hpp"

#include <vector>

#include "base/text.hpp"
#include "natives/args.hpp"
#include "natives/optics_natives.hpp"
#include "natives/xpath_chars.hpp"
#include "vm/vm.hpp"

namespace qv::xpath {

namespace {

std::unexpected<VMError> parse_error(std::string_view text) { return fail(VMError::value_error(std::string(text))); }

bool is_digit(std::optional<char32_t> c) { return c && *c >= U'0' && *c <= U'9'; }

bool is_identifier_char(char32_t c) {
  return c == U'-' || c == U'?' || c == U'_' || is_alphabetic(c) || is_numeric(c);
}

OpticKind compose(std::vector<HeapKey> steps) { return optic::Compose{std::move(steps)}; }

}  // namespace

// At the end of the text this is nullopt, which equals no character, so tests such as peek() !=
// U'/' also cover running out of input.
std::optional<char32_t> Parser::peek() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return text::decode_utf8(text_, pos_).cp;
}

void Parser::advance() {
  if (pos_ < text_.size()) pos_ += text::decode_utf8(text_, pos_).len;
}

void Parser::skip_whitespace() {
  while (auto c = peek()) {
    if (!text::is_white_space(*c)) break;
    advance();
  }
}

std::string_view Parser::parse_identifier() {
  size_t start = pos_;
  while (auto c = peek()) {
    if (!is_identifier_char(*c)) break;
    advance();
  }
  return text_.substr(start, pos_ - start);
}

// The new object is pinned at once, because until its parent is stored nothing but a local key
// refers to it.
HeapKey Parser::store(OpticKind k) { return ctx_.pin(VMValue::heap(ctx_.vm.alloc(std::move(k)))).key(); }

HeapKey Parser::keyword_box(std::string_view name) {
  VMValue kw = VMValue::keyword(ctx_.vm.interner.intern(name));
  return ctx_.pin(VMValue::heap(ctx_.vm.alloc(KeyBox{kw}))).key();
}

Result<VMValue, VMError> Parser::parse() {
  skip_whitespace();
  if (peek() != U'/') return parse_error("xpath must start with /");
  advance();
  std::vector<OpticKind> segments;
  if (pos_ < text_.size()) {
    for (;;) {
      skip_whitespace();
      // Tested before parse_segment, whose '*' case would take the first star alone and make an
      // Each.
      if (next_is("**")) {
        pos_ += 2;
        segments.push_back(optic::Deep{});
      } else if (peek() && peek() != U'/') {
        auto s = parse_segment();
        if (!s) return fail(s.error());
        segments.push_back(std::move(*s));
      }
      skip_whitespace();
      if (peek() != U'/') break;  // what follows is ignored
      advance();
      if (pos_ >= text_.size()) break;
    }
  }
  // A single segment is returned as it is, without a Compose around it. The path "/" has no
  // segments and gives a Compose with no steps.
  if (segments.size() == 1) return VMValue::heap(store(std::move(segments[0])));
  std::vector<HeapKey> steps;
  for (OpticKind& s : segments) steps.push_back(store(std::move(s)));
  return VMValue::heap(store(compose(std::move(steps))));
}

Result<OpticKind, VMError> Parser::parse_segment() {
  skip_whitespace();
  auto c = peek();
  if (c == U'*') {
    advance();
    return with_predicate(optic::Each{});
  }
  if (c == U'@') {
    advance();
    if (next_is("keys")) {
      pos_ += 4;
      return optic::Keys{};
    }
    return optic::Vals{};
  }
  if (is_digit(c) || c == U'-' || c == U':') return parse_index_or_slice();
  if (c == U'#') {
    advance();
    std::string_view name = parse_identifier();
    if (peek() != U'=') return parse_error("expected '=' after #identifier in xpath");
    advance();
    auto lit = parse_literal();
    if (!lit) return fail(lit.error());
    // #id=x searches all depths for the first value whose id equals x: First over a Compose of
    // Deep and Compare.
    HeapKey deep = store(optic::Deep{});
    HeapKey test = store(optic::Compare{keyword_box(name), CompareOp::Eq, *lit});
    return optic::First{store(compose({deep, test}))};
  }
  std::string_view name = parse_identifier();
  return with_predicate(optic::Key{keyword_box(name)});
}

Result<OpticKind, VMError> Parser::with_predicate(OpticKind segment) {
  // The bracket has to follow the segment directly; white space is not skipped here.
  if (peek() != U'[') return segment;
  HeapKey head = store(std::move(segment));
  auto p = parse_predicate();
  if (!p) return p;
  return compose({head, store(std::move(*p))});
}

// "2" gives Index 2, "2:5" gives Slice 2 to 5, and ":3" gives a Slice with no start.
Result<OpticKind, VMError> Parser::parse_index_or_slice() {
  std::optional<int64_t> a = parse_optional_number();
  OpticKind k;
  if (peek() == U':') {
    advance();
    std::optional<int64_t> b = parse_optional_number();
    k = optic::Slice{a, b};
  } else if (a) {
    k = optic::Index{*a};
  } else {
    return parse_error("expected number in xpath");
  }
  return with_predicate(std::move(k));
}

std::optional<int64_t> Parser::parse_optional_number() {
  size_t start = pos_;
  if (peek() == U'-') advance();
  while (is_digit(peek())) advance();
  if (pos_ == start) return std::nullopt;
  return text::parse_int(text_.substr(start, pos_ - start));
}

Result<OpticKind, VMError> Parser::parse_predicate() {
  advance();  // "["
  skip_whitespace();
  auto c = peek();
  OpticKind p;
  if (c == U'!') {
    advance();
    if (peek() != U':') return parse_error("expected : after ! in predicate");
    advance();
    p = optic::FalsyKey{keyword_box(parse_identifier())};
  } else if (c == U':') {
    advance();
    p = optic::Filtered{keyword_box(parse_identifier())};
  } else if (c == U'.') {
    advance();
    std::string_view name = parse_identifier();
    skip_whitespace();
    auto op = parse_operator();
    if (!op) return fail(op.error());
    skip_whitespace();
    auto lit = parse_literal();
    if (!lit) return fail(lit.error());
    p = optic::Compare{keyword_box(name), *op, *lit};
  } else {
    return parse_error("unsupported predicate syntax");
  }
  skip_whitespace();
  if (peek() != U']') return parse_error("expected ] after predicate");
  advance();
  return p;
}

Result<CompareOp, VMError> Parser::parse_operator() {
  struct Op {
    std::string_view text;
    CompareOp op;
  };
  // Longer operators come before their prefixes. With ">" first, ">=10" would match it and leave
  // "=10", which is no literal.
  static constexpr Op kOps[] = {{">=", CompareOp::Gte}, {">", CompareOp::Gt}, {"<=", CompareOp::Lte},
                                {"<", CompareOp::Lt},   {"=", CompareOp::Eq}, {"!=", CompareOp::Neq}};
  for (const Op& o : kOps) {
    if (next_is(o.text)) {
      pos_ += o.text.size();
      return o.op;
    }
  }
  if (peek() == U'!') return parse_error("expected = after !");
  return parse_error("expected comparison operator");
}

Result<VMValue, VMError> Parser::parse_literal() {
  auto c = peek();
  if (c == U'"') {
    advance();
    size_t start = pos_, end = text_.find('"', start);
    // Without a closing quote the string runs to the end of the text. There are no escapes, so a
    // string can't contain a quote.
    if (end == std::string_view::npos) end = text_.size();
    pos_ = end < text_.size() ? end + 1 : end;
    return ctx_.pin(ctx_.vm.alloc_string(text_.substr(start, end - start)));
  }
  if (c == U'-' || is_digit(c)) {
    size_t start = pos_;
    if (c == U'-') advance();
    while (is_digit(peek())) advance();
    // The dot alone decides the type: "10" is an integer, "10.0" a float.
    bool fraction = peek() == U'.';
    if (fraction) {
      advance();
      while (is_digit(peek())) advance();
    }
    std::string_view num = text_.substr(start, pos_ - start);
    if (fraction) {
      auto d = text::parse_float(num);
      if (!d) return parse_error("invalid float");
      return VMValue::floating(*d);
    }
    auto i = text::parse_int(num);
    if (!i) return parse_error("invalid integer");
    return VMValue::integer(*i);
  }
  // A bare word is a string too: [.type=book] means the same as [.type="book"].
  if (c && (*c == U'_' || is_alphabetic(*c))) return ctx_.pin(ctx_.vm.alloc_string(parse_identifier()));
  return parse_error("expected literal value");
}

}  // namespace qv::xpath

namespace qv {

// (xpath text): a new optic read from the path text.
NativeResult native_xpath(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  const SharedString* s = vm.string_of(args[0]);
  if (!s) return type_error("xpath requires a string");
  // Names cut out by the parser are views into this text, so it has to outlive the parse call.
  SharedString text = *s;  // the parser allocates; its own copy of the text
  optics::Ctx ctx(vm, args);
  return xpath::Parser(ctx, text.view()).parse();
}

}  // namespace qv
