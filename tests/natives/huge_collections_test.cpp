// Natives on the longest collections allowed, built cheaply through shared
// structure (a vector concatenated with itself doubles in one step). The
// natives that make a collection longer refuse to pass the count; those that
// look at a place, cut, or add a few elements answer with 64-bit index
// arithmetic at either end. The natives that visit every element take time
// in proportion to the count and are not run here.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native_test_util.hpp"
#include "natives/coll.hpp"

namespace qv::testing {
namespace {

class HugeCollectionTest : public NativeTest {
 protected:
  HugeCollectionTest() {
    // kMaxBuiltElements ones, from doubled pieces.
    VVec piece{I(1)};
    for (uint64_t bits = kMaxBuiltElements; bits != 0; bits >>= 1) {
      if (bits & 1) data = data.concat(piece);
      piece = piece.concat(piece);
    }
    data = data.set(0, I(0)).set(data.size() - 1, I(9));
    hv = vm.make_seq(data, SeqKind::Vector);
    hl = vm.make_seq(data, SeqKind::List);
    n = static_cast<int64_t>(data.size());
  }

  // The readable form of a result that is not itself huge: its count for a
  // sequence, in the form "#count".
  std::string outcome(std::string_view native, std::vector<VMValue> args) {
    NativeResult r = call(native, std::move(args));
    if (!r) return "error: " + r.error().display();
    if (const SeqData* s = vm.seq_of(*r); s && s->data.size() > 8) return "#" + std::to_string(s->data.size());
    return pr(*r);
  }

  VVec data;
  VMValue hv, hl;
  int64_t n = 0;
};

TEST_F(HugeCollectionTest, NativesAtTheLargestCount) {
  ASSERT_EQ(static_cast<uint64_t>(n), kMaxBuiltElements);
  const std::string all = "#" + std::to_string(n), less1 = "#" + std::to_string(n - 1);
  const std::string too_large = "error: Value error: collection too large";
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  struct Row {
    std::string native;
    std::vector<VMValue> args;
    std::string expected;
  };
  std::vector<Row> rows = {
      // Growing past the count.
      {"concat", {hl, hv}, too_large},
      {"concat", {hv, nil(), vec({I(1)})}, too_large},
      {"concat", {hv, list({})}, all},
      {"conj", {hv, I(1)}, too_large},
      {"conj", {hl, I(1)}, too_large},
      {"cons", {I(1), hv}, too_large},
      {"into", {hv, vec({I(1)})}, too_large},
      {"into", {vec({I(1)}), hl}, too_large},
      {"into", {hv, hv}, too_large},
      {"into", {hv, nil()}, all},
      {"repeat", {I(n + 1), I(1)}, "error: Value error: repeat count too large"},
      {"range", {I(n + 1)}, "error: Value error: range too large"},
      {"range", {I(lo), I(hi)}, "error: Value error: range too large"},
      // Places at either end and out of range.
      {"count", {hv}, std::to_string(n)},
      {"nth", {hv, I(n - 1)}, "9"},
      {"nth", {hl, I(n - 1)}, "9"},
      {"nth", {hv, I(n), K("none")}, ":none"},
      {"nth", {hv, I(lo), K("none")}, ":none"},
      {"nth", {hv, I(hi), K("none")}, ":none"},
      {"get", {hv, I(n - 1)}, "9"},
      {"get", {hv, I(lo)}, "nil"},
      {"get", {hv, I(hi)}, "nil"},
      {"contains?", {hv, I(n - 1)}, "true"},
      {"contains?", {hv, I(n)}, "false"},
      {"first", {hl}, "0"},
      {"last", {hl}, "9"},
      {"empty?", {hv}, "false"},
      {"assoc", {hv, I(n - 1), I(5)}, all},
      {"assoc", {hv, I(n), I(5)}, "error: Value error: vector index out of bounds"},
      {"assoc", {hv, I(lo), I(5)}, "error: Value error: vector index out of bounds"},
      // Cutting.
      {"rest", {hv}, less1},
      {"seq", {hv}, all},
      {"vec", {hl}, all},
      {"take", {I(2), hv}, "[0 1]"},
      {"take", {I(hi), hv}, all},
      {"take", {I(lo), hv}, "[]"},
      {"drop", {I(n - 2), hv}, "[1 9]"},
      {"drop", {I(hi), hl}, "()"},
      {"drop", {I(lo), hv}, all},
      {"drop-last", {I(n - 1), hv}, "[0]"},
      {"drop-last", {I(lo), hv}, "[]"},
      {"drop-last", {I(hi), hv}, "[]"},
      {"__subvec", {hv, I(n - 2)}, "[1 9]"},
      {"__subvec", {hv, I(n - 1), I(hi)}, "[9]"},
      {"__subvec", {hv, I(lo)}, "[]"},
      {"__subvec", {hv, I(0), I(-1)}, all},
      {"__subvec", {hv, I(hi), I(lo)}, "[]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.native);
    EXPECT_EQ(outcome(r.native, r.args), r.expected);
  }
}

// Optics give a place by an index from either end or a slice; the index
// arithmetic holds for any 64-bit index.
TEST_F(HugeCollectionTest, OpticsAtBothEnds) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  auto idx = [&](int64_t i) { return *call("_idx", {I(i)}); };
  auto slice = [&](VMValue from, VMValue to) { return *call("_slice", {from, to}); };
  struct Row {
    std::string native;
    std::vector<VMValue> args;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"view", {idx(-1), hv}, "9"},
      {"view", {idx(-n), hv}, "0"},
      {"view", {idx(-n - 1), hv}, "nil"},
      {"view", {idx(n), hv}, "nil"},
      {"view", {idx(lo), hv}, "nil"},
      {"view", {idx(hi), hv}, "nil"},
      {"view-all", {slice(I(-3), nil()), hv}, "[1 1 9]"},
      {"view-all", {slice(I(lo), I(2)), hv}, "[0 1]"},
      {"view-all", {slice(I(n - 1), I(hi)), hv}, "[9]"},
      {"view-all", {slice(I(hi), nil()), hv}, "[]"},
      {"view-all", {slice(I(-2), I(lo)), hv}, "[]"},
      {"sett", {idx(-1), I(7), hv}, "#" + std::to_string(n)},
      {"sett", {idx(lo), I(7), hv}, "#" + std::to_string(n)},
      {"sett", {slice(I(-2), nil()), I(7), hv}, "#" + std::to_string(n)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.native + " " + std::to_string(&r - rows.data()));
    EXPECT_EQ(outcome(r.native, r.args), r.expected);
  }
  NativeResult set_last = call("sett", {idx(-1), I(7), hv});
  ASSERT_TRUE(set_last.has_value());
  EXPECT_EQ(pr(vm.seq_of(*set_last)->data.back()), "7");
}

}  // namespace
}  // namespace qv::testing
