// A small client of the error-reporting service: events are built from a
// scope (user, tags, extras) at capture time and sent as envelopes over
// HTTPS by one background worker, so a caller never waits for the network.
// Envelopes that cannot be sent are kept in the database folder and sent
// after the next start. Only the user's own files and folder there count: a
// link, FIFO or other odd entry in the place of "pending" or of a kept
// envelope is never written through, read or sent (logged once). Thread-safe;
// one instance per reporter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/secure_transfer.h"
#include "platform/checked_mutex.h"

namespace ravo {

struct ErrorReportOptions {
  std::filesystem::path databaseFolder;  // must exist; unsent envelopes wait in "pending" below it
  std::string dsn;                       // "https://<public key>@<host>[:port]/<project id>"
  std::string release;
  std::string environment;
  double sampleRate = 1.0;               // share of events sent, clamped to 0..1
  TransferLimits limits;                 // bounds of each post
};

class ErrorReportClient {
 public:
  ErrorReportClient() = default;
  ~ErrorReportClient();  // Close()
  ErrorReportClient(const ErrorReportClient&) = delete;
  ErrorReportClient& operator=(const ErrorReportClient&) = delete;

  // Starts the worker. 0 on success; non-zero (nothing started) when the DSN
  // cannot be parsed, the release or environment is empty, the database
  // folder is missing, or the client already runs.
  int Init(ErrorReportOptions options);
  // Stops the worker (an envelope in flight is aborted and kept) and writes
  // queued envelopes to the database folder. Safe to call twice.
  void Close();

  void SetUser(nlohmann::json user);
  void SetTag(const std::string& key, const std::string& value);
  void SetExtra(const std::string& key, nlohmann::json value);
  void RemoveExtra(const std::string& key);

  // Builds a message event from the scope and queues it (unless sampled out).
  // Levels: -1 debug, 0 info, 1 warning, 2 error, 3 fatal (others: error).
  // False when the client does not run.
  bool CaptureMessage(int level, const std::string& logger, const std::string& message);

  // Waits until every queued envelope was sent or kept; false on time-out.
  bool Flush(std::chrono::milliseconds limit);

 private:
  struct Envelope {
    std::string bytes;
    std::filesystem::path keptFile;  // set when it came from the database folder
  };
  // A kept envelope's name that holds no file of this client, and what it is.
  struct IgnoredEnvelope {
    std::filesystem::path file;
    std::string what;
  };
  void Work();
  bool Post(const std::string& bytes);  // true when the service took it (or refused it for good)
  void Keep(const Envelope& envelope);
  // Queues the kept envelopes (under queueMutex_); the caller logs the
  // ignored names once it has released the lock.
  std::vector<IgnoredEnvelope> RestoreKept();

  ErrorReportOptions options_;
  std::string envelopeUrl_;
  std::string authHeader_;

  std::mutex scopeMutex_;  // guards the scope and the sampling generator
  nlohmann::json user_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, nlohmann::json> extras_;
  std::mt19937_64 sampler_{std::random_device{}()};

  // Guards the queue and the worker's state; nothing logs or sends under it.
  platform::CheckedMutex queueMutex_{"error report queue"};
  std::condition_variable_any queueChanged_;
  std::deque<Envelope> queue_;
  bool running_ = false;
  bool stopping_ = false;
  bool busy_ = false;
  std::atomic<bool> abort_{false};  // makes a post in flight give up at Close
  std::thread worker_;  // owned; joined by Close
};

}  // namespace ravo
