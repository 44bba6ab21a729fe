#pragma once
// What an output really holds, as ffprobe reads it to its end: its record
// (format and streams) and, for each stream, how many packets it has and
// where the last of them ends. A header can claim a length the file does
// not hold (an encode cut short by a full disk); the packets cannot.
//
// ffprobe's answer is read as it comes: a film of two hours has some tens
// of megabytes of packet entries, and none of them is ever kept.

#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/expected.h"

namespace qev {

struct StreamEnd {
  long long packets = 0;
  // The latest presentation time plus duration of its packets; nothing when
  // none of them had a time.
  std::optional<double> end;
};

struct OutputContent {  // NOLINT(bugprone-exception-escape): nlohmann::json's moves are noexcept
  nlohmann::json record = nlohmann::json::object();  // as -show_format -show_streams give it
  std::map<long long, StreamEnd> streams;            // by stream index
};

// Reads ffprobe's JSON answer with packets (stream_index, pts_time and
// duration_time of each), format and streams, or says why it cannot.
Expected<OutputContent> read_output_content(std::istream& answer);

}  // namespace qev
