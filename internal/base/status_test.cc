#include "internal/base/status.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

const Status kErrExcluded = NewSentinel("session excluded");

struct Detail : ErrorDetail {
  int code = 0;
};

TEST(StatusTest, WrapBuildsChainAndKeepsIdentity) {
  Status inner = Status::Wrap(kErrExcluded, "upserting abc");
  Status outer = Wrapf(inner, "writing batch {}", 3);
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(outer.message(), "writing batch 3: upserting abc: session excluded");
  EXPECT_TRUE(outer.Is(kErrExcluded));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  // Same text, different identity.
  EXPECT_FALSE(outer.Is(NewSentinel("session excluded")));
  EXPECT_EQ(outer.cause().message(), "upserting abc: session excluded");
  EXPECT_TRUE(Status::Wrap(Status::OK(), "ctx").ok());
  EXPECT_TRUE(Status::OK().Is(Status::OK()));
  EXPECT_FALSE(outer.Is(Status::OK()));
}

TEST(StatusTest, DetailFoundThroughChain) {
  auto d = std::make_shared<Detail>();
  d->code = 7;
  Status typed = Status::Error("bad input", d);
  Status wrapped = Status::Wrap(typed, "search");
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 7);
  EXPECT_EQ(Errorf("x {}", 1).As<Detail>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  TW_ASSIGN_OR_RETURN(int h, Half(v));
  TW_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Status CheckEven(int v) {
  TW_RETURN_IF_ERROR(Half(v));
  return Status::OK();
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).status().message(), "odd value 3");
  EXPECT_TRUE(CheckEven(2).ok());
  EXPECT_EQ(CheckEven(3).message(), "odd value 3");
  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  EXPECT_EQ(Result<int>(Errorf("no")).value_or(9), 9);
}

}  // namespace
}  // namespace tarnwick::base
