// The test builds' list of Google and Microsoft hosts sent to fake services: only loopback targets.

#include "quillpost_desktop/test_cloud_hosts.hpp"

#include <gtest/gtest.h>

namespace quillpost_desktop {
namespace {

TEST(TestCloudHosts, OnlyKnownHostsOnPort443TowardsLoopbackAreTaken) {
  const auto taken = test_cloud_hosts(
      "accounts.google.com:443:127.0.0.1:4443,graph.microsoft.com:443:127.0.0.1:65535,"
      "login.microsoftonline.com:443:127.0.0.1:1");
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].host, "accounts.google.com");
  EXPECT_EQ(taken[0].port, 4443);
  EXPECT_EQ(taken[1].port, 65535);
  EXPECT_EQ(taken[2].host, "login.microsoftonline.com");

  const char* refused[] = {
      "evil.example:443:127.0.0.1:4443",             // not a Google or Microsoft host
      "accounts.google.com:443:10.0.0.5:4443",       // not loopback
      "accounts.google.com:443:127.0.0.1.nip.io:1",  // a name that only starts like loopback
      "accounts.google.com:80:127.0.0.1:4443",       // another port of the host
      "accounts.google.com:443:127.0.0.1:0",         // no port
      "accounts.google.com:443:127.0.0.1:65536",     // out of range
      "accounts.google.com:443:127.0.0.1:44x3",      // not a number
      "accounts.google.com:443:127.0.0.1:",          // nothing
      "ACCOUNTS.GOOGLE.COM:443:127.0.0.1:4443",      // names are taken as the program writes them
      "accounts.google.com",
      "",
  };
  for (const char* entry : refused) EXPECT_TRUE(test_cloud_hosts(entry).empty()) << entry;
  // A refused entry does not stop the others.
  EXPECT_EQ(test_cloud_hosts(",evil.example:443:127.0.0.1:1,tasks.googleapis.com:443:127.0.0.1:9,").size(),
            1u);
}

}  // namespace
}  // namespace quillpost_desktop
