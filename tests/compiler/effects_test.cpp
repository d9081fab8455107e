// Handler clauses and handler functions: which ones the machine may run in
// place, as the compiler marks their prototypes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

struct Marking {
  const char* form;
  bool in_place;        // every branch resumes: calls of k compile to their argument
  bool by_tail_call;    // k is read only to be called with one argument in tail position
};

void PrintTo(const Marking& m, std::ostream* os) { *os << m.form; }

class TailResumption : public test::CompilerTest, public ::testing::WithParamInterface<Marking> {};

// The prototype of the form's function or clause: the one of arity 2.
TEST_P(TailResumption, MarksThePrototype) {
  const Marking& m = GetParam();
  test::Compiled c = ok(m.form);
  const Prototype* found = nullptr;
  for (size_t i = 0; i < c.unit.prototypes.size(); ++i)
    if (i != c.entry && c.proto(i).arity == 2) found = &c.proto(i);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->resumes_in_place, m.in_place);
  EXPECT_EQ(found->resumes_by_tail_call, m.by_tail_call);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TailResumption,
    ::testing::Values(
        // Functions: the calls stay calls; the code shows that they are in tail.
        Marking{"(fn [v k] (k v))", false, true},
        Marking{"(fn [v k] (do (+ v 1) (k v)))", false, true},
        Marking{"(fn [v k] (let [w (* v 2)] (k w)))", false, true},
        Marking{"(fn [v k] (if v (k 1) (k 2)))", false, true},
        Marking{"(fn [v k] (if v (k 1) :stop))", false, true},
        Marking{"(fn [v k] (loop [i 0] (if (< i 3) (recur (+ i 1)) (k i))))", false, true},
        Marking{"(fn f [v k] (if v (f nil k) (k 1)))", false, false},
        Marking{"(fn [v k] :never)", false, false},
        Marking{"(fn [v k] (+ 1 (k v)))", false, false},
        Marking{"(fn [v k] (k (k v)))", false, false},
        Marking{"(fn [v k] (do (k v) :after))", false, false},
        Marking{"(fn [v k] [(k v)])", false, false},
        Marking{"(fn [v k] (k))", false, false},
        Marking{"(fn [v k] (k v v))", false, false},
        Marking{"(fn [v k] (let [j k] (j v)))", false, false},
        Marking{"(fn [v k] ((fn [] (k v))))", false, false},
        Marking{"(fn [v k] (if (k v) 1 2))", false, false},
        Marking{"(fn [v k] (with-handler [E] (k v) :handle (op [x j] (j x))))", false, false},
        Marking{"(fn [k v] (k v))", false, false},
        Marking{"(fn [v k & more] (k v))", false, false},
        Marking{"(fn [v k :when v] (k v))", false, false},
        Marking{"(fn [[a b] k] (k a))", false, false},
        // Clauses: resuming everywhere compiles k away; stopping somewhere
        // keeps the calls.
        Marking{"(with-handler [E] (f) :handle (op [x k] (k x)))", true, false},
        Marking{"(with-handler [E] (f) :handle (op [x k] (if x (k 1) (let [y 2] (k y)))))", true, false},
        Marking{"(with-handler [E] (f) :handle (op [x k] (if x :stop (k x))))", false, true},
        Marking{"(with-handler [E] (f) :handle (op [x k] (* 2 (k x))))", false, false},
        Marking{"(with-handler [E] (f) :handle (op [x k] x))", false, false}));

}  // namespace
}  // namespace qv
