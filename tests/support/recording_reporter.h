/*
 * Turns each reporter call into an entry appended to the vector for its kind, so a test can check
 * what was reported and in what order within that kind. The order between two kinds, say a status
 * line and a debug line, is not kept. Readers return copies made under the mutex the writers take,
 * so a result stays valid while a run goes on reporting.
 */
#pragma once
// A Reporter that keeps everything a run tells the user, for assertions.
// Safe to use from a run's worker thread while the test thread reads it.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "reporting/reporter.h"

namespace qev::test {

class RecordingReporter : public Reporter {
 public:
  void log(std::string_view m) override { add(status_, m); }
  void debug(std::string_view m) override { add(debug_, m); }
  void set_current_file(std::string_view t) override { add(current_file_, t); }
  void set_file_progress(double p) override {
    std::lock_guard lock(mutex_);
    file_progress_.push_back(p);
  }
  void set_total_progress(int p) override {
    std::lock_guard lock(mutex_);
    total_progress_.push_back(p);
  }
  void append_history(std::string_view t) override { add(history_, t); }
  void set_statistics(std::string_view t) override { add(statistics_, t); }

  std::vector<std::string> status() const { return copy(status_); }
  std::vector<std::string> debug_lines() const { return copy(debug_); }
  std::vector<double> file_progress() const {
    std::lock_guard lock(mutex_);
    return file_progress_;
  }
  std::vector<int> total_progress() const {
    std::lock_guard lock(mutex_);
    return total_progress_;
  }
  std::vector<std::string> current_file() const { return copy(current_file_); }
  std::vector<std::string> statistics() const { return copy(statistics_); }
  // Everything appended to the history view, as one text.
  std::string history() const {
    std::lock_guard lock(mutex_);
    std::string all;
    // The parts are joined with nothing between them, so they must bring their own line breaks:
    // "a\n" and "b\n" give "a\nb\n".
    for (const auto& part : history_) all += part;
    return all;
  }
  // Forgets everything, for the next case of a table.
  void clear() {
    // One lock covers all the vectors, so a report from another thread lands wholly before or
    // wholly after the clearing.
    std::lock_guard lock(mutex_);
    status_.clear(), debug_.clear(), current_file_.clear(), history_.clear(), statistics_.clear();
    file_progress_.clear(), total_progress_.clear();
  }

  bool debug_contains(std::string_view text) const { return contains(debug_, text); }
  bool status_contains(std::string_view text) const { return contains(status_, text); }

 private:
  void add(std::vector<std::string>& to, std::string_view m) {
    std::lock_guard lock(mutex_);
    // The text is copied, because a string_view need not outlive the call that passed it.
    to.emplace_back(m);
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) const {
    std::lock_guard lock(mutex_);
    // The copy is built before the lock is released.
    return from;
  }
  bool contains(const std::vector<std::string>& lines, std::string_view text) const {
    std::lock_guard lock(mutex_);
    // The text must lie within one entry; a match spread over two entries is not found.
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Mutable so that the const readers can lock it. It is not recursive, so a method holding it
  // must not call another one that locks.
  mutable std::mutex mutex_;
  std::vector<std::string> status_, debug_, current_file_, history_, statistics_;
  std::vector<double> file_progress_;
  std::vector<int> total_progress_;
};

}  // namespace qev::test
