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
//   5 str (the next text)   6 Keyword (its index in the keyword table, kws)
//   7 list, 8 dict, 9 frozenset: the item count (ints), then the items
//   16 + n: a record of template n (see below), the template's payloads.
// Texts are one UTF-8 blob, each text followed by a NUL, with each text's
// end (past its NUL) in characters; when no text holds a NUL the ends are
// left out, and the loader splits the blob at the NULs, in one call instead
// of a slice a text. A keyword is an index into the keyword table, which
// the loader fills from the distinct names (the same blob form), their
// hashes and their places in the table, so that a keyword met again is the
// same object. The table is indexed by the
// keyword's interner number less the lowest one written, when those numbers
// are not too far apart (a result's keywords are read in hash order, and
// looking each up in a table of its own would miss the cache at every
// new one); otherwise by the order of the numbers.
//
// Records, small maps with keyword keys repeated over many rows, are where
// a loader that dispatches on every tag spends its time. A map of at most
// kRecordValues values whose keys are all keywords has a shape: its tags,
// its keys and the item counts of the lists, maps and sets in it (a record
// inside it by its template's number). The kPromote-th map of a shape makes
// the shape a template, up to kTemplates of them and one for every
// kRowsPerTemplate maps with a shape written so far (compiling a template
// costs the loader about what building a couple of hundred records tag by
// tag does, which rows of a shape seen a few times would not pay back):
// from then on a map of that
// shape is written as the template's tag alone, with only the payloads of
// its values (ints, floats, texts, keyword values); its keys, its tags and
// its item counts are the template's. Each template is a
// Python expression that builds such a map from the payloads alone (see
// Form::code). A map is first matched against the template of the record
// written last, its payloads written as the match goes: rows of one shape
// are then written once, not tag by tag and again as a record.
//
// Only values of those kinds are taken: a ratio or a regex, a text that is
// not valid UTF-8, or nesting past kDepth, and the caller writes the value
// another way; so does a value with no keyword among its first kProbe
// values (marshal serves plain data better, and it is left at once).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/step_budget.hpp"
#include "embed/runtime_api.hpp"

namespace qv::py {

static_assert(sizeof(unsigned) == sizeof(uint32_t));

class CompactStream {
 public:
  static constexpr uint32_t kDepth = 64;
  static constexpr uint64_t kProbe = 4096;
  static constexpr uint32_t kRecordValues = 64;
  static constexpr uint32_t kTemplates = 240;  // tags 16 to 255
  // Shapes seen once are remembered up to this many; a new shape past
  // them is written tag by tag.
  static constexpr size_t kShapes = 4096;
  static constexpr uint32_t kPromote = 64;
  static constexpr uint64_t kRowsPerTemplate = 512;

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
    kRecord = 16,  // the first template's tag
  };

  struct Texts {
    std::string utf8;
    std::vector<int64_t> ends;  // in characters, from the blob's start
    int64_t chars = 0;
    bool nul = false;  // whether a text holds a NUL
    // False, with nothing added, for a text that is not valid UTF-8.
    bool add(std::string_view s);
    // The ends dropped when the blob splits at its NULs.
    void finish();
  };

  struct Form {
    std::string tags;
    std::vector<int64_t> ints;
    // The keywords' indices into the table, which the loader reads as an
    // array of C unsigned ints.
    std::vector<uint32_t> kws;
    std::vector<double> floats;
    Texts texts;
    Texts names;
    std::vector<int64_t> hashes;
    std::vector<int64_t> places;  // each name's index in the table
    int64_t table_size = 0;
    // Python source defining _templates(k, T, fs), which returns the
    // templates in order, each a function of the ints', floats', texts'
    // and kws' readers building its record: k is the keyword table, T the
    // list of templates, fs frozenset. Empty when no shape repeated.
    std::string code;
    uint64_t values = 0;  // values written
  };
  enum class Failure : uint8_t {
    Stopped,   // the budget said stop
    NotTaken,  // a value the form does not take, or no keyword
  };

  static Result<Form, Failure> of_runtime(const VM& vm, VMValue v, StepBudget* budget);

 private:
  // Where the form's arrays end: a map's start, to which its record form
  // rewrites them, or a failed match returns them.
  struct Mark {
    size_t tags, ints, kws;
  };
  struct FullMark {
    Mark arrays;
    size_t floats, utf8, ends;
    int64_t chars;
    uint64_t values;
    uint32_t depth;
  };
  struct Template {
    std::string shape;
    uint32_t ints = 0;  // the payloads it reads
    uint32_t kws = 0;
  };

  CompactStream(const VM& vm, StepBudget* budget) : vm_(vm), budget_(budget) {}
  bool value(VMValue v);
  bool object(const HeapObject& obj);
  bool map(const VMap& map);
  template <class Items>
  bool items(Tag tag, const Items& xs);
  bool text(std::string_view s);
  bool keyword(uint32_t id);
  void note_keyword(uint32_t id);
  // The map written as a record of the last template, if its shape is that
  // template's; false, with the form as it was, otherwise.
  bool as_last_record(const VMap& map);
  // Match a value or a map against the shape at `at`, writing payloads.
  bool match(VMValue v, const std::string& shape, size_t& at);
  bool match_map(const VMap& map, const std::string& shape, size_t& at);
  template <class Items>
  bool match_items(const Items& xs, const std::string& shape, size_t& at);
  bool paid();
  // The map written since `start`, as a record if its shape is a template.
  void record(const Mark& start);
  // Reads the value at `at` into shape_ and its payloads into the scratch
  // arrays; false when it has no record shape or more than `room` values.
  bool shape(Mark& at, uint32_t& room);
  // The keyword table, and the keywords' indices into it.
  bool keyword_table();
  // The table index of a keyword's number, once the table is made.
  int64_t place(uint32_t id) const;
  // The templates' Python source (Form::code).
  void template_code();
  void expression(const std::string& shape, size_t& at, std::string& code) const;

  const VM& vm_;
  StepBudget* budget_;
  Form out_;
  uint32_t depth_ = 0;
  bool stopped_ = false;
  // The interner numbers of the keywords written, as a bit set.
  std::vector<uint64_t> seen_;
  uint64_t keyword_count_ = 0;
  // The numbers written in ascending order, and the lowest one when the
  // table is indexed by number (see keyword_table).
  std::vector<uint32_t> ids_;
  bool by_number_ = false;
  // Each shape seen: how often, and its template's number once it has one.
  struct Seen {
    uint32_t count = 0;
    uint32_t number = kTemplates;  // none until it is made
  };
  uint64_t rows_ = 0;  // maps with a shape written
  std::unordered_map<std::string, Seen> shapes_;
  std::vector<Template> templates_;
  uint32_t last_ = kTemplates;  // the template last written; none at first
  // The shape and payloads of the map at hand (scratch, kept for their
  // memory).
  std::string shape_;
  std::vector<int64_t> record_ints_;
  std::vector<uint32_t> record_kws_;
};

}  // namespace qv::py
