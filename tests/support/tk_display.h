#pragma once
// The Tk bridge for in-process window tests. The README's test command gives
// them an Xvfb display; without one the test fails and says so.

#include <gtest/gtest.h>

#include <memory>

#include "ui/tk_bridge.h"

namespace qev::test {

inline std::unique_ptr<TkBridge> open_test_window() {
  try {
    return std::make_unique<TkBridge>();
  } catch (const TkError& e) {
    ADD_FAILURE() << "no X display for the window tests (run them through the README's test command): " << e.what();
    return nullptr;
  }
}

}  // namespace qev::test
