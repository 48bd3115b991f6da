/*
 * Keeps a single push channel, its delegates, the source and destination identity, and a resume
 * cursor tied to the source's device id, all guarded by lock_. startWithError first stops any open
 * channel, then builds an identity from the source and destination and starts a channel through
 * the current runtime with the saved cursor; it installs the new channel, and the runtime that
 * opened it, under the lock. stop swaps both out under the lock and closes the channel outside it.
 * The channel calls Deliver with JSON batches; deliver stores the new cursor, parses the items and
 * hands events and commands to their delegates.
 */
#include "cloudlink/cnp_events_listener.h"

#include <utility>

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_push_items.h"
#include "cloudlink/cnp_runtime.h"
#include "platform/core/format.h"
#include "platform/serialization/json.h"

namespace {

// This path is passed to the runtime's startPush.
constexpr const char* kPushPath = "/cnp/v1/push";

// Set while this thread hands items to the delegates; a delegate that stops the listener ends the
// rest of the batch too.
thread_local bool tDelivering = false;
// These are thread_local, so only a stop called on the delivering thread itself, meaning from
// inside a delegate, ends the batch. A stop from any other thread leaves the batch running.
thread_local bool tStoppedDuringDelivery = false;

}  // namespace

CNPEventsListener& CNPEventsListener::sharedInstance() {
  static CNPEventsListener* instance = new CNPEventsListener();  // never destroyed: its thread may outlive exit
  return *instance;
}

void CNPEventsListener::setEventsDelegate(std::shared_ptr<CNPPushEventDelegate> delegate) {
  std::lock_guard lock(lock_);
  eventsDelegate_ = std::move(delegate);
}

void CNPEventsListener::setCommandsDelegate(std::shared_ptr<CNPPushCommandDelegate> delegate) {
  std::lock_guard lock(lock_);
  commandsDelegate_ = std::move(delegate);
}

// Both getters return a copy of the shared_ptr, so a delegate that is replaced while a call to it
// is running stays alive until that call returns.
std::shared_ptr<CNPPushEventDelegate> CNPEventsListener::eventsDelegate() const {
  std::lock_guard lock(lock_);
  return eventsDelegate_;
}

std::shared_ptr<CNPPushCommandDelegate> CNPEventsListener::commandsDelegate() const {
  std::lock_guard lock(lock_);
  return commandsDelegate_;
}

void CNPEventsListener::setSource(std::optional<CNPSource> source) {
  std::lock_guard lock(lock_);
  source_ = std::move(source);
}

void CNPEventsListener::setDestination(std::optional<CNPDestination> destination) {
  std::lock_guard lock(lock_);
  destination_ = std::move(destination);
}

std::optional<CNPSource> CNPEventsListener::source() const {
  std::lock_guard lock(lock_);
  return source_;
}

std::optional<CNPDestination> CNPEventsListener::destination() const {
  std::lock_guard lock(lock_);
  return destination_;
}

bool CNPEventsListener::isRunning() const {
  std::lock_guard lock(lock_);
  return push_ != nullptr;
}

bool CNPEventsListener::startWithError(HVError* error) {
  stop();
  auto runtime = cnp::CurrentRuntime();
  if (!runtime) {
    HVSetError(error, cnp::NotInitializedError());
    return false;
  }
  cv::Value identity;
  std::string cursor;
  {
    std::lock_guard lock(lock_);
    if (!source_ || !source_->deviceID()) {
      HVSetError(error, HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorInvalidArgument,
                                                 "The push channel needs a source with a device id"));
      return false;
    }
    identity = cv::Value::Dict({{"source", source_->dictionaryValue()},
                                {"destination", destination_ ? destination_->dictionaryValue() : cv::Value()}});
    // The cursor belongs to one device. If the source changes from device A to device B,
    // cursorJson_ is cleared and the new channel starts with an empty cursor instead of A's
    // cursor.
    if (cursorDevice_ != *source_->deviceID()) {
      cursorDevice_ = *source_->deviceID();
      cursorJson_.clear();
    }
    cursor = cursorJson_;
  }

  // This call is made without lock_ held; deliver, which the channel calls back, takes lock_
  // itself.
  hvnc_push* push = runtime->startPush(kPushPath, identity, cursor, &CNPEventsListener::Deliver, this, error);
  if (!push) return false;

  std::shared_ptr<cnp::Runtime> previousRuntime;
  hvnc_push* previous = nullptr;
  {
    std::lock_guard lock(lock_);
    // Another thread may have started a channel meanwhile; the newest one wins.
    previous = std::exchange(push_, push);
    previousRuntime = std::exchange(runtime_, runtime);
  }
  // The channel that was replaced is stopped outside the lock, through the runtime that started
  // it.
  if (previous) previousRuntime->stopPush(previous);
  runtime->log(2, "Push events listener started");
  return true;
}

void CNPEventsListener::stop() {
  if (tDelivering) tStoppedDuringDelivery = true;
  std::shared_ptr<cnp::Runtime> runtime;
  hvnc_push* push = nullptr;
  {
    std::lock_guard lock(lock_);
    push = std::exchange(push_, nullptr);
    runtime = std::exchange(runtime_, nullptr);
  }
  // runtime_ is always set together with push_, so runtime is non-null whenever push is.
  if (!push) return;
  runtime->stopPush(push);  // waits for the channel thread (unless called on it)
  runtime->log(2, "Push events listener stopped");
}

// This is the C callback given to startPush; context is the this pointer passed there.
void CNPEventsListener::Deliver(void* context, const char* itemsJson, size_t length, const char* cursorJson) {
  static_cast<CNPEventsListener*>(context)->deliver(std::string_view(itemsJson, length), cursorJson);
}

void CNPEventsListener::deliver(std::string_view itemsJson, const char* cursorJson) {
  std::shared_ptr<cnp::Runtime> runtime;
  {
    std::lock_guard lock(lock_);
    // The cursor is stored before the items are parsed, so a batch that is ignored still moves the
    // resume point forward. A null cursor keeps the previous value.
    if (cursorJson) cursorJson_ = cursorJson;
    runtime = runtime_;
  }
  auto log = [&](int level, const std::string& message) {
    if (runtime) runtime->log(level, message);
  };
  auto items = cv::json::Parse(itemsJson);
  if (!items || !items->isArray()) {
    log(1, "Ignored push items that are not an array");
    return;
  }
  tDelivering = true;
  tStoppedDuringDelivery = false;
  // The delegates are looked up again for each item, so a delegate changed partway through a batch
  // receives the items that follow.
  for (const cv::Value& value : *items->array()) {
    if (tStoppedDuringDelivery) break;
    auto item = cnp::PushItemFromValue(value);
    if (!item) {
      log(1, cv::Format("Ignored malformed push item: %@", value));
      continue;
    }
    if (const auto* event = std::get_if<CNPPushEvent>(&*item)) {
      log(3, cv::Format("Push event %@", event->name));
      if (auto delegate = eventsDelegate()) delegate->receivedEvent(*event, *this);
    } else if (const auto* command = std::get_if<CNPPushCommand>(&*item)) {
      log(3, cv::Format("Push command %@", command->name));
      if (auto delegate = commandsDelegate()) delegate->receivedCommand(*command, *this);
    }
  }
  // A break out of the loop also reaches this reset.
  tDelivering = false;
}
