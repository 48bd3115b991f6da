/*
 * A test HTTPS server built on httplib that answers the four CNP POST paths, plus a raw TCP
 * listener that misbehaves. Non-poll requests are recorded, then answered by the scripted handler
 * or by an empty default result. Push polls are held until items are queued, stop begins or
 * holdSeconds_ passes, and they answer with a cursor into items_. One mutex and the condition
 * variable changed_ are shared by everything: pushes, poll arrivals and stop all notify it, which
 * wakes held polls, delayed replies and waitForPolls. port and endpoint mean something only after
 * start succeeds.
 */
#include "cloudlink/testing/test_cloud_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "platform/serialization/json.h"

namespace cnp::testing {

namespace {

// If serialization fails, the literal body "null" is sent instead.
std::string ToJson(const cv::Value& value) { return cv::json::Serialize(value).value_or("null"); }

}  // namespace

TestCloudServer::Reply TestCloudServer::Result(const cv::Value& result) {
  return Reply{200, ToJson(cv::Value::Dict({{"result", result}}))};
}

TestCloudServer::Reply TestCloudServer::ServiceError(int64_t code, const std::string& message, const cv::Value& data) {
  cv::Value error = cv::Value::Dict({{"code", code}, {"message", message}});
  // With no data, the "data" key is left out, so the decoder reports none.
  if (!data.isNull()) error["data"] = data;
  return Reply{200, ToJson(cv::Value::Dict({{"error", error}}))};
}

TestCloudServer::TestCloudServer(TlsFiles tls, unsigned holdSeconds)
    : tls_(std::move(tls)),
      holdSeconds_(holdSeconds),
      cursorBase_(static_cast<int64_t>(std::random_device{}() % 1000000) * 1000) {}

TestCloudServer::~TestCloudServer() { stop(); }

std::string TestCloudServer::endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

bool TestCloudServer::start(int port) {
  // Restarting first stops any running server. It then clears stopping_, because a stop leaves it
  // true and new holds would end at once.
  stop();
  {
    std::lock_guard lock(lock_);
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::SSLServer>(tls_.serverCertificate.c_str(), tls_.serverKey.c_str());
  if (!server_->is_valid()) return false;
  // Held polls and idle keep-alive connections each occupy a worker.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_max_count(keepAliveMaxCount_);
  server_->set_tcp_nodelay(true);  // else Nagle and delayed ACKs add 40 ms to every answer
  server_->set_keep_alive_timeout(30);

  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    // A body that does not parse is treated as a null value, not refused.
    auto body = cv::json::Parse(request.body).value_or(cv::Value());
    Reply reply;
    if (request.path == "/cnp/v1/push") {
      // Push polls are neither recorded nor given to the handler, and they are always answered
      // with status 200.
      reply.body = poll(body);
    } else {
      {
        std::lock_guard lock(lock_);
        recorded_.push_back(Recorded{request.path, body, request.get_header_value("X-CNP-Client"), request.remote_port});
      }
      reply = handle(request.path, body);
    }
    // The delay waits on changed_ with stopping_ as the predicate, so stop cuts a delayed reply
    // short.
    if (reply.delay.count() > 0) {
      std::unique_lock lock(lock_);
      changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    response.status = reply.status;
    if (reply.chunked) {
      auto text = std::make_shared<std::string>(std::move(reply.body));
      // The body is sent in pieces of at most 64 KiB: a 150 KiB body goes out as 64, 64 and 22
      // KiB, then sink.done() on the next call.
      response.set_chunked_content_provider("application/json", [text](size_t offset, httplib::DataSink& sink) {
        if (offset < text->size()) {
          size_t length = std::min<size_t>(64 * 1024, text->size() - offset);
          sink.write(text->data() + offset, length);
        } else {
          sink.done();
        }
        return true;
      });
    } else {
      response.set_content(reply.body, "application/json");
    }
  };
  for (const char* path : {"/cnp/v1/request", "/cnp/v1/commands", "/cnp/v1/commands/complete", "/cnp/v1/push"}) {
    server_->Post(path, serve);
  }

  // For port 0 httplib picks a free port and returns it. A value of 0 or less means the bind
  // failed.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored by a server that is not yet running, so do not hand it out before it is.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TestCloudServer::stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The server is told to stop after the notify, so held polls are already waking when the
  // listening thread is asked to end.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  // The server is released only after the join, so the listening thread never uses a destroyed
  // server.
  server_.reset();
}

void TestCloudServer::setHandler(Handler handler) {
  std::lock_guard lock(lock_);
  handler_ = std::move(handler);
}

std::vector<TestCloudServer::Recorded> TestCloudServer::recorded() const {
  std::lock_guard lock(lock_);
  return recorded_;
}

TestCloudServer::Reply TestCloudServer::handle(const std::string& path, const cv::Value& body) {
  // The handler is copied under the lock and called outside it, so a handler may call back into
  // this server without deadlocking on lock_.
  Handler handler;
  {
    std::lock_guard lock(lock_);
    handler = handler_;
  }
  if (handler) return handler(path, body);
  // With no handler, /cnp/v1/commands gets an empty array and every other path an empty
  // dictionary.
  if (path == "/cnp/v1/commands") return Result(cv::Value(cv::Array{}));
  return Result(cv::Value(cv::Dictionary{}));
}

void TestCloudServer::push(const cv::Value& item) {
  {
    std::lock_guard lock(lock_);
    items_.push_back(item);
  }
  changed_.notify_all();
}

void TestCloudServer::pushBatch(const cv::Array& items) {
  {
    std::lock_guard lock(lock_);
    items_.insert(items_.end(), items.begin(), items.end());
  }
  changed_.notify_all();
}

size_t TestCloudServer::polls() const {
  std::lock_guard lock(lock_);
  return polls_;
}

cv::Value TestCloudServer::lastPoll() const {
  std::lock_guard lock(lock_);
  return lastPoll_;
}

// The predicate reads polls_, which poll increments under the same lock before notifying.
bool TestCloudServer::waitForPolls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return polls_ >= count; });
}

std::string TestCloudServer::poll(const cv::Value& body) {
  std::unique_lock lock(lock_);
  // A poll is counted and notified before it is held, so waitForPolls sees polls that are still
  // waiting.
  ++polls_;
  lastPoll_ = body;
  changed_.notify_all();

  const cv::Value* cursorValue = body.find("cursor");
  // A missing or non-integer cursor is treated as -1, which is always below the base.
  int64_t cursor = cursorValue ? cursorValue->integerValue(-1) : -1;
  size_t from = 0;  // an unknown cursor gets every item still held
  // With base 5000 and 3 items, cursor 5002 gives from 2 and cursor 5003 waits for a fourth item.
  // Cursor 4999 or 5004 gives from 0 and sends every held item again.
  if (cursor >= cursorBase_ && cursor <= cursorBase_ + static_cast<int64_t>(items_.size())) {
    from = static_cast<size_t>(cursor - cursorBase_);
  }
  // wait_for releases the lock while waiting, so push can append. It returns on stop, on new items
  // or after holdSeconds_, and an empty slice is answered on timeout.
  changed_.wait_for(lock, std::chrono::seconds(holdSeconds_), [&] { return stopping_ || items_.size() > from; });
  cv::Array items(items_.begin() + static_cast<std::ptrdiff_t>(std::min(from, items_.size())), items_.end());
  // The new cursor counts every item queued so far, so the next poll sent with it waits only for
  // later items.
  return ToJson(cv::Value::Dict({{"cursor", cursorBase_ + static_cast<int64_t>(items_.size())},
                                 {"items", cv::Value(std::move(items))}}));
}

// Binding with port zero lets the kernel choose a port, and getsockname reads it back. On any
// failure the constructor returns with port_ at 0 and no thread.
RawTcpServer::RawTcpServer(Mode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawTcpServer::~RawTcpServer() {
  // A single byte into the wake pipe makes run's poll return, so the join below can finish.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void RawTcpServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, e.g. one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked before accepting, so a shutdown wins over a waiting connection.
    if (fds[1].revents) break;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (mode_ == Mode::CloseAtOnce) {
      ::close(connection);
    } else {
      // In NeverAnswer mode each connection stays open unread until run ends.
      held_.push_back(connection);
    }
  }
  for (int fd : held_) ::close(fd);
}

}  // namespace cnp::testing
