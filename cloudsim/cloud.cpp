/*
 * Keeps the simulated cloud's state and recordings in memory behind one mutex, loaded from JSON
 * files in the state folder. State is written straight back by the code that changes it, such as
 * takeFault. Recordings are only marked dirty, and a background flusher thread writes them in
 * batches. Methods ending in Locked expect mutex_ to be held already. changed_ wakes waiters when
 * push items are queued or on shutdown.
 */
#include "cloudsim/cloud.h"

#include <chrono>
#include <cstdio>

#include "cloudsim/replies.h"
#include "cloudsim/text.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cloudsim {
namespace {

// Upper bound on the size of a state or records file that will be read: 256 MiB.
constexpr size_t kStateReadLimit = 256u << 20;

double Now() { return cv::Date::Now().secondsSince1970; }

std::optional<cv::Value> LoadJSON(const std::string& path, HVError* error) {
  HVError readError;
  auto text = cv::fs::ReadTextFile(path, &readError, kStateReadLimit);
  if (!text) {
    // A missing file is not an error: it yields a null value, which Open treats as a first start.
    if (readError.is(kHVPOSIXErrorDomain, ENOENT)) return cv::Value();
    HVSetError(error, readError);
    return std::nullopt;
  }
  HVError parseError;
  auto value = cv::json::Parse(*text, &parseError);
  // On a parse failure, the empty optional from Parse is returned along with a 500 error.
  if (!value) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 500,
                                               cv::Format("%@ is not JSON: %@", path,
                                                          parseError.localizedDescription())));
  }
  return value;
}

// The file is replaced atomically with owner-only permissions. Failures are logged to stderr and
// reported only as false.
bool SaveJSON(const std::string& path, const cv::Value& value) {
  HVError error;
  auto text = cv::json::Serialize(value, cv::json::Style::Pretty, &error);
  if (!text || !cv::fs::WriteFileAtomically(path, *text, 0600, &error)) {
    std::fprintf(stderr, "cloudsim: could not write %s: %s\n", path.c_str(), cv::Format("%@", error).c_str());
    return false;
  }
  return true;
}

}  // namespace

Cloud::Cloud(const Options& options)
    : statePath_(options.stateDir + "/state.json"),
      recordsPath_(options.stateDir + "/records.json"),
      recordLimit_(options.recordLimit == 0 ? 1 : options.recordLimit) {}

std::unique_ptr<Cloud> Cloud::Open(const Options& options, HVError* error) {
  if (options.stateDir.empty()) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 400, "No state folder given"));
    return nullptr;
  }
  if (!cv::fs::CreateDirectories(options.stateDir, 0700, error)) return nullptr;
  std::unique_ptr<Cloud> cloud(new Cloud(options));

  auto stateValue = LoadJSON(cloud->statePath_, error);
  if (!stateValue) return nullptr;
  // With no state file, a new epoch is chosen, so cursors built from it differ in their upper bits
  // from any earlier state's.
  if (stateValue->isNull()) {
    cloud->state_.epoch = NewEpoch();
  } else {
    auto state = DecodeState(*stateValue, error);
    if (!state) return nullptr;
    cloud->state_ = std::move(*state);
  }
  // A poll time given in the options overrides the one stored in state.
  if (options.pollSeconds > 0) cloud->state_.pollSeconds = options.pollSeconds;

  // Recordings are a convenience: an unreadable file only loses them.
  HVError recordsError;
  auto recordsValue = LoadJSON(cloud->recordsPath_, &recordsError);
  std::optional<Records> records;
  if (recordsValue && !recordsValue->isNull()) records = DecodeRecords(*recordsValue, &recordsError);
  if (records) {
    cloud->records_ = std::move(*records);
  } else if (!recordsValue || !recordsValue->isNull()) {
    std::fprintf(stderr, "cloudsim: starting with empty recordings: %s\n", cv::Format("%@", recordsError).c_str());
  }

  {
    std::lock_guard lock(cloud->mutex_);
    // Writing once at open creates state.json on a first start and rewrites a decoded file through
    // Encode.
    cloud->saveStateLocked();
  }
  // The thread holds a raw pointer, and the destructor joins it before any member is destroyed.
  cloud->flusher_ = std::thread([raw = cloud.get()] { raw->flushLoop(); });
  return cloud;
}

Cloud::~Cloud() {
  shutdown();
  // shutdown comes first so flushLoop leaves its waits; the final flushRecords then writes
  // anything recorded since the last flush.
  if (flusher_.joinable()) flusher_.join();
  flushRecords();
}

void Cloud::shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  flushWake_.notify_all();
}

bool Cloud::pause(double seconds) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  changed_.wait_until(lock, deadline, [&] { return stopping_; });
  // Returns false when shutdown cut the wait short, and true when the full time passed.
  return !stopping_;
}

void Cloud::saveStateLocked() { SaveJSON(statePath_, Encode(state_)); }

void Cloud::flushRecords() {
  cv::Value snapshot;
  {
    std::lock_guard lock(mutex_);
    // The dirty flag is cleared and the records are encoded under the lock; the file write happens
    // outside it, so record() never waits on disk.
    if (!recordsDirty_) return;
    recordsDirty_ = false;
    snapshot = Encode(records_);
  }
  SaveJSON(recordsPath_, snapshot);
}

void Cloud::flushLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Sleeps until a record arrives; the 500 ms wait that follows ends early only on shutdown.
    flushWake_.wait(lock, [&] { return stopping_ || recordsDirty_; });
    if (stopping_) break;
    // Gather a burst of requests into one write.
    flushWake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_; });
    // Released here because flushRecords takes the mutex itself.
    lock.unlock();
    flushRecords();
    lock.lock();
  }
}

uint64_t Cloud::record(std::string_view list, cv::Value entry) {
  std::lock_guard lock(mutex_);
  cv::Array* target = list == "requests"    ? &records_.requests
                      : list == "telemetry" ? &records_.telemetry
                      : list == "crashes"   ? &records_.crashes
                      : list == "tracks"    ? &records_.tracks
                      : list == "downloads" ? &records_.downloads
                                            : nullptr;
  // An unknown list name records nothing and returns 0.
  if (!target) return 0;
  uint64_t seq = records_.nextSeq++;
  entry["seq"] = seq;
  entry["time"] = Now();
  target->push_back(std::move(entry));
  // Keeps only the newest recordLimit_ entries: with a limit of 1000 and 1001 entries, the oldest
  // one is dropped.
  if (target->size() > recordLimit_) target->erase(target->begin(), target->end() - recordLimit_);
  recordsDirty_ = true;
  flushWake_.notify_all();
  return seq;
}

std::optional<FaultRule> Cloud::takeFault(std::string_view endpoint, std::string_view service,
                                          std::string_view method) {
  std::lock_guard lock(mutex_);
  for (auto it = state_.faults.begin(); it != state_.faults.end(); ++it) {
    if (!it->matches(endpoint, service, method)) continue;
    FaultRule fault = *it;
    // A rule with a positive count is used up one match at a time and removed at zero. A -1 rule
    // stays and is not saved, since nothing changed. The copy is taken before the decrement, so
    // the caller sees the count as it was.
    if (it->remaining > 0 && --it->remaining == 0) state_.faults.erase(it);
    if (fault.remaining != -1) saveStateLocked();
    return fault;
  }
  return std::nullopt;
}

std::optional<Cloud::Caller> Cloud::authorizeLocked(const cv::Value& source, DeviceUse use, cv::Value* errorReply) {
  // Every refusal is the same invalid-credentials reply, differing only in its message.
  auto refuse = [&](const char* why) {
    *errorReply = ErrorReply(kInvalidCredentials, why);
    return std::nullopt;
  };
  const cv::Value* userID = source.find("user_id");
  if (!userID || !userID->isString()) return refuse("Missing user credentials");
  Caller caller;
  caller.account = accountForTokenLocked(*userID->string());
  if (!caller.account) return refuse("Invalid user token");
  if (use == DeviceUse::Ignore) return caller;

  const cv::Value* deviceID = source.find("device_id");
  Device* device = deviceID && deviceID->isString() ? findDeviceLocked(*deviceID->string()) : nullptr;
  if (!device) {
    // A missing or unknown device id is refused only for DeviceUse::Required; otherwise the caller
    // comes back without a device.
    if (use == DeviceUse::Required) return refuse("Unknown device");
    return caller;
  }
  if (device->accountID != caller.account->id) return refuse("Device belongs to another account");
  if (device->removed) return refuse("Device removed");
  caller.device = device;
  return caller;
}

Account* Cloud::accountForTokenLocked(std::string_view userToken) {
  for (auto& account : state_.accounts) {
    if (account.userToken == userToken) return &account;
  }
  return nullptr;
}

Account* Cloud::findAccountByIDLocked(std::string_view id) {
  for (auto& account : state_.accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

Account* Cloud::findAccountLocked(std::string_view reference) {
  if (reference.empty()) return nullptr;
  // The reference is tried as an account id first, then as an email or a current user token.
  if (Account* account = findAccountByIDLocked(reference)) return account;
  for (auto& account : state_.accounts) {
    if (account.email == reference || account.userToken == reference) return &account;
  }
  return nullptr;
}

Device* Cloud::findDeviceLocked(std::string_view deviceID) {
  for (auto& device : state_.devices) {
    if (device.id == deviceID) return &device;
  }
  return nullptr;
}

// Revoked tokens count as in use too, so a candidate is checked against every token any account
// has had.
bool Cloud::tokenInUseLocked(std::string_view token) const {
  for (const auto& account : state_.accounts) {
    if (account.userToken == token) return true;
    for (const auto& revoked : account.revokedTokens) {
      if (revoked == token) return true;
    }
  }
  return false;
}

std::string Cloud::nextIDLocked(std::string_view prefix) {
  // With prefix "x" and nextID 7 this gives "x-7" and leaves nextID at 8; one counter serves all
  // prefixes.
  return cv::Format("%@-%llu", prefix, static_cast<unsigned long long>(state_.nextID++));
}

// The epoch goes in the upper 32 bits and the sequence in the lower: epoch 3 and seq 5 give 3 *
// 2^32 + 5 = 12884901893.
uint64_t Cloud::cursorFor(uint64_t seq) const { return (static_cast<uint64_t>(state_.epoch) << 32) | seq; }

uint64_t Cloud::queuePushLocked(Device& device, PushItem item) {
  constexpr size_t kHeldItemLimit = 1000;
  item.seq = ++device.lastSeq;
  device.pushItems.push_back(std::move(item));
  // At most 1000 items are held and the oldest are dropped; lastSeq keeps counting, so the held
  // seq numbers stay increasing.
  if (device.pushItems.size() > kHeldItemLimit) {
    device.pushItems.erase(device.pushItems.begin(), device.pushItems.end() - kHeldItemLimit);
  }
  changed_.notify_all();
  return device.lastSeq;
}

}  // namespace cloudsim
