#pragma once
// What a process of the program leaves when it is killed (SIGKILL) in the
// middle of an encode: its temporary file, and the record that it made it.
// The process is tests/support/partial_output_holder.cpp, whose path the
// engine's test program is given as QEV_PARTIAL_OUTPUT_HOLDER and hands in.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/process.h"

namespace qev::test {

// A process that holds the temporary file of `output`, as a running encode does.
struct PartialHolder {
  ChildProcess process;
  std::string partial;  // the temporary file's path
};

inline std::optional<PartialHolder> hold_partial_of(const std::string& holder_program, const std::string& output) {
  ProcessOptions options;
  options.argv = {holder_program, output};
  Expected<ChildProcess> child = ChildProcess::start(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  std::string partial;
  child->read_lines([&](std::string_view line) {
    partial = line;
    return false;
  });
  EXPECT_FALSE(partial.empty()) << "the holder made no temporary file of " << output;
  if (partial.empty()) return std::nullopt;
  return PartialHolder{std::move(*child), partial};
}

// Kills the holder with no chance to clean up and reaps it.
inline void kill_holder(PartialHolder& holder) {
  ::kill(holder.process.pid(), SIGKILL);
  holder.process.wait();
}

// The temporary file of `output` a killed encode left; empty when none was made.
inline std::string left_by_a_killed_encode(const std::string& holder_program, const std::string& output) {
  std::optional<PartialHolder> holder = hold_partial_of(holder_program, output);
  if (!holder) return "";
  kill_holder(*holder);
  return holder->partial;
}

}  // namespace qev::test
