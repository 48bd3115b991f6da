/*
 * Sends requests to the cloud through the current runtime. A process-wide timeout, source and
 * optional wrapper are kept under one lock. Every askService overload ends in the seven-argument
 * form, which fills in unset values, snapshots the wrapper, and either performs the call or hands
 * the wrapper the call plus a function that performs it. perform validates the call, picks one of
 * three endpoints and body shapes, and logs failures. getCommandsWithError and completeCommand are
 * typed helpers over the two command methods.
 */
#include "cloudlink/cnp_request.h"

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_push_items.h"
#include "cloudlink/cnp_runtime.h"
#include "platform/core/format.h"

namespace {

constexpr const char* kRequestPath = "/cnp/v1/request";
constexpr const char* kCommandsPath = "/cnp/v1/commands";
constexpr const char* kCompletePath = "/cnp/v1/commands/complete";
constexpr const char* kGetCommandsMethod = "get_commands";
constexpr const char* kCompleteCommandMethod = "complete_command";

std::optional<cv::Value> InvalidArgument(HVError* error, const std::string& description) {
  HVSetError(error, HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorInvalidArgument,
                                             description));
  return std::nullopt;
}

// An absent identity is sent as a null value, so its key is present in the body either way.
cv::Value OrNull(const auto& identity) { return identity ? identity->dictionaryValue() : cv::Value(); }

}  // namespace

CNPRequest& CNPRequest::sharedInstance() {
  static CNPRequest* instance = new CNPRequest();  // never destroyed: requests may run during exit
  return *instance;
}

unsigned CNPRequest::timeout() const {
  std::lock_guard lock(lock_);
  return timeout_;
}

void CNPRequest::setTimeout(unsigned milliseconds) {
  std::lock_guard lock(lock_);
  // Zero restores kDefaultTimeout rather than meaning no timeout.
  timeout_ = milliseconds ? milliseconds : kDefaultTimeout;
}

std::optional<CNPSource> CNPRequest::source() const {
  std::lock_guard lock(lock_);
  return source_;
}

void CNPRequest::setSource(std::optional<CNPSource> source) {
  // Observers are copied out under the lock and called after it is released. An observer can
  // therefore call back into CNPRequest, such as source(), without blocking on lock_. Each
  // observer gets the value passed in rather than re-reading it.
  std::vector<std::shared_ptr<const SourceObserver>> observers;
  {
    std::lock_guard lock(lock_);
    source_ = source;
    for (const auto& [token, observer] : sourceObservers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)(source);
}

uint64_t CNPRequest::addSourceObserver(SourceObserver observer) {
  std::lock_guard lock(lock_);
  // Tokens come from a counter that only increases, so a removed token is not handed to a later
  // observer.
  uint64_t token = nextObserverToken_++;
  // Stored behind a shared_ptr, so setSource keeps an observer alive while calling it, even if it
  // is removed meanwhile.
  sourceObservers_.emplace(token, std::make_shared<const SourceObserver>(std::move(observer)));
  return token;
}

void CNPRequest::removeSourceObserver(uint64_t token) {
  std::lock_guard lock(lock_);
  sourceObservers_.erase(token);
}

void CNPRequest::setAskServiceWrapper(CNPAskServiceWrapper wrapper) {
  std::lock_guard lock(lock_);
  // An empty function clears the wrapper.
  wrapper_ = wrapper ? std::make_shared<const CNPAskServiceWrapper>(std::move(wrapper)) : nullptr;
}

std::optional<cv::Value> CNPRequest::askService(const std::string& service, const std::string& method, HVError* error) {
  return askService(service, method, cv::Value(), std::nullopt, error);
}

std::optional<cv::Value> CNPRequest::askService(const std::string& service, const std::string& method,
                                                const cv::Value& message, HVError* error) {
  return askService(service, method, message, std::nullopt, error);
}

std::optional<cv::Value> CNPRequest::askService(const std::string& service, const std::string& method,
                                                const cv::Value& message,
                                                const std::optional<CNPDestination>& destination, HVError* error) {
  // Uses the stored source and timeout as they are at the moment of this call.
  return askService(service, method, source(), message, destination, timeout(), error);
}

std::optional<cv::Value> CNPRequest::askService(const std::string& service, const std::string& method,
                                                const std::optional<CNPSource>& source, const cv::Value& message,
                                                const std::optional<CNPDestination>& destination, unsigned timeout,
                                                HVError* error) {
  // A zero timeout falls back to the stored one. For example, timeout 0 with a stored 5000 gives
  // 5000.
  CNPAskServiceCall call{service, method, source, message, destination, timeout ? timeout : this->timeout()};
  std::shared_ptr<const CNPAskServiceWrapper> wrapper;
  {
    std::lock_guard lock(lock_);
    // The wrapper is copied under the lock and run outside it, so it can be replaced while a call
    // through the old one is still running.
    wrapper = wrapper_;
  }
  if (!wrapper) return perform(call, error);
  // Performs the unwrapped request. The wrapper decides whether to call it, with the same call or
  // a changed one.
  CNPAskServiceFunction original = [this](const CNPAskServiceCall& call, HVError* error) {
    return perform(call, error);
  };
  return (*wrapper)(call, error, original);
}

std::optional<cv::Value> CNPRequest::perform(const CNPAskServiceCall& call, HVError* error) const {
  // Validation comes before the runtime check, so a malformed call reports invalid argument even
  // when the library is not initialized.
  if (call.service.empty() || call.method.empty()) return InvalidArgument(error, "A request needs a service and a method");
  if (!call.message.isNull() && !call.message.isDictionary()) {
    return InvalidArgument(error, "A request message must be a dictionary");
  }
  auto runtime = cnp::CurrentRuntime();
  if (!runtime) {
    HVSetError(error, cnp::NotInitializedError());
    return std::nullopt;
  }

  std::string path = kRequestPath;
  cv::Value body = cv::Value::Dict({{"source", OrNull(call.source)}});
  // Every body carries the source. get_commands sends nothing else. complete_command adds
  // command_id and status from the message, as null when missing. Any other service and method
  // goes to the generic path with service, method, destination and message.
  if (call.service == kCommandsService && call.method == kGetCommandsMethod) {
    path = kCommandsPath;
  } else if (call.service == kCommandsService && call.method == kCompleteCommandMethod) {
    path = kCompletePath;
    const cv::Value* identifier = call.message.find("command_id");
    const cv::Value* status = call.message.find("status");
    body["command_id"] = identifier ? *identifier : cv::Value();
    body["status"] = status ? *status : cv::Value();
  } else {
    body["service"] = call.service;
    body["method"] = call.method;
    body["destination"] = OrNull(call.destination);
    body["message"] = call.message;
  }

  runtime->log(3, cv::Format("Request [%@ - %@]", call.service, call.method));
  HVError failure;
  auto reply = runtime->call(path, body, call.timeout, &failure);
  if (!reply) {
    // Errors in the service domain are logged at info (2), and all others at warning (1).
    runtime->log(failure.domain() == CNPServiceErrorDomain ? 2 : 1,
                 cv::Format("Request [%@ - %@] failed: %@", call.service, call.method, failure));
    HVSetError(error, std::move(failure));
  }
  return reply;
}

std::optional<std::vector<CNPPushCommand>> CNPRequest::getCommandsWithError(HVError* error) {
  // The empty dictionary passes validation; perform does not copy it into the body for this
  // method.
  auto reply = askService(kCommandsService, kGetCommandsMethod, source(), cv::Value(cv::Dictionary{}), std::nullopt,
                          timeout(), error);
  if (!reply) return std::nullopt;
  // A call that succeeds but does not return an array is still reported as a bad reply.
  if (!reply->isArray()) {
    HVSetError(error, HVError::WithDescription(std::string(CNPTransportErrorDomain), kCNPTransportErrorBadReply,
                                               "Invalid reply from the cloud: the command list is not an array"));
    return std::nullopt;
  }
  std::vector<CNPPushCommand> commands;
  // Malformed entries are dropped one at a time, so the rest of the list is still returned. They
  // are logged only when a runtime is current.
  for (const cv::Value& item : *reply->array()) {
    if (auto command = cnp::CommandFromValue(item)) {
      commands.push_back(std::move(*command));
    } else if (auto runtime = cnp::CurrentRuntime()) {
      runtime->log(1, cv::Format("Ignored malformed command: %@", item));
    }
  }
  return commands;
}

bool CNPRequest::completeCommand(const std::string& commandID, const cv::Dictionary& status, HVError* error) {
  // The status dictionary goes under "status". perform copies both keys into the request body.
  cv::Value message = cv::Value::Dict({{"command_id", commandID}, {"status", cv::Value(status)}});
  return askService(kCommandsService, kCompleteCommandMethod, source(), message, std::nullopt, timeout(), error)
      .has_value();
}
