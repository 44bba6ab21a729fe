/*
 * Exercises the tables of encoding profiles and the coupling that keeps seven settings consistent
 * with each other. A write to video_preset copies a profile's target, encoder, resolution, frame
 * rate and format into the settings and then fits the speed to the encoder. A write to
 * hardware_target selects that target's 1080p profile, and a hand change of another coupled value
 * turns the profile name to Custom. These reactions start with setup_traces; apply_video_preset
 * can also be called directly. Many cases drive the coupling through Coupled and compare whole
 * State values, including the speeds on offer.
 */
#include "settings/presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "settings/encoder_settings.h"

namespace qev {
namespace {

using Speeds = std::vector<std::string>;

// Order matters in these lists: when a new encoder does not offer the current speed, the first
// entry of its list replaces it. The lists also have to stay above kStartState and kCouplingCases,
// which copy them during static initialization, because such objects in one source file are
// initialized from top to bottom.
const Speeds kX26xSpeeds{"ultrafast", "superfast", "veryfast", "faster",  "fast",
                         "medium",    "slow",      "slower",   "veryslow"};
const Speeds kH264NvencSpeeds{"slow", "medium", "fast", "hp", "hq", "ll", "llhq", "llhp", "lossless"};
const Speeds kHevcNvencSpeeds{"slow", "medium", "fast", "p1", "p4", "p7", "lossless"};
const Speeds kVaapiSpeeds{"speed", "balanced", "quality"};
const Speeds kQsvSpeeds{"veryslow", "slower", "slow", "medium", "fast", "faster", "veryfast"};

// Everything the coupling touches, as the window would show it.
struct State {
  // The brace-initialized states below rely on this member order: two strings swapped here would
  // still compile but shift the meaning of the rows.
  std::string video_preset, hardware_target, encoder, resolution, framerate, output_format, preset;
  Speeds offered;
  bool operator==(const State&) const = default;
};

// Lets GoogleTest print readable values when two states differ. It is found through
// argument-dependent lookup, so it must stay in the namespace of State.
std::ostream& operator<<(std::ostream& out, const State& s) {
  out << "{profile \"" << s.video_preset << "\", target \"" << s.hardware_target << "\", encoder \"" << s.encoder
      << "\", resolution \"" << s.resolution << "\", framerate \"" << s.framerate << "\", format \"" << s.output_format
      << "\", speed \"" << s.preset << "\", offered [";
  for (const std::string& speed : s.offered) out << speed << " ";
  return out << "]}";
}

// Reads each setting as text, the form a combobox shows, and takes the list of speeds from the
// coupling because no setting stores it.
State state_of(const EncoderSettings& settings, const PresetCoupling& coupling) {
  return State{settings.video_preset.text(), settings.hardware_target.text(), settings.encoder.text(),
               settings.resolution.text(),   settings.framerate.text(),       settings.output_format.text(),
               settings.preset.text(),       coupling.offered_speeds()};
}

// A fresh coupling must already offer the libx265 list here, before any list has been handed to
// the view.
const State kStartState{"Custom", "CPU", "libx265", "Original", "Original", "mp4", "fast", kX26xSpeeds};

// One pick in a combobox: the write of its setting. Tk raises the "Encoder"
// box's <<ComboboxSelected>> after that write and its observers.
struct Pick {
  std::string setting;
  std::string value;
};

// The settings with the coupling set up, as the window has them after start.
struct Coupled {
  // Declared before the coupling, which keeps using these settings: members are built in this
  // order and destroyed in reverse, so the settings still exist when the coupling removes its
  // observers.
  EncoderSettings settings;
  std::vector<Speeds> offers;  // every list handed to the "Speed" box
  // The lambda captures this, so a Coupled must stay where it was built; a copied or moved one
  // would have a callback that still writes to the old offers.
  PresetCoupling coupling{settings, [this](const Speeds& speeds) { offers.push_back(speeds); }};

  Coupled() { coupling.setup_traces(); }

  void pick(const Pick& p) {
    SettingVar* setting = settings.find(p.setting);
    ASSERT_NE(setting, nullptr) << p.setting;
    setting->set_text(p.value);
    // Of the settings, only the encoder gets this second call. It comes after set_text so that the
    // observers have run first, as in the window.
    if (p.setting == "encoder") coupling.on_encoder_change();
  }
  void pick_all(const std::vector<Pick>& picks) {
    for (const Pick& p : picks) pick(p);
  }
  State state() const { return state_of(settings, coupling); }
  // The box shows what the coupling says it offers.
  void expect_view_in_step() const {
    // Setting up hands over no list, and neither does a profile name outside the table, so an
    // empty record is legal and leaves nothing to compare.
    if (!offers.empty()) {
      EXPECT_EQ(offers.back(), coupling.offered_speeds());
    }
  }
};

// ---------------------------------------------------------------------------
// The tables

TEST(PresetTablesTest, FortyTwoProfilesSixFamiliesOfSevenSizes) {
  const struct {
    const char* family;
    const char* suffix;
    const char* encoder;
  } families[] = {
      {"CPU", "", "libx265"},        {"Nvidia GPU", "", "hevc_nvenc"},   {"Nvidia GPU", " H264", "h264_nvenc"},
      {"AMD GPU", "", "hevc_vaapi"}, {"AMD GPU", " H264", "h264_vaapi"}, {"Intel QSV", "", "hevc_qsv"}};
  const std::pair<const char*, const char*> sizes[] = {
      {"480p", "640x480"}, {"720p", "1280x720"}, {"1080p", "1920x1080"}, {"1440p", "2560x1440"},
      {"4K", "3840x2160"}, {"5K", "5120x2880"},  {"8K", "7680x4320"}};
  // Three checks together pin the table's content: 42 entries, no name twice, and each of the 6 x
  // 7 generated names found. An extra or renamed profile therefore cannot slip in.
  ASSERT_EQ(preset_profiles().size(), 42u);
  std::set<std::string> names;
  for (const PresetProfile& p : preset_profiles()) names.insert(std::string(p.name));
  EXPECT_EQ(names.size(), 42u) << "profile names must be unique";

  for (const auto& f : families) {
    for (const auto& [size, resolution] : sizes) {
      // A name is family, size and suffix: "Nvidia GPU", "4K" and " H264" give "Nvidia GPU 4K
      // H264". The suffix brings its own leading space.
      const std::string name = std::string(f.family) + " " + size + f.suffix;
      const PresetProfile* p = find_preset_profile(name);
      ASSERT_NE(p, nullptr) << name;
      EXPECT_EQ(p->name, name);
      EXPECT_EQ(p->encoder, f.encoder) << name;
      EXPECT_EQ(p->resolution, resolution) << name;
      EXPECT_EQ(p->framerate, "30") << name;
      EXPECT_EQ(p->output_format, "mp4") << name;
    }
  }
  // Lookup is by exact text: different case, a trailing space and a cut-off size all miss. Intel
  // GPU is a hardware target, while its profiles are named Intel QSV.
  for (const char* not_a_profile : {"Custom", "", "cpu 1080p", "CPU 1080p ", "CPU 1080", "Intel GPU 1080p"}) {
    EXPECT_EQ(find_preset_profile(not_a_profile), nullptr) << not_a_profile;
  }
}

TEST(PresetTablesTest, TheProfileBoxOffersCustomThenTheFourFamiliesWithoutH264) {
  const std::vector<std::string> offered = offered_profile_names();
  std::vector<std::string> expected{"Custom"};
  for (const char* family : {"CPU", "Nvidia GPU", "AMD GPU", "Intel QSV"}) {
    for (const char* size : {"480p", "720p", "1080p", "1440p", "4K", "5K", "8K"}) {
      expected.push_back(std::string(family) + " " + size);
    }
  }
  EXPECT_EQ(offered, expected);
  ASSERT_EQ(offered.size(), 29u);
  // Starts at 1 because Custom, at index 0, has no profile behind it.
  for (std::size_t i = 1; i < offered.size(); ++i) {
    EXPECT_NE(find_preset_profile(offered[i]), nullptr) << offered[i];
    EXPECT_FALSE(offered[i].ends_with(" H264")) << offered[i];
  }
  std::size_t h264_in_table = 0;
  for (const PresetProfile& p : preset_profiles()) {
    if (p.name.ends_with(" H264")) {
      ++h264_in_table;
      EXPECT_EQ(std::count(offered.begin(), offered.end(), std::string(p.name)), 0) << p.name;
    }
  }
  // Two H264 families of seven sizes. They are in the table but not in the box, so 42 - 14 = 28
  // profiles remain beside Custom, which makes the 29 entries above.
  EXPECT_EQ(h264_in_table, 14u);
}

// First match refers to the order in which the makers are tried, Nvidia, AMD, then Intel, and not
// to their position in the name: "Intel then AMD" gives AMD GPU. A name with none of them falls
// back to CPU, which covers Custom and empty text.
TEST(PresetTablesTest, HardwareTargetOfAProfileFollowsItsNameFirstMatchWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"CPU 8K", "CPU"},
      {"Nvidia GPU 4K", "Nvidia GPU"},
      {"Nvidia GPU 480p H264", "Nvidia GPU"},
      {"AMD GPU 720p H264", "AMD GPU"},
      {"Intel QSV 1080p", "Intel GPU"},
      {"Custom", "CPU"},
      {"", "CPU"},
      {"Nvidia AMD Intel", "Nvidia GPU"},  // first match wins
      {"Intel then AMD", "AMD GPU"},
      {"nvidia 4K", "CPU"},  // the makers' names are matched as written
  };
  for (const auto& [name, target] : cases) EXPECT_EQ(hardware_target_of_profile(name), target) << name;
}

// Target and profile must lead back to each other. Picking a target applies a profile, and that
// profile writes a target, so a mismatch would leave the box on something other than what was
// picked.
TEST(PresetTablesTest, EachHardwareTargetSelectsItsOwn1080pProfile) {
  const std::pair<const char*, const char*> known[] = {{"CPU", "CPU 1080p"},
                                                       {"Nvidia GPU", "Nvidia GPU 1080p"},
                                                       {"AMD GPU", "AMD GPU 1080p"},
                                                       {"Intel GPU", "Intel QSV 1080p"}};
  for (const auto& [target, profile] : known) {
    ASSERT_TRUE(target_profile_of(target).has_value()) << target;
    EXPECT_EQ(*target_profile_of(target), profile);
    // Applying the target's profile must land on the same target again.
    EXPECT_EQ(hardware_target_of_profile(profile), target);
    EXPECT_NE(find_preset_profile(profile), nullptr) << profile;
  }
  // Intel QSV names a profile family and not a target, so it has no entry; matching is exact here
  // too.
  for (const char* unknown : {"", "cpu", "Intel QSV", "TPU", "CPU "}) {
    EXPECT_FALSE(target_profile_of(unknown).has_value()) << unknown;
  }
}

// An encoder outside the table gets the single speed medium and not an empty list, so taking the
// first entry as the fallback speed still works. Upper-case LIBX265 counts as outside.
TEST(PresetTablesTest, SpeedListsPerEncoderAndMediumForAnyOther) {
  const std::pair<const char*, Speeds> cases[] = {
      {"libx264", kX26xSpeeds},         {"libx265", kX26xSpeeds},
      {"h264_nvenc", kH264NvencSpeeds}, {"hevc_nvenc", kHevcNvencSpeeds},
      {"h264_vaapi", kVaapiSpeeds},     {"hevc_vaapi", kVaapiSpeeds},
      {"h264_qsv", kQsvSpeeds},         {"hevc_qsv", kQsvSpeeds},
      {"libsvtav1", {"medium"}},        {"", {"medium"}},
      {"LIBX265", {"medium"}},
  };
  for (const auto& [encoder, speeds] : cases) EXPECT_EQ(encoder_presets(encoder), speeds) << encoder;
}

TEST(PresetTablesTest, TheVideoTabListsAgreeWithTheProfiles) {
  EXPECT_EQ(hardware_targets(), (std::vector<std::string>{"CPU", "Nvidia GPU", "AMD GPU", "Intel GPU"}));
  EXPECT_EQ(output_formats(), (std::vector<std::string>{"mp4", "mkv", "webm", "mov", "avi", "flv"}));
  EXPECT_EQ(encoder_names(), (std::vector<std::string>{"libx264", "libx265", "h264_nvenc", "hevc_nvenc", "h264_vaapi",
                                                       "hevc_vaapi", "h264_qsv", "hevc_qsv"}));
  EXPECT_EQ(resolution_choices(),
            (std::vector<std::string>{"Original", "7680x4320", "5120x2880", "3840x2160", "2560x1600", "2560x1440",
                                      "1920x1080", "1280x720", "854x480"}));
  EXPECT_EQ(framerate_choices(),
            (std::vector<std::string>{"Original", "60", "59.94", "50", "30", "29.97", "25", "24"}));
  // The start list must fit the default encoder, or the first pick of a
  // speed would offer words the encoder does not know.
  EncoderSettings defaults;
  EXPECT_EQ(initial_speed_choices(), encoder_presets(defaults.encoder.text()));
  EXPECT_EQ(initial_speed_choices(), kX26xSpeeds);

  // A profile writes its encoder and format straight into the settings, so each value has to be
  // one that the boxes list.
  const std::vector<std::string> encoders = encoder_names();
  const std::vector<std::string> formats = output_formats();
  for (const PresetProfile& p : preset_profiles()) {
    EXPECT_NE(std::find(encoders.begin(), encoders.end(), p.encoder), encoders.end()) << p.name;
    EXPECT_NE(std::find(formats.begin(), formats.end(), p.output_format), formats.end()) << p.name;
  }
  for (const std::string& target : hardware_targets()) EXPECT_TRUE(target_profile_of(target).has_value()) << target;
}

// ---------------------------------------------------------------------------
// The coupling, through the writes the comboboxes make

struct CouplingCase {
  // Also the source of the generated test name below, so each text has to stay unique after spaces
  // and punctuation are dropped and the words capitalized.
  const char* what;
  std::vector<Pick> picks;
  State expected;
};

class CouplingTest : public ::testing::TestWithParam<CouplingCase> {};

TEST_P(CouplingTest, PicksEndInTheExpectedSettingsAndSpeedList) {
  const CouplingCase& c = GetParam();
  Coupled w;
  ASSERT_EQ(w.state(), kStartState);
  w.pick_all(c.picks);
  EXPECT_EQ(w.state(), c.expected) << c.what;
  // A flag left raised would keep later hand changes from turning the profile name to Custom.
  EXPECT_FALSE(w.coupling.suppress_custom_detection) << c.what;
  w.expect_view_in_step();
}

// The final speed of a row can depend on each pick before it. AMD GPU 4K turns fast into speed,
// since the VAAPI list lacks fast; the CPU target then finds speed missing from the x265 list and
// takes ultrafast. A speed that both encoders offer survives, as fast does from CPU to Nvidia. A
// hand change sets the profile name to Custom even when it writes the value already there, while a
// target without a profile leaves the name alone.
const CouplingCase kCouplingCases[] = {
    {"a profile sets its five values; the speed follows its encoder",
     {{"video_preset", "AMD GPU 4K"}},
     {"AMD GPU 4K", "AMD GPU", "hevc_vaapi", "3840x2160", "30", "mp4", "speed", kVaapiSpeeds}},
    {"a hardware target applies its 1080p profile; a speed its encoder lacks becomes the first",
     {{"video_preset", "AMD GPU 4K"}, {"hardware_target", "CPU"}},
     {"CPU 1080p", "CPU", "libx265", "1920x1080", "30", "mp4", "ultrafast", kX26xSpeeds}},
    {"veryslow is not an nvenc speed",
     {{"preset", "veryslow"}, {"hardware_target", "Nvidia GPU"}},
     {"Nvidia GPU 1080p", "Nvidia GPU", "hevc_nvenc", "1920x1080", "30", "mp4", "slow", kHevcNvencSpeeds}},
    {"the Intel target selects the QSV profile",
     {{"preset", "ultrafast"}, {"hardware_target", "Intel GPU"}},
     {"Intel QSV 1080p", "Intel GPU", "hevc_qsv", "1920x1080", "30", "mp4", "veryslow", kQsvSpeeds}},
    {"the hardware target picked again still applies its profile",
     {{"video_preset", "CPU 720p"}, {"hardware_target", "CPU"}},
     {"CPU 1080p", "CPU", "libx265", "1920x1080", "30", "mp4", "fast", kX26xSpeeds}},
    {"a hardware target from the start state",
     {{"hardware_target", "CPU"}},
     {"CPU 1080p", "CPU", "libx265", "1920x1080", "30", "mp4", "fast", kX26xSpeeds}},
    {"two hardware targets in a row",
     {{"hardware_target", "Nvidia GPU"}, {"hardware_target", "AMD GPU"}},
     {"AMD GPU 1080p", "AMD GPU", "hevc_vaapi", "1920x1080", "30", "mp4", "speed", kVaapiSpeeds}},
    // A profile's own write of the hardware target must not set off the
    // target's 1080p profile.
    {"a CPU profile keeps its size",
     {{"video_preset", "CPU 720p"}},
     {"CPU 720p", "CPU", "libx265", "1280x720", "30", "mp4", "fast", kX26xSpeeds}},
    {"a CPU profile keeps its size after another profile",
     {{"video_preset", "AMD GPU 4K"}, {"video_preset", "CPU 720p"}},
     {"CPU 720p", "CPU", "libx265", "1280x720", "30", "mp4", "ultrafast", kX26xSpeeds}},
    {"a CPU profile keeps its size after a hardware target pick",
     {{"hardware_target", "Nvidia GPU"}, {"video_preset", "CPU 720p"}},
     {"CPU 720p", "CPU", "libx265", "1280x720", "30", "mp4", "fast", kX26xSpeeds}},
    {"an Nvidia profile keeps its size while the target already is Nvidia",
     {{"hardware_target", "Nvidia GPU"}, {"video_preset", "Nvidia GPU 8K"}},
     {"Nvidia GPU 8K", "Nvidia GPU", "hevc_nvenc", "7680x4320", "30", "mp4", "fast", kHevcNvencSpeeds}},
    {"the profile shown picked again",
     {{"video_preset", "CPU 720p"}, {"video_preset", "CPU 720p"}},
     {"CPU 720p", "CPU", "libx265", "1280x720", "30", "mp4", "fast", kX26xSpeeds}},
    {"a 480p profile writes 640x480",
     {{"video_preset", "AMD GPU 480p"}},
     {"AMD GPU 480p", "AMD GPU", "hevc_vaapi", "640x480", "30", "mp4", "speed", kVaapiSpeeds}},
    {"a resolution by hand after a profile",
     {{"video_preset", "Nvidia GPU 4K"}, {"resolution", "1280x720"}},
     {"Custom", "Nvidia GPU", "hevc_nvenc", "1280x720", "30", "mp4", "fast", kHevcNvencSpeeds}},
    {"a resolution by hand after a hardware target",
     {{"hardware_target", "AMD GPU"}, {"resolution", "854x480"}},
     {"Custom", "AMD GPU", "hevc_vaapi", "854x480", "30", "mp4", "speed", kVaapiSpeeds}},
    {"a frame rate by hand",
     {{"video_preset", "CPU 4K"}, {"framerate", "24"}},
     {"Custom", "CPU", "libx265", "3840x2160", "24", "mp4", "fast", kX26xSpeeds}},
    {"a format by hand",
     {{"video_preset", "Intel QSV 5K"}, {"output_format", "mkv"}},
     {"Custom", "Intel GPU", "hevc_qsv", "5120x2880", "30", "mkv", "fast", kQsvSpeeds}},
    {"a speed by hand",
     {{"video_preset", "CPU 1080p"}, {"preset", "slow"}},
     {"Custom", "CPU", "libx265", "1920x1080", "30", "mp4", "slow", kX26xSpeeds}},
    {"the resolution shown picked again by hand",
     {{"video_preset", "CPU 1080p"}, {"resolution", "1920x1080"}},
     {"Custom", "CPU", "libx265", "1920x1080", "30", "mp4", "fast", kX26xSpeeds}},
    {"an encoder by hand after a profile",
     {{"video_preset", "CPU 4K"}, {"encoder", "hevc_nvenc"}},
     {"Custom", "CPU", "hevc_nvenc", "3840x2160", "30", "mp4", "fast", kHevcNvencSpeeds}},
    {"an encoder by hand replaces the speed list and a speed it lacks",
     {{"encoder", "hevc_vaapi"}},
     {"Custom", "CPU", "hevc_vaapi", "Original", "Original", "mp4", "speed", kVaapiSpeeds}},
    {"an encoder without a speed list",
     {{"encoder", "libsvtav1"}},
     {"Custom", "CPU", "libsvtav1", "Original", "Original", "mp4", "medium", {"medium"}}},
    {"Custom after a profile keeps its values",
     {{"video_preset", "AMD GPU 1440p"}, {"video_preset", "Custom"}},
     {"Custom", "AMD GPU", "hevc_vaapi", "2560x1440", "30", "mp4", "speed", kVaapiSpeeds}},
    {"a profile again after hand changes restores its values and keeps an offered speed",
     {{"video_preset", "Intel QSV 720p"},
      {"resolution", "854x480"},
      {"framerate", "24"},
      {"output_format", "mkv"},
      {"preset", "slower"},
      {"encoder", "libx264"},
      {"video_preset", "Intel QSV 720p"}},
     {"Intel QSV 720p", "Intel GPU", "hevc_qsv", "1280x720", "30", "mp4", "slower", kQsvSpeeds}},
    {"a hardware target without a profile changes nothing else",
     {{"video_preset", "CPU 4K"}, {"hardware_target", "TPU"}},
     {"CPU 4K", "TPU", "libx265", "3840x2160", "30", "mp4", "fast", kX26xSpeeds}},
    {"a name outside the table changes nothing",
     {{"video_preset", "CPU 1080"}},
     {"CPU 1080", "CPU", "libx265", "Original", "Original", "mp4", "fast", kX26xSpeeds}},
    {"an H264 profile not offered still applies when written",
     {{"video_preset", "Nvidia GPU 720p H264"}},
     {"Nvidia GPU 720p H264", "Nvidia GPU", "h264_nvenc", "1280x720", "30", "mp4", "fast", kH264NvencSpeeds}},
    {"hand changes keep working after a hardware target pick",
     {{"hardware_target", "Intel GPU"}, {"encoder", "libx264"}},
     {"Custom", "Intel GPU", "libx264", "1920x1080", "30", "mp4", "fast", kX26xSpeeds}},
};

// GoogleTest needs test names that are alphanumeric and unique within the suite, so the
// description is squeezed into one word.
INSTANTIATE_TEST_SUITE_P(Picks, CouplingTest, ::testing::ValuesIn(kCouplingCases),
                         [](const ::testing::TestParamInfo<CouplingCase>& param) {
                           // "a CPU profile keeps its size" -> "ACPUProfileKeepsItsSize"
                           std::string name;
                           bool word_start = true;
                           // The temporary string lives until the loop ends, because the range-for
                           // binds it to a reference.
                           for (const char ch : std::string(param.param.what)) {
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               // Digits pass through toupper unchanged: "a 480p profile writes
                               // 640x480" becomes "A480pProfileWrites640x480".
                               name +=
                                   word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                               word_start = false;
                             } else {
                               word_start = true;
                             }
                           }
                           return name;
                         });

// Every write the coupled settings see, as "setting=value", recorded by
// observers of their own; a run's worker reading the settings meanwhile
// would see each of these values.
void record_writes(Coupled& w, std::vector<std::string>& log) {
  // video_preset is not observed, so writes of the profile name do not appear in the log.
  for (SettingVar* setting : {&w.settings.hardware_target, &w.settings.encoder, &w.settings.resolution,
                              &w.settings.framerate, &w.settings.output_format, &w.settings.preset}) {
    // The pointer is captured by value because the loop variable is gone after each turn. The log
    // is captured by reference and must outlive the writes.
    setting->add_write_observer([setting, &log] { log.push_back(setting->name() + "=" + setting->text()); });
  }
}

// A profile's own writes must set nothing off: were its hardware target
// write to reach the target's observer, the settings would pass through the
// target's 1080p profile before ending where they should.
TEST(PresetCouplingTest, APickedProfileWritesOnlyItsOwnValuesInOrder) {
  // The speed is written only if the new encoder lacks the current one, so a log has five or six
  // entries. In the third case the AMD profile has left the speed at speed, which hevc_nvenc
  // lacks, so preset=slow follows. The last case picks the profile already shown: all five values
  // are written again, so observers run even when a value does not change.
  const struct {
    std::vector<Pick> before;
    const char* profile;
    std::vector<std::string> writes;
  } cases[] = {
      {{},
       "CPU 720p",
       {"hardware_target=CPU", "encoder=libx265", "resolution=1280x720", "framerate=30", "output_format=mp4"}},
      {{},
       "AMD GPU 4K",
       {"hardware_target=AMD GPU", "encoder=hevc_vaapi", "resolution=3840x2160", "framerate=30", "output_format=mp4",
        "preset=speed"}},
      {{{"hardware_target", "Nvidia GPU"}, {"video_preset", "AMD GPU 4K"}},
       "Nvidia GPU 8K",
       {"hardware_target=Nvidia GPU", "encoder=hevc_nvenc", "resolution=7680x4320", "framerate=30", "output_format=mp4",
        "preset=slow"}},
      {{{"video_preset", "Intel QSV 480p"}, {"video_preset", "CPU 4K"}},
       "CPU 4K",
       {"hardware_target=CPU", "encoder=libx265", "resolution=3840x2160", "framerate=30", "output_format=mp4"}},
  };
  for (const auto& c : cases) {
    Coupled w;
    w.pick_all(c.before);
    std::vector<std::string> log;
    record_writes(w, log);
    w.pick({"video_preset", c.profile});
    // Comparing vectors checks order and repeats too: a detour through the 1080p profile would add
    // entries such as resolution=1920x1080.
    EXPECT_EQ(log, c.writes) << c.profile;
    EXPECT_EQ(w.settings.video_preset.text(), c.profile);
  }
}

// A hardware target applies its profile more than once; every write on the
// way carries that profile's values.
TEST(PresetCouplingTest, AHardwareTargetPickWritesOnlyItsProfilesValues) {
  Coupled w;
  // The speed picked by hand is one that hevc_nvenc lacks, so the fallback to slow shows in the
  // log.
  w.pick_all({{"video_preset", "CPU 720p"}, {"preset", "veryslow"}});
  std::vector<std::string> log;
  record_writes(w, log);
  w.pick({"hardware_target", "Nvidia GPU"});
  // Repeated applications write the same values again. The set drops those repeats, yet a leftover
  // such as resolution=1280x720 would still stand out.
  const std::set<std::string> distinct(log.begin(), log.end());
  EXPECT_EQ(distinct, (std::set<std::string>{"hardware_target=Nvidia GPU", "encoder=hevc_nvenc", "resolution=1920x1080",
                                             "framerate=30", "output_format=mp4", "preset=slow"}));
  EXPECT_EQ(w.settings.video_preset.text(), "Nvidia GPU 1080p");
}

TEST(PresetCouplingTest, EveryOfferedProfileAppliesOnceWithItsTableValues) {
  for (const std::string& name : offered_profile_names()) {
    if (name == "Custom") continue;
    Coupled w;
    w.pick({"video_preset", name});
    const PresetProfile* p = find_preset_profile(name);
    ASSERT_NE(p, nullptr) << name;
    const Speeds speeds = encoder_presets(p->encoder);
    // The start speed "fast" stays where the encoder offers it.
    const bool keeps_fast = std::find(speeds.begin(), speeds.end(), "fast") != speeds.end();
    // For the AMD profiles fast is not offered and the first entry, speed, is expected; the CPU,
    // Nvidia and Intel ones keep fast.
    EXPECT_EQ(w.state(),
              (State{name, std::string(hardware_target_of_profile(name)), std::string(p->encoder),
                     std::string(p->resolution), "30", "mp4", keeps_fast ? "fast" : speeds.front(), speeds}));
    EXPECT_EQ(w.offers.size(), 1u) << name << ": a pick applies the profile once";
  }
}

// One session going through every profile keeps the observer bookkeeping
// right across many removals and re-installations.
TEST(PresetCouplingTest, EveryProfileInTurnInOneSession) {
  Coupled w;
  // Walks the whole table, so the 14 H264 profiles that the box does not offer are applied as
  // well.
  for (const PresetProfile& p : preset_profiles()) {
    w.pick({"video_preset", std::string(p.name)});
    const State s = w.state();
    EXPECT_EQ(s.video_preset, p.name);
    EXPECT_EQ(s.hardware_target, hardware_target_of_profile(p.name)) << p.name;
    EXPECT_EQ(s.encoder, p.encoder) << p.name;
    EXPECT_EQ(s.resolution, p.resolution) << p.name;
    EXPECT_EQ(s.framerate, "30") << p.name;
    EXPECT_EQ(s.output_format, "mp4") << p.name;
    EXPECT_EQ(s.offered, encoder_presets(p.encoder)) << p.name;
    // The speed carries over from one profile to the next, so its exact value depends on the table
    // order. What must hold is that the current encoder offers it.
    EXPECT_NE(std::find(s.offered.begin(), s.offered.end(), s.preset), s.offered.end()) << p.name;
  }
  // Still coupled at the end.
  w.pick({"framerate", "60"});
  EXPECT_EQ(w.settings.video_preset.text(), "Custom");
  // Picking a target after a hand change brings back a whole profile, which overwrites the 60 set
  // above with 30.
  w.pick({"hardware_target", "AMD GPU"});
  EXPECT_EQ(w.settings.video_preset.text(), "AMD GPU 1080p");
  EXPECT_EQ(w.settings.framerate.text(), "30");
}

TEST(PresetCouplingTest, SettingsOutsideTheCouplingLeaveTheProfileAlone) {
  Coupled w;
  w.pick({"video_preset", "Nvidia GPU 4K"});
  const State before = w.state();
  const std::size_t offers_before = w.offers.size();
  // The seven settings that State holds. They are skipped below because writing to them is meant
  // to change the state.
  const std::set<std::string> coupled{"video_preset", "hardware_target", "output_format", "encoder",
                                      "resolution",   "framerate",       "preset"};
  // The CRF scale stores fractional positions.
  w.pick({"quality", "27.9"});
  for (SettingVar* setting : w.settings.all()) {
    if (coupled.contains(setting->name())) continue;
    setting->set_text("1");
    EXPECT_EQ(w.state(), before) << setting->name();
  }
  EXPECT_EQ(w.offers.size(), offers_before);
}

TEST(PresetCouplingTest, ApplyingCalledDirectlyEndsAsAPickDoes) {
  Coupled picked;
  picked.pick({"video_preset", "CPU 720p"});

  EncoderSettings settings;
  std::size_t offers = 0;
  PresetCoupling coupling(settings, [&](const Speeds&) { ++offers; });
  // A profile name already there before the observers exist.
  settings.video_preset.set_text("CPU 720p");
  coupling.setup_traces();
  EXPECT_EQ(offers, 0u) << "installing the observers calls none of them";
  // The name is in place but no profile has been applied: the other values are still the defaults.
  EXPECT_EQ(state_of(settings, coupling),
            (State{"CPU 720p", "CPU", "libx265", "Original", "Original", "mp4", "fast", kX26xSpeeds}));

  coupling.apply_video_preset();
  EXPECT_EQ(state_of(settings, coupling), picked.state());
  EXPECT_FALSE(coupling.suppress_custom_detection);
  // The closing write of the name applies the profile once more through the
  // observer of `video_preset`.
  EXPECT_EQ(offers, 2u);

  // Applying again directly where a pick already applied changes nothing.
  picked.coupling.apply_video_preset();
  EXPECT_EQ(picked.state(), state_of(settings, coupling));

  // The observers are back in place.
  settings.resolution.set_text("854x480");
  EXPECT_EQ(settings.video_preset.text(), "Custom");
  // The speed fast stays because hevc_nvenc offers it, and the 854x480 just set by hand gives way
  // to the profile's 1920x1080.
  settings.hardware_target.set_text("Nvidia GPU");
  EXPECT_EQ(state_of(settings, coupling), (State{"Nvidia GPU 1080p", "Nvidia GPU", "hevc_nvenc", "1920x1080", "30",
                                                 "mp4", "fast", kHevcNvencSpeeds}));
}

TEST(PresetCouplingTest, CustomOrAnUnknownNameAppliedDirectlyDoesNothing) {
  Coupled w;
  w.pick({"encoder", "libx264"});
  w.pick({"preset", "slow"});
  const State before = w.state();
  const std::size_t offers_before = w.offers.size();
  w.coupling.apply_video_preset();  // "Custom"
  // This write runs the observer as well, so the unknown name is tried through it and then by the
  // direct call.
  w.settings.video_preset.set_text("CPU 9K");
  w.coupling.apply_video_preset();
  // Just the name may differ: an unknown one is not replaced by Custom and does not disturb the
  // other values.
  State expected = before;
  expected.video_preset = "CPU 9K";
  EXPECT_EQ(w.state(), expected);
  EXPECT_EQ(w.offers.size(), offers_before);
}

TEST(PresetCouplingTest, OnlyItsOwnObserversAreSetAsideWhileAProfileIsApplied) {
  Coupled w;
  // Another observer of the encoder, as a view might add; it must keep
  // running and see the flag raised during the profile's writes.
  std::vector<std::pair<std::string, bool>> seen;
  w.settings.encoder.add_write_observer(
      [&] { seen.emplace_back(w.settings.encoder.text(), w.coupling.suppress_custom_detection); });

  w.pick({"video_preset", "AMD GPU 4K"});
  w.pick({"encoder", "libx264"});
  // One entry for each write of the encoder. The raised flag marks the profile's own write and the
  // lowered one the hand pick, and only the latter may turn the name to Custom.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"hevc_vaapi", true}, {"libx264", false}}));
  EXPECT_EQ(w.settings.video_preset.text(), "Custom");
}

TEST(PresetCouplingTest, AFailingSpeedBoxLeavesTheSettingsCoupled) {
  EncoderSettings settings;
  bool fail = true;
  // The callback runs while a profile is being applied, so its exception passes through the
  // coupling and out of set_text.
  PresetCoupling coupling(settings, [&](const Speeds&) {
    if (fail) throw std::runtime_error("the box is gone");
  });
  coupling.setup_traces();
  EXPECT_THROW(settings.video_preset.set_text("CPU 720p"), std::runtime_error);
  // The flag must be lowered on the exception path too, or the hand change below would not be
  // noticed.
  EXPECT_FALSE(coupling.suppress_custom_detection);

  fail = false;
  settings.resolution.set_text("854x480");
  EXPECT_EQ(settings.video_preset.text(), "Custom");
  settings.hardware_target.set_text("AMD GPU");
  EXPECT_EQ(state_of(settings, coupling),
            (State{"AMD GPU 1080p", "AMD GPU", "hevc_vaapi", "1920x1080", "30", "mp4", "speed", kVaapiSpeeds}));
}

TEST(PresetCouplingTest, WorksWithoutASpeedBox) {
  EncoderSettings settings;
  // With no callback the coupling still keeps the list itself, which offered_speeds() returns.
  PresetCoupling coupling(settings, {});
  coupling.setup_traces();
  settings.video_preset.set_text("Intel QSV 4K");
  EXPECT_EQ(state_of(settings, coupling),
            (State{"Intel QSV 4K", "Intel GPU", "hevc_qsv", "3840x2160", "30", "mp4", "fast", kQsvSpeeds}));
}

TEST(PresetCouplingTest, SettingUpTwiceInstallsTheObserversOnce) {
  Coupled w;
  w.coupling.setup_traces();
  w.pick({"video_preset", "CPU 720p"});
  EXPECT_EQ(w.state(), (State{"CPU 720p", "CPU", "libx265", "1280x720", "30", "mp4", "fast", kX26xSpeeds}));
  // A second set of observers would apply the profile twice and hand over two lists.
  EXPECT_EQ(w.offers.size(), 1u);
}

TEST(PresetCouplingTest, DestructionRemovesEveryObserverItInstalled) {
  EncoderSettings settings;
  std::size_t offers = 0;
  {
    PresetCoupling coupling(settings, [&](const Speeds&) { ++offers; });
    coupling.setup_traces();
    // Applications and a hardware target pick replace the kept identifiers;
    // the destructor must remove the current ones.
    settings.video_preset.set_text("CPU 720p");
    settings.hardware_target.set_text("AMD GPU");
  }
  const std::size_t offers_before = offers;
  // One write for each coupled setting. An observer left behind would act for a destroyed object
  // or change a neighbouring value: the target CPU would bring 1920x1080, and Nvidia GPU 4K would
  // bring hevc_nvenc.
  const std::vector<std::pair<SettingVar*, std::string>> writes{
      {&settings.resolution, "854x480"},
      {&settings.framerate, "24"},
      {&settings.output_format, "mkv"},
      {&settings.encoder, "libx264"},
      {&settings.preset, "veryslow"},
      {&settings.hardware_target, "CPU"},
      {&settings.video_preset, "Nvidia GPU 4K"},
  };
  for (const auto& [setting, value] : writes) setting->set_text(value);
  EXPECT_EQ(settings.video_preset.text(), "Nvidia GPU 4K");
  EXPECT_EQ(settings.hardware_target.text(), "CPU");
  EXPECT_EQ(settings.encoder.text(), "libx264");
  EXPECT_EQ(settings.resolution.text(), "854x480");
  EXPECT_EQ(settings.preset.text(), "veryslow");
  EXPECT_EQ(offers, offers_before);

  // A new coupling over the same settings works alone.
  PresetCoupling again(settings, [&](const Speeds&) { ++offers; });
  again.setup_traces();
  settings.video_preset.set_text("CPU 720p");
  // The speed veryslow from the writes above is kept, since libx265 offers it; the other values
  // come from the profile.
  EXPECT_EQ(state_of(settings, again),
            (State{"CPU 720p", "CPU", "libx265", "1280x720", "30", "mp4", "veryslow", kX26xSpeeds}));
  EXPECT_EQ(offers, offers_before + 1);
}

}  // namespace
}  // namespace qev
