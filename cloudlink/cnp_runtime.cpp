/*
 * Loads the network component from a shared library, builds its client from the ini settings and
 * trust files, and wraps its post and push entry points with error translation. Load fills in a
 * Runtime step by step and returns nullptr with an error at the first step that fails. A Runtime
 * owns the library handle and the client, and destroys the client before closing the library. One
 * process-wide runtime sits in gRuntime under gRuntimeLock: InstallRuntime sets it only when
 * empty, CurrentRuntime hands out shared references, and RemoveRuntime takes it out, so a call
 * holding a reference keeps the component alive past removal.
 */
#include "cloudlink/cnp_runtime.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "cloudlink/cnp_error.h"
#include "cloudlink/reply_decoding.h"
#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cnp {

namespace {

// Reply size cap of 16 MiB, passed to the client as max_reply_bytes.
constexpr size_t kMaxReplyBytes = 16u << 20;

std::mutex gRuntimeLock;  // guards gRuntime
std::shared_ptr<Runtime> gRuntime;

// Shared by every load failure; it records the library path under kHVFilePathErrorKey in userInfo.
HVError LoadError(const std::string& path, const std::string& problem) {
  HVError error = HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorLoadFailed,
                                           cv::Format("Cannot load network component %@: %@", path, problem));
  error.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  return error;
}

// The platform's extra trust anchors: every "*.pem" in the trust folder, in name order.
std::vector<std::string> TrustFolderFiles() {
  const std::string folder = cv::RootPath("/Library/Security/Trust");
  std::vector<std::string> files;
  DIR* directory = ::opendir(folder.c_str());
  // A missing or unreadable folder gives an empty list, not an error.
  if (!directory) return files;
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    // Requires at least one character before ".pem", so a file named only ".pem" is skipped.
    // readdir's order is unspecified, hence the sort below.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) files.push_back(folder + "/" + name);
  }
  ::closedir(directory);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Any failing step returns nullptr with the error set. The partly built runtime is then destroyed,
// and its destructor calls into api_ only when client_ exists.
std::shared_ptr<Runtime> Runtime::Load(const std::string& libraryPath, const std::string& configPath,
                                       const std::string& clientId, CNPLogCallback log, HVError* error) {
  // Built with new because the constructor is private, where make_shared cannot reach it.
  std::shared_ptr<Runtime> runtime(new Runtime());
  runtime->log_ = std::move(log);

  if (!cv::fs::Exists(libraryPath)) {
    HVError failure = LoadError(libraryPath, "no such file");
    failure.setUnderlyingError(HVError::Posix(ENOENT, libraryPath));
    HVSetError(error, std::move(failure));
    return nullptr;
  }
  auto settings = ReadHvncIni(configPath, error);
  if (!settings) return nullptr;
  runtime->settings_ = *settings;

  // Never unloaded: a push thread that was stopped from its own callback may still be on its way out.
  runtime->library_ = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!runtime->library_) {
    const char* problem = ::dlerror();
    HVSetError(error, LoadError(libraryPath, problem ? problem : "dlopen failed"));
    return nullptr;
  }
  // The component's single entry point returns its function table for the requested ABI version,
  // or null when it does not support that version.
  auto getApi = reinterpret_cast<hvnc_get_api_fn>(::dlsym(runtime->library_, HVNC_GET_API_SYMBOL));
  if (!getApi) {
    HVSetError(error, LoadError(libraryPath, "it has no " HVNC_GET_API_SYMBOL " entry point"));
    return nullptr;
  }
  runtime->api_ = getApi(HVNC_ABI_VERSION);
  if (!runtime->api_) {
    HVSetError(error, LoadError(libraryPath, cv::Format("it does not support interface version %u", HVNC_ABI_VERSION)));
    return nullptr;
  }

  std::vector<std::string> caFiles;
  if (settings->caFile) caFiles.push_back(*settings->caFile);
  std::vector<std::string> trustFiles = TrustFolderFiles();
  // These c_str pointers point into caFiles and trustFiles, which stay alive until client_create
  // returns.
  std::vector<const char*> caPointers, trustPointers;
  for (const auto& file : caFiles) caPointers.push_back(file.c_str());
  for (const auto& file : trustFiles) trustPointers.push_back(file.c_str());

  hvnc_config config{};
  config.endpoint = settings->endpoint.c_str();
  config.client_id = clientId.c_str();
  config.ca_files = caPointers.data();
  config.ca_file_count = caPointers.size();
  config.trust_files = trustPointers.data();
  config.trust_file_count = trustPointers.size();
  // Zero values are left to the client's own defaults, since HttpClient::Create overrides only
  // non-zero fields.
  config.connect_timeout_ms = settings->connectTimeoutMs;
  config.poll_seconds = settings->pollSeconds;
  config.max_backoff_seconds = settings->maxBackoffSeconds;
  config.max_reply_bytes = kMaxReplyBytes;
  // The client logs through the static Log with this Runtime as context. The Runtime outlives the
  // client because its destructor destroys the client first.
  config.log = &Runtime::Log;
  config.log_context = runtime.get();
  char problem[512] = {};
  // client_create writes its reason into problem. The buffer is zero-filled, so an empty reason
  // still formats as empty text.
  runtime->client_ = runtime->api_->client_create(&config, problem, sizeof problem);
  if (!runtime->client_) {
    HVError failure = HVError::WithDescription(
        std::string(CNPLibraryErrorDomain), kCNPLibraryErrorConfiguration,
        cv::Format("Invalid configuration file %@: %s", configPath, problem));
    failure.userInfo()[std::string(kHVFilePathErrorKey)] = configPath;
    HVSetError(error, std::move(failure));
    return nullptr;
  }
  return runtime;
}

Runtime::~Runtime() {
  // The client goes before the library because client_destroy is code inside the library. Under
  // RTLD_NODELETE, dlclose does not unmap the library.
  if (client_) api_->client_destroy(client_);
  if (library_) ::dlclose(library_);
}

// Trampoline for the C callback; a null message is logged as empty text.
void Runtime::Log(void* context, int level, const char* message) {
  static_cast<const Runtime*>(context)->log(level, message ? message : "");
}

void Runtime::log(int levelIndex, const std::string& message) const {
  if (log_) log_(levelIndex, message);
}

// If serialization fails, for example on a value JSON cannot carry, the call is reported as an
// invalid argument before anything is sent. Otherwise the component's status chooses between
// decoding the body, an invalid-argument error with its message, and a transport error that
// carries any HTTP status under "status".
std::optional<cv::Value> Runtime::call(const std::string& path, const cv::Value& body, unsigned timeoutMs,
                                       HVError* error) const {
  HVError encodeError;
  auto text = cv::json::Serialize(body, cv::json::Style::Compact, &encodeError);
  if (!text) {
    HVError failure = HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorInvalidArgument,
                                               "The request cannot be sent as JSON");
    failure.setUnderlyingError(encodeError);
    HVSetError(error, std::move(failure));
    return std::nullopt;
  }
  hvnc_reply reply{};
  int status = api_->post(client_, path.c_str(), text->data(), text->size(), timeoutMs, &reply);
  std::optional<cv::Value> result;
  if (status == HVNC_OK) {
    // A null body is passed on as empty text.
    result = DecodeCloudReply(std::string_view(reply.body ? reply.body : "", reply.body_length), error);
  } else if (status == HVNC_ERROR_INVALID_ARGUMENT) {
    HVSetError(error, HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorInvalidArgument,
                                               reply.message));
  } else {
    HVError failure = CloudTransportError(status, cv::Format("Cloud request failed: %s", reply.message));
    if (reply.http_status) failure.userInfo()["status"] = static_cast<int64_t>(reply.http_status);
    HVSetError(error, std::move(failure));
  }
  // reply_free runs for every status, after the body and message have been used.
  api_->reply_free(&reply);
  return result;
}

// An empty cursorJson is passed as NULL. Every start failure, including an identity that cannot be
// serialized, becomes an invalid-argument error with the component's reason or the local one.
hvnc_push* Runtime::startPush(const std::string& path, const cv::Value& identity, const std::string& cursorJson,
                              hvnc_push_fn callback, void* context, HVError* error) const {
  auto text = cv::json::Serialize(identity);
  char problem[512] = {};
  hvnc_push* push = nullptr;
  if (text) {
    push = api_->push_start(client_, path.c_str(), text->c_str(), cursorJson.empty() ? nullptr : cursorJson.c_str(),
                            callback, context, problem, sizeof problem);
  } else {
    std::snprintf(problem, sizeof problem, "the identity cannot be sent as JSON");
  }
  if (!push) {
    HVSetError(error, HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorInvalidArgument,
                                               cv::Format("Cannot start the push channel: %s", problem)));
  }
  return push;
}

void Runtime::stopPush(hvnc_push* push) const { api_->push_stop(push); }

std::shared_ptr<Runtime> CurrentRuntime() {
  std::lock_guard lock(gRuntimeLock);
  return gRuntime;
}

bool InstallRuntime(std::shared_ptr<Runtime> runtime) {
  std::lock_guard lock(gRuntimeLock);
  if (gRuntime) return false;
  gRuntime = std::move(runtime);
  return true;
}

// The caller gets the removed runtime, which is destroyed only when the last shared reference goes
// away, including references held by calls still running.
std::shared_ptr<Runtime> RemoveRuntime() {
  std::lock_guard lock(gRuntimeLock);
  return std::exchange(gRuntime, nullptr);
}

HVError NotInitializedError() {
  return HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorNotInitialized,
                                  "The cloud library is not initialized");
}

}  // namespace cnp
