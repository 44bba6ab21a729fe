#pragma once
// What a run tells the user. Runs never touch a widget: they write to a
// Reporter. The window implements it with its views (carried out on the UI
// thread); tests implement it with a recorder.

#include <string_view>

namespace qev {

// The current-file label once a run that started has ended.
inline constexpr std::string_view kEncodingComplete = "Encoding complete.";

class Reporter {
 public:
  virtual ~Reporter() = default;

  virtual void log(std::string_view message) = 0;    // status log, one line
  virtual void debug(std::string_view message) = 0;  // debug log, one line
  virtual void set_current_file(std::string_view text) = 0;
  virtual void set_file_progress(double percent) = 0;      // shown with one decimal
  virtual void set_total_progress(int percent) = 0;        // shown as a whole number
  virtual void append_history(std::string_view text) = 0;  // appended as given
  virtual void set_statistics(std::string_view text) = 0;  // replaces the view's text
  // The per-file bar back at 0 with its label as it reads before any file.
  virtual void reset_file_progress() { set_file_progress(0.0); }
  // The lines under the two bars: the running file's speed and time left and
  // the run's; an empty text leaves its line empty.
  virtual void set_estimates(std::string_view /*file_line*/, std::string_view /*run_line*/) {}

  // Returns once everything written so far is shown. A window may show lines
  // in batches; a run waits here before its end line and when it ends.
  virtual void wait_until_shown() {}
};

// Writes nothing: for work whose lines nobody reads (a probe made ahead
// writes its lines again at its turn if they matter).
class SilentReporter final : public Reporter {
 public:
  void log(std::string_view) override {}
  void debug(std::string_view) override {}
  void set_current_file(std::string_view) override {}
  void set_file_progress(double) override {}
  void set_total_progress(int) override {}
  void append_history(std::string_view) override {}
  void set_statistics(std::string_view) override {}
};

}  // namespace qev
