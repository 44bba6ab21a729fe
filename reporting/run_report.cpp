/*
 * Turns the counters of a run and the probe data of one file into the text the user reads, and
 * sends it to the displays through a Reporter. The text builders have no side effects: they take
 * the counters or probe records and return a string. The class methods change the shared counters
 * first and then build the text from them, so the displays already include the file just finished.
 * A run calls one of two methods for a finished file, depending on whether it has an output; only
 * the one for files without an output counts the file itself.
 */
#include "reporting/run_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/file_ops.h"
#include "media/probe_record.h"
#include "reporting/reporter.h"
#include "reporting/run_stats.h"

namespace qev {
namespace {

using nlohmann::json;

// A number of the record, or nothing when it is missing or no number.
std::optional<long long> as_integer(const json& object, const char* key) {
  // The checks come before at(), which throws on a missing key, so an absent bit rate is an
  // ordinary empty result and does not end the history entry.
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return probe_integer(object.at(key));
}

// Any scalar as it prints in the entry; `missing` for what is not there.
std::string text_or(const json& object, const char* key, const char* missing) {
  // A JSON null counts as missing. Strings are taken out as they are because dump() would keep
  // their quotes: "h264" prints as h264, the number 1920 as 1920.
  if (!object.is_object() || !object.contains(key) || object.at(key).is_null()) return missing;
  const json& value = object.at(key);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Rounds down where C++ division rounds toward zero: -1500 / 1000 gives -1 with remainder -500,
// the signs differ, so the result is -2. `b` must not be 0.
long long floor_div(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::string kbps(std::optional<long long> bits) {
  return bits ? std::to_string(floor_div(*bits, 1000)) : std::string("Unknown");
}

}  // namespace

std::string format_size(long long size_bytes) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  // The sign is split off so that the unit is chosen by magnitude. 3500000 is divided twice, to
  // 3417.97 and then 3.34, and prints as "3.34 MB".
  double size = static_cast<double>(std::llabs(size_bytes));
  const char* sign = size_bytes < 0 ? "-" : "";
  for (const char* unit : kUnits) {
    if (size < 1024.0) return fmt::format("{}{:.2f} {}", sign, size, unit);
    size /= 1024.0;
  }
  // Reached after five divisions, so `size` is already in PB; larger values stay in this unit.
  return fmt::format("{}{:.2f} PB", sign, size);
}

std::string statistics_text(const RunStats& stats) {
  // Each size is read once into a local, so the savings and the percentage match the sizes printed
  // beside them even if a worker changes the counters meanwhile.
  const long long original = stats.original_size_total;
  const long long final_size = stats.final_size_total;
  const long long savings = original - final_size;
  // Without original bytes the share is 0, which avoids a division by zero. 1000 bytes reduced to
  // 400 give 60.00%; outputs larger than their sources give a negative share.
  const double percent = original > 0 ? static_cast<double>(savings) / static_cast<double>(original) * 100.0 : 0.0;
  return fmt::format(
      "🗂️ Total Files Encoded: {}/{}\n⏭️ Total Skipped Files: {}\n💾 Total Original Size: {}\n"
      "📦 Total Final Size: {}\n✅ Total Savings: {} ({:.2f}%)\n",
      stats.completed_videos.load(), stats.total_videos - stats.skipped_files, stats.skipped_files.load(),
      format_size(original), format_size(final_size), format_size(savings), percent);
}

std::string history_entry(const std::string& src_file, long long orig_size, long long new_size,
                          const std::optional<ProbeInfo>& source, const json& output, const std::string& output_format,
                          bool remove_audio, HistoryVariant variant) {
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string is the
  // name.
  const std::string name = src_file.substr(src_file.find_last_of('/') + 1);
  std::string entry = fmt::format("{}:\n  Size: {} → {}\n", name, format_size(orig_size), format_size(new_size));
  try {
    // A failed output probe is an empty record: the entry then says what is
    // unknown instead of failing.
    const json no_streams = json::array();
    const bool probed = output.is_object();
    // Both choices are named const objects, so this binds without copying the stream list;
    // `no_streams` must outlive the loop.
    const json& streams = probed && output.contains("streams") ? output.at("streams") : no_streams;
    json video = json::object();
    json audio = json::object();
    json subtitles = json::array();
    for (const json& stream : streams) {
      const std::string type = stream.value("codec_type", "");
      // The first stream of a type wins, since `video` and `audio` are empty only until one is
      // stored; subtitle streams are all kept.
      if (type == "video" && video.empty()) video = stream;
      if (type == "audio" && audio.empty()) audio = stream;
      if (type == "subtitle") subtitles.push_back(stream);
    }
    const json format = probed ? output.value("format", json::object()) : json::object();

    std::string before = "None";
    if (source) {
      // A probe can name several formats: of "mov,mp4,m4a" only "mov" is passed on. Without a
      // comma the whole name is used.
      before = source->format.empty() ? "Unknown" : container_alias(source->format.substr(0, source->format.find(',')));
    }
    entry += fmt::format("  Format: {} → {}\n", before, output_format);
    entry +=
        fmt::format("  Codec: {} → {}\n", source ? source->codec : "None", text_or(video, "codec_name", "Unknown"));
    entry += fmt::format("  Resolution: {}x{} → {}x{}\n", source ? std::to_string(source->width) : "None",
                         source ? std::to_string(source->height) : "None", text_or(video, "width", "?"),
                         text_or(video, "height", "?"));
    std::optional<long long> out_bits = as_integer(video, "bit_rate");
    // The container's rate stands in when the video stream has none; it covers all streams, so it
    // can be higher than the video's own.
    if (!out_bits) out_bits = as_integer(format, "bit_rate");
    entry += fmt::format("  Bitrate: {} kbps → {} kbps\n",
                         source ? std::to_string(floor_div(source->bitrate, 1000)) : "None", kbps(out_bits));

    if (remove_audio || audio.empty()) {
      entry += "  Audio: Removed\n";
    } else {
      std::optional<long long> audio_bits = as_integer(audio, "bit_rate");
      if (!audio_bits && variant == HistoryVariant::FolderScan) {
        const auto container = as_integer(format, "bit_rate");
        const auto video_bits = as_integer(video, "bit_rate");
        // Estimates the audio as what the video leaves of the container: 5128000 - 5000000 gives
        // 128 kbps. The video's own rate is read again because `out_bits` may already hold the
        // container's. The comparison keeps zero and negative results out.
        if (container && video_bits && *container > *video_bits) audio_bits = *container - *video_bits;
      }
      entry += fmt::format("  Audio: {} @ {} kbps {}ch\n", text_or(audio, "codec_name", "Unknown"), kbps(audio_bits),
                           text_or(audio, "channels", "Unknown"));
    }

    if (subtitles.empty()) {
      entry += "  Subtitles: None\n";
    } else {
      std::vector<std::string> languages;
      for (const json& stream : subtitles) {
        const json tags = stream.value("tags", json::object());
        // An untagged stream still gets a place in the list, as in "2 stream(s) [eng, und]". A
        // language that is not a string throws and ends the entry below.
        languages.push_back(tags.is_object() && tags.contains("language") ? tags.at("language").get<std::string>()
                                                                          : "und");
      }
      entry += fmt::format("  Subtitles: {} stream(s) [{}]\n", subtitles.size(), fmt::join(languages, ", "));
    }
  } catch (const std::exception& e) {
    // Lines added before the exception stay, so the entry keeps at least its name and sizes.
    entry += fmt::format("⚠️ Failed to probe output file: {}\n", e.what());
  }
  return entry;
}

std::string end_of_run_lines(const RunStats& stats) {
  std::string lines;
  if (stats.completed_videos == stats.total_videos) {
    lines += fmt::format("\n💾 Total Savings: {}\n", format_size(stats.original_size_total - stats.final_size_total));
  }
  if (stats.skipped_files > 0) {
    lines += fmt::format("\n⏭ Skipped Files: {}\n🚫 Skipped Total Size: {}\n", stats.skipped_files.load(),
                         format_size(stats.skipped_size_total));
  }
  return lines;
}

void RunReport::mark_file_complete() {
  // The incremented value is kept for the comparison below, so the counter is not read a second
  // time.
  const long long completed = ++stats_.completed_videos;
  reporter_.set_file_progress(0.0);
  reporter_.set_current_file("No file encoding yet.");
  if (completed == stats_.total_videos) {
    if (says_all_done_) {
      // Everything written earlier must be visible before the closing line appears.
      reporter_.wait_until_shown();
      reporter_.log("🎉 All done.");
    }
    // Replaces the idle text set above, so the label ends on the completed state.
    reporter_.set_current_file(kEncodingComplete);
  }
}

void RunReport::update_stats_tab() { reporter_.set_statistics(statistics_text(stats_)); }

void RunReport::_record_history_and_stats(const std::string& src_file, const std::string& output_file,
                                          long long orig_size, const std::optional<ProbeInfo>& source,
                                          const nlohmann::json& output, const std::string& output_format,
                                          bool remove_audio, HistoryVariant variant) {
  // An output whose size cannot be read counts as 0 bytes.
  const long long new_size = file_size_of(output_file).value_or(0);
  stats_.final_size_total += new_size;
  // Multiplying first keeps the integer division useful: 3 of 8 files give 300 / 8 = 37. The lower
  // bound of 1 prevents a division by zero.
  const long long percent = stats_.completed_videos * 100 / std::max<std::int64_t>(1, stats_.total_videos);
  reporter_.set_total_progress(static_cast<int>(percent));
  if (variant == HistoryVariant::FolderScan) reporter_.debug("converted_info = " + output.dump());
  reporter_.append_history(
      history_entry(src_file, orig_size, new_size, source, output, output_format, remove_audio, variant));
  // Must follow the addition to final_size_total above, or the statistics would lack this file.
  update_stats_tab();
  reporter_.append_history("\n");
}

}  // namespace qev
