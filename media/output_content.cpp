#include "media/output_content.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/json_numbers.h"
#include "media/probe_record.h"

namespace qev {
namespace {

using nlohmann::json;

// Builds the record from the parser's events, except the list of packets,
// of which only each stream's count and end are kept.
class ContentReader final : public nlohmann::json_sax<json> {
 public:
  OutputContent content;
  std::string error;

  // Inside the packets only a packet's own three fields count, read as
  // they come: a long film has millions of them.
  bool null() override { return keep(nullptr); }
  bool boolean(bool value) override { return keep(value); }
  bool number_integer(number_integer_t value) override {
    if (!in_packets_) return keep(value);
    if (at_packet_field("stream_index")) packet_.stream = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (!in_packets_) return keep(value);
    if (at_packet_field("stream_index")) packet_.stream = json_number_as<long long>(json(value));
    return true;
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return keep(value); }
  bool string(string_t& value) override {
    if (!in_packets_) return keep(std::move(value));
    if (at_packet_field("pts_time")) {
      packet_.pts = parse_seconds(value);
    } else if (at_packet_field("duration_time")) {
      packet_.duration = parse_seconds(value);
    } else if (at_packet_field("stream_index")) {
      packet_.stream = probe_integer(json(value));
    }
    return true;
  }
  bool binary(binary_t& value) override { return keep(json::binary(value)); }

  bool start_object(std::size_t /*elements*/) override {
    if (in_packets_) {
      if (++packet_depth_ == 1) packet_ = Packet{};
      return true;
    }
    open(json::object());
    return true;
  }
  bool end_object() override {
    if (in_packets_) {
      if (packet_depth_-- == 1) count_packet();
      return true;
    }
    open_values_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    if (in_packets_) {
      ++packet_depth_;
      return true;
    }
    // The list of packets is the top-level "packets"; no packet goes into the record.
    if (open_values_.size() == 1 && open_values_.front()->is_object() && key_ == "packets") {
      // As a parser keeps the last of two equal keys, none of them stays.
      open_values_.front()->erase("packets");
      in_packets_ = true;
      packet_depth_ = 0;
      return true;
    }
    open(json::array());
    return true;
  }
  bool end_array() override {
    if (in_packets_) {
      if (packet_depth_ == 0) {
        in_packets_ = false;
      } else {
        --packet_depth_;
      }
      return true;
    }
    open_values_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Packet {
    std::optional<long long> stream;
    std::optional<double> pts;
    std::optional<double> duration;
  };

  // Where a value goes: the root, the open array, or the open object under the last key.
  json& place(json value) {
    if (open_values_.empty()) {
      content.record = std::move(value);
      return content.record;
    }
    json& parent = *open_values_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return slot;
  }
  void open(json value) { open_values_.push_back(&place(std::move(value))); }

  // A value of the record; none while the packets are read.
  bool keep(json value) {
    if (!in_packets_) place(std::move(value));
    return true;
  }
  bool at_packet_field(std::string_view name) const { return packet_depth_ == 1 && key_ == name; }

  void count_packet() {
    if (!packet_.stream) return;
    StreamEnd& stream = content.streams[*packet_.stream];
    ++stream.packets;
    if (!packet_.pts) return;
    const double end = *packet_.pts + packet_.duration.value_or(0.0);
    if (!stream.end || end > *stream.end) stream.end = end;
  }

  // Values of the record under construction: pointers stay valid, since only
  // the innermost open value ever grows.
  std::vector<json*> open_values_;
  std::string key_;
  bool in_packets_ = false;
  int packet_depth_ = 0;  // 1 inside a packet's own object
  Packet packet_;
};

}  // namespace

Expected<OutputContent> read_output_content(std::istream& answer) {
  ContentReader reader;
  bool parsed = false;
  try {
    parsed = json::sax_parse(answer, &reader);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  if (!parsed) return failure(reader.error.empty() ? std::string("ffprobe's answer ended early") : reader.error);
  if (!reader.content.record.is_object()) return failure("ffprobe's answer is not an object");
  return std::move(reader.content);
}

}  // namespace qev
