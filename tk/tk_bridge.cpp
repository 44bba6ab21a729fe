#include "tk/tk_bridge.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "settings/setting_var.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;
using TclLength = int;  // Tcl 8.6 counts lengths in int

// Tcl keeps its own reference counts; this holds one for the life of a scope.
class ObjRef {
 public:
  explicit ObjRef(Tcl_Obj* obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
  ~ObjRef() { Tcl_DecrRefCount(obj_); }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;
  Tcl_Obj* get() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

Tcl_Obj* new_string(std::string_view text) {
  // Most words are plain ASCII and need no repair, hence no copy.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7f; });
  if (plain) return Tcl_NewStringObj(text.data(), static_cast<TclLength>(text.size()));
  const std::string valid = to_valid_utf8(text);
  return Tcl_NewStringObj(valid.data(), static_cast<TclLength>(valid.size()));
}

std::string to_string(Tcl_Obj* obj) {
  TclLength length = 0;
  const char* bytes = Tcl_GetStringFromObj(obj, &length);
  return std::string(bytes, static_cast<size_t>(length));
}

// One unit of work handed from another thread to the UI thread.
struct PendingCall {
  std::function<void()> work;
  bool done = false;
  std::exception_ptr error;
};

// The Tcl event that tells the UI thread to run the waiting calls. Tcl frees
// it with ckfree after the handler returns 1, so it is a plain struct.
struct WakeEvent {
  Tcl_Event header;
  void* impl;
};

constexpr auto kIdleBreathEvery = std::chrono::milliseconds(20);

}  // namespace

struct TkBridge::Impl {
  Tcl_Interp* interp = nullptr;
  Tcl_ThreadId ui_thread{};

  std::mutex mutex;
  std::condition_variable call_done;
  std::deque<std::shared_ptr<PendingCall>> mailbox;  // guarded by mutex
  // Written under `mutex` (waiters test it there); read anywhere.
  std::atomic<bool> shut_down{false};
  bool wake_queued = false;  // UI thread only
  Clock::time_point last_idle = Clock::now();
  bool breathing = false;  // UI thread only

  bool mailbox_has_work() {
    std::lock_guard lock(mutex);
    return !mailbox.empty();
  }

  // Event source: work from other threads is queued as an event only when the
  // notifier looks for events, next to window and timer events, so a worker
  // that calls again at once cannot starve the window's own events.
  static void setup_proc(ClientData data, int flags) {
    auto* self = static_cast<Impl*>(data);
    if (!(flags & TCL_WINDOW_EVENTS) || !self->mailbox_has_work()) return;
    Tcl_Time no_wait{0, 0};
    Tcl_SetMaxBlockTime(&no_wait);
  }

  static void check_proc(ClientData data, int flags) {
    auto* self = static_cast<Impl*>(data);
    if (!(flags & TCL_WINDOW_EVENTS) || self->wake_queued || !self->mailbox_has_work()) return;
    auto* event = static_cast<WakeEvent*>(static_cast<void*>(Tcl_Alloc(sizeof(WakeEvent))));
    event->header.proc = &Impl::event_proc;
    event->header.nextPtr = nullptr;
    event->impl = self;
    self->wake_queued = true;
    Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
  }

  static int event_proc(Tcl_Event* header, int flags) {
    if (!(flags & TCL_WINDOW_EVENTS)) return 0;  // leave it for a full event cycle
    auto* self = static_cast<Impl*>(reinterpret_cast<WakeEvent*>(header)->impl);
    self->wake_queued = false;
    self->run_mailbox();
    self->breathe();
    return 1;
  }

  void run_mailbox() {
    std::deque<std::shared_ptr<PendingCall>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(mailbox);
    }
    for (const auto& call : batch) {
      try {
        call->work();
      } catch (...) {
        call->error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        call->done = true;
      }
    }
    if (!batch.empty()) call_done.notify_all();
  }

  // Idle work (redrawing, geometry) runs only when an event cycle finds
  // nothing else to do; under a steady stream of calls that would never
  // happen, so give it its turn every so often.
  void breathe() {
    if (breathing || Clock::now() - last_idle < kIdleBreathEvery) return;
    breathing = true;
    // Each pass runs the idle handlers present when it starts; a few passes
    // let a scroll's own redraw follow it, and an idle handler that keeps
    // rescheduling itself cannot hold the thread here.
    for (int pass = 0; pass < 4 && Tcl_DoOneEvent(TCL_IDLE_EVENTS | TCL_DONT_WAIT) != 0; ++pass) {
    }
    breathing = false;
    last_idle = Clock::now();
  }
};

namespace {

void ensure_tcl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

}  // namespace

// What Tcl holds for a C++ command, and the handle that owns it while both live.
struct TkBridge::CommandHandle::Record {
  Command command;
  Tcl_Interp* interp = nullptr;
  Tcl_Command token = nullptr;
  CommandHandle* owner = nullptr;

  // Nothing may unwind through Tcl's C frames: every exception becomes a Tcl error.
  static int call(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* record = static_cast<Record*>(data);
    // The command may delete itself (its owner goes while it runs): the
    // record is freed only once this call is over.
    Tcl_Preserve(record);
    const int status = run(*record, interp, objc, objv);
    Tcl_Release(record);
    return status;
  }

  static int run(Record& record, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    try {
      std::vector<std::string> args;
      args.reserve(static_cast<size_t>(objc > 0 ? objc - 1 : 0));
      for (int i = 1; i < objc; ++i) args.push_back(to_string(objv[i]));
      const std::string result = record.command(args);
      Tcl_SetObjResult(interp, new_string(result));
      return TCL_OK;
    } catch (const std::exception& e) {
      Tcl_SetObjResult(interp, new_string(e.what()));
    } catch (...) {
      Tcl_SetObjResult(interp, new_string("unknown C++ exception"));
    }
    return TCL_ERROR;
  }

  // Tcl deletes the command: through the handle, a script, or the end of the interpreter.
  static void deleted(ClientData data) {
    auto* record = static_cast<Record*>(data);
    if (record->owner != nullptr) record->owner->record_ = nullptr;
    record->owner = nullptr;
    // Tcl_FreeProc's signature takes a pointer to non-const.
    Tcl_EventuallyFree(record, [](char* block) {  // NOLINT(readability-non-const-parameter)
      delete reinterpret_cast<Record*>(block);
    });
  }
};

TkBridge::CommandHandle::~CommandHandle() { release(); }

TkBridge::CommandHandle::CommandHandle(CommandHandle&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)) {
  if (record_ != nullptr) record_->owner = this;
}

TkBridge::CommandHandle& TkBridge::CommandHandle::operator=(CommandHandle&& other) noexcept {
  if (this != &other) {
    release();
    record_ = std::exchange(other.record_, nullptr);
    if (record_ != nullptr) record_->owner = this;
  }
  return *this;
}

void TkBridge::CommandHandle::release() {
  if (record_ == nullptr) return;
  Record* record = std::exchange(record_, nullptr);
  record->owner = nullptr;
  Tcl_DeleteCommandFromToken(record->interp, record->token);  // frees the record
}

TkBridge::TkBridge() : impl_(std::make_unique<Impl>()) {
  ensure_tcl_initialised();
  impl_->interp = Tcl_CreateInterp();
  impl_->ui_thread = Tcl_GetCurrentThread();
  if (Tcl_Init(impl_->interp) != TCL_OK || Tk_Init(impl_->interp) != TCL_OK) {
    const std::string reason = Tcl_GetStringResult(impl_->interp);
    Tcl_DeleteInterp(impl_->interp);
    impl_->interp = nullptr;
    throw TkError(reason);
  }
  Tcl_CreateEventSource(&Impl::setup_proc, &Impl::check_proc, impl_.get());
  eval("namespace eval ::qev { variable setting; array set setting {} }");
}

TkBridge::~TkBridge() {
  shut_down();
  Tcl_DeleteEventSource(&Impl::setup_proc, &Impl::check_proc, impl_.get());
  // A wake event may still sit in Tcl's queue; it must not reach a freed Impl.
  Tcl_DeleteEvents([](Tcl_Event* event, ClientData) { return event->proc == &Impl::event_proc ? 1 : 0; }, nullptr);
  if (impl_->interp != nullptr) {
    Tcl_Eval(impl_->interp, "catch {destroy .}");
    Tcl_DeleteInterp(impl_->interp);
  }
}

void TkBridge::require_ui_thread(std::string_view what) const {
  if (!on_ui_thread()) {
    throw TkError("TkBridge::" + std::string(what) +
                  " called from a thread that is not the interpreter's: use run_on_ui or post");
  }
}

std::string TkBridge::eval(std::string_view script) {
  require_ui_thread("eval");
  ObjRef obj(Tcl_NewStringObj(script.data(), static_cast<TclLength>(script.size())));
  if (Tcl_EvalObjEx(impl_->interp, obj.get(), TCL_EVAL_GLOBAL) != TCL_OK) {
    throw TkError(Tcl_GetStringResult(impl_->interp));
  }
  return to_string(Tcl_GetObjResult(impl_->interp));
}

std::string TkBridge::call(const std::vector<std::string>& words) {
  require_ui_thread("call");
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  // A long call (thousands of queue rows) repeats most of its words: one
  // object per distinct word spares the interpreter the memory and the frees.
  constexpr size_t kShareFrom = 64;
  std::unordered_map<std::string_view, Tcl_Obj*> distinct;
  for (const std::string& word : words) {
    Tcl_Obj* obj = nullptr;
    if (words.size() >= kShareFrom) {
      auto [it, inserted] = distinct.try_emplace(word, nullptr);
      if (inserted) it->second = new_string(word);
      obj = it->second;
    } else {
      obj = new_string(word);
    }
    Tcl_IncrRefCount(obj);
    objv.push_back(obj);
  }
  const int rc = Tcl_EvalObjv(impl_->interp, static_cast<TclLength>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* obj : objv) Tcl_DecrRefCount(obj);
  if (rc != TCL_OK) throw TkError(Tcl_GetStringResult(impl_->interp));
  return to_string(Tcl_GetObjResult(impl_->interp));
}

std::vector<std::string> TkBridge::call_list(const std::vector<std::string>& words) {
  call(words);  // refuses another thread before anything is read
  Tcl_Obj* result = Tcl_GetObjResult(impl_->interp);
  Tcl_IncrRefCount(result);
  TclLength count = 0;
  Tcl_Obj** elements = nullptr;
  std::vector<std::string> out;
  if (Tcl_ListObjGetElements(impl_->interp, result, &count, &elements) == TCL_OK) {
    out.reserve(static_cast<size_t>(count));
    for (TclLength i = 0; i < count; ++i) out.push_back(to_string(elements[i]));
  }
  Tcl_DecrRefCount(result);
  return out;
}

TkBridge::CommandHandle TkBridge::create_command(const std::string& name, Command command) {
  require_ui_thread("create_command");
  auto* record = new CommandHandle::Record{std::move(command), impl_->interp, nullptr, nullptr};
  CommandHandle handle;
  // Tcl owns the record from here: it deletes an older command of the same
  // name (and frees that one's record) and frees this one when it goes.
  record->token = Tcl_CreateObjCommand(impl_->interp, name.c_str(), &CommandHandle::Record::call, record,
                                       &CommandHandle::Record::deleted);
  record->owner = &handle;
  handle.record_ = record;
  return handle;
}

bool TkBridge::on_ui_thread() const { return Tcl_GetCurrentThread() == impl_->ui_thread; }

bool TkBridge::run_on_ui(std::function<void()> work) {
  if (on_ui_thread()) {
    if (impl_->shut_down) return false;
    work();
    return true;
  }
  auto call = std::make_shared<PendingCall>();
  call->work = std::move(work);
  std::unique_lock lock(impl_->mutex);
  if (impl_->shut_down) return false;
  impl_->mailbox.push_back(call);
  lock.unlock();  // Tcl takes its own notifier lock to wake the UI thread
  Tcl_ThreadAlert(impl_->ui_thread);
  lock.lock();
  impl_->call_done.wait(lock, [&] { return call->done || impl_->shut_down; });
  if (!call->done) return false;
  lock.unlock();
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

bool TkBridge::post(std::function<void()> work) {
  auto call = std::make_shared<PendingCall>();
  call->work = std::move(work);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->shut_down) return false;
    impl_->mailbox.push_back(call);
  }
  if (!on_ui_thread()) Tcl_ThreadAlert(impl_->ui_thread);
  return true;
}

void TkBridge::main_loop() {
  require_ui_thread("main_loop");
  Tk_MainLoop();
}

void TkBridge::process_pending_events() {
  require_ui_thread("process_pending_events");
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
  }
}

void TkBridge::quit() {
  require_ui_thread("quit");
  Tcl_Eval(impl_->interp, "catch {destroy .}");
}

void TkBridge::shut_down() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shut_down = true;
    impl_->mailbox.clear();
  }
  impl_->call_done.notify_all();
}

bool TkBridge::is_shut_down() const { return impl_->shut_down; }

// ---------------------------------------------------------------------------
// Settings bound to Tcl variables

struct TkBridge::Binding::State {
  TkBridge* bridge = nullptr;
  SettingVar* setting = nullptr;
  std::string array_element;  // the NAME in ::qev::setting(NAME)
  SettingVar::ObserverId observer = 0;
  bool mirroring = false;  // UI thread only: a write that is an echo of our own

  static char* trace_proc(ClientData data, Tcl_Interp* interp, const char*, const char*, int flags) {
    auto* state = static_cast<State*>(data);
    if (state->mirroring || (flags & TCL_TRACE_WRITES) == 0) return nullptr;
    Tcl_Obj* value = Tcl_GetVar2Ex(interp, "::qev::setting", state->array_element.c_str(), TCL_GLOBAL_ONLY);
    if (value == nullptr) return nullptr;
    state->mirroring = true;
    state->setting->set_text(to_string(value));
    state->mirroring = false;
    return nullptr;
  }

  // Shows the setting's current text in the Tcl variable. UI thread only.
  void mirror_to_tcl() {
    if (mirroring) return;
    mirroring = true;
    Tcl_SetVar2Ex(bridge->impl_->interp, "::qev::setting", array_element.c_str(), new_string(setting->text()),
                  TCL_GLOBAL_ONLY);
    mirroring = false;
  }
};

std::string TkBridge::setting_variable(std::string_view setting_name) {
  return "::qev::setting(" + std::string(setting_name) + ")";
}

std::unique_ptr<TkBridge::Binding> TkBridge::bind_setting(SettingVar& setting) {
  require_ui_thread("bind_setting");
  std::unique_ptr<Binding> binding(new Binding());
  binding->state_ = std::make_unique<Binding::State>();
  Binding::State* state = binding->state_.get();
  state->bridge = this;
  state->setting = &setting;
  state->array_element = setting.name();
  state->mirror_to_tcl();
  Tcl_TraceVar2(impl_->interp, "::qev::setting", state->array_element.c_str(), TCL_GLOBAL_ONLY | TCL_TRACE_WRITES,
                &Binding::State::trace_proc, state);
  state->observer = setting.add_write_observer([state] {
    if (state->bridge->on_ui_thread()) {
      state->mirror_to_tcl();
    } else {
      state->bridge->run_on_ui([state] { state->mirror_to_tcl(); });
    }
  });
  return binding;
}

TkBridge::Binding::~Binding() {
  if (!state_) return;
  state_->setting->remove_write_observer(state_->observer);
  Tcl_UntraceVar2(state_->bridge->impl_->interp, "::qev::setting", state_->array_element.c_str(),
                  TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, &State::trace_proc, state_.get());
}

}  // namespace qev
