// Error kinds the system reports. The command line and the HTTP layer each map
// these kinds to exit codes / status codes in one place.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane {

// Base of every handled failure; what() is the user-facing message.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class ValueError : public Error { using Error::Error; };
class TypeError : public Error { using Error::Error; };
class RuntimeError : public Error { using Error::Error; };
class JsonError : public ValueError { using ValueError::ValueError; };
class OsError : public Error { using Error::Error; };
// Permission refusals are operating-system errors for the command line's contract.
class PermissionError : public OsError { using OsError::OsError; };

// A missing key. what() is the key in single quotes, as callers print it.
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key) : Error("'" + key + "'"), key_(key) {}
  const std::string& key() const { return key_; }
 private:
  std::string key_;
};

// One failed rule of a record: where, which rule, and the message.
struct ValidationIssue {
  std::string loc;      // dotted path, e.g. "bots.0.strategy.capital"; empty for the record
  std::string code;     // rule code, e.g. "greater_than", "string_pattern_mismatch", "value_error"
  std::string message;  // never contains the submitted value
};

// Record validation failure. what() names the record, each location and its message.
class ValidationError : public ValueError {
 public:
  ValidationError(std::string record, std::vector<ValidationIssue> issues);
  const std::string& record() const { return record_; }
  const std::vector<ValidationIssue>& issues() const { return issues_; }
 private:
  std::string record_;
  std::vector<ValidationIssue> issues_;
};

// Any framework refusal: a strategy a framework cannot run, an unknown framework.
class FrameworkCompatibilityError : public ValueError { using ValueError::ValueError; };

}  // namespace halvane
