// The protocol the XPC tests speak, shared by the test suites and the helper program.
#pragma once

#include <cstdint>
#include <string>

#include "platform/xpc/method.h"
#include "platform/xpc/protocol.h"

namespace cv::xpc::testing {

inline const Method<std::string, Reply<std::string>> kEcho{"echo:reply:"};
// One-way; the server keeps the numbers in arrival order.
inline const Method<int64_t> kNote{"note:"};
// The numbers noted so far on this connection.
inline const Method<Reply<cv::Array>> kNotes{"notesWithReply:"};
// pid, uid and gid of the caller as the server sees them.
inline const Method<Reply<int64_t, int64_t, int64_t>> kWhoAmI{"whoAmIWithReply:"};
// The server process ends without replying.
inline const Method<Reply<bool>> kExitWithoutReply{"exitWithoutReply:"};

inline const Protocol kTestProtocol("CVXPCTestProtocol", {kEcho, kNote, kNotes, kWhoAmI, kExitWithoutReply});

}  // namespace cv::xpc::testing
