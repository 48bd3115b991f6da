// The control protocol between the launchd daemon and its clients (the client library, launchctl).
//
// A Unix stream socket at RootPath("/var/run/launchd.sock"). Every message is a binary property list
// preceded by its length as a 4-byte big-endian integer. A request is a dictionary {"Command", ...};
// a reply is a dictionary {"Status": 0 | errno, "Message"?: text, ...}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::launchd {

// Requests and replies larger than this are refused; job dictionaries are a few hundred bytes.
inline constexpr uint32_t kMaxMessageSize = 1u << 20;

namespace command {
inline constexpr std::string_view kSubmit = "Submit";    // "Job": dictionary
inline constexpr std::string_view kRemove = "Remove";    // "Label"; replied once the job is gone
inline constexpr std::string_view kGet = "Get";          // "Label" -> "Job"
inline constexpr std::string_view kList = "List";        // -> "Jobs": array of {"Label", "PID"?, "LastExitStatus"?}
inline constexpr std::string_view kEnable = "Enable";    // "Target": "system/<label>"
inline constexpr std::string_view kDisable = "Disable";  // "Target": "system/<label>"
inline constexpr std::string_view kStart = "Start";      // "Target": "system/<label>"; starts an idle job
}  // namespace command

namespace key {
inline constexpr std::string_view kCommand = "Command";
inline constexpr std::string_view kJob = "Job";
inline constexpr std::string_view kJobs = "Jobs";
inline constexpr std::string_view kLabel = "Label";
inline constexpr std::string_view kTarget = "Target";
inline constexpr std::string_view kStatus = "Status";
inline constexpr std::string_view kMessage = "Message";
}  // namespace key

// The control socket of the current root.
std::string SocketPath();

// The 4-byte length header followed by the binary property list of `message`.
std::optional<Data> EncodeMessage(const Value& message, HVError* error = nullptr);

// Reads complete messages out of a growing byte buffer (the daemon's non-blocking side).
class MessageDecoder {
 public:
  void append(const uint8_t* bytes, size_t count) { buffer_.insert(buffer_.end(), bytes, bytes + count); }
  // The next complete message, nullopt when more bytes are needed. A message that is too large or
  // not a dictionary property list sets failed(); the connection is then unusable.
  std::optional<Value> next();
  bool failed() const { return failed_; }

 private:
  std::vector<uint8_t> buffer_;
  bool failed_ = false;
};

// Blocking helpers for a connected socket (the client side). Both retry on EINTR; a receive timeout
// set on the socket surfaces as ETIMEDOUT.
bool SendMessage(int fd, const Value& message, HVError* error = nullptr);
std::optional<Value> ReceiveMessage(int fd, HVError* error = nullptr);

}  // namespace cv::launchd
