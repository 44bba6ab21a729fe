#pragma once
// A qev_batch --watch --events that keeps running while a test brings files:
// its events are read line by line as they come, and a test waits for the
// one it expects, with a deadline, never for a length of time.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/cli/batch_runner.h"

namespace qev::test {

class WatchingBatch {
 public:
  using Matches = std::function<bool(const nlohmann::json& event)>;

  WatchingBatch(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions options;
    options.argv = with({QEV_BATCH, "--watch", "--events"}, args);
    options.set_env = std::move(env);
    Expected<ChildProcess> started = ChildProcess::start(options);
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    pid_ = started->pid();
    reader_ = std::thread([this, child = std::make_shared<ChildProcess>(std::move(*started))] {
      child->read_lines([this](std::string_view line) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard lock(mutex_);
        if (event.is_discarded()) {
          ADD_FAILURE() << "not a JSON line: " << line;
        } else {
          events_.push_back(event);
        }
        arrived_.notify_all();
        return true;
      });
      const ProcessResult ended = child->wait();
      std::lock_guard lock(mutex_);
      status_ = ended.outcome == ProcessResult::Outcome::Exited ? ended.exit_code : -1;
      err_ = ended.err;
      arrived_.notify_all();
    });
  }
  ~WatchingBatch() {
    if (reader_.joinable()) stop(SIGTERM);
  }
  WatchingBatch(const WatchingBatch&) = delete;
  WatchingBatch& operator=(const WatchingBatch&) = delete;

  // The position of the first event from `from` on that matches, waiting
  // for it until the deadline; nothing (and a failure) when none came.
  std::optional<std::size_t> await(const Matches& matches, std::size_t from = 0,
                                   std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> at;
    const bool came = arrived_.wait_for(lock, deadline, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (matches(events_[i])) {
          at = i;
          return true;
        }
      }
      return status_.has_value();
    });
    if (!came || !at) ADD_FAILURE() << "no such event came; so far:\n" << dump_locked() << err_;
    return at;
  }
  // The next "watching" from `from` on.
  std::optional<std::size_t> await_watching(std::size_t from = 0) { return await(named("watching"), from); }

  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every event named `name` about `source` so far.
  std::vector<nlohmann::json> about(const std::string& source, const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& event : events()) {
      if (event.value("event", "") == name && event.value("source", "") == source) found.push_back(event);
    }
    return found;
  }

  // Sends `signal` and waits for the end: the exit status.
  int stop(int signal = SIGINT) {
    if (pid_ > 0) ::kill(pid_, signal);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    return status_.value_or(-1);
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  static Matches named(const std::string& name, const std::string& source = "") {
    return [name, source](const nlohmann::json& event) {
      return event.value("event", "") == name && (source.empty() || event.value("source", "") == source);
    };
  }

 private:
  std::string dump_locked() const {
    std::string all;
    for (const nlohmann::json& event : events_) all += event.dump() + "\n";
    return all;
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> events_;
  std::optional<int> status_;
  std::string err_;
};

}  // namespace qev::test
