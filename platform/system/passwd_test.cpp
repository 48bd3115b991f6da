/*
 * Checks UserByName and UserByID against accounts the host is expected to have: root with uid and
 * gid 0 and home /root, and nobody, whose uid must map back to its name; an unknown name, the
 * empty name and an unused large uid give nullopt.
 */
#include "platform/system/passwd.h"

#include <gtest/gtest.h>

namespace cv::system {
namespace {

TEST(PasswdTest, LooksUpByNameAndID) {
  auto root = UserByName("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->home, "/root");

  auto byID = UserByID(0);
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(byID->name, "root");

  auto nobody = UserByName("nobody");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(UserByID(nobody->uid)->name, "nobody");
}

TEST(PasswdTest, UnknownUsers) {
  EXPECT_FALSE(UserByName("no-such-user-cv").has_value());
  EXPECT_FALSE(UserByName("").has_value());
  EXPECT_FALSE(UserByID(4000000000u).has_value());
}

}  // namespace
}  // namespace cv::system
