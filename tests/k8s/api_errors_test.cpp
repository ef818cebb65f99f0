#include "k8s/api_errors.h"

#include <gtest/gtest.h>

namespace qvex::k8s {
namespace {

TEST(StatusErrorFromResponse, TakesTheServersStatusObject) {
  auto err = statusErrorFromResponse(
      404,
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"daemonsets.apps \"aws-node\" not found","reason":"NotFound",)"
      R"("details":{"name":"aws-node","group":"apps","kind":"daemonsets"},"code":404})",
      {"get", "daemonsets.apps", "aws-node"});
  EXPECT_EQ(err.message(), R"(daemonsets.apps "aws-node" not found)");
  const StatusError* s = asStatusError(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(s->reason, "NotFound");
  EXPECT_EQ(s->details["name"], "aws-node");

  // Recognised through any depth of wrapping.
  auto wrapped = base::wrap("failed to delete DaemonSet", base::wrap("outer", err));
  EXPECT_TRUE(IsNotFoundErr(wrapped));
  EXPECT_FALSE(isConflict(wrapped));
  EXPECT_FALSE(IsNotFoundErr(base::Error("daemonsets.apps \"aws-node\" not found")));
}

TEST(StatusErrorFromResponse, AnswersWithoutAStatusGetTheClientsTexts) {
  struct Case {
    long code;
    std::string body;
    RequestTarget target;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {404,
       "404 page not found",
       {"get", "daemonsets.apps", "aws-node"},
       "NotFound",
       "the server could not find the requested resource (get daemonsets.apps aws-node)"},
      {409,
       "",
       {"put", "configmaps", "aws-auth"},
       "Conflict",
       "the server reported a conflict (put configmaps aws-auth)"},
      {409,
       "",
       {"post", "daemonsets.apps", ""},
       "AlreadyExists",
       "the server reported a conflict (post daemonsets.apps)"},
      {401,
       "",
       {"get", "daemonsets.apps", ""},
       "Unauthorized",
       "the server has asked for the client to provide credentials (get daemonsets.apps)"},
      {502,
       "<html>Bad Gateway</html>\n",
       {},
       "InternalError",
       R"(an error on the server ("<html>Bad Gateway</html>") has prevented the request from )"
       "succeeding"},
      {418,
       "",
       {},
       "Unknown",
       "the server responded with the status code 418 but did not return more information"},
  };
  for (const Case& c : cases) {
    auto err = statusErrorFromResponse(c.code, c.body, c.target);
    EXPECT_EQ(err.message(), c.message) << c.code;
    const StatusError* s = asStatusError(err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->reason, c.reason) << c.code;
    EXPECT_EQ(s->code, c.code);
  }
  EXPECT_TRUE(isConflict(statusErrorFromResponse(409, "", {"put", "configmaps", "x"})));
  EXPECT_TRUE(isAlreadyExists(statusErrorFromResponse(409, "", {"post", "configmaps", ""})));
}

}  // namespace
}  // namespace qvex::k8s
