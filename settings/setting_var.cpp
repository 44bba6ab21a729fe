/*
 * Stores a setting as text under a mutex, notifies observers of writes, and converts the text to a
 * number or boolean when it is read. A write stores the value and copies the observer list under
 * the lock, then runs the callbacks unlocked so that they can read, write or re-register on the
 * same variable. The conversions share one strict parser and report failure as an `Expected`
 * error.
 */
#include "settings/setting_var.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.h"

namespace qev {
namespace {

// Accepts the text only if all of it is consumed, so "12abc" fails. `out` may hold a partial
// result then (12 here), so read it only after true. The plus sign is dropped because
// `std::from_chars` does not accept one.
template <typename T>
bool parse_whole(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

SettingVar::SettingVar(std::string name, SettingKind kind, std::string initial_text)
    : name_(std::move(name)), kind_(kind), value_(std::move(initial_text)) {}

std::string SettingVar::text() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SettingVar::set_text(std::string value) {
  std::vector<Entry> to_call;
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    // The value is already stored here; returning keeps an observer that writes its own variable
    // from recursing without end.
    if (notifying_thread_ == std::this_thread::get_id()) return;  // no re-entry
    notifying_thread_ = std::this_thread::get_id();
    // A copy lets callbacks change `observers_` during the loop. An observer added meanwhile is
    // first called on the next write.
    to_call = observers_;
  }
  // Clears the mark even when a callback throws; if it stayed set, later writes from this thread
  // would notify nobody.
  struct Reset {
    SettingVar* self;
    ~Reset() {
      std::lock_guard lock(self->mutex_);
      self->notifying_thread_ = std::thread::id();
    }
  } reset{this};
  for (const Entry& entry : to_call) {
    {
      // An observer removed by an earlier one in this round is not called.
      std::lock_guard lock(mutex_);
      const bool still_there =
          std::any_of(observers_.begin(), observers_.end(), [&](const Entry& e) { return e.id == entry.id; });
      if (!still_there) continue;
    }
    entry.callback();
  }
}

// Ids start at 1 and are not reused, so 0 can stand for "none" and an old id cannot remove a newer
// observer.
SettingVar::ObserverId SettingVar::add_write_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  const ObserverId id = next_id_++;
  observers_.push_back(Entry{id, std::move(observer)});
  return id;
}

void SettingVar::remove_write_observer(ObserverId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [id](const Entry& e) { return e.id == id; });
}

Expected<long long> SettingVar::to_integer(const std::string& text) {
  const std::string_view s = strip_blanks(text);
  long long whole = 0;
  if (parse_whole(s, whole)) return whole;
  // A control such as a scale stores fractional positions; the integer part counts.
  double real = 0;
  // The bound lies just below 2^63 (about 9.223e18), beyond which the cast would be undefined.
  // "27.9" gives 27 and "-27.9" gives -27.
  if (parse_whole(s, real) && std::isfinite(real) && std::fabs(real) < 9.2e18) {
    return static_cast<long long>(std::trunc(real));
  }
  return failure("expected integer but got \"" + text + "\"");
}

Expected<double> SettingVar::to_real(const std::string& text) {
  double real = 0;
  if (parse_whole(strip_blanks(text), real)) return real;
  return failure("expected floating-point number but got \"" + text + "\"");
}

Expected<bool> SettingVar::to_boolean(const std::string& text) {
  const std::string s = to_lower_ascii(strip_blanks(text));
  long long number = 0;
  if (parse_whole(std::string_view(s), number)) return number != 0;
  double real = 0;
  if (parse_whole(std::string_view(s), real)) return real != 0.0;
  // Tcl's boolean words, including their unambiguous abbreviations.
  static const std::array<std::pair<std::string_view, bool>, 6> words{
      {{"true", true}, {"yes", true}, {"on", true}, {"false", false}, {"no", false}, {"off", false}}};
  // "o" could begin both "on" and "off", and an empty text is a prefix of every word and would
  // match "true", so both are refused. "t" and "of" are accepted.
  if (!s.empty() && s != "o") {
    for (const auto& [word, value] : words) {
      if (word.starts_with(s)) return value;
    }
  }
  return failure("expected boolean value but got \"" + text + "\"");
}

std::string SettingVar::real_text(double value) { return shortest_decimal(value); }

// The text is fetched once, so the error quotes exactly what was converted even if another thread
// writes meanwhile. 3000000000 converts to a `long long` but is refused as an `int`.
Expected<int> IntSetting::read() const {
  const std::string stored = text();
  const Expected<long long> value = to_integer(stored);
  if (!value) return failure(value.error());
  if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return failure("integer value too large to represent: " + stored);
  }
  return static_cast<int>(*value);
}

}  // namespace qev
