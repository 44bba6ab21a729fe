#pragma once
// The Tk bridge for in-process window tests. The README's test command gives
// them an Xvfb display; without one the test fails and says so.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tk/tk_bridge.h"

namespace qev::test {

inline std::unique_ptr<TkBridge> open_test_window() {
  try {
    return std::make_unique<TkBridge>();
  } catch (const TkError& e) {
    ADD_FAILURE() << "no X display for the window tests (run them through the README's test command): " << e.what();
    return nullptr;
  }
}

// Runs the window's events, as its event loop would, until `done` holds;
// false when it still does not after `limit`.
inline bool events_until(TkBridge& bridge, const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    bridge.process_pending_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bridge.process_pending_events();
  return true;
}

}  // namespace qev::test
