// Test helpers: a scratch folder, a raw HTTPS client that speaks the wire protocol of
// cloudlink/PROTOCOL.md directly, and a fixture with a running in-process cloud.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>

#include "cloudsim/replies.h"
#include "cloudsim/server.h"
#include "platform/core/value.h"

namespace cv {
// Readable values in test failure messages.
inline void PrintTo(const Value& value, std::ostream* out) { *out << Describe(value); }
}  // namespace cv

namespace cloudsim::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct HTTPReply {
  bool transportOK = false;  // a reply came back
  std::string transportError;
  int status = 0;
  std::string body;
  std::optional<cv::Value> json;
  std::map<std::string, std::string> headers;
};

class WireClient {
 public:
  WireClient(int port, std::string caFile, std::string clientID = "test-client");
  void setReadTimeout(double seconds) { readTimeout_ = seconds; }

  HTTPReply post(const std::string& path, const std::string& body, const std::string& contentType = "application/json",
                 const std::map<std::string, std::string>& headers = {}) const;
  HTTPReply postJSON(const std::string& path, const cv::Value& body) const;
  HTTPReply get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const;

  // POST /cnp/v1/request; the parsed reply body (null when there was none).
  cv::Value request(const std::string& service, const std::string& method, const cv::Value& source,
                    const cv::Value& message = {}, const cv::Value& destination = {}) const;
  // POST /cnp/v1/push.
  cv::Value poll(const cv::Value& source, int64_t cursor, std::optional<double> pollSeconds = std::nullopt) const;

 private:
  int port_;
  std::string caFile_;
  std::string clientID_;
  double readTimeout_ = 60;
};

cv::Value Source(const std::string& deviceID, const std::string& userID, const std::string& appID = "com.corvane.agent");
// The "result" of a reply, or null.
cv::Value ResultOf(const cv::Value& reply);
// The error code of a reply, or 0.
int64_t ErrorCodeOf(const cv::Value& reply);

// A running in-process cloud in a scratch state folder, with a wire client for it.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts (again) on the same state folder; keeps the port when it was running before.
  void restart();
  Server& cloud() { return *server_; }
  WireClient& wire() { return *wire_; }
  cv::Value admin(const std::string& operation, const cv::Value& parameters = {});

  struct Enrolment {
    std::string accountID;
    std::string userToken;
    std::string deviceID;
    cv::Value source;  // {"app_id", "device_id", "user_id"} as the agent sends it
  };
  // An account with this e-mail and login token, and a device registered for it.
  Enrolment enrol(const std::string& email, const std::string& loginToken = {},
                  const std::string& hardwareID = "HW-0001");

  int pollSeconds_ = 30;
  TempDir scratch_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<WireClient> wire_;
};

}  // namespace cloudsim::testing
