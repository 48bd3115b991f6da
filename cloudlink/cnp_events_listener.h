// The push channel: events and commands the cloud sends to this device.
//
// While started, a thread of the network component holds a long poll open to the cloud and hands
// each event and command to the delegates on that thread, in the order the cloud sent them. The
// channel reconnects by itself after server restarts and network drops (bounded back-off).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloudlink/cnp_identity.h"
#include "cloudlink/cnp_push.h"
#include "platform/core/error.h"

namespace cnp {
class Runtime;
}
struct hvnc_push;

class CNPEventsListener {
 public:
  static CNPEventsListener& sharedInstance();

  // The listener keeps its delegates. They may be changed at any time; a delivery under way still
  // goes to the delegate it started with.
  void setEventsDelegate(std::shared_ptr<CNPPushEventDelegate> delegate);
  void setCommandsDelegate(std::shared_ptr<CNPPushCommandDelegate> delegate);
  std::shared_ptr<CNPPushEventDelegate> eventsDelegate() const;
  std::shared_ptr<CNPPushCommandDelegate> commandsDelegate() const;

  // Identity of the device whose items to receive; read by startWithError.
  void setSource(std::optional<CNPSource> source);
  void setDestination(std::optional<CNPDestination> destination);
  std::optional<CNPSource> source() const;
  std::optional<CNPDestination> destination() const;

  // Starts the channel (a running one is restarted with the current identity). Fails when the
  // library is not initialized or no source with a device id is set. Delivery resumes after the
  // last item seen for the same device.
  bool startWithError(HVError* error);
  // Ends the channel; no delegate is called after it returns (from a delegate, after that call).
  void stop();
  bool isRunning() const;

 private:
  CNPEventsListener() = default;

  static void Deliver(void* context, const char* itemsJson, size_t length, const char* cursorJson);
  void deliver(std::string_view itemsJson, const char* cursorJson);

  mutable std::mutex lock_;  // guards everything below
  std::shared_ptr<CNPPushEventDelegate> eventsDelegate_;
  std::shared_ptr<CNPPushCommandDelegate> commandsDelegate_;
  std::optional<CNPSource> source_;
  std::optional<CNPDestination> destination_;
  std::shared_ptr<cnp::Runtime> runtime_;  // of the running channel
  hvnc_push* push_ = nullptr;
  std::string cursorDevice_;  // the device the cursor belongs to
  std::string cursorJson_;
};
