/*
 * Pins down how errors nest: each wrapper adds text in front while the cause stays reachable for
 * identity and type lookups. Sentinels match by identity rather than by text, so two errors that
 * print alike can still differ. Joined errors branch the chain, and lookups have to search those
 * branches too. Result then carries either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qvex::base {
namespace {

const Error ErrSentinel("sentinel happened");

TEST(Error, WrapChainsMessagesAndKeepsSentinelsReachable) {
  Error e = wrap("failed to b", wrap("failed to a", ErrSentinel));
  EXPECT_EQ(e.message(), "failed to b: failed to a: sentinel happened");
  EXPECT_TRUE(errors::is(e, ErrSentinel));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(errors::is(wrap("failed to b", Error("sentinel happened")), ErrSentinel));
  // wrapAs keeps the chain under an irregular message.
  Error irregular = wrapAs("failed to destroy : x", ErrSentinel);
  EXPECT_EQ(irregular.message(), "failed to destroy : x");
  EXPECT_TRUE(errors::is(irregular, ErrSentinel));
  // embed keeps the text and cuts the chain.
  Error cut = embed("failed to c", wrap("failed to a", ErrSentinel));
  EXPECT_EQ(cut.message(), "failed to c: failed to a: sentinel happened");
  EXPECT_FALSE(errors::is(cut, ErrSentinel));
  EXPECT_TRUE(cut.wrapped().empty());
}

TEST(Error, JoinKeepsEveryPartInOrder) {
  Error j = join({Error("first"), wrap("second", ErrSentinel), Error("third")});
  EXPECT_EQ(j.message(), "first\nsecond: sentinel happened\nthird");
  EXPECT_TRUE(errors::is(wrap("outer", j), ErrSentinel));
  // A single part comes back without any separator added.
  EXPECT_EQ(join({Error("only")}).message(), "only");
}

struct HTTPStatus {
  int code;
};

TEST(Error, TypedDetailFoundThroughWrappersAndJoins) {
  Error leaf("not found", HTTPStatus{404});
  // The lookup has to pass the outer wrapper, skip the first joined part, which has no detail, and
  // go through one more wrapper to reach the 404.
  Error outer = wrap("failed to get", join({Error("other"), wrap("inner", leaf)}));
  const HTTPStatus* s = errors::as<HTTPStatus>(outer);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(errors::as<HTTPStatus>(Error("plain")), nullptr);
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Error("odd");
    return x / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd");
  // With no value to carry, a default-constructed result means success.
  Result<void> ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qvex::base
