// Quoted constants and syntax-quote templates.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;

class Quote : public test::CompilerTest {};

// A quoted form, however deeply it nests, becomes one constant loaded by a single Const: '(1 "s"
// 3/4 nil) emits no instruction for its four elements.
TEST_F(Quote, QuotedData) {
  check_code({
      {"'sym", "Const 'sym"},
      {"'ns/sym", "Const 'ns/sym"},
      {"':ns/k", "Const :ns/k"},
      {"'(1 \"s\" 3/4 nil)", "Const (1 \"s\" 3/4 nil)"},
      {"'()", "Const ()"},
      {"'[]", "Const []"},
      {"'{:a [1]}", "Const {:a [1]}"},
      {"'#{a}", "Const #{'a}"},
      {"'#\"x\"", "Const #\"x\""},
  });
}

TEST_F(Quote, CollectionsAreHashConsedStringsAreNot) {
  Compiled c = ok("'[[1] [1] \"s\" \"s\"]");
  // The outer vector is the entry proto's first constant; its elements 0 and 1 are the two [1],
  // elements 2 and 3 the two "s".
  const auto& outer = std::get<SeqData>(*c.unit.heap.get(c.entry_proto().constants.at(0).key()));
  EXPECT_EQ(outer.data[0].key(), outer.data[1].key());
  EXPECT_NE(outer.data[2].key(), outer.data[3].key());
  // An object has a content hash just when it is interned, so the hash marks which of the two
  // kinds of object the heap made.
  EXPECT_TRUE(c.unit.heap.content_hash(outer.data[0].key()));
  EXPECT_FALSE(c.unit.heap.content_hash(outer.data[2].key()));
  // A list and a vector of the same elements stay apart.
  Compiled lv = ok("'[(1) [1]]");
  // Both hold the single element 1, so interning by elements alone would give them one key and
  // turn one into the other.
  const auto& s = std::get<SeqData>(*lv.unit.heap.get(lv.entry_proto().constants.at(0).key()));
  EXPECT_NE(s.data[0].key(), s.data[1].key());
}

// Strings used as map keys or set elements are interned, unlike the vector elements above, because
// a lookup compares heap keys. A plain string object under the key would never match an equal
// string interned later.
TEST_F(Quote, StringKeysAreHashConsedSoLookupsFindThem) {
  Compiled c = ok("'{\"a\" 1}");
  const auto& m = std::get<MapObj>(*c.unit.heap.get(c.entry_proto().constants.at(0).key()));
  ASSERT_EQ(m.map.size(), 1u);
  HeapKey key = m.map.begin()->first.key();
  EXPECT_TRUE(c.unit.heap.content_hash(key));
  EXPECT_EQ(c.unit.heap.intern_string("a"), key);
  Compiled s = ok("'#{\"a\"}");
  const auto& set = std::get<SetObj>(*s.unit.heap.get(s.entry_proto().constants.at(0).key()));
  EXPECT_EQ(s.unit.heap.intern_string("a"), set.set.begin()->key());
}

TEST_F(Quote, UnquotableValues) {
  // The form is built by hand around an atom. The atom alone carries a span, so the start of 6
  // checked below can only come from it.
  Value atom = Value::meta(Value::atom(std::make_shared<SourceAtom>(Value())), Span{6, 9, 0, 6, {}});
  auto r = compile_form(test::list({test::sym("quote"), test::list({Value::integer(1), atom})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported expression: cannot quote this value");
  ASSERT_TRUE(r.error().span);
  EXPECT_EQ(r.error().span->start, 6u);
}

TEST_F(Quote, SyntaxQuote) {
  // Without a splice, the elements are pushed and one MakeList or MakeVector takes them all. With
  // a splice the length is unknown until run time, so the code starts from an empty list and
  // concatenates each piece onto it, pushing the arguments before concat itself. For `(a ~@nil b)
  // the pieces are (a), nil and (b), and joining nil adds nothing. A vector template takes the
  // same path and ends with a call to vec.
  check_code({
      {"`x", "Const 'x"},
      {"`ns/sym", "Const 'ns/sym"},
      {"`()", "MakeList 0"},
      {"`[]", "MakeVector 0"},
      {"`(f ~x)", "Const 'f; GetGlobal 'x; MakeList 2"},
      {"`[a ~(+ 1 2)]", "Const 'a; Const 1; Const 2; Add; MakeVector 2"},
      {"`~x", "GetGlobal 'x"},
      // Maps, sets and scalars are data, unquotes inside them included.
      {"`{:k ~x}", "Const {:k ('unquote 'x)}"},
      {"`#{1}", "Const #{1}"},
      {"`(a ~@nil b)",
       "MakeList 0; Const 'a; MakeList 1; GetGlobal 'concat; Call 2; Const nil; GetGlobal 'concat; Call 2; "
       "Const 'b; MakeList 1; GetGlobal 'concat; Call 2"},
      {"`[1 ~@xs]",
       "MakeList 0; Const 1; MakeList 1; GetGlobal 'concat; Call 2; GetGlobal 'xs; GetGlobal 'concat; Call 2; "
       "GetGlobal 'vec; Call 1"},
  });
}

TEST_F(Quote, Gensyms) {
  // The counter advances once per new name: a# takes 1, b# takes 2, and each later use gets the
  // symbol first made. The binding and its uses would otherwise come apart.
  EXPECT_EQ(code("`(let [a# 1 b# a#] b#)"),
            "Const 'let; Const 'a__1__auto; Const 1; Const 'b__2__auto; Const 'a__1__auto; MakeVector 4; "
            "Const 'b__2__auto; MakeList 3");
  // Each syntax-quote form counts from 1 again; a namespace is dropped.
  EXPECT_EQ(code("[`a# `ns/a# `(b# ~`c#)]"),
            "Const 'a__1__auto; Const 'a__1__auto; Const 'b__1__auto; Const 'c__1__auto; MakeList 2; MakeVector 3");
}

TEST_F(Quote, UnquotedExpressionsAreOperands) {
  // Inside the template the match returns into the list.
  Compiled c = ok("(fn [v] `(f ~(match v _ 1)))");
  // Proto 1 is the function. Its match result is still needed by the list being built, so a tail
  // call there would return from the function before MakeList runs.
  EXPECT_EQ(count_op(c.proto(1), OpCode::TailCall), 0u);
  // A template that is itself an unquote stands where the syntax-quote does.
  Compiled t = ok("(fn [v] `~(match v _ 1))");
  // Nothing remains to be done after this match, so it stays in tail position.
  EXPECT_EQ(count_op(t.proto(1), OpCode::TailCall), 1u);
}

TEST_F(Quote, Errors) {
  // For syntax-quote itself the piece of text given is the head symbol, for a bad unquote the
  // whole inner form. At the top of a template ~@ has no list to splice into.
  check_errors({
      {"(syntax-quote)", "invalid syntax: syntax-quote expects exactly 1 argument", "syntax-quote"},
      {"(syntax-quote a b)", "invalid syntax: syntax-quote expects exactly 1 argument", "syntax-quote"},
      {"`~@xs", "invalid syntax: unquote-splicing not in list context", "~@xs"},
      {"`(a (unquote))", "invalid syntax: unquote expects 1 argument", "(unquote)"},
      {"`(a (unquote x y))", "invalid syntax: unquote expects 1 argument", "(unquote x y)"},
      {"`(a (unquote-splicing))", "invalid syntax: unquote-splicing expects 1 argument", "(unquote-splicing)"},
      {"`[(unquote-splicing a b)]", "invalid syntax: unquote-splicing expects 1 argument",
       "(unquote-splicing a b)"},
  });
}

// Quoted data is read without places below its outermost form: an error
// deep inside it reports the place of the nearest form that has one.
TEST_F(Quote, AnErrorInDataWithoutPlacesTakesTheNearestPlace) {
  const Span outer{10, 5000, 2, 4, 7};
  Value deep = Value::integer(1);
  // Each pass wraps the value in one more vector, 1100 levels in all, which is past the nesting
  // limit. None of these levels has a place of its own.
  for (int i = 0; i < 1100; ++i) deep = test::vec({std::move(deep)});
  Value form = Value::meta(test::list({test::sym("quote"), Value::meta(std::move(deep), outer)}), Span{9, 5001, 2, 3, 7});
  auto r = compile_form(form);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid syntax: form nested too deeply");
  // Both the quoted data and the whole quote form have a span; the inner one is nearer to the
  // failure and wins.
  EXPECT_EQ(r.error().span, outer);
}

TEST_F(Quote, ElementCountLimits) {
  // One element more than a template may have: 65536 fails, and after pop_back the list of 65535
  // compiles.
  std::vector<Value> items(65536, Value::integer(1));
  // The limit is tested on templates because their elements become operands that one instruction
  // must count, while quoted data is a single constant.
  auto sq = [](Value v) { return test::list({test::sym("syntax-quote"), std::move(v)}); };
  EXPECT_EQ(compile_form(sq(test::list(items))).error().to_string(), "invalid syntax: list too large");
  EXPECT_EQ(compile_form(sq(test::vec(items))).error().to_string(), "invalid syntax: vector too large");
  items.pop_back();
  EXPECT_TRUE(compile_form(sq(test::list(items))));
}

}  // namespace
}  // namespace qv
