// Error: the reader's error record, with the hint and related-span types
// that compile errors share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "reader/span.hpp"
#include "reader/value.hpp"

namespace qv {

// A suggestion attached to an error.
struct Hint {
  struct DidYouMean {
    std::string text;
  };
  struct MissingArgument {
    std::string text;
  };
  struct ExtraArgument {
    size_t expected = 0;
  };
  struct UseInstead {
    std::string text;
  };
  std::variant<DidYouMean, MissingArgument, ExtraArgument, UseInstead> kind;
};

enum class SpanRole { Definition, PreviousUse, Expected, Binding };

// A further place in the source that an error refers to.
struct RelatedSpan {
  Span span;
  SpanRole role = SpanRole::Definition;
  std::optional<std::string> message;
};

// A frame of a source-level call stack.
struct CallFrameKind {
  struct UserFn {
    std::string name;
  };
  struct Anonymous {};
  struct Native {
    std::string name;
  };
  struct Effect {
    std::string effect, op;
  };
  struct Handler {
    std::string effect, op;
  };
  std::variant<UserFn, Anonymous, Native, Effect, Handler> kind;
};
struct SourceCallFrame {
  CallFrameKind kind;
  std::optional<Span> span;
};

struct ErrorKind {
  struct Reader {
    std::string message;
  };
  struct Eval {
    std::string message;
  };
  struct Exception {
    std::string message;
  };
  struct Arity {
    std::string expected;
    size_t got = 0;
  };
  struct Type {
    std::string expected;
    std::string got;
  };
  struct IndexOutOfBounds {
    int64_t index = 0;
    size_t len = 0;
  };
  struct Recur {
    std::vector<Value> values;
  };
  struct ContinuationUsedTwice {
    std::optional<Span> first_span;
  };
  std::variant<Reader, Eval, Exception, Arity, Type, IndexOutOfBounds, Recur, ContinuationUsedTwice> kind;
};

struct Error {
  ErrorKind kind;
  std::optional<Span> span;
  std::vector<SourceCallFrame> call_stack;  // always empty here
  std::vector<RelatedSpan> related;
  std::optional<Hint> hint;

  // A reader error with that message and span, nothing else.
  static Error reader(std::string message, Span span);

  // The message of a Reader error; nullptr for other kinds.
  const std::string* reader_message() const;

  // The display text of the kind ("Reader error: Unclosed list", ...); span,
  // hint, call stack and related spans are never part of it.
  std::string to_string() const;
};

}  // namespace qv
