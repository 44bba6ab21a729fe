#pragma once
// An observable setting, the value behind one control of the window.
//
// The value is kept as text, the way a Tk variable holds it, and converted on
// every read. That is what lets a control write what it naturally produces (a
// scale writes "27.9" into an integer setting) while readers get the kind they
// asked for (27). Reads are safe from any thread; writes and observers belong
// to the UI thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"

namespace qev {

enum class SettingKind { Text, Integer, Real, Boolean };

// Raised by a typed get() when the stored text is not a value of that kind.
class SettingConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SettingVar {
 public:
  using ObserverId = std::uint64_t;
  using Observer = std::function<void()>;

  SettingVar(std::string name, SettingKind kind, std::string initial_text);
  SettingVar(const SettingVar&) = delete;
  SettingVar& operator=(const SettingVar&) = delete;
  virtual ~SettingVar() = default;

  const std::string& name() const { return name_; }
  SettingKind kind() const { return kind_; }

  // The stored text, exactly as a control sees it.
  std::string text() const;
  // Stores the text and calls the write observers in the order they were added.
  // While an observer of this variable runs on this thread, a further write
  // stores its value without calling the observers again.
  void set_text(std::string value);

  ObserverId add_write_observer(Observer observer);
  void remove_write_observer(ObserverId id);

 protected:
  // Typed conversions of the stored text, or why it is not of that kind.
  static Expected<long long> to_integer(const std::string& text);
  static Expected<double> to_real(const std::string& text);
  static Expected<bool> to_boolean(const std::string& text);
  static std::string real_text(double value);
  // For a reader that takes the kind for granted, as a Tcl variable's reader does.
  template <typename T>
  static T or_throw(const Expected<T>& value) {
    if (!value) throw SettingConversionError(value.error());
    return *value;
  }

 private:
  struct Entry {
    ObserverId id;
    Observer callback;
  };

  const std::string name_;
  const SettingKind kind_;

  mutable std::mutex mutex_;
  std::string value_;
  std::vector<Entry> observers_;
  ObserverId next_id_ = 1;
  // The thread that is running this variable's observers, if any.
  std::thread::id notifying_thread_;
};

class TextSetting : public SettingVar {
 public:
  TextSetting(std::string name, std::string initial)
      : SettingVar(std::move(name), SettingKind::Text, std::move(initial)) {}
  std::string get() const { return text(); }
  void set(std::string value) { set_text(std::move(value)); }
};

class IntSetting : public SettingVar {
 public:
  IntSetting(std::string name, long long initial)
      : SettingVar(std::move(name), SettingKind::Integer, std::to_string(initial)) {}
  // A fractional value reads as its integer part (27.9 reads 27); text that
  // is no number, or one beyond an int, gives the reason.
  Expected<int> read() const;
  int get() const { return or_throw(read()); }
  void set(long long value) { set_text(std::to_string(value)); }
};

class RealSetting : public SettingVar {
 public:
  RealSetting(std::string name, double initial) : SettingVar(std::move(name), SettingKind::Real, real_text(initial)) {}
  double get() const { return or_throw(to_real(text())); }
  // Stored in the shortest form that reads back the same, always with a
  // fractional part ("1.0", "1.25"), as the volume list shows it.
  void set(double value) { set_text(real_text(value)); }
};

class BoolSetting : public SettingVar {
 public:
  BoolSetting(std::string name, bool initial)
      : SettingVar(std::move(name), SettingKind::Boolean, initial ? "1" : "0") {}
  bool get() const { return or_throw(to_boolean(text())); }
  void set(bool value) { set_text(value ? "1" : "0"); }
};

}  // namespace qev
