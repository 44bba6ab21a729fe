#include "tk/file_drops.h"

#include <utility>

namespace qev {
namespace {

// tkdnd finds the widget under the pointer, which may be any one inside the
// target: each of them is registered. tkdnd runs the binding after replacing
// %D by the dropped list as one quoted word, so the list reaches the command
// as data.
constexpr std::string_view kDropProcs = R"tcl(
namespace eval ::qev::drops {
    proc register {w command} {
        tkdnd::drop_target register $w DND_Files
        bind $w <<Drop:DND_Files>> [list $command %D]
        foreach child [winfo children $w] { register $child $command }
    }
}
)tcl";

}  // namespace

FileDrops::FileDrops(TkBridge& bridge) : bridge_(bridge) {
  try {
    bridge_.call({"package", "require", "tkdnd"});
    bridge_.eval(kDropProcs);
  } catch (const TkError& e) {
    unavailable_ = e.what();
    if (unavailable_.empty()) unavailable_ = "tkdnd did not load";
  }
}

TkBridge::CommandHandle FileDrops::accept(const std::string& widget, const std::string& command, OnDrop on_drop) const {
  if (!available()) throw TkError("drag and drop is not available: " + unavailable_);
  TkBridge& bridge = bridge_;
  TkBridge::CommandHandle handle =
      bridge_.create_command(command, [&bridge, on_drop = std::move(on_drop)](const std::vector<std::string>& args) {
        // Split as a list, never evaluated: the names are a file manager's.
        std::vector<std::string> items;
        try {
          for (const std::string& list : args) {
            for (std::string& item : bridge.call_list({"lrange", list, "0", "end"})) items.push_back(std::move(item));
          }
        } catch (const TkError&) {
          return std::string("refuse_drop");  // no list: nothing was named
        }
        on_drop(items);
        // The action tkdnd answers the file manager with: the files stay where they are.
        return std::string("copy");
      });
  bridge_.call({"::qev::drops::register", widget, command});
  return handle;
}

}  // namespace qev
