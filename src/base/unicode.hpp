// Unicode character data: full case mapping of UTF-8 text (the unconditional
// special casings included, and the final form of capital sigma), and the
// character sets that the regular-expression classes \d, \w and \s stand for.
// The tables come from scripts/gen_unicode_tables.py.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "base/step_budget.hpp"

namespace qv::unicode {

// A closed range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Full upper-case and lower-case mappings of a text; a character may map to
// several ("ß" upper-cases to "SS"). Lower-casing turns a capital sigma that
// ends a word into the final small sigma. Invalid UTF-8 decodes as U+FFFD.
// A budget, if given, is paid for the text as it goes (StepBudget);
// stopped, the mapping ends with a partial text.
std::string to_upper(std::string_view s, StepBudget* budget = nullptr);
std::string to_lower(std::string_view s, StepBudget* budget = nullptr);

// Sorted, disjoint ranges: decimal digits (general category Nd), word
// characters (Alphabetic, marks, decimal digits, connector punctuation, join
// controls) and white space (the White_Space property).
std::span<const CodeRange> decimal_digit_ranges();
std::span<const CodeRange> word_char_ranges();
std::span<const CodeRange> white_space_ranges();

}  // namespace qv::unicode
