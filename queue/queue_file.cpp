/*
 * Turns queue items into JSON text and back, and looks after the saved queue file: where it lies,
 * loading it, setting it aside. Writing builds the JSON from one function per nested record;
 * reading mirrors these with member readers that throw Unreadable, which the public functions turn
 * into a failed Expected. Loading goes one step further and turns such a failure into a rename and
 * a notice for the user. The restore filter and the save schedule stand apart from the JSON: they
 * work only on the items and times they are given.
 */
#include "queue/queue_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/json_numbers.h"
#include "base/text.h"

namespace qev {
namespace {

using nlohmann::json;

// What marks the file as this program's queue, beside its version.
constexpr std::string_view kFormatName = "qev_encoder queue";

// An absent text is written as an explicit null; optional_text_member reads null and a missing
// member alike.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A path is bytes: one that is no UTF-8 (which JSON text must be) is kept
// as {"hex": "..."}, so that it comes back the same file.
json path_json(const std::string& path) {
  // The two forms differ in their JSON type, a string or an object, and path_from tells them apart
  // by that alone.
  if (is_valid_utf8(path)) return path;
  return json{{"hex", hex_bytes(path)}};
}

json optional_path(const std::optional<std::string>& path) { return path ? path_json(*path) : json(nullptr); }

// The names here must match those in plan_from. A renamed required member makes the reading fail,
// but a renamed "resolution" or "framerate" would be read as absent without a word.
json plan_json(const PlanSnapshot& plan) {
  return json{{"output_format", plan.output_format},
              {"encoder", plan.encoder},
              {"preset", plan.preset},
              {"resolution", optional_text(plan.resolution)},
              {"framerate", optional_text(plan.framerate)},
              {"crf", plan.crf},
              {"audio_codec", plan.audio_codec},
              {"audio_bitrate", plan.audio_bitrate},
              {"sample_rate", plan.sample_rate},
              {"audio_channels", plan.audio_channels},
              {"remove_audio", plan.remove_audio},
              {"normalize_audio", plan.normalize_audio},
              {"audio_volume", plan.audio_volume},
              {"subtitle_mode", std::string(subtitle_mode_text(plan.subtitle_mode))},
              {"keep_subtitle_streams", plan.keep_subtitle_streams}};
}

json src_info_json(const SourceSummary& info) {
  return json{{"codec", info.codec}, {"res", info.res}, {"bitrate_k", info.bitrate_k}, {"format", info.format}};
}

json item_json(const QueueItem& item) {
  json out{{"src_path", path_json(item.src_path)},
           {"dest_folder", path_json(item.dest_folder)},
           {"status", std::string(status_text(item.status))},
           {"attempts", item.attempts},
           {"last_error", optional_text(item.last_error)},
           {"output_path", optional_path(item.output_path)},
           {"src_info", nullptr},
           {"plan_info", nullptr}};
  // Both records start as null above and are replaced only when the item has them, so the members
  // are there in either case.
  if (item.src_info) out["src_info"] = src_info_json(*item.src_info);
  if (item.plan_info) out["plan_info"] = plan_json(*item.plan_info);
  return out;
}

// Reading: each member by its type, the reason naming the member that is not.
struct Unreadable {
  // Thrown at any depth of the reading and caught in read_text and queue_items_from_json, which
  // pass this text on as the failure's reason.
  std::string reason;
};

// The reference points into `object` and is good only as long as that lives. A member that is null
// counts as present here; refusing it is left to the caller's type check.
const json& member(const json& object, const char* name) {
  const auto at = object.find(name);
  if (at == object.end()) throw Unreadable{fmt::format("\"{}\" is missing", name)};
  return *at;
}

std::string text_member(const json& object, const char* name) {
  const json& value = member(object, name);
  // The type is tested before get(), which would otherwise throw the library's own type error, and
  // the handlers here catch only parse errors and Unreadable.
  if (!value.is_string()) throw Unreadable{fmt::format("\"{}\" is not a text", name)};
  return value.get<std::string>();
}

// Absent or null: nothing.
std::optional<std::string> optional_text_member(const json& object, const char* name) {
  const auto at = object.find(name);
  if (at == object.end() || at->is_null()) return std::nullopt;
  if (!at->is_string()) throw Unreadable{fmt::format("\"{}\" is not a text", name)};
  return at->get<std::string>();
}

// Accepts the forms path_json and optional_path write: null gives nothing, a string is the path
// itself, and an object with "hex" is decoded byte by byte.
std::optional<std::string> path_from(const json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // Anything but an object yields end() here, so the next test stops before it looks through the
  // iterator.
  const auto hex = value.is_object() ? value.find("hex") : value.end();
  // An odd number of digits is refused up front, so the loop below always has two for each byte.
  if (hex == value.end() || !hex->is_string() || hex->get_ref<const std::string&>().size() % 2 != 0) {
    throw Unreadable{fmt::format("\"{}\" is not a path", name)};
  }
  const std::string& digits = hex->get_ref<const std::string&>();
  std::string path;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // The first digit is the high half: for "e9", 14 and then 14 * 16 + 9 = 233. Only lower-case
    // digits are found in the table; "E9" is refused.
    unsigned byte = 0;
    for (const char digit : digits.substr(i, 2)) {
      const auto at = std::string_view("0123456789abcdef").find(digit);
      if (at == std::string_view::npos) throw Unreadable{fmt::format("\"{}\" is not a path", name)};
      byte = byte * 16 + static_cast<unsigned>(at);
    }
    path += static_cast<char>(byte);
  }
  return path;
}

std::string path_member(const json& object, const char* name) {
  const std::optional<std::string> path = path_from(member(object, name), name);
  // Here null is an error, unlike in optional_path_member. An empty string still passes, so a
  // caller that needs a real path must test for it.
  if (!path) throw Unreadable{fmt::format("\"{}\" is not a path", name)};
  return *path;
}

// Absent or null: nothing.
std::optional<std::string> optional_path_member(const json& object, const char* name) {
  const auto at = object.find(name);
  return at == object.end() ? std::nullopt : path_from(*at, name);
}

bool flag_member(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_boolean()) throw Unreadable{fmt::format("\"{}\" is not true or false", name)};
  return value.get<bool>();
}

template <typename Number>
Number number_member(const json& object, const char* name) {
  // What fits the wanted type is decided by json_number_as; when it gives nothing the member is
  // refused, and no default takes its place.
  const std::optional<Number> number = json_number_as<Number>(member(object, name));
  if (!number) throw Unreadable{fmt::format("\"{}\" is not a number it can be", name)};
  return *number;
}

QueueStatus status_member(const json& object) {
  const std::string text = text_member(object, "status");
  // Compares with the texts status_text gives, the same ones item_json writes. A new status must
  // be added to this list as well, or one item saved with it makes the whole queue unreadable.
  for (const QueueStatus status :
       {QueueStatus::Pending, QueueStatus::Running, QueueStatus::Done, QueueStatus::Skipped, QueueStatus::Failed}) {
    if (status_text(status) == text) return status;
  }
  throw Unreadable{fmt::format("\"status\" \"{}\" is no status", text)};
}

PlanSnapshot plan_from(const json& in) {
  // Tested first so that the reason names the record: looking up a member in a list or a number
  // would only report that member as missing.
  if (!in.is_object()) throw Unreadable{"\"plan_info\" is not an object"};
  PlanSnapshot plan;
  plan.output_format = text_member(in, "output_format");
  plan.encoder = text_member(in, "encoder");
  plan.preset = text_member(in, "preset");
  plan.resolution = optional_text_member(in, "resolution");
  plan.framerate = optional_text_member(in, "framerate");
  plan.crf = number_member<int>(in, "crf");
  plan.audio_codec = text_member(in, "audio_codec");
  plan.audio_bitrate = text_member(in, "audio_bitrate");
  plan.sample_rate = text_member(in, "sample_rate");
  plan.audio_channels = text_member(in, "audio_channels");
  plan.remove_audio = flag_member(in, "remove_audio");
  plan.normalize_audio = flag_member(in, "normalize_audio");
  plan.audio_volume = number_member<double>(in, "audio_volume");
  const std::string mode = text_member(in, "subtitle_mode");
  plan.subtitle_mode = parse_subtitle_mode(mode);
  // The parse takes anything unknown for "none"; a file is not guessed at.
  if (subtitle_mode_text(plan.subtitle_mode) != mode) {
    throw Unreadable{fmt::format("\"subtitle_mode\" \"{}\" is no mode", mode)};
  }
  plan.keep_subtitle_streams = flag_member(in, "keep_subtitle_streams");
  return plan;
}

SourceSummary src_info_from(const json& info) {
  if (!info.is_object()) throw Unreadable{"\"src_info\" is not an object"};
  // The values are placed by position, so their order must follow the fields of SourceSummary. All
  // four are texts, and the compiler would not notice two that were swapped.
  return SourceSummary{text_member(info, "codec"), text_member(info, "res"), text_member(info, "bitrate_k"),
                       text_member(info, "format")};
}

// Source, status and attempts are required; the other members may be absent or null. The id is not
// read and keeps the value a new QueueItem has.
QueueItem item_from(const json& in) {
  if (!in.is_object()) throw Unreadable{"an item is not an object"};
  QueueItem item;
  item.src_path = path_member(in, "src_path");
  if (item.src_path.empty()) throw Unreadable{"an item has no source"};
  // A missing folder becomes an empty string rather than an error.
  item.dest_folder = optional_path_member(in, "dest_folder").value_or("");
  item.status = status_member(in);
  item.attempts = number_member<int>(in, "attempts");
  if (item.attempts < 0) throw Unreadable{"\"attempts\" is negative"};
  item.last_error = optional_text_member(in, "last_error");
  item.output_path = optional_path_member(in, "output_path");
  if (const auto info = in.find("src_info"); info != in.end() && !info->is_null()) {
    item.src_info = src_info_from(*info);
  }
  if (const auto plan = in.find("plan_info"); plan != in.end() && !plan->is_null()) item.plan_info = plan_from(*plan);
  return item;
}

// Parses the text and hands it to `read`, whose return type decides what is expected: with
// plan_from the result is an Expected<PlanSnapshot>. Bad syntax and a bad member both come back as
// a failure with a reason.
template <typename Read>
auto read_text(std::string_view text, Read read) -> Expected<decltype(read(json()))> {
  try {
    return read(json::parse(text));
  } catch (const json::parse_error& e) {
    return failure(std::string("not JSON: ") + e.what());
  } catch (const Unreadable& e) {
    return failure(e.reason);
  }
}

}  // namespace

std::string plan_info_text(const PlanSnapshot& plan) { return plan_json(plan).dump(); }

Expected<PlanSnapshot> plan_info_from_text(std::string_view text) { return read_text(text, plan_from); }

std::string src_info_text(const SourceSummary& summary) { return src_info_json(summary).dump(); }

Expected<SourceSummary> src_info_from_text(std::string_view text) { return read_text(text, src_info_from); }

std::string queue_file_json(const std::vector<QueueItem>& items) {
  json list = json::array();
  for (const QueueItem& item : items) list.push_back(item_json(item));
  // These are the members queue_items_from_json checks, in the same order: format, version, items.
  const json file{{"format", kFormatName}, {"version", kQueueFileVersion}, {"items", std::move(list)}};
  // The paths are the user's; bytes that are no UTF-8 are kept as they are.
  return file.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// All or nothing: a single item that cannot be read fails the whole text, and the items read
// before it are dropped.
Expected<std::vector<QueueItem>> queue_items_from_json(std::string_view text) {
  json file;
  try {
    file = json::parse(text);
  } catch (const json::parse_error& e) {
    return failure(std::string("not JSON: ") + e.what());
  }
  try {
    // The object test must come first, since value() throws a type error on anything else. A
    // missing "format" becomes null, which does not equal the name and is refused as well.
    if (!file.is_object() || file.value("format", json()) != std::string(kFormatName)) {
      throw Unreadable{"not a queue of this program"};
    }
    // Checked before the items, so that the layout of another version is never interpreted. An
    // empty optional is unequal to the number too; a file with version 2 fails with "version 2 is
    // not 1".
    const std::optional<int> version = json_number_as<int>(member(file, "version"));
    if (version != kQueueFileVersion) {
      throw Unreadable{fmt::format("version {} is not {}", member(file, "version").dump(), kQueueFileVersion)};
    }
    const json& list = member(file, "items");
    if (!list.is_array()) throw Unreadable{"\"items\" is not a list"};
    std::vector<QueueItem> items;
    items.reserve(list.size());
    for (const json& entry : list) items.push_back(item_from(entry));
    return items;
  } catch (const Unreadable& e) {
    return failure(e.reason);
  }
}

std::optional<std::string> queue_file_path(const char* xdg_config_home, const std::string& home) {
  const std::optional<std::string> config = xdg_base_folder(xdg_config_home, home, ".config");
  if (!config) return std::nullopt;
  return *config + "/qev_encoder/queue.json";
}

std::optional<std::string> queue_file_path() {
  return queue_file_path(std::getenv("XDG_CONFIG_HOME"), home_directory());
}

SavedQueueFile load_saved_queue(const std::string& path) {
  SavedQueueFile saved;
  const Expected<std::string> text = read_regular_file(path);
  std::string reason;
  if (!text) {
    // Reading also fails when there is no file, and that case returns empty and silent. An
    // existence check that itself fails is treated the same way, so nothing is renamed on a
    // doubtful answer.
    if (!check_exists(path).value_or(false)) return saved;
    reason = text.error();
  } else {
    Expected<std::vector<QueueItem>> items = queue_items_from_json(*text);
    if (items) {
      // The file stays where it is after a good load; renaming it is left to
      // set_imported_file_aside, as a separate call.
      saved.items = std::move(*items);
      return saved;
    }
    reason = items.error();
  }
  // Both kinds of failure meet here, a file that could not be read and a text that is no queue.
  // The item list is still empty, and the caller learns the reason only from the notice.
  const Expected<std::string> aside = rename_aside(path, ".unreadable-", std::time(nullptr));
  if (aside) {
    saved.notices.push_back(
        fmt::format("⚠️ The saved queue could not be read ({}): set aside as {}.", reason, *aside));
  } else {
    saved.notices.push_back(
        fmt::format("⚠️ The saved queue {} could not be read ({}) nor set aside: {}", path, reason, aside.error()));
  }
  return saved;
}

// The value returned is a notice, so nothing means that the rename succeeded.
std::optional<std::string> set_imported_file_aside(const std::string& path) {
  const Expected<std::string> aside = rename_aside(path, ".imported-", std::time(nullptr));
  if (aside) return std::nullopt;
  return fmt::format(
      "⚠️ The saved queue {} was read but cannot be set aside ({}): its items will be offered again.", path,
      aside.error());
}

std::vector<QueueItem> restorable_items(const std::vector<QueueItem>& saved) {
  std::vector<QueueItem> out;
  for (const QueueItem& item : saved) {
    if (item.status == QueueStatus::Done) continue;
    // A copy is changed in place and `saved` stays untouched. The reference is used only until the
    // next emplace_back, which may move the elements.
    QueueItem& restored = out.emplace_back(item);
    // Ids from the saved list are cleared, so they cannot be taken for ids given out by this
    // process.
    restored.id = 0;
    if (restored.status == QueueStatus::Running) {
      restored.status = QueueStatus::Pending;
      // An item that was running on its second attempt comes back with 1. The guard keeps a count
      // of 0 from becoming -1, which item_from would refuse. Failed and skipped items keep their
      // status and count.
      if (restored.attempts > 0) --restored.attempts;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

void SaveSchedule::changed(Clock::time_point now) {
  // Only the first change since the last write sets the time. Later ones do not move it, so a
  // steady stream of changes cannot put the write off forever.
  if (!dirty_since_) dirty_since_ = now;
}

std::optional<SaveSchedule::Clock::time_point> SaveSchedule::due() const {
  if (!dirty_since_) return std::nullopt;
  if (!last_write_) return dirty_since_;
  // With a write at 10.0 s, a change at 10.3 s is due at 11.0 s, one spacing after that write; a
  // change at 15.0 s is due at once. Before the first write there is no spacing to keep.
  return std::max(*dirty_since_, *last_write_ + kSpacing);
}

// To be called as the write begins: a change noted after this call marks the queue dirty again and
// gets a write of its own. Whether the write succeeds is not recorded here, so after a failure the
// queue is due again only once changed() is called.
void SaveSchedule::wrote(Clock::time_point now) {
  dirty_since_.reset();
  last_write_ = now;
}

}  // namespace qev
