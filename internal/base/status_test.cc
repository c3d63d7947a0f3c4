/*
 * Checks that error chains keep their text, identity, details and codes through wrapping, and that
 * Result and its macros pass on either a value or an error. A table runs each way of making a
 * Status through the same set of accessors. Three small functions, two of them built on the first,
 * give the macros real early returns to take.
 */
#include "internal/base/status.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace tarnwick::base {
namespace {

// Made once, so that copies and wrappers all lead to the same node; Is() depends on that shared
// address.
const Status kErrExcluded = NewSentinel("session excluded");

// A minimal ErrorDetail with one field, enough to show that As() returns the very object attached
// and not just some detail.
struct Detail : ErrorDetail {
  int code = 0;
};

TEST(StatusTest, WrapBuildsChainAndKeepsIdentity) {
  Status inner = Status::Wrap(kErrExcluded, "upserting abc");
  // Each wrap adds its context at the front, so the text reads from the outermost step to the
  // root: "writing batch 3", then "upserting abc", then the sentinel's own message.
  Status outer = Wrapf(inner, "writing batch {}", 3);
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(outer.message(), "writing batch 3: upserting abc: session excluded");
  EXPECT_TRUE(outer.Is(kErrExcluded));
  EXPECT_TRUE(outer.Is(inner));
  // The walk goes from wrapper to cause only. The chain of inner holds inner and the sentinel, so
  // outer is not met.
  EXPECT_FALSE(inner.Is(outer));
  // Same text, different identity.
  EXPECT_FALSE(outer.Is(NewSentinel("session excluded")));
  EXPECT_EQ(outer.cause().message(), "upserting abc: session excluded");
  // Wrapping OK stays OK, so a caller may wrap a result without testing it first.
  EXPECT_TRUE(Status::Wrap(Status::OK(), "ctx").ok());
  EXPECT_TRUE(Status::OK().Is(Status::OK()));
  // An OK target has no node to look for, so Is() answers with ok() instead of walking; an error
  // therefore never matches it.
  EXPECT_FALSE(outer.Is(Status::OK()));
}

TEST(StatusTest, DetailFoundThroughChain) {
  auto d = std::make_shared<Detail>();
  d->code = 7;
  Status typed = Status::Error("bad input", d);
  // Wrap leaves the new node's detail null, so As() has to step past it and find the detail on the
  // cause.
  Status wrapped = Status::Wrap(typed, "search");
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 7);
  // A chain without any detail ends in nullptr, so callers must test the pointer before using it.
  EXPECT_EQ(Errorf("x {}", 1).As<Detail>(), nullptr);
}

// The kind and native code given where a chain begins answer for the whole
// chain, whatever wraps it; the message is the chain's text as before.
TEST(StatusTest, CodesTravelThroughWrapping) {
  using Code = Status::Code;
  using Origin = Status::Origin;
  const Status not_found = Status::NotFound("no row");
  // Origin and native number are set here once; the wrapped rows below expect both unchanged, even
  // after two wraps or a replaced text.
  const Status native = Status::Native(Code::kIOError, Origin::kSqlite, 778, "disk I/O error");
  const Status coded_sentinel = NewSentinel(Code::kNotFound, "task not found");
  struct {
    const char* name;
    Status st;
    Code code;
    Origin origin;
    int native;
    std::string message;
  } cases[] = {
      {"ok", Status::OK(), Code::kOk, Origin::kNone, 0, ""},
      {"plain error", Status::Error("boom"), Code::kUnknown, Origin::kNone, 0, "boom"},
      {"sentinel", kErrExcluded, Code::kUnknown, Origin::kNone, 0, "session excluded"},
      {"not found", not_found, Code::kNotFound, Origin::kNone, 0, "no row"},
      {"corruption", Status::Corruption("bad block"), Code::kCorruption, Origin::kNone, 0, "bad block"},
      {"not supported", Status::NotSupported("no"), Code::kNotSupported, Origin::kNone, 0, "no"},
      {"invalid argument", Status::InvalidArgument("x"), Code::kInvalidArgument, Origin::kNone, 0, "x"},
      {"io error", Status::IOError("y"), Code::kIOError, Origin::kNone, 0, "y"},
      {"coded with detail", Status::Error(Code::kCorruption, "z", std::make_shared<Detail>()),
       Code::kCorruption, Origin::kNone, 0, "z"},
      {"wrapped", Status::Wrap(not_found, "loading"), Code::kNotFound, Origin::kNone, 0, "loading: no row"},
      {"wrapped twice", Wrapf(Status::Wrap(native, "step"), "sync {}", 2), Code::kIOError, Origin::kSqlite,
       778, "sync 2: step: disk I/O error"},
      {"wrapped with text", Status::WrapWithText(native, "writing failed (disk I/O error)"), Code::kIOError,
       Origin::kSqlite, 778, "writing failed (disk I/O error)"},
      {"text over a plain error", Status::WrapWithText(Status::Error("e"), "t"), Code::kUnknown,
       Origin::kNone, 0, "t"},
      {"text over OK", Status::WrapWithText(Status::OK(), "t"), Code::kUnknown, Origin::kNone, 0, "t"},
      {"wrap of OK", Status::Wrap(Status::OK(), "ctx"), Code::kOk, Origin::kNone, 0, ""},
      {"conflict", Status::Error(Code::kConflict, "key reused"), Code::kConflict, Origin::kNone, 0,
       "key reused"},
      {"no space", Status::Native(Code::kNoSpace, Origin::kSqlite, 13, "database or disk is full"),
       Code::kNoSpace, Origin::kSqlite, 13, "database or disk is full"},
      {"busy", Status::Error(Code::kBusy, "paused"), Code::kBusy, Origin::kNone, 0, "paused"},
      {"cancelled", Status::Wrap(kErrCanceled, "list"), Code::kCancelled, Origin::kNone, 0,
       "list: context canceled"},
      {"deadline", Status::Wrap(kErrDeadlineExceeded, "list"), Code::kDeadlineExceeded, Origin::kNone, 0,
       "list: context deadline exceeded"},
      {"coded sentinel wrapped", Wrapf(coded_sentinel, "task {}", 7), Code::kNotFound, Origin::kNone, 0,
       "task 7: task not found"},
      {"coded formatted", Errorf(Code::kInvalidArgument, "bad limit {}", -1), Code::kInvalidArgument,
       Origin::kNone, 0, "bad limit -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.st.code(), c.code);
    EXPECT_EQ(c.st.origin(), c.origin);
    EXPECT_EQ(c.st.native_code(), c.native);
    EXPECT_EQ(c.st.message(), c.message);
    // ok() tests the node pointer while code() reads the node's field; this holds the two to the
    // same answer.
    EXPECT_EQ(c.st.ok(), c.code == Code::kOk);
    // Comparing each predicate with the expected code also proves that the others are false, so a
    // predicate testing the wrong kind fails on some row.
    EXPECT_EQ(c.st.IsNotFound(), c.code == Code::kNotFound);
    EXPECT_EQ(c.st.IsCorruption(), c.code == Code::kCorruption);
    EXPECT_EQ(c.st.IsNotSupported(), c.code == Code::kNotSupported);
    EXPECT_EQ(c.st.IsInvalidArgument(), c.code == Code::kInvalidArgument);
    EXPECT_EQ(c.st.IsIOError(), c.code == Code::kIOError);
    EXPECT_EQ(c.st.IsConflict(), c.code == Code::kConflict);
    EXPECT_EQ(c.st.IsNoSpace(), c.code == Code::kNoSpace);
    EXPECT_EQ(c.st.IsBusy(), c.code == Code::kBusy);
    EXPECT_EQ(c.st.IsCancelled(), c.code == Code::kCancelled);
    EXPECT_EQ(c.st.IsDeadlineExceeded(), c.code == Code::kDeadlineExceeded);
  }
  // A sentinel of a kind keeps its identity: another error of that kind is
  // not it.
  EXPECT_TRUE(Wrapf(coded_sentinel, "task {}", 7).Is(coded_sentinel));
  // Code and text both match the sentinel, but the node is a different one.
  EXPECT_FALSE(Status::NotFound("task not found").Is(coded_sentinel));
  // Identity and details are kept alongside the code.
  Status chain = Status::WrapWithText(Status::Wrap(not_found, "a"), "b", std::make_shared<Detail>());
  // The original not_found sits two links down, behind "b" and "a: no row".
  EXPECT_TRUE(chain.Is(not_found));
  EXPECT_NE(chain.As<Detail>(), nullptr);
  // cause() yields the middle link, whose code was itself copied from not_found.
  EXPECT_EQ(chain.cause().code(), Code::kNotFound);
  // The same text with another code is another error.
  EXPECT_FALSE(Status::Wrap(Status::NotFound("no row"), "loading").Is(not_found));
}

Result<int> Half(int v) {
  // The Status converts to a Result holding an error, as the int below converts to one holding a
  // value. Testing against 0 also catches negative odd numbers, whose remainder is -1.
  if (v % 2 != 0) return Errorf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro expands to several statements, so it cannot be the unbraced body of an if. Its
  // temporary is named after the source line, which lets two uses share a scope.
  TW_ASSIGN_OR_RETURN(int h, Half(v));
  // Half(h) is evaluated into the temporary before h is assigned, so reusing h as input and target
  // works; on an error h is left alone.
  TW_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Status CheckEven(int v) {
  // Half returns a Result<int> but this function a Status: the macro extracts the status on
  // failure and drops the value on success.
  TW_RETURN_IF_ERROR(Half(v));
  return Status::OK();
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half fails on it, so the message names 3 and not the argument.
  EXPECT_EQ(Quarter(6).status().message(), "odd value 3");
  EXPECT_TRUE(CheckEven(2).ok());
  EXPECT_EQ(CheckEven(3).message(), "odd value 3");
  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  // The Result holds an error, so value_or gives back its fallback, 9.
  EXPECT_EQ(Result<int>(Errorf("no")).value_or(9), 9);
}

}  // namespace
}  // namespace tarnwick::base
