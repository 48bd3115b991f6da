/*
 * Turns a submitted job value into a JobSpec, checking each key the daemon acts on and keeping the
 * whole dictionary so that unknown keys survive. JobReader wraps the dictionary with typed getters
 * that treat an absent key as "not set" and record only the first failure. ParseJob keeps reading
 * after a failure, so the reported message is the first bad key in its own order of checks. The
 * result is returned only when no failure was recorded.
 */
#include "platform/launchd/job.h"

#include <cerrno>
#include <cmath>

#include "platform/core/format.h"

namespace cv::launchd {

namespace {

// Every validation failure is reported as EINVAL in the POSIX domain, and only the description
// tells failures apart.
HVError Invalid(std::string description) {
  return HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL, std::move(description));
}

// Reads the job's entries one by one, remembering the first problem.
class JobReader {
 public:
  explicit JobReader(const Dictionary& job) : job_(job) {}

  // Returns nullptr for an absent key, which callers treat as "not given" rather than as an error;
  // the pointer lives as long as the dictionary.
  const Value* find(std::string_view key) const {
    auto it = job_.find(key);
    return it == job_.end() ? nullptr : &it->second;
  }

  // Absent and invalid both yield nullopt; only error() tells them apart. An empty string counts
  // as invalid.
  std::optional<std::string> string(std::string_view key) {
    const Value* value = find(key);
    if (!value) return std::nullopt;
    if (!value->isString() || value->string()->empty()) {
      fail(Format("The job's \"%@\" must be a non-empty string.", key));
      return std::nullopt;
    }
    return *value->string();
  }

  // Integers are accepted too, so "RunAtLoad" = 1 reads as true. An absent key means false.
  bool boolean(std::string_view key) {
    const Value* value = find(key);
    if (!value) return false;
    if (!value->isBool() && !value->isInteger()) {
      fail(Format("The job's \"%@\" must be a boolean.", key));
      return false;
    }
    return value->boolValue();
  }

  std::optional<double> seconds(std::string_view key) {
    const Value* value = find(key);
    if (!value) return std::nullopt;
    // Booleans are refused even if real() could convert them. The upper bound is 31,536,000
    // seconds (365 days): ExitTimeOut 5 gives 5.0, and -1 fails.
    std::optional<double> seconds = value->isBool() ? std::nullopt : value->real();
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400 * 365.0) {
      fail(Format("The job's \"%@\" must be a number of seconds.", key));
      return std::nullopt;
    }
    return seconds;
  }

  // Later failures are dropped, so one bad key cannot hide behind a message about another.
  void fail(std::string description) {
    if (!error_) error_ = Invalid(std::move(description));
  }
  const std::optional<HVError>& error() const { return error_; }

 private:
  // A reference, so the reader must not outlive the dictionary it was built on.
  const Dictionary& job_;
  std::optional<HVError> error_;
};

// std::string can carry NUL bytes that a C string cannot.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

std::optional<JobSpec> ParseJob(const Value& value, HVError* error) {
  if (!value.isDictionary()) {
    HVSetError(error, Invalid("The job description must be a dictionary."));
    return std::nullopt;
  }
  JobReader reader(*value.dictionary());
  JobSpec definition;
  // The full copy keeps keys this parser does not read, such as "SomethingElse" in the tests.
  definition.dictionary = *value.dictionary();

  if (auto label = reader.string("Label")) {
    definition.label = *label;
  } else {
    // When "Label" is present but empty, string() has already failed with its own message, and
    // this one is dropped.
    reader.fail("The job has no \"Label\".");
  }

  if (const Value* arguments = reader.find("ProgramArguments")) {
    const Array* list = arguments->array();
    if (!list || list->empty()) {
      reader.fail("The job's \"ProgramArguments\" must be a non-empty array of strings.");
    } else {
      for (const Value& argument : *list) {
        // Stops at the first bad element. Empty strings pass here; only an empty first argument is
        // caught further down.
        if (!argument.isString() || HasNul(*argument.string())) {
          reader.fail("The job's \"ProgramArguments\" must be a non-empty array of strings.");
          break;
        }
        definition.arguments.push_back(*argument.string());
      }
    }
  }
  // front() is safe because string() rejects empty values. {"Program": "/bin/true"} alone gives
  // arguments {"/bin/true"}, and a relative path still fails.
  if (auto program = reader.string("Program")) {
    if (program->front() != '/') reader.fail("The job's \"Program\" must be an absolute path.");
    definition.program = *program;
    if (definition.arguments.empty()) definition.arguments.push_back(*program);
  } else if (!definition.arguments.empty()) {
    definition.program = definition.arguments.front();
    if (definition.program.empty()) reader.fail("The job's first program argument is empty.");
  } else {
    reader.fail("The job has neither \"Program\" nor \"ProgramArguments\".");
  }

  // A conditions dictionary gets its own message; any other non-boolean, such as "yes", fails in
  // boolean().
  if (const Value* keepAlive = reader.find("KeepAlive"); keepAlive && keepAlive->isDictionary()) {
    reader.fail("The job's \"KeepAlive\" conditions are not supported; use a boolean.");
  } else {
    definition.keepAlive = reader.boolean("KeepAlive");
  }
  definition.runAtLoad = reader.boolean("RunAtLoad");
  definition.disabled = reader.boolean("Disabled");
  definition.abandonProcessGroup = reader.boolean("AbandonProcessGroup");
  definition.standardInPath = reader.string("StandardInPath");
  definition.standardOutPath = reader.string("StandardOutPath");
  definition.standardErrorPath = reader.string("StandardErrorPath");
  definition.userName = reader.string("UserName");
  definition.groupName = reader.string("GroupName");
  definition.workingDirectory = reader.string("WorkingDirectory");
  definition.throttleInterval = reader.seconds("ThrottleInterval");
  definition.exitTimeout = reader.seconds("ExitTimeOut");

  if (const Value* mask = reader.find("Umask")) {
    // Only integers count. 0777 is 511, so 077 (63) passes and 01000 (512) fails.
    std::optional<int64_t> bits = mask->isInteger() ? mask->integer() : std::nullopt;
    if (!bits || *bits < 0 || *bits > 0777) {
      reader.fail("The job's \"Umask\" must be an integer between 0 and 0777.");
    } else {
      definition.umask = static_cast<mode_t>(*bits);
    }
  }

  if (const Value* variables = reader.find("EnvironmentVariables")) {
    if (!variables->isDictionary()) reader.fail("The job's \"EnvironmentVariables\" must be a dictionary of strings.");
    else
      for (const auto& [name, text] : *variables->dictionary()) {
        // A name must be non-empty and contain no '=' or NUL, and each value must be a NUL-free
        // string. Pairs are kept in the dictionary's iteration order.
        if (name.empty() || name.find('=') != std::string::npos || HasNul(name) || !text.isString() ||
            HasNul(*text.string())) {
          reader.fail("The job's \"EnvironmentVariables\" must be a dictionary of strings.");
          break;
        }
        definition.environment.emplace_back(name, *text.string());
      }
  }

  if (const Value* services = reader.find("MachServices")) {
    if (!services->isDictionary()) reader.fail("The job's \"MachServices\" must be a dictionary.");
    else
      for (const auto& [name, options] : *services->dictionary()) {
        if (name.empty() || !(options.isDictionary() || options.isBool())) {
          reader.fail("The job's \"MachServices\" must map service names to option dictionaries.");
          break;
        }
      }
    // Stored even when an entry failed above, but a failure discards the whole result anyway.
    if (services->isDictionary()) definition.machServices = *services->dictionary();
  }

  // Label and program still need this NUL check, because string() lets NUL through; the arguments
  // were checked in the loop above.
  for (const auto* path : {&definition.program, &definition.label}) {
    if (HasNul(*path)) reader.fail("The job's texts must not contain NUL characters.");
  }

  // This is the only failure exit once the reader exists, so every check above runs before
  // anything is reported.
  if (reader.error()) {
    HVSetError(error, *reader.error());
    return std::nullopt;
  }
  return definition;
}

}  // namespace cv::launchd
