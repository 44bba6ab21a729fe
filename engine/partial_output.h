#pragma once
// An encode writes to a temporary name beside its output and becomes the
// output only once it has succeeded. So an existing output is always a
// finished one, and a failed or killed encode leaves nothing a later run
// would mistake for done.

#include <string>

namespace qev {

class PartialOutput {
 public:
  // Picks an unused temporary name in the output's folder that keeps the
  // output's extension (ffmpeg chooses the container by it).
  explicit PartialOutput(std::string final_path);
  ~PartialOutput();  // removes the temporary file unless committed
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  const std::string& path() const { return partial_path_; }
  const std::string& final_path() const { return final_path_; }

  // Gives the finished file its final name, never replacing a file that
  // appeared there meanwhile. On failure the temporary file is removed and
  // `error` says why.
  bool commit(std::string& error);

 private:
  std::string final_path_;
  std::string partial_path_;
  bool committed_ = false;
};

// Removes the temporary files of encodes still under way (the program is ending).
void remove_unfinished_outputs();

}  // namespace qev
