#pragma once
// Files and folders dropped from a file manager, through the tkdnd package
// where it is installed. Without it nothing takes drops and everything else
// is as it was.

#include <functional>
#include <string>
#include <vector>

#include "tk/tk_bridge.h"

namespace qev {

class FileDrops {
 public:
  // Loads tkdnd into the interpreter. UI thread only. The handles it gives
  // may outlive it.
  explicit FileDrops(TkBridge& bridge);

  bool available() const { return unavailable_.empty(); }
  // Why drops are not taken (tkdnd's or Tcl's own words); "" when they are.
  const std::string& unavailable_reason() const { return unavailable_; }

  // The items of one drop as tkdnd hands them over: paths, or file URIs
  // where it leaves them as such.
  using OnDrop = std::function<void(const std::vector<std::string>& items)>;

  // Makes `widget` and every widget in it take dropped files, which go to
  // `on_drop` through the Tcl command `command`; the drops end when the
  // returned handle goes. Throws TkError when drops are not available or
  // tkdnd refuses the widget.
  [[nodiscard]] TkBridge::CommandHandle accept(const std::string& widget, const std::string& command,
                                               OnDrop on_drop) const;

 private:
  TkBridge& bridge_;
  std::string unavailable_;
};

}  // namespace qev
