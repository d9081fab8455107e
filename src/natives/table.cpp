// The built-in native table. A row's index is the native's identity: the
// payload of a NativeFn value and the operand of CallNative. The table
// counts itself; the rows that compiled code calls by number
// (heap/native_rows.hpp) are checked below.
//
// To add a native: write it in its family's file, declare it in the family's
// header (the header names its files), and append a row here with its
// language name, its documentation ("type signature\nsentence"; empty for an
// internal native, which is then left out of the docs) and the function: a
// plain native as the third field, a stepping native (one that calls back
// into the language) as the fourth with nullptr before it. Appending keeps
// the other rows' numbers.
#include "natives/native_table.hpp"

#include "natives/arith.hpp"
#include "natives/coll.hpp"
#include "natives/effects.hpp"
#include "natives/higher_order.hpp"
#include "natives/internal.hpp"
#include "natives/math.hpp"
#include "natives/optics_natives.hpp"
#include "natives/predicates.hpp"
#include "natives/read_string.hpp"
#include "natives/regex_natives.hpp"
#include "natives/sorting.hpp"
#include "natives/strings.hpp"

namespace qv {
namespace {

// Rows count from 0, so nth is 0, first is 1 and swap! is 17. Language names and C++ names often
// differ, and near twins need care: map? runs native_map while map runs native_hof_map; set? runs
// native_set, set runs native_set_constructor and sett runs native_set_optic. Two rows may share
// one function and still be different natives, as list? (33) and seq? (38) do with native_list. A
// fifth field is filled only for view and view-all, beside their stepping function. The array is
// constexpr so that the asserts below can read it while compiling.
constexpr NativeEntry kRows[] = {
    {"nth", "Coll a × Int -> a\nReturns element at index.", native_nth},
    {"first", "Coll a -> a | Nil\nReturns the first element.", native_first},
    {"rest", "Coll a -> Coll a\nReturns all but the first element.", native_rest},
    {"cons", "a × Coll a -> List a\nPrepends element to collection.", native_cons},
    {"conj", "Coll a × a -> Coll a\nAdds element to collection.", native_conj},
    {"count", "Coll a -> Int\nReturns number of elements.", native_count},
    {"empty?", "Coll a -> Bool\nTrue if collection has no elements.", native_empty},
    {"seq", "Coll a -> List a | Nil\nCoerces to seq; nil if empty.", native_seq},
    {"get", "Coll a × k -> a | Nil\nLooks up key in collection.", native_get},
    {"assoc", "Map k v × k × v -> Map k v\nAssociates key with value.", native_assoc},
    {"dissoc", "Map k v × k -> Map k v\nRemoves key from map.", native_dissoc},
    {"keys", "Map k v -> Vector k\nReturns keys of map.", native_keys},
    {"vals", "Map k v -> Vector v\nReturns values of map.", native_vals},
    {"contains?", "Coll a × a -> Bool\nTrue if collection contains key.", native_contains},
    {"atom", "a -> Atom a\nCreates a mutable reference.", native_atom},
    {"deref", "Atom a -> a\nReturns current value of atom.", native_deref},
    {"reset!", "Atom a × a -> a\nSets atom to new value.", native_reset},
    {"swap!", "Atom a × (a -> a) -> a\nApplies f to atom value and sets result.", nullptr, native_swap},
    {"+", "Num ... -> Num\nAddition.", native_add},
    {"-", "Num ... -> Num\nSubtraction.", native_sub},
    {"*", "Num ... -> Num\nMultiplication.", native_mul},
    {"/", "Num × Num -> Num\nDivision.", native_div},
    {"=", "a × a -> Bool\nEquality.", native_eq},
    {"<", "Num × Num -> Bool\nLess than.", native_lt},
    {"<=", "Num × Num -> Bool\nLess than or equal.", native_le},
    {">", "Num × Num -> Bool\nGreater than.", native_gt},
    {">=", "Num × Num -> Bool\nGreater than or equal.", native_ge},
    {"nil?", "a -> Bool\nTrue if nil.", native_nil},
    {"number?", "a -> Bool\nTrue if number.", native_number},
    {"string?", "a -> Bool\nTrue if string.", native_string},
    {"keyword?", "a -> Bool\nTrue if keyword.", native_keyword_pred},
    {"symbol?", "a -> Bool\nTrue if symbol.", native_symbol_pred},
    {"fn?", "a -> Bool\nTrue if function.", native_fn},
    {"list?", "a -> Bool\nTrue if list.", native_list},
    {"vector?", "a -> Bool\nTrue if vector.", native_vector},
    {"map?", "a -> Bool\nTrue if map.", native_map},
    {"set?", "a -> Bool\nTrue if set.", native_set},
    {"coll?", "a -> Bool\nTrue if collection.", native_coll},
    {"seq?", "a -> Bool\nTrue if sequential.", native_list},
    {"ratio?", "a -> Bool\nTrue if ratio.", native_ratio_pred},
    {"str", "a ... -> String\nConcatenates arguments as strings.", native_str},
    {"subs", "String × Int -> String\nSubstring from index.", native_subs},
    {"string-length", "String -> Int\nReturns length of string.", native_string_length},
    {"pr-str", "a ... -> String\nPrint-readable string representation.", native_pr_str},
    {"re-pattern", "String -> Regex\nCompiles a regex pattern.", native_re_pattern},
    {"re-find", "Regex × String -> String | Nil\nFinds first match.", native_re_find},
    {"re-matches", "Regex × String -> String | Nil\nFull-string match.", native_re_matches},
    {"re-seq", "Regex × String -> Vector String\nAll matches as vector.", native_re_seq},
    {"view", "Optic s a × s -> a\nReads value at optic focus.", nullptr, native_view, native_view_quick},
    {"view-all", "Optic s a × s -> Vector a\nReads all values at optic foci.", nullptr, native_view_all,
     native_view_all_quick},
    {"over", "Optic s a × (a -> a) × s -> s\nApplies f at optic focus.", nullptr, native_over},
    {"sett", "Optic s a × a × s -> s\nSets value at optic focus.", nullptr, native_set_optic},
    {"*>", "Optic s a × Optic a b -> Optic s b\nComposes optics left-to-right.", native_compose},
    {"<*", "Optic a b × Optic s a -> Optic s b\nComposes optics right-to-left.", native_compose_reverse},
    {"_idx", "Int -> Optic (Vector a) a\nFocuses on index in vector.", native_idx},
    {"filtered", "(a -> Bool) -> Optic (Vector a) a\nTraversal over matching elements.", native_filtered},
    {"_slice", "Int × Int -> Optic (Vector a) (Vector a)\nFocuses on a sub-range.", native_slice},
    {"_when", "(a -> Bool) -> Optic a a\nFocuses when predicate holds.", native_when},
    {"_first", "Optic s a -> Optic s a\nFocuses on first match of traversal.", native_first_optic},
    {"lens", "(s -> a) × (s × a -> s) -> Optic s a\nCreates a lens from getter and setter.", native_lens},
    {"xpath", "String -> Optic s a\nCreates optic from XPath-like path.", native_xpath},
    {"println", "a ... -> <console> Nil\nPrints to console with newline.", native_println},
    {"print", "a ... -> <console> Nil\nPrints to console.", native_print},
    {"map", "(a -> b) × Coll a -> Vector b\nApplies f to each element.", nullptr, native_hof_map},
    {"filter", "(a -> Bool) × Coll a -> Vector a\nElements satisfying pred.", nullptr, native_filter},
    {"reduce", "(b × a -> b) × b × Coll a -> b\nReduces collection with f.", nullptr, native_reduce},
    {"take", "Int × Coll a -> Vector a\nFirst n elements.", native_take},
    {"drop", "Int × Coll a -> Vector a\nAll but first n elements.", native_drop},
    {"split", "String × String -> Vector String\nSplits string by separator.", native_split},
    {"join", "String × Coll String -> String\nJoins with separator.", native_join},
    {"upper-case", "String -> String\nConverts to upper case.", native_upper_case},
    {"lower-case", "String -> String\nConverts to lower case.", native_lower_case},
    {"__subvec", "", native_subvec},
    {"__throw-arity", "", native_throw_arity},
    {"__make_effect__", "", native_make_effect},
    {"effect?", "a -> Bool\nTrue if value is an effect.", native_effect_pred},
    {"list", "a ... -> List a\nCreates a list.", native_list_constructor},
    {"assert-failed", "", native_assert_failed},
    {"symbol", "String -> Symbol\nCreates a symbol from string.", native_symbol},
    {"keyword", "String -> Keyword\nCreates a keyword from string.", native_keyword},
    {"name", "Symbol | Keyword | String -> String\nReturns name part.", native_name},
    {"namespace", "Symbol | Keyword -> String | Nil\nReturns namespace part.", native_namespace},
    {"concat", "Coll a ... -> List a\nConcatenates collections.", native_concat},
    {"vec", "Coll a -> Vector a\nCoerces to vector.", native_vec},
    {"vector", "a ... -> Vector a\nCreates a vector.", native_vector_constructor},
    {"set", "Coll a -> Set a\nCreates a set from collection.", native_set_constructor},
    {"apply", "(a ... -> b) × a ... × Coll a -> b\nApplies f with args spread from collection.", nullptr, native_apply},
    {"type", "a -> Keyword\nReturns type tag of value.", native_type},
    {"hash-map", "k × v ... -> Map k v\nCreates a map from key-value pairs.", native_hash_map},
    {"hash-set", "a ... -> Set a\nCreates a set from arguments.", native_hash_set},
    {"empty", "Coll a -> Coll a\nReturns empty collection of same type.", native_empty_coll},
    {"last", "Coll a -> a | Nil\nReturns the last element.", native_last},
    {"into", "Coll a × Coll a -> Coll a\nAdds all elements of source into target.", native_into},
    {"reverse", "Coll a -> Vector a\nReverses collection.", native_reverse},
    {"drop-last", "Coll a -> Vector a\nAll but last element.", native_drop_last},
    {"repeat", "Int × a -> Vector a\nVector of n copies of value.", native_repeat},
    {"range", "Int -> Vector Int\nIntegers from 0 to n-1.", native_range},
    {"mod", "Int × Int -> Int\nModulus.", native_mod},
    {"read-string", "String -> a\nParses a Quorvel value from string.", native_read_string},
    {"even?", "Int -> Bool\nTrue if even.", native_even},
    {"odd?", "Int -> Bool\nTrue if odd.", native_odd},
    {"floor", "Num -> Int\nFloor.", native_floor},
    {"ceil", "Num -> Int\nCeiling.", native_ceil},
    {"round", "Num -> Int\nRounds to nearest integer.", native_round},
    {"pow", "Num × Num -> Float\nExponentiation.", native_pow},
    {"sqrt", "Num -> Float\nSquare root.", native_sqrt},
    {"exp", "Num -> Float\nNatural exponential.", native_exp},
    {"log", "Num -> Float\nNatural logarithm.", native_log},
    {"log2", "Num -> Float\nBase-2 logarithm.", native_log2},
    {"log10", "Num -> Float\nBase-10 logarithm.", native_log10},
    {"sin", "Num -> Float\nSine.", native_sin},
    {"cos", "Num -> Float\nCosine.", native_cos},
    {"tan", "Num -> Float\nTangent.", native_tan},
    {"asin", "Num -> Float\nArcsine.", native_asin},
    {"acos", "Num -> Float\nArccosine.", native_acos},
    {"atan", "Num -> Float\nArctangent.", native_atan},
    {"atan2", "Num × Num -> Float\nTwo-argument arctangent.", native_atan2},
    {"sinh", "Num -> Float\nHyperbolic sine.", native_sinh},
    {"cosh", "Num -> Float\nHyperbolic cosine.", native_cosh},
    {"tanh", "Num -> Float\nHyperbolic tangent.", native_tanh},
    {"asinh", "Num -> Float\nInverse hyperbolic sine.", native_asinh},
    {"acosh", "Num -> Float\nInverse hyperbolic cosine.", native_acosh},
    {"atanh", "Num -> Float\nInverse hyperbolic tangent.", native_atanh},
    {"hypot", "Num × Num -> Float\nHypotenuse length.", native_hypot},
    {"signum", "Num -> Int\nSign: -1, 0, or 1.", native_signum},
    {"quot", "Int × Int -> Int\nInteger quotient.", native_quot},
    {"rem", "Int × Int -> Int\nRemainder.", native_rem},
    {"gcd", "Int × Int -> Int\nGreatest common divisor.", native_gcd},
    {"lcm", "Int × Int -> Int\nLeast common multiple.", native_lcm},
    {"numerator", "Ratio -> Int\nNumerator of ratio.", native_numerator},
    {"denominator", "Ratio -> Int\nDenominator of ratio.", native_denominator},
    {"parse-int", "String -> Int | Nil\nParses integer from string.", native_parse_int},
    {"parse-double", "String -> Float | Nil\nParses float from string.", native_parse_double},
    {"bit-and", "Int × Int -> Int\nBitwise AND.", native_bit_and},
    {"bit-or", "Int × Int -> Int\nBitwise OR.", native_bit_or},
    {"bit-xor", "Int × Int -> Int\nBitwise XOR.", native_bit_xor},
    {"bit-not", "Int -> Int\nBitwise NOT.", native_bit_not},
    {"bit-shift-left", "Int × Int -> Int\nLeft bit shift.", native_bit_shift_left},
    {"bit-shift-right", "Int × Int -> Int\nRight bit shift.", native_bit_shift_right},
    {"pi", "-> Float\nPi constant.", native_pi},
    {"e", "-> Float\nEuler's number.", native_e},
    {"Infinity", "-> Float\nPositive infinity.", native_infinity},
    {"-Infinity", "-> Float\nNegative infinity.", native_neg_infinity},
    {"NaN", "-> Float\nNot a number.", native_nan},
    {"int?", "a -> Bool\nTrue if integer.", native_int_pred},
    {"float?", "a -> Bool\nTrue if float.", native_float_pred},
    {"optic?", "a -> Bool\nTrue if optic.", native_optic_pred},
    {"trim", "String -> String\nRemoves leading and trailing whitespace.", native_trim},
    {"triml", "String -> String\nRemoves leading whitespace.", native_triml},
    {"trimr", "String -> String\nRemoves trailing whitespace.", native_trimr},
    {"starts-with?", "String × String -> Bool\nTrue if string starts with prefix.", native_starts_with},
    {"ends-with?", "String × String -> Bool\nTrue if string ends with suffix.", native_ends_with},
    {"replace", "String × String × String -> String\nReplaces all occurrences.", native_replace},
    {"replace-first", "String × String × String -> String\nReplaces first occurrence.", native_replace_first},
    {"format", "String × a ... -> String\nFormats string with arguments.", native_format},
    {"prn", "a ... -> <console> Nil\nPrints readable representation with newline.", native_prn},
    {"sort", "Coll a -> Vector a\nSorts elements in natural order.", nullptr, native_sort},
    {"sort-by", "(a -> b) × Coll a -> Vector a\nSorts by key function.", nullptr, native_sort_by},
    {"nano-time", "-> Int\nCurrent time in nanoseconds.", native_nano_time},
};

// The subscript is evaluated while compiling, so each of these asserts checks two things: that the
// constant lies inside the table, since an index past the end is no constant expression, and that
// the row found there carries the expected language name. nth is the first row, so its constant
// has to be 0. A row put in front of it would shift the whole table and fail this check together
// with all those below.
static_assert(kRows[kNativeNth].name == "nth");
// get is row 8, after nth, first, rest, cons, conj, count, empty? and seq. If a row were added
// among those while the constant stayed at 8, the number would land on seq, and a call meant to
// look up a key would coerce its collection instead. The build stops here before that can happen.
// To move the row on purpose, change the constant in the same edit.
static_assert(kRows[kNativeGet].name == "get");
// conj is row 4, directly after cons at 3. The two take their arguments in opposite order, the
// collection first for conj and the element first for cons, yet both are plain natives with the
// same signature, so swapping the rows would still be valid C++. Comparing the name is what
// catches it. The function pointer is not compared: when a row is edited, its name and its
// function have to be kept in step by hand.
static_assert(kRows[kNativeConj].name == "conj");
// assoc is row 9, right behind get, so a row added between the two fails this check while the one
// for get still holds. The comparison is with the language name, not with native_assoc: renaming
// the C++ function leaves the assert alone, while renaming what programs write means changing the
// string here as well as in the row.
static_assert(kRows[kNativeAssoc].name == "assoc");
// contains? is row 13, the last of the run of map and lookup rows that begins with get at 8. The
// question mark belongs to the compared name, although the C++ function is called native_contains.
// It matters elsewhere in the table too: empty? (row 6) tests a collection and empty (row 90)
// makes one, so a name without its mark can be that of another native.
static_assert(kRows[kNativeContains].name == "contains?");
// view is row 48 and a stepping native: its plain function field is nullptr, and the work is done
// by native_view in the field after it. Code that reaches this row by number therefore can't call
// the plain field as it could for get or nth. Its neighbour view-all (49) has the same shape, with
// a quick function as well, so the name is what tells a slip by one row.
static_assert(kRows[kNativeView].name == "view");
// sett is row 51, three after view, with view-all and over between them. The double t is intended:
// set, without it, is row 85 and builds a set from a collection, while this one puts a value at
// the focus of an optic. It is a stepping native like view, with nullptr in the plain field, but
// it has no quick function in the fifth.
static_assert(kRows[kNativeSett].name == "sett");
// drop is row 67, the highest number checked here, so an insertion or removal anywhere before it
// that changes the count shows up in this line at the latest. Rows from split (68) onwards are
// outside these checks: moving one of them still compiles, though its number changes. drop is a
// plain native that follows take, and drop-last (94) is a row of its own.
static_assert(kRows[kNativeDrop].name == "drop");

}  // namespace

// Gives a view of the array, not a copy. kRows has static storage, so the span and the entries
// behind it stay valid for the whole run, and callers can only read them. The length comes from
// the array type, so an appended row is included without a count to update. Position in the span
// is the native's number: a caller that sorts or filters the entries has to keep the original
// index beside each one.
std::span<const NativeEntry> builtin_natives() { return kRows; }

}  // namespace qv
