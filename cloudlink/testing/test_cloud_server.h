// A small HTTPS cloud for the library's tests: the request, command and push endpoints of
// PROTOCOL.md on 127.0.0.1, with scripted replies and a record of what arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudlink/testing/tls_files.h"
#include "platform/core/value.h"

namespace httplib {
class SSLServer;
}

namespace cnp::testing {

class TestCloudServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool chunked = false;  // sent without a Content-Length
  };
  // Answers POSTs to /cnp/v1/request, /cnp/v1/commands and /cnp/v1/commands/complete.
  using Handler = std::function<Reply(const std::string& path, const cv::Value& body)>;

  static Reply Result(const cv::Value& result);
  static Reply ServiceError(int64_t code, const std::string& message = {}, const cv::Value& data = {});

  struct Recorded {
    std::string path;
    cv::Value body;
    std::string clientId;  // X-CNP-Client
    int remotePort = 0;
  };

  // `holdSeconds`: how long a push poll is held open without items.
  explicit TestCloudServer(TlsFiles tls, unsigned holdSeconds = 25);
  ~TestCloudServer();
  TestCloudServer(const TestCloudServer&) = delete;
  TestCloudServer& operator=(const TestCloudServer&) = delete;

  // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
  bool start(int port = 0);
  // Ends held polls, closes every connection and joins the thread.
  void stop();
  int port() const { return port_; }
  std::string endpoint() const;

  void setHandler(Handler handler);
  // Requests a connection may carry before the server closes it (from the next start); 1 turns
  // connection reuse off.
  void setKeepAliveMaxCount(size_t count) { keepAliveMaxCount_ = count; }
  std::vector<Recorded> recorded() const;

  // Queues a push item ({"kind": "event", ...}) and wakes the held polls.
  void push(const cv::Value& item);
  // Queues several items at once, so that one poll answer carries them all.
  void pushBatch(const cv::Array& items);
  // Push polls received so far, and the body of the latest.
  size_t polls() const;
  cv::Value lastPoll() const;
  // Waits until at least `count` polls have arrived.
  bool waitForPolls(size_t count, std::chrono::milliseconds timeout) const;

 private:
  Reply handle(const std::string& path, const cv::Value& body);
  std::string poll(const cv::Value& body);

  const TlsFiles tls_;
  const unsigned holdSeconds_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  size_t keepAliveMaxCount_ = 1000;

  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<Recorded> recorded_;
  // Cursors are cursorBase_ + number of items seen, so a cursor of another server instance is unknown.
  const int64_t cursorBase_;
  std::vector<cv::Value> items_;
  size_t polls_ = 0;
  cv::Value lastPoll_;
};

// A TCP listener on 127.0.0.1 that misbehaves: it closes each connection at once, or accepts and
// never answers.
class RawTcpServer {
 public:
  enum class Mode { CloseAtOnce, NeverAnswer };
  explicit RawTcpServer(Mode mode);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }

 private:
  void run();

  const Mode mode_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> held_;  // accept thread only
  std::thread thread_;
};

}  // namespace cnp::testing
