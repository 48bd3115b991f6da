// What the push channel delivers, and the delegate interfaces that receive it.
#pragma once

#include <string>

#include "platform/core/value.h"

class CNPEventsListener;

// Something changed on the account ("applications_list_changed", "account_changed", ...).
struct CNPPushEvent {
  std::string name;
};

// A request to the device that expects a completion report (CNPRequest::completeCommand).
struct CNPPushCommand {
  std::string name;
  cv::Dictionary params;
  std::string commandID;  // opaque; handed back on completion
};

std::string Describe(const CNPPushEvent& event);
std::string Describe(const CNPPushCommand& command);

// Called on the listener's push thread; a delegate that touches state of another thread posts there.
class CNPPushEventDelegate {
 public:
  virtual ~CNPPushEventDelegate() = default;
  virtual void receivedEvent(const CNPPushEvent& event, CNPEventsListener& sender) = 0;
};

class CNPPushCommandDelegate {
 public:
  virtual ~CNPPushCommandDelegate() = default;
  virtual void receivedCommand(const CNPPushCommand& command, CNPEventsListener& sender) = 0;
};
