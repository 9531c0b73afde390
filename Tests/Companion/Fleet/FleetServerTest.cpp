#include "Companion/Fleet/FleetServer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Tests/Support/TemporaryFolder.h"

namespace ostravel::companion::test {
namespace {

std::string problemOf(const FleetServer& server) {
  try {
    connectionOptions(server, "name");
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(FleetServerTest, AcceptsAnAddress) {
  EXPECT_EQ(problemOf({.url = "nats://127.0.0.1:4222"}), "");
  EXPECT_EQ(problemOf({.url = "nats://events.example"}), "");
  EXPECT_EQ(problemOf({.url = "tls://events.example:4222"}), "");
}

TEST(FleetServerTest, RefusesAnythingButAnAddress) {
  for (const char* url : {"", "events.example", "http://events.example", "nats://"}) {
    EXPECT_NE(problemOf({.url = url}), "") << url;
  }
}

TEST(FleetServerTest, RefusesAPasswordInTheAddressAndDoesNotRepeatIt) {
  const std::string problem = problemOf({.url = "nats://me:secret@events.example"});
  EXPECT_NE(problem, "");
  EXPECT_EQ(problem.find("secret"), std::string::npos);
}

TEST(FleetServerTest, NamesTheFileThatItCannotUse) {
  const testing::TemporaryFolder folder;
  const std::string missing = folder.path("missing");
  const std::string url = "nats://127.0.0.1";
  EXPECT_EQ(problemOf({.url = url, .credentials = missing}),
            "cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(problemOf({.url = url, .authority = missing}),
            "cannot read " + missing + ": No such file or directory");
  const std::string empty = folder.write("empty", "");
  EXPECT_TRUE(problemOf({.url = url, .authority = empty}).starts_with(empty + ": "));
}

TEST(FleetServerTest, NeedsACertificateAndItsKey) {
  const testing::TemporaryFolder folder;
  const std::string file = folder.write("file", "");
  EXPECT_EQ(problemOf({.url = "tls://127.0.0.1", .certificate = file}),
            "a certificate and its key are needed together");
}

}  // namespace
}  // namespace ostravel::companion::test
