#pragma once
// The one place that speaks to Tcl/Tk. Nothing else includes a Tcl or Tk header.
//
// Rules kept here:
// - Data is never formatted into script text: `call` passes each word as its
//   own Tcl object, so a log line like "[exec rm -rf ~]" is shown, not run.
//   `eval` is for constant script text (layout) only.
// - The interpreter belongs to the thread that created the bridge (the UI
//   thread). Every call that touches it refuses any other thread with a
//   TkError instead of corrupting the interpreter; another thread reaches it
//   through `run_on_ui`, which carries the work out on the UI thread while
//   the caller waits, in call order, or through `post`.
// - A C++ command never lets an exception cross into Tcl: whatever it throws
//   becomes a Tcl error. The command lives as long as its handle.
// - Once the main loop is over, `shut_down` releases every waiting caller and
//   later calls return at once without running, so no worker can keep the
//   program from ending.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

class SettingVar;

class TkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TkBridge {
 public:
  // Creates the interpreter and the main window on the calling thread, which
  // becomes the UI thread. Throws TkError with Tk's reason when, for example,
  // no X display can be opened. The main window is not shown before the main
  // loop runs.
  TkBridge();
  ~TkBridge();
  TkBridge(const TkBridge&) = delete;
  TkBridge& operator=(const TkBridge&) = delete;

  // Each of these throws TkError when called from a thread other than the UI thread.

  // Evaluates constant script text. Throws TkError with the script's error.
  std::string eval(std::string_view script);
  // Runs one command; each word is passed as data and nothing in it is evaluated.
  std::string call(const std::vector<std::string>& words);
  // The same, for a command whose result is a list (a file chooser's paths,
  // a tree's selection): its elements, however they are quoted.
  std::vector<std::string> call_list(const std::vector<std::string>& words);

  // Makes a C++ function a Tcl command; its result becomes the command's result.
  // An exception it throws becomes a Tcl error with the exception's text. The
  // command is deleted when the returned handle is destroyed (on the UI
  // thread), so it can never call into an owner that is gone.
  using Command = std::function<std::string(const std::vector<std::string>& args)>;
  class CommandHandle;
  [[nodiscard]] CommandHandle create_command(const std::string& name, Command command);

  // Runs `work` on the UI thread and waits until it has run; directly when
  // called on the UI thread. An exception from `work` reaches the caller.
  // Returns false, without running `work`, once the bridge has shut down.
  bool run_on_ui(std::function<void()> work);
  // Queues `work` for the UI thread and returns at once, from any thread: for
  // results nobody waits for. False once the bridge has shut down. The work
  // must not outlive what it refers to (check a token of the owner's life).
  bool post(std::function<void()> work);
  bool on_ui_thread() const;

  // Runs the UI event loop until the main window is gone.
  void main_loop();
  // Processes pending events without waiting (tests and start-up).
  void process_pending_events();
  // Ends the main loop by destroying the main window.
  void quit();
  // Releases every caller waiting in run_on_ui and refuses further cross-thread work.
  void shut_down();
  bool is_shut_down() const;

  // Ties a setting to the Tcl variable a control names in its -variable or
  // -textvariable option; both stay in step in either direction. The binding
  // ends when the returned object is destroyed, which must happen before the
  // setting or the bridge goes away.
  class Binding;
  std::unique_ptr<Binding> bind_setting(SettingVar& setting);
  // The Tcl variable a setting is bound to: ::qev::setting(NAME).
  static std::string setting_variable(std::string_view setting_name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void require_ui_thread(std::string_view what) const;
};

class TkBridge::CommandHandle {
 public:
  CommandHandle() = default;
  ~CommandHandle();
  CommandHandle(CommandHandle&& other) noexcept;
  CommandHandle& operator=(CommandHandle&& other) noexcept;
  CommandHandle(const CommandHandle&) = delete;
  CommandHandle& operator=(const CommandHandle&) = delete;

  // Whether the command still exists (a script or the interpreter's end may delete it first).
  bool registered() const { return record_ != nullptr; }

 private:
  friend class TkBridge;
  struct Record;
  void release();
  Record* record_ = nullptr;
};

class TkBridge::Binding {
 public:
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

 private:
  friend class TkBridge;
  Binding() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qev
