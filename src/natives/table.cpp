#include "natives/native_table.hpp"

#include <array>
#include <string>

#include "natives/natives.hpp"
#include "natives/read_string.hpp"
#include "natives/regex_natives.hpp"
#include "natives/sorting.hpp"
#include "natives/strings.hpp"

namespace qv {
namespace {

// Placeholder for a row whose native is not built yet.
template <size_t Row>
NativeResult unavailable(VM&, NativeArgs);

const std::array<NativeEntry, kNativeCount>& rows() {
  static const std::array<NativeEntry, kNativeCount> table = {{
      {"nth", "Coll a × Int -> a\nReturns element at index.", native_nth},  // 0
      {"first", "Coll a -> a | Nil\nReturns the first element.", native_first},  // 1
      {"rest", "Coll a -> Coll a\nReturns all but the first element.", native_rest},  // 2
      {"cons", "a × Coll a -> List a\nPrepends element to collection.", native_cons},  // 3
      {"conj", "Coll a × a -> Coll a\nAdds element to collection.", unavailable<4>},  // 4
      {"count", "Coll a -> Int\nReturns number of elements.", unavailable<5>},  // 5
      {"empty?", "Coll a -> Bool\nTrue if collection has no elements.", unavailable<6>},  // 6
      {"seq", "Coll a -> List a | Nil\nCoerces to seq; nil if empty.", unavailable<7>},  // 7
      {"get", "Coll a × k -> a | Nil\nLooks up key in collection.", native_get},  // 8
      {"assoc", "Map k v × k × v -> Map k v\nAssociates key with value.", unavailable<9>},  // 9
      {"dissoc", "Map k v × k -> Map k v\nRemoves key from map.", unavailable<10>},  // 10
      {"keys", "Map k v -> Vector k\nReturns keys of map.", unavailable<11>},  // 11
      {"vals", "Map k v -> Vector v\nReturns values of map.", unavailable<12>},  // 12
      {"contains?", "Coll a × a -> Bool\nTrue if collection contains key.", unavailable<13>},  // 13
      {"atom", "a -> Atom a\nCreates a mutable reference.", unavailable<14>},  // 14
      {"deref", "Atom a -> a\nReturns current value of atom.", unavailable<15>},  // 15
      {"reset!", "Atom a × a -> a\nSets atom to new value.", unavailable<16>},  // 16
      {"swap!", "Atom a × (a -> a) -> a\nApplies f to atom value and sets result.", unavailable<17>},  // 17
      {"+", "Num ... -> Num\nAddition.", unavailable<18>},  // 18
      {"-", "Num ... -> Num\nSubtraction.", unavailable<19>},  // 19
      {"*", "Num ... -> Num\nMultiplication.", unavailable<20>},  // 20
      {"/", "Num × Num -> Num\nDivision.", unavailable<21>},  // 21
      {"=", "a × a -> Bool\nEquality.", unavailable<22>},  // 22
      {"<", "Num × Num -> Bool\nLess than.", unavailable<23>},  // 23
      {"<=", "Num × Num -> Bool\nLess than or equal.", unavailable<24>},  // 24
      {">", "Num × Num -> Bool\nGreater than.", unavailable<25>},  // 25
      {">=", "Num × Num -> Bool\nGreater than or equal.", unavailable<26>},  // 26
      {"nil?", "a -> Bool\nTrue if nil.", unavailable<27>},  // 27
      {"number?", "a -> Bool\nTrue if number.", unavailable<28>},  // 28
      {"string?", "a -> Bool\nTrue if string.", unavailable<29>},  // 29
      {"keyword?", "a -> Bool\nTrue if keyword.", unavailable<30>},  // 30
      {"symbol?", "a -> Bool\nTrue if symbol.", unavailable<31>},  // 31
      {"fn?", "a -> Bool\nTrue if function.", unavailable<32>},  // 32
      {"list?", "a -> Bool\nTrue if list.", unavailable<33>},  // 33
      {"vector?", "a -> Bool\nTrue if vector.", unavailable<34>},  // 34
      {"map?", "a -> Bool\nTrue if map.", unavailable<35>},  // 35
      {"set?", "a -> Bool\nTrue if set.", unavailable<36>},  // 36
      {"coll?", "a -> Bool\nTrue if collection.", unavailable<37>},  // 37
      {"seq?", "a -> Bool\nTrue if sequential.", unavailable<38>},  // 38
      {"ratio?", "a -> Bool\nTrue if ratio.", unavailable<39>},  // 39
      {"str", "a ... -> String\nConcatenates arguments as strings.", native_str},  // 40
      {"subs", "String × Int -> String\nSubstring from index.", native_subs},  // 41
      {"string-length", "String -> Int\nReturns length of string.", native_string_length},  // 42
      {"pr-str", "a ... -> String\nPrint-readable string representation.", native_pr_str},  // 43
      {"re-pattern", "String -> Regex\nCompiles a regex pattern.", native_re_pattern},  // 44
      {"re-find", "Regex × String -> String | Nil\nFinds first match.", native_re_find},  // 45
      {"re-matches", "Regex × String -> String | Nil\nFull-string match.", native_re_matches},  // 46
      {"re-seq", "Regex × String -> Vector String\nAll matches as vector.", native_re_seq},  // 47
      {"view", "Optic s a × s -> a\nReads value at optic focus.", unavailable<48>},  // 48
      {"view-all", "Optic s a × s -> Vector a\nReads all values at optic foci.", unavailable<49>},  // 49
      {"over", "Optic s a × (a -> a) × s -> s\nApplies f at optic focus.", unavailable<50>},  // 50
      {"sett", "Optic s a × a × s -> s\nSets value at optic focus.", unavailable<51>},  // 51
      {"*>", "Optic s a × Optic a b -> Optic s b\nComposes optics left-to-right.", unavailable<52>},  // 52
      {"<*", "Optic a b × Optic s a -> Optic s b\nComposes optics right-to-left.", unavailable<53>},  // 53
      {"_idx", "Int -> Optic (Vector a) a\nFocuses on index in vector.", unavailable<54>},  // 54
      {"filtered", "(a -> Bool) -> Optic (Vector a) a\nTraversal over matching elements.", unavailable<55>},  // 55
      {"_slice", "Int × Int -> Optic (Vector a) (Vector a)\nFocuses on a sub-range.", unavailable<56>},  // 56
      {"_when", "(a -> Bool) -> Optic a a\nFocuses when predicate holds.", unavailable<57>},  // 57
      {"_first", "Optic s a -> Optic s a\nFocuses on first match of traversal.", unavailable<58>},  // 58
      {"lens", "(s -> a) × (s × a -> s) -> Optic s a\nCreates a lens from getter and setter.", unavailable<59>},  // 59
      {"xpath", "String -> Optic s a\nCreates optic from XPath-like path.", unavailable<60>},  // 60
      {"println", "a ... -> <console> Nil\nPrints to console with newline.", native_println},  // 61
      {"print", "a ... -> <console> Nil\nPrints to console.", native_print},  // 62
      {"map", "(a -> b) × Coll a -> Vector b\nApplies f to each element.", unavailable<63>},  // 63
      {"filter", "(a -> Bool) × Coll a -> Vector a\nElements satisfying pred.", unavailable<64>},  // 64
      {"reduce", "(b × a -> b) × b × Coll a -> b\nReduces collection with f.", unavailable<65>},  // 65
      {"take", "Int × Coll a -> Vector a\nFirst n elements.", unavailable<66>},  // 66
      {"drop", "Int × Coll a -> Vector a\nAll but first n elements.", native_drop},  // 67
      {"split", "String × String -> Vector String\nSplits string by separator.", native_split},  // 68
      {"join", "String × Coll String -> String\nJoins with separator.", native_join},  // 69
      {"upper-case", "String -> String\nConverts to upper case.", native_upper_case},  // 70
      {"lower-case", "String -> String\nConverts to lower case.", native_lower_case},  // 71
      {"__subvec", "", native_subvec},  // 72
      {"__throw-arity", "", native_throw_arity},  // 73
      {"__make_effect__", "", unavailable<74>},  // 74
      {"effect?", "a -> Bool\nTrue if value is an effect.", unavailable<75>},  // 75
      {"list", "a ... -> List a\nCreates a list.", native_list_constructor},  // 76
      {"assert-failed", "", native_assert_failed},  // 77
      {"symbol", "String -> Symbol\nCreates a symbol from string.", native_symbol},  // 78
      {"keyword", "String -> Keyword\nCreates a keyword from string.", native_keyword},  // 79
      {"name", "Symbol | Keyword | String -> String\nReturns name part.", native_name},  // 80
      {"namespace", "Symbol | Keyword -> String | Nil\nReturns namespace part.", native_namespace},  // 81
      {"concat", "Coll a ... -> List a\nConcatenates collections.", native_concat},  // 82
      {"vec", "Coll a -> Vector a\nCoerces to vector.", native_vec},  // 83
      {"vector", "a ... -> Vector a\nCreates a vector.", unavailable<84>},  // 84
      {"set", "Coll a -> Set a\nCreates a set from collection.", unavailable<85>},  // 85
      {"apply", "(a ... -> b) × a ... × Coll a -> b\nApplies f with args spread from collection.", native_apply},  // 86
      {"type", "a -> Keyword\nReturns type tag of value.", unavailable<87>},  // 87
      {"hash-map", "k × v ... -> Map k v\nCreates a map from key-value pairs.", unavailable<88>},  // 88
      {"hash-set", "a ... -> Set a\nCreates a set from arguments.", unavailable<89>},  // 89
      {"empty", "Coll a -> Coll a\nReturns empty collection of same type.", unavailable<90>},  // 90
      {"last", "Coll a -> a | Nil\nReturns the last element.", unavailable<91>},  // 91
      {"into", "Coll a × Coll a -> Coll a\nAdds all elements of source into target.", unavailable<92>},  // 92
      {"reverse", "Coll a -> Vector a\nReverses collection.", unavailable<93>},  // 93
      {"drop-last", "Coll a -> Vector a\nAll but last element.", unavailable<94>},  // 94
      {"repeat", "Int × a -> Vector a\nVector of n copies of value.", unavailable<95>},  // 95
      {"range", "Int -> Vector Int\nIntegers from 0 to n-1.", unavailable<96>},  // 96
      {"mod", "Int × Int -> Int\nModulus.", native_mod},  // 97
      {"read-string", "String -> a\nParses a Quorvel value from string.", native_read_string},  // 98
      {"even?", "Int -> Bool\nTrue if even.", unavailable<99>},  // 99
      {"odd?", "Int -> Bool\nTrue if odd.", unavailable<100>},  // 100
      {"floor", "Num -> Int\nFloor.", unavailable<101>},  // 101
      {"ceil", "Num -> Int\nCeiling.", unavailable<102>},  // 102
      {"round", "Num -> Int\nRounds to nearest integer.", unavailable<103>},  // 103
      {"pow", "Num × Num -> Float\nExponentiation.", unavailable<104>},  // 104
      {"sqrt", "Num -> Float\nSquare root.", unavailable<105>},  // 105
      {"exp", "Num -> Float\nNatural exponential.", unavailable<106>},  // 106
      {"log", "Num -> Float\nNatural logarithm.", unavailable<107>},  // 107
      {"log2", "Num -> Float\nBase-2 logarithm.", unavailable<108>},  // 108
      {"log10", "Num -> Float\nBase-10 logarithm.", unavailable<109>},  // 109
      {"sin", "Num -> Float\nSine.", unavailable<110>},  // 110
      {"cos", "Num -> Float\nCosine.", unavailable<111>},  // 111
      {"tan", "Num -> Float\nTangent.", unavailable<112>},  // 112
      {"asin", "Num -> Float\nArcsine.", unavailable<113>},  // 113
      {"acos", "Num -> Float\nArccosine.", unavailable<114>},  // 114
      {"atan", "Num -> Float\nArctangent.", unavailable<115>},  // 115
      {"atan2", "Num × Num -> Float\nTwo-argument arctangent.", unavailable<116>},  // 116
      {"sinh", "Num -> Float\nHyperbolic sine.", unavailable<117>},  // 117
      {"cosh", "Num -> Float\nHyperbolic cosine.", unavailable<118>},  // 118
      {"tanh", "Num -> Float\nHyperbolic tangent.", unavailable<119>},  // 119
      {"asinh", "Num -> Float\nInverse hyperbolic sine.", unavailable<120>},  // 120
      {"acosh", "Num -> Float\nInverse hyperbolic cosine.", unavailable<121>},  // 121
      {"atanh", "Num -> Float\nInverse hyperbolic tangent.", unavailable<122>},  // 122
      {"hypot", "Num × Num -> Float\nHypotenuse length.", unavailable<123>},  // 123
      {"signum", "Num -> Int\nSign: -1, 0, or 1.", unavailable<124>},  // 124
      {"quot", "Int × Int -> Int\nInteger quotient.", unavailable<125>},  // 125
      {"rem", "Int × Int -> Int\nRemainder.", unavailable<126>},  // 126
      {"gcd", "Int × Int -> Int\nGreatest common divisor.", unavailable<127>},  // 127
      {"lcm", "Int × Int -> Int\nLeast common multiple.", unavailable<128>},  // 128
      {"numerator", "Ratio -> Int\nNumerator of ratio.", unavailable<129>},  // 129
      {"denominator", "Ratio -> Int\nDenominator of ratio.", unavailable<130>},  // 130
      {"parse-int", "String -> Int | Nil\nParses integer from string.", unavailable<131>},  // 131
      {"parse-double", "String -> Float | Nil\nParses float from string.", unavailable<132>},  // 132
      {"bit-and", "Int × Int -> Int\nBitwise AND.", unavailable<133>},  // 133
      {"bit-or", "Int × Int -> Int\nBitwise OR.", unavailable<134>},  // 134
      {"bit-xor", "Int × Int -> Int\nBitwise XOR.", unavailable<135>},  // 135
      {"bit-not", "Int -> Int\nBitwise NOT.", unavailable<136>},  // 136
      {"bit-shift-left", "Int × Int -> Int\nLeft bit shift.", unavailable<137>},  // 137
      {"bit-shift-right", "Int × Int -> Int\nRight bit shift.", unavailable<138>},  // 138
      {"pi", "-> Float\nPi constant.", unavailable<139>},  // 139
      {"e", "-> Float\nEuler's number.", unavailable<140>},  // 140
      {"Infinity", "-> Float\nPositive infinity.", unavailable<141>},  // 141
      {"-Infinity", "-> Float\nNegative infinity.", unavailable<142>},  // 142
      {"NaN", "-> Float\nNot a number.", unavailable<143>},  // 143
      {"int?", "a -> Bool\nTrue if integer.", unavailable<144>},  // 144
      {"float?", "a -> Bool\nTrue if float.", unavailable<145>},  // 145
      {"optic?", "a -> Bool\nTrue if optic.", unavailable<146>},  // 146
      {"trim", "String -> String\nRemoves leading and trailing whitespace.", native_trim},  // 147
      {"triml", "String -> String\nRemoves leading whitespace.", native_triml},  // 148
      {"trimr", "String -> String\nRemoves trailing whitespace.", native_trimr},  // 149
      {"starts-with?", "String × String -> Bool\nTrue if string starts with prefix.", native_starts_with},  // 150
      {"ends-with?", "String × String -> Bool\nTrue if string ends with suffix.", native_ends_with},  // 151
      {"replace", "String × String × String -> String\nReplaces all occurrences.", native_replace},  // 152
      {"replace-first", "String × String × String -> String\nReplaces first occurrence.", native_replace_first},  // 153
      {"format", "String × a ... -> String\nFormats string with arguments.", native_format},  // 154
      {"prn", "a ... -> <console> Nil\nPrints readable representation with newline.", native_prn},  // 155
      {"sort", "Coll a -> Vector a\nSorts elements in natural order.", native_sort},  // 156
      {"sort-by", "(a -> b) × Coll a -> Vector a\nSorts by key function.", native_sort_by},  // 157
      {"nano-time", "-> Int\nCurrent time in nanoseconds.", unavailable<158>},  // 158
  }};
  return table;
}

template <size_t Row>
NativeResult unavailable(VM&, NativeArgs) {
  return fail(VMError::value_error(std::string(rows()[Row].name) + " is not available yet"));
}

}  // namespace

std::vector<NativeEntry> build_native_table() { return {rows().begin(), rows().end()}; }

}  // namespace qv
