/*
 * Tests the authorization layer as root. One test exercises a root reference's grant, copy and
 * destroy behaviour directly. Another forks a child that drops to nobody and sends back through a
 * pipe the status Create produced, so refusals can be seen without changing the test process's own
 * user. The remaining tests cover malformed requests and the messages attached to statuses.
 */
#include "platform/authorization/authorization.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace cv::security {
namespace {

constexpr uid_t kNobody = 65534;

const AuthorizationRights kModifyDaemons = {{std::string(kSMRightModifySystemDaemons)}};

// Runs `body` in a child whose user is nobody and returns the status it produced.
OSStatus StatusAsNobody(const std::function<OSStatus()>& body) {
  int fds[2];
  // Statuses 1 and 3 belong to the harness: 1 means a failed pipe or a failed privilege drop, and
  // 3 means a short read. They cannot collide with the negative authorization codes.
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    OSStatus status = 1;
    // The group is changed first, because once the user is nobody the process may no longer change
    // its group.
    if (setgid(kNobody) == 0 && setuid(kNobody) == 0) status = body();
    (void)!write(fds[1], &status, sizeof status);
    // _exit skips the test framework's exit handlers in the child.
    _exit(0);
  }
  close(fds[1]);
  OSStatus status = 2;
  if (read(fds[0], &status, sizeof status) != sizeof status) status = 3;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return status;
}

OSStatus CreateStatus(const AuthorizationRights& rights, AuthorizationFlags flags) {
  HVError error;
  auto authorization = Authorization::Create(rights, flags, &error);
  // 0 means the reference holds the right and 4 means it exists without it. 5 flags an error
  // outside the OSStatus domain, or one whose message differs from CopyErrorMessageString's.
  if (authorization) return authorization->holdsRight(kSMRightModifySystemDaemons) ? 0 : 4;
  if (error.domain() != kHVOSStatusErrorDomain || error.localizedDescription() != CopyErrorMessageString(OSStatus(error.code()))) return 5;
  return OSStatus(error.code());
}

TEST(AuthorizationTest, RootHoldsTheRightToModifySystemDaemons) {
  ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
  HVError error;
  auto authorization = Authorization::Create(kModifyDaemons, kAuthorizationFlagDefaults, &error);
  ASSERT_TRUE(authorization) << Describe(error);
  EXPECT_TRUE(authorization->holdsRight(kSMRightModifySystemDaemons));
  EXPECT_FALSE(authorization->holdsRight(kSMRightBlessPrivilegedHelper));
  EXPECT_EQ(authorization->uid(), 0u);

  // Already held: no extension needed. Not held and not extended: refused.
  EXPECT_TRUE(authorization->copyRights(kModifyDaemons, kAuthorizationFlagDefaults));
  const AuthorizationRights bless = {{std::string(kSMRightBlessPrivilegedHelper)}};
  EXPECT_FALSE(authorization->copyRights(bless, kAuthorizationFlagDefaults, &error));
  EXPECT_EQ(error.code(), errAuthorizationDenied);
  // With ExtendRights, root is granted the new right, and it is kept because DestroyRights is not
  // set.
  auto copied = authorization->copyRights(bless, kAuthorizationFlagExtendRights, &error);
  ASSERT_TRUE(copied) << Describe(error);
  ASSERT_EQ(copied->size(), 1u);
  EXPECT_EQ((*copied)[0].name, kSMRightBlessPrivilegedHelper);
  EXPECT_TRUE(authorization->holdsRight(kSMRightBlessPrivilegedHelper));

  // Destroying drops every granted right, including the one granted at creation.
  authorization->free(kAuthorizationFlagDestroyRights);
  EXPECT_FALSE(authorization->holdsRight(kSMRightModifySystemDaemons));
}

TEST(AuthorizationTest, OthersAreRefusedWithThePlatformsStatus) {
  struct Case {
    AuthorizationFlags flags;
    OSStatus expected;
  };
  // A non-root caller without InteractionAllowed gets InteractionNotAllowed whether or not rights
  // are extended. Create always adds ExtendRights, so the first two cases behave alike.
  const Case cases[] = {
      {kAuthorizationFlagDefaults, errAuthorizationInteractionNotAllowed},
      {kAuthorizationFlagExtendRights, errAuthorizationInteractionNotAllowed},
      {kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, errAuthorizationDenied},
      // Partial rights: the reference exists, without the right.
      {kAuthorizationFlagPartialRights, 4},
  };
  // Each case runs in a fresh child, so grants from one case never carry over into the next.
  for (const Case& c : cases) {
    EXPECT_EQ(StatusAsNobody([&] { return CreateStatus(kModifyDaemons, c.flags); }), c.expected) << c.flags;
  }
  // Without rights anyone gets a reference.
  EXPECT_EQ(StatusAsNobody([] { return Authorization::Create(nullptr, 0) ? OSStatus(0) : OSStatus(6); }), 0);
}

TEST(AuthorizationTest, MalformedRequestsAreRefused) {
  HVError error;
  EXPECT_FALSE(Authorization::Create(kModifyDaemons, 1u << 12, &error));
  EXPECT_EQ(error.code(), errAuthorizationInvalidFlags);
  // An empty right name is refused as an invalid set, and the error carries the table's message.
  EXPECT_FALSE(Authorization::Create(AuthorizationRights{{""}}, kAuthorizationFlagDefaults, &error));
  EXPECT_EQ(error.code(), errAuthorizationInvalidSet);
  EXPECT_EQ(error.localizedDescription(), "The authorization rights are invalid.");
}

TEST(AuthorizationTest, MessagesAreThePlatforms) {
  EXPECT_EQ(CopyErrorMessageString(errAuthorizationDenied), "The authorization was denied.");
  EXPECT_EQ(CopyErrorMessageString(errAuthorizationInteractionNotAllowed),
            "The authorization was denied since no user interaction was possible.");
  EXPECT_EQ(CopyErrorMessageString(errAuthorizationCanceled), "The authorization was canceled by the user.");
  EXPECT_EQ(CopyErrorMessageString(errAuthorizationSuccess), "No error.");
  // Statuses of the Security framework and unknown ones.
  EXPECT_EQ(CopyErrorMessageString(errSecParam), "One or more parameters passed to a function were not valid.");
  // An unknown code falls back to the generic "OSStatus <n>" form.
  EXPECT_EQ(CopyErrorMessageString(-60099), "OSStatus -60099");
}

}  // namespace
}  // namespace cv::security
