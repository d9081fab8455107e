// CompactStream: a runtime value written in a compact form that Python code
// turns into the same objects as runtime_to_py gives (see pypy_side.hpp for
// the loader). Under PyPy a large result holding keywords is built so: the
// pickle loader would dispatch opcode by opcode, and marshal cannot make a
// Keyword.
//
// The form is a stream of one-byte tags, one per value in the order the
// loader visits them (a map's key before its value), with the values'
// payloads apart, each array read in order:
//   0 None   1 True   2 False   3 int (ints)   4 float (floats)
//   5 str (the next text)   6 Keyword (its index in the keyword table, ints)
//   7 list, 8 dict, 9 frozenset: the item count (ints), then the items.
// Texts are one UTF-8 blob with each text's end in characters. A keyword is
// an index into the keyword table, which the loader fills from the distinct
// names (the same blob form), their hashes and their places in the table, so
// that a keyword met again is the same object. The table is indexed by the
// keyword's interner number less the lowest one written, when those numbers
// are not too far apart (a result's keywords are read in hash order, and
// looking each up in a table of its own would miss the cache at every
// new one); otherwise by the order of the numbers.
//
// Only values of those kinds are taken: a ratio or a regex, a text that is
// not valid UTF-8, or nesting past kDepth, and the caller writes the value
// another way; so does a value with no keyword among its first kProbe
// values (marshal serves plain data better, and it is left at once).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/step_budget.hpp"
#include "embed/runtime_api.hpp"

namespace qv::py {

class CompactStream {
 public:
  static constexpr uint32_t kDepth = 64;
  static constexpr uint64_t kProbe = 4096;

  enum Tag : char {
    kNone = 0,
    kTrue = 1,
    kFalse = 2,
    kInt = 3,
    kFloat = 4,
    kText = 5,
    kKeyword = 6,
    kList = 7,
    kDict = 8,
    kFrozenset = 9,
  };

  struct Texts {
    std::string utf8;
    std::vector<int64_t> ends;  // in characters, from the blob's start
    int64_t chars = 0;
    // False, with nothing added, for a text that is not valid UTF-8.
    bool add(std::string_view s);
  };

  struct Form {
    std::string tags;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    Texts texts;
    Texts names;
    std::vector<int64_t> hashes;
    std::vector<int64_t> places;  // each name's index in the table
    int64_t table_size = 0;
    uint64_t values = 0;  // values written
  };
  enum class Failure : uint8_t {
    Stopped,   // the budget said stop
    NotTaken,  // a value the form does not take, or no keyword
  };

  static Result<Form, Failure> of_runtime(const VM& vm, VMValue v, StepBudget* budget);

 private:
  CompactStream(const VM& vm, StepBudget* budget) : vm_(vm), budget_(budget) {}
  bool value(VMValue v);
  bool object(const HeapObject& obj);
  template <class Items>
  bool items(Tag tag, const Items& xs);
  bool text(std::string_view s);
  bool keyword(uint32_t id);
  // The keyword table, and the keywords' indices into it.
  bool keyword_table();

  const VM& vm_;
  StepBudget* budget_;
  Form out_;
  uint32_t depth_ = 0;
  bool stopped_ = false;
  // The interner numbers of the keywords written, as a bit set, and where
  // in ints each keyword's number was written.
  std::vector<uint64_t> seen_;
  std::vector<size_t> keyword_slots_;
  uint64_t keyword_count_ = 0;
};

}  // namespace qv::py
