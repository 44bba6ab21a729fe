#pragma once
// Asks the ffmpeg build which encoders it offers and warns in the status log
// when a hardware encoder family (NVIDIA, AMD, Intel) is missing. It only
// reports: no setting or choice depends on what it finds.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "reporting/reporter.h"

namespace qev {

// The warnings for the families a lower-cased encoder listing lacks, in the
// order NVIDIA, AMD, Intel. The AMD family is AMF on Windows and VAAPI
// elsewhere, hence the platform as a parameter.
std::vector<std::string> missing_encoder_family_warnings(std::string_view lowered_listing, bool on_windows);

// How long each listing may take. The check runs on the UI thread before
// the window shows: an ffmpeg that hangs must not keep it from ever showing.
inline constexpr std::chrono::milliseconds kEncoderListingTimeLimit{10000};

// Runs `ffmpeg -hide_banner -encoders` and `-hwaccels` (argument vectors,
// standard error merged, each ended after `time_limit`) and reports: a status
// line when the encoder listing cannot be had, otherwise the warnings above in
// the status log and the listings and a closing note in the debug log.
void check_encoder_support(const std::string& ffmpeg_path, Reporter& reporter, bool on_windows = running_on_windows(),
                           std::chrono::milliseconds time_limit = kEncoderListingTimeLimit);

}  // namespace qev
