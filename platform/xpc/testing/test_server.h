// An exported object for kTestProtocol, with per-connection notes.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/xpc/connection.h"
#include "platform/xpc/exported_object.h"
#include "platform/xpc/testing/test_protocol.h"

namespace cv::xpc::testing {

// One ExportedObject serves every connection handed to serve(); handlers tell callers apart with
// Connection::current(), which kNote and kNotes use as the key into notes_.
class TestServer {
 public:
  TestServer() {
    object_->implement(kEcho, [](std::string text, std::function<void(std::string)> reply) { reply(text); });
    object_->implement(kNote, [this](int64_t number) {
      std::lock_guard guard(lock_);
      notes_[Connection::current()].emplace_back(number);
    });
    object_->implement(kNotes, [this](std::function<void(cv::Array)> reply) {
      cv::Array notes;
      {
        std::lock_guard guard(lock_);
        // operator[] adds an empty entry for a connection that never noted anything, so kNotes
        // replies with an empty array.
        notes = notes_[Connection::current()];
      }
      reply(std::move(notes));
    });
    // Replies with the caller's ids as this side's connection records them, which the peer tests
    // compare with the helper's real pid and uid.
    object_->implement(kWhoAmI, [](std::function<void(int64_t, int64_t, int64_t)> reply) {
      Connection caller = Connection::current();
      reply(caller.processIdentifier(), caller.effectiveUserIdentifier(), caller.effectiveGroupIdentifier());
    });
    // Ends the process at once without calling the reply, so the client's pending call fails.
    object_->implement(kExitWithoutReply, [](std::function<void(bool)>) { ::_exit(0); });
  }

  // Exports the object on a new connection and resumes it.
  void serve(Connection& connection) {
    // The interface and object are set before resume().
    connection.setExportedInterface(kTestProtocol);
    connection.setExportedObject(object_);
    connection.resume();
  }

  std::shared_ptr<ExportedObject> object() const { return object_; }

 private:
  std::shared_ptr<ExportedObject> object_ = std::make_shared<ExportedObject>();
  std::mutex lock_;  // guards notes_
  // Keyed by connection, so two clients noting numbers keep separate lists.
  std::unordered_map<Connection, cv::Array> notes_;
};

}  // namespace cv::xpc::testing
