// The release packages, made by the real script from this build's portable
// folder and taken apart with the tools a user's machine has: libzip and
// unzip for the portable zip, dpkg-deb and apt for the Debian package.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "net/release_signature.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace qev {
namespace {

constexpr std::string_view kVersion = "9.8.7";
const fs::path kPortableDir = QEV_PORTABLE_DIR;

std::string describe(const ProcessResult& r) {
  return "exit " + std::to_string(r.exit_code) + (r.error.empty() ? "" : " (" + r.error + ")") + "\nstdout:\n" + r.out +
         "\nstderr:\n" + r.err;
}

ProcessResult run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> set_env = {},
                  std::vector<std::string> unset_env = {}) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.set_env = std::move(set_env);
  options.unset_env = std::move(unset_env);
  // The script must not care where it is started from.
  options.working_directory = "/";
  options.time_limit = std::chrono::minutes(5);
  return run_process(options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string architecture() {
  const ProcessResult r = run({"dpkg", "--print-architecture"});
  EXPECT_TRUE(r.exited_with(0)) << describe(r);
  return lines_of(r.out).empty() ? std::string() : lines_of(r.out).front();
}

// Every regular file under a folder, as paths relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// Runs the script. As root it runs as the user "nobody", so the packages are
// the ones an ordinary user would make (and the Debian package's files must
// still come out owned by root).
struct ScriptRun {
  ProcessResult result;
  fs::path out;
  fs::path tmp;  // the script's TMPDIR: its staging folder goes there
};

// The key the packages of these tests are signed with.
const test::ReleaseKeyPair& release_key() {
  static const test::ReleaseKeyPair key = test::make_release_key_pair();
  return key;
}

// `signing_key`: the key file given to the script; none given, the tests'
// own key; an empty path, no key at all.
ScriptRun run_make_release(const test::TempDir& dir, const fs::path& portable_dir, std::vector<std::string> extra,
                           bool as_normal_user, std::optional<fs::path> signing_key = std::nullopt) {
  ScriptRun made;
  const fs::path home = dir / "user";
  fs::create_directories(home / "tmp");
  made.out = home / "out";
  made.tmp = home / "tmp";
  if (!signing_key) signing_key = dir.write("signing-key.pem", release_key().private_pem);
  std::vector<std::string> argv = {"bash",  QEV_MAKE_RELEASE, "--portable-dir", portable_dir.string(),
                                   "--out", made.out.string()};
  if (!signing_key->empty()) argv.insert(argv.end(), {"--signing-key", signing_key->string()});
  argv.insert(argv.end(), extra.begin(), extra.end());

  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (as_normal_user && geteuid() == 0 && nobody != nullptr && nogroup != nullptr) {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& p : {home, home / "tmp"}) EXPECT_EQ(chown(p.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  made.result = run(argv, {{"TMPDIR", made.tmp.string()}}, {"QEV_RELEASE_SIGNING_KEY"});
  return made;
}

// --- Reading the zip with libzip ---------------------------------------------

struct ZipMember {
  zip_uint8_t opsys = 0;
  mode_t mode = 0;  // the Unix mode in the external attributes
  std::string content;
};

std::map<std::string, ZipMember> read_zip(const fs::path& path) {
  std::map<std::string, ZipMember> members;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "libzip cannot open " << path << ": error " << error;
    return members;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) != 0) {
      ADD_FAILURE() << "cannot stat member " << i;
      continue;
    }
    ZipMember member;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, i, 0, &member.opsys, &attributes);
    member.mode = static_cast<mode_t>(attributes >> 16);
    member.content.resize(stat.size);
    if (zip_file_t* file = zip_fopen_index(archive, i, 0)) {
      const zip_int64_t got = zip_fread(file, member.content.data(), stat.size);
      EXPECT_EQ(got, static_cast<zip_int64_t>(stat.size)) << stat.name;
      zip_fclose(file);
    } else {
      ADD_FAILURE() << "cannot read member " << stat.name;
    }
    members.emplace(stat.name, std::move(member));
  }
  zip_close(archive);
  return members;
}

// --- Debian control fields -----------------------------------------------------

std::map<std::string, std::string> control_fields(const fs::path& deb, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"dpkg-deb", "-f", deb.string()};
  argv.insert(argv.end(), names.begin(), names.end());
  const ProcessResult r = run(argv);
  EXPECT_TRUE(r.exited_with(0)) << describe(r);
  std::map<std::string, std::string> fields;
  // Asked for one field, dpkg-deb prints its bare value.
  if (names.size() == 1) {
    if (!lines_of(r.out).empty()) fields[names.front()] = lines_of(r.out).front();
    return fields;
  }
  for (const std::string& line : lines_of(r.out)) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

// The package names a Depends line mentions, alternatives included, without
// version constraints or architecture qualifiers.
using Names = std::set<std::string, std::less<>>;

Names dependency_names(std::string depends) {
  std::replace(depends.begin(), depends.end(), '|', ',');
  Names names;
  std::istringstream in(depends);
  for (std::string item; std::getline(in, item, ',');) {
    const auto start = item.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const auto end = item.find_first_of(" (:", start);
    names.insert(item.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return names;
}

bool has_name_starting_with(const Names& names, std::string_view prefix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

// The libraries an ELF file names itself (not those its libraries pull in).
std::vector<std::string> needed_libraries(const fs::path& elf) {
  const ProcessResult r = run({"readelf", "--dynamic", "--wide", elf.string()});
  EXPECT_TRUE(r.exited_with(0)) << describe(r);
  std::vector<std::string> needed;
  for (const std::string& line : lines_of(r.out)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos)
      needed.push_back(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

// Where the loader finds each library of an ELF file on this machine.
std::map<std::string, std::string> loaded_paths(const fs::path& elf) {
  const ProcessResult r = run({"ldd", elf.string()});
  EXPECT_TRUE(r.exited_with(0)) << describe(r);
  std::map<std::string, std::string> paths;
  for (const std::string& line : lines_of(r.out)) {
    std::istringstream words(line);
    std::string soname;
    std::string arrow;
    std::string path;
    if (words >> soname >> arrow >> path && arrow == "=>" && path.starts_with("/")) paths[soname] = path;
  }
  return paths;
}

// The installed packages that own each of these files (by dpkg's database).
std::map<std::string, std::set<std::string>> owning_packages(const std::set<std::string>& paths) {
  std::vector<std::string> argv = {"dpkg", "-S"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  // A path dpkg knows under its other name (/lib against /usr/lib) is "not
  // found" and makes the exit status 1; the others are still listed.
  const ProcessResult r = run(argv);
  std::map<std::string, std::set<std::string>> owners;
  for (const std::string& line : lines_of(r.out)) {
    const auto split = line.find(": /");
    if (split == std::string::npos || line.starts_with("diversion")) continue;
    std::istringstream packages(line.substr(0, split));
    for (std::string package; std::getline(packages, package, ',');) {
      package.erase(0, package.find_first_not_of(' '));
      owners[line.substr(split + 2)].insert(package.substr(0, package.find(':')));
    }
  }
  return owners;
}

// A program copied out of a package starts: its libraries load, it reaches
// its own code and, with no display, says so and ends with status 1.
void expect_program_starts(const fs::path& program) {
  const ProcessResult r = run({program.string()}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_TRUE(r.exited_with(1)) << program << "\n" << describe(r);
  EXPECT_NE(r.err.find("cannot open the main window"), std::string::npos) << describe(r);
}

std::vector<std::string> desktop_lines_starting(const std::string& entry, std::string_view key) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(entry))
    if (line.starts_with(key)) found.push_back(line);
  return found;
}

const std::vector<std::string> kProgramFiles = {"QEV_Encoder_Portable", "QEV_Encoder_Updater", "qev_batch", "ffmpeg",
                                                "ffprobe"};
// The Debian package's own programs; its ffmpeg and ffprobe are scripts that
// run the ffmpeg package's.
const std::vector<std::string> kOwnPrograms = {"QEV_Encoder_Portable", "QEV_Encoder_Updater", "qev_batch"};
const std::string kWatchUnit = "usr/lib/systemd/user/qev-watch@.service";

// --- The packages of one run, shared by the tests that only look at them -----

class ReleasePackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    made_ = std::make_unique<ScriptRun>(
        run_make_release(*dir_, kPortableDir, {"--version", std::string(kVersion)}, /*as_normal_user=*/true));
  }
  static void TearDownTestSuite() {
    made_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(made_->result.exited_with(0)) << describe(made_->result); }

  static fs::path out() { return made_->out; }
  static fs::path zip_file() { return out() / ("QEVEncoderPortable_" + std::string(kVersion) + ".zip"); }
  static fs::path deb_file() {
    return out() / ("qev-encoder_" + std::string(kVersion) + "_" + architecture() + ".deb");
  }

  // The Debian package unpacked as dpkg would install it, into a fresh folder.
  static fs::path unpack_deb(const test::TempDir& into) {
    const ProcessResult r = run({"dpkg-deb", "-x", deb_file().string(), into.str()});
    EXPECT_TRUE(r.exited_with(0)) << describe(r);
    return into.path();
  }

  static std::string real_ffmpeg() { return test::read_file(fs::canonical(kPortableDir / "ffmpeg")); }

  static std::unique_ptr<test::TempDir> dir_;
  static std::unique_ptr<ScriptRun> made_;
};

std::unique_ptr<test::TempDir> ReleasePackages::dir_;
std::unique_ptr<ScriptRun> ReleasePackages::made_;

TEST_F(ReleasePackages, WritesThePackagesAndTheServiceTreeAndNothingElse) {
  const std::string zip_name = "QEVEncoderPortable_" + std::string(kVersion) + ".zip";
  const std::string deb_name = "qev-encoder_" + std::string(kVersion) + "_" + architecture() + ".deb";
  const std::vector<std::string> packages = {
      zip_name,
      deb_name,
      "service/latest/linux/current_version.txt",
      "service/latest/linux/portable/" + zip_name,
      "service/latest/linux/installer/QEVEncoder_DEB_" + std::string(kVersion) + ".zip",
  };
  // Each with its signature beside it, made with the key it was given.
  std::set<std::string> expected;
  for (const std::string& name : packages) {
    expected.insert(name);
    expected.insert(name + ".sig");
    const std::string signature = test::read_file(out() / (name + ".sig"));
    EXPECT_EQ(lines_of(signature).size(), 1u) << name;
    const Expected<void> verified =
        verify_release_signature(release_key().public_pem, test::read_file(out() / name), signature);
    EXPECT_EQ(verified ? "" : verified.error(), "") << name;
  }
  EXPECT_EQ(files_under(out()), expected);

  // It names what it wrote, one path a line.
  std::set<std::string> printed;
  for (const std::string& line : lines_of(made_->result.out)) printed.insert(fs::relative(line, out()).string());
  EXPECT_EQ(printed, expected);

  // The service serves the same bytes as the packages beside it.
  EXPECT_EQ(test::read_file(out() / "service/latest/linux/current_version.txt"), kVersion);
  EXPECT_EQ(test::read_file(out() / "service/latest/linux/portable" / zip_name), test::read_file(out() / zip_name));
  EXPECT_EQ(test::read_file(out() / "service/latest/linux/installer/QEVEncoder_DEB_9.8.7.zip"),
            test::read_file(out() / deb_name));

  // The staging folder is gone.
  EXPECT_TRUE(files_under(made_->tmp).empty()) << files_under(made_->tmp).size() << " files left";
}

TEST_F(ReleasePackages, PortableZipHoldsRegularFilesUnderOneFolder) {
  const auto members = read_zip(zip_file());
  ASSERT_FALSE(members.empty());
  for (const auto& [name, member] : members) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("portable/"));
    ASSERT_EQ(member.opsys, ZIP_OPSYS_UNIX) << "no Unix mode stored";
    EXPECT_FALSE(S_ISLNK(member.mode));
    EXPECT_TRUE(S_ISREG(member.mode) || (name == "portable/" && S_ISDIR(member.mode))) << std::oct << member.mode;
  }

  const struct {
    std::string name;
    mode_t mode;
  } required[] = {
      {"portable/QEV_Encoder_Portable", 0755},
      {"portable/QEV_Encoder_Updater", 0755},
      {"portable/qev_batch", 0755},
      {"portable/ffmpeg", 0755},
      {"portable/ffprobe", 0755},
      {"portable/current_version.txt", 0644},
      {"portable/qev-encoder.desktop", 0644},
      {"portable/qev-encoder.svg", 0644},
  };
  for (const auto& file : required) {
    SCOPED_TRACE(file.name);
    const auto it = members.find(file.name);
    ASSERT_NE(it, members.end());
    EXPECT_EQ(it->second.mode & 07777, file.mode) << std::oct << it->second.mode;
  }

  // The build's ffmpeg is a link; the zip holds the file it points to.
  const std::string& ffmpeg = members.at("portable/ffmpeg").content;
  EXPECT_EQ(ffmpeg.size(), fs::file_size(fs::canonical(kPortableDir / "ffmpeg")));
  EXPECT_TRUE(ffmpeg == real_ffmpeg());
  EXPECT_EQ(members.at("portable/current_version.txt").content, kVersion);
  // The build folder's desktop entry points into the build; it is not shipped.
  EXPECT_EQ(members.at("portable/qev-encoder.desktop").content.find(kPortableDir.string()), std::string::npos);
}

TEST_F(ReleasePackages, UnzippedProgramsRun) {
  test::TempDir home;
  const ProcessResult unzip = run({"unzip", "-q", zip_file().string(), "-d", home.str()});
  ASSERT_TRUE(unzip.exited_with(0)) << describe(unzip);

  for (const std::string_view tool : {"ffmpeg", "ffprobe"}) {
    const fs::path path = home / "portable" / tool;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    const ProcessResult r = run({path.string(), "-version"});
    EXPECT_TRUE(r.exited_with(0)) << describe(r);
  }
  expect_program_starts(home / "portable/QEV_Encoder_Portable");
}

TEST_F(ReleasePackages, DebianPackageNamesItsDependencies) {
  const auto fields = control_fields(deb_file(), {"Package", "Version", "Architecture", "Depends", "Recommends"});
  EXPECT_EQ(fields.contains("Package") ? fields.at("Package") : "", "qev-encoder");
  EXPECT_EQ(fields.contains("Version") ? fields.at("Version") : "", kVersion);
  EXPECT_EQ(fields.contains("Architecture") ? fields.at("Architecture") : "", architecture());
  ASSERT_TRUE(fields.count("Depends"));
  const std::string& depends = fields.at("Depends");
  const Names names = dependency_names(depends);

  // ffmpeg: the tools the scripts in /opt/qev_encoder run, with Debian's fixes.
  for (const std::string_view package : {"libtk8.6", "libtcl8.6", "libcurl4", "xdg-utils", "ffmpeg"})
    EXPECT_TRUE(names.count(package)) << package << " missing from: " << depends;
  // Debian's ffmpeg libraries are its package's care, not a copy's of ours.
  EXPECT_FALSE(has_name_starting_with(names, "libavcodec")) << depends;
  // The updater calls sudo only when a Debian install is updated, and then
  // sudo is the user's business.
  EXPECT_FALSE(names.count("sudo")) << depends;
  // Without a terminal, the update asks for the password through polkit;
  // tkdnd takes drops from a file manager; dbus-user-session gives the user
  // the manager the watch's service runs under.
  EXPECT_EQ(dependency_names(fields.contains("Recommends") ? fields.at("Recommends") : ""),
            (Names{"pkexec", "tkdnd", "dbus-user-session"}));
}

TEST_F(ReleasePackages, DebianPackageDependsOnEveryLibraryItsProgramsLoad) {
  test::TempDir root;
  unpack_deb(root);
  const auto depends = control_fields(deb_file(), {"Depends"});
  ASSERT_TRUE(depends.count("Depends"));
  const Names names = dependency_names(depends.at("Depends"));

  // Each library a shipped program names itself comes from a package that
  // Depends names (the libraries' own dependencies are their packages' care).
  std::map<std::string, std::vector<std::string>> needed_by;  // library path on this machine -> programs
  for (const std::string& program : kOwnPrograms) {
    const fs::path elf = root / "opt/qev_encoder" / program;
    const auto needed = needed_libraries(elf);
    EXPECT_FALSE(needed.empty()) << program;
    const auto paths = loaded_paths(elf);
    for (const std::string& soname : needed) {
      ASSERT_TRUE(paths.count(soname)) << program << " needs " << soname << ", not found on this machine";
      needed_by[paths.at(soname)].push_back(program);
    }
  }
  std::set<std::string> lookups;
  for (const auto& [path, programs] : needed_by) {
    lookups.insert(path);
    lookups.insert(fs::canonical(path).string());
  }
  const auto owners = owning_packages(lookups);
  for (const auto& [path, programs] : needed_by) {
    std::set<std::string> packages;
    for (const std::string& known_as : {path, fs::canonical(path).string()})
      if (owners.contains(known_as)) packages.insert(owners.at(known_as).begin(), owners.at(known_as).end());
    ASSERT_FALSE(packages.empty()) << path << " belongs to no installed package";
    EXPECT_TRUE(std::any_of(packages.begin(), packages.end(), [&](const std::string& p) { return names.count(p); }))
        << path << " (needed by " << programs.front() << ") comes from " << *packages.begin()
        << ", which Depends does not name: " << depends.at("Depends");
  }
}

TEST_F(ReleasePackages, DebianPackageListsRootsRegularFiles) {
  const ProcessResult r = run({"dpkg-deb", "-c", deb_file().string()});
  ASSERT_TRUE(r.exited_with(0)) << describe(r);

  std::map<std::string, std::string> mode_of;  // path -> mode text
  for (const std::string& line : lines_of(r.out)) {
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::string mode;
    std::string owner;
    std::string size;
    std::string date;
    std::string time;
    std::string path;
    ASSERT_TRUE(words >> mode >> owner >> size >> date >> time >> path);
    // No links of any kind; folders as anyone may read them.
    EXPECT_TRUE(mode.starts_with('-') || mode == "drwxr-xr-x") << mode;
    EXPECT_EQ(owner, "root/root");
    mode_of[path] = mode;
  }

  const struct {
    std::string path;
    std::string mode;
  } required[] = {
      {"./opt/qev_encoder/QEV_Encoder_Portable", "-rwxr-xr-x"},
      {"./opt/qev_encoder/QEV_Encoder_Updater", "-rwxr-xr-x"},
      {"./opt/qev_encoder/qev_batch", "-rwxr-xr-x"},
      {"./usr/bin/qev_batch", "-rwxr-xr-x"},
      {"./opt/qev_encoder/ffmpeg", "-rwxr-xr-x"},
      {"./opt/qev_encoder/ffprobe", "-rwxr-xr-x"},
      {"./opt/qev_encoder/current_version.txt", "-rw-r--r--"},
      {"./" + kWatchUnit, "-rw-r--r--"},
      {"./usr/bin/qev_encoder", "-rwxr-xr-x"},
      {"./usr/share/applications/qev-encoder.desktop", "-rw-r--r--"},
      {"./usr/share/icons/hicolor/scalable/apps/qev-encoder.svg", "-rw-r--r--"},
  };
  for (const auto& file : required) {
    ASSERT_TRUE(mode_of.count(file.path)) << file.path << " missing from:\n" << r.out;
    EXPECT_EQ(mode_of.at(file.path), file.mode) << file.path;
  }
}

TEST_F(ReleasePackages, UnpackedDebianPackageStartsTheProgramUnderOpt) {
  test::TempDir root;
  unpack_deb(root);
  const std::string program = "/opt/qev_encoder/QEV_Encoder_Portable";

  // The command is a script that starts the program by its full path (a link
  // would make the program look for its updater in /usr/bin).
  const fs::path command = root / "usr/bin/qev_encoder";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(command)));
  EXPECT_NE(fs::status(command).permissions() & fs::perms::others_exec, fs::perms::none);
  const std::string script = test::read_file(command);
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n")) << script;
  EXPECT_NE(script.find(program), std::string::npos) << script;
  const ProcessResult syntax = run({"sh", "-n", command.string()});
  EXPECT_TRUE(syntax.exited_with(0)) << describe(syntax);

  const std::string entry = test::read_file(root / "usr/share/applications/qev-encoder.desktop");
  EXPECT_EQ(desktop_lines_starting(entry, "Exec="), std::vector<std::string>{"Exec=" + program}) << entry;
  // Started from the menu, the program runs in its own folder, not the home folder.
  EXPECT_EQ(desktop_lines_starting(entry, "Path="), std::vector<std::string>{"Path=/opt/qev_encoder"}) << entry;
  const auto icon = desktop_lines_starting(entry, "Icon=");
  ASSERT_EQ(icon.size(), 1u) << entry;
  const std::string icon_path = icon.front().substr(5);
  EXPECT_TRUE(icon_path.starts_with("/usr/share/icons/")) << icon_path;
  EXPECT_TRUE(fs::is_regular_file(root.path() / icon_path.substr(1))) << icon_path;

  // The tools are Debian's, run by their full path; the program starts them
  // as it starts its own, which they are to it (a link would not reach the
  // updater's copy for the user, which takes regular files only).
  for (const std::string tool : {"ffmpeg", "ffprobe"}) {
    const fs::path tool_script = root / "opt/qev_encoder" / tool;
    EXPECT_EQ(test::read_file(tool_script), "#!/bin/sh\nexec /usr/bin/" + tool + " \"$@\"\n");
    const ProcessResult ours = run({tool_script.string(), "-version"});
    const ProcessResult debians = run({"/usr/bin/" + tool, "-version"});
    EXPECT_TRUE(ours.exited_with(0)) << describe(ours);
    EXPECT_EQ(ours.out, debians.out);
  }
  EXPECT_EQ(test::read_file(root / "opt/qev_encoder/current_version.txt"), kVersion);
  // The watch's service starts the program by its full path, as the commands do.
  std::string unit = test::read_file(QEV_WATCH_UNIT_TEMPLATE);
  unit.replace(unit.find("@QEV_BATCH@"), 11, "/opt/qev_encoder/qev_batch");
  EXPECT_EQ(test::read_file(root / kWatchUnit), unit);
  expect_program_starts(root.path() / program.substr(1));

  // The headless front end finds the tools beside it, as the window does.
  const fs::path batch = root / "opt/qev_encoder/qev_batch";
  const ProcessResult version = run({batch.string(), "--version"});
  ASSERT_TRUE(version.exited_with(0)) << describe(version);
  EXPECT_NE(version.out.find("qev_batch " + std::string(kVersion)), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("ffmpeg: " + (root / "opt/qev_encoder/ffmpeg").string()), std::string::npos)
      << version.out;
  const std::string batch_command = test::read_file(root / "usr/bin/qev_batch");
  EXPECT_NE(batch_command.find("exec /opt/qev_encoder/qev_batch \"$@\""), std::string::npos) << batch_command;
}

TEST_F(ReleasePackages, AptAcceptsTheDebianPackage) {
  // What a user types, simulated: it needs no root and changes nothing. Every
  // dependency is installed here, so apt must find the package installable.
  const ProcessResult r = run({"apt-get", "--simulate", "install", deb_file().string()});
  ASSERT_TRUE(r.exited_with(0)) << describe(r);
  EXPECT_NE(r.out.find("Inst qev-encoder (" + std::string(kVersion)), std::string::npos) << r.out;
}

TEST_F(ReleasePackages, DesktopEntriesValidate) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  test::TempDir root;
  unpack_deb(root);
  const fs::path zip_entry = root / "portable.desktop";
  { std::ofstream(zip_entry, std::ios::binary) << read_zip(zip_file()).at("portable/qev-encoder.desktop").content; }
  for (const fs::path& entry : {root / "usr/share/applications/qev-encoder.desktop", zip_entry}) {
    const ProcessResult r = run({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(r.exited_with(0) && r.out.empty()) << entry << "\n" << describe(r);
  }
}

// A portable folder of links to this build's files, as a build makes it, with
// its own version file.
fs::path linked_portable_folder(const test::TempDir& dir, const std::string& version_file,
                                const std::string& left_out = "") {
  fs::path folder = dir / "portable";
  fs::create_directories(folder);
  for (const std::string& name : kProgramFiles)
    if (name != left_out) fs::create_symlink(fs::canonical(kPortableDir / name), folder / name);
  dir.write("portable/current_version.txt", version_file);
  return folder;
}

TEST_F(ReleasePackages, NewerBuildTakesItsVersionFileAndReplacesTheServiceVersion) {
  test::TempDir dir;
  // The earlier release's output folder, then a build whose version file says
  // 9.8.8 (with the line feed and blanks an editor leaves).
  fs::create_directories(dir / "user");
  fs::copy(out(), dir / "user/out", fs::copy_options::recursive);
  const fs::path portable = linked_portable_folder(dir, " 9.8.8\n");
  const ScriptRun made = run_make_release(dir, portable, {}, /*as_normal_user=*/false);
  ASSERT_TRUE(made.result.exited_with(0)) << describe(made.result);

  const std::string arch = architecture();
  std::set<std::string> expected;
  for (const std::string& name : std::vector<std::string>{
           "QEVEncoderPortable_9.8.7.zip",
           "qev-encoder_9.8.7_" + arch + ".deb",
           "QEVEncoderPortable_9.8.8.zip",
           "qev-encoder_9.8.8_" + arch + ".deb",
           std::string("service/latest/linux/current_version.txt"),
           std::string("service/latest/linux/portable/QEVEncoderPortable_9.8.8.zip"),
           std::string("service/latest/linux/installer/QEVEncoder_DEB_9.8.8.zip"),
       }) {
    expected.insert(name);
    expected.insert(name + ".sig");
  }
  EXPECT_EQ(files_under(made.out), expected);
  // The new version text's signature replaced the old one's with it.
  const Expected<void> verified = verify_release_signature(
      release_key().public_pem, "9.8.8", test::read_file(made.out / "service/latest/linux/current_version.txt.sig"));
  EXPECT_EQ(verified ? "" : verified.error(), "");
  EXPECT_EQ(test::read_file(made.out / "service/latest/linux/current_version.txt"), "9.8.8");
  EXPECT_EQ(read_zip(made.out / "QEVEncoderPortable_9.8.8.zip").at("portable/current_version.txt").content, "9.8.8");
  const auto fields = control_fields(made.out / ("qev-encoder_9.8.8_" + arch + ".deb"), {"Version"});
  EXPECT_EQ(fields.contains("Version") ? fields.at("Version") : "", "9.8.8");
}

// --- Refusals -----------------------------------------------------------------

// An updater that loads a library of its own through its RPATH: a library
// no Debian package provides.
void build_updater_with_private_library(const test::TempDir& dir, const fs::path& portable) {
  const fs::path source = dir.write("private/lib.c", "int qev_private(void) { return 0; }\n");
  const fs::path main =
      dir.write("private/main.c", "int qev_private(void);\nint main(void) { return qev_private(); }\n");
  const fs::path lib_dir = source.parent_path();
  for (const std::vector<std::string>& argv : {
           std::vector<std::string>{"cc", "-shared", "-fPIC", "-o", (lib_dir / "libqevprivate.so").string(),
                                    source.string()},
           std::vector<std::string>{"cc", "-o", (portable / "QEV_Encoder_Updater").string(), main.string(),
                                    "-L" + lib_dir.string(), "-lqevprivate", "-Wl,-rpath," + lib_dir.string()},
       }) {
    const ProcessResult r = run(argv);
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
  }
}

TEST(MakeRelease, RefusesBadInputAndWritesNothing) {
  const struct {
    std::string what;
    std::vector<std::string> version_args;
    std::string version_file;
    std::string left_out;
    bool private_library;
    std::string named_in_error;  // shows the refusal is for this reason
  } cases[] = {
      {"a path in the version", {"--version", "1.0/../x"}, "1.0.0", "", false, "1.0/../x"},
      {"a blank in the version", {"--version", "1.0 beta"}, "1.0.0", "", false, "1.0 beta"},
      {"an empty version", {"--version", ""}, "1.0.0", "", false, "version ''"},
      {"a version dpkg refuses", {"--version", "1.0-"}, "1.0.0", "", false, "Debian version"},
      {"a version that is no Debian version", {"--version", "beta"}, "1.0.0", "", false, "Debian version"},
      {"a version file with a path", {}, "../../x\n", "", false, "../../x"},
      {"no updater in the portable folder",
       {"--version", "9.8.7"},
       "1.0.0",
       "QEV_Encoder_Updater",
       false,
       "QEV_Encoder_Updater"},
      {"a library no package provides",
       {"--version", "9.8.7"},
       "1.0.0",
       "QEV_Encoder_Updater",
       true,
       "libqevprivate.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path portable = linked_portable_folder(dir, c.version_file, c.left_out);
    if (c.private_library) {
      ASSERT_NO_FATAL_FAILURE(build_updater_with_private_library(dir, portable));
    }
    const ScriptRun made = run_make_release(dir, portable, c.version_args, /*as_normal_user=*/false);
    EXPECT_EQ(made.result.outcome, ProcessResult::Outcome::Exited);
    EXPECT_NE(made.result.exit_code, 0) << describe(made.result);
    EXPECT_NE(made.result.err.find("make_release: "), std::string::npos) << describe(made.result);
    EXPECT_NE(made.result.err.find(c.named_in_error), std::string::npos) << describe(made.result);
    EXPECT_FALSE(fs::exists(made.out)) << files_under(made.out).size() << " files written";
    EXPECT_TRUE(files_under(made.tmp).empty()) << files_under(made.tmp).size() << " files left";
  }
}

TEST(MakeRelease, RefusesToReleaseWithoutAUsableSigningKeyAndWritesNothing) {
  test::TempDir keys;
  const struct {
    std::string what;
    fs::path key;
    std::string named_in_error;
  } cases[] = {
      {"no key given", "", "no signing key"},
      {"a key file that is not there", keys / "missing.pem", "cannot read the signing key"},
      {"a public key", keys.write("public.pem", release_key().public_pem), "is not a private key"},
      {"not a key at all", keys.write("text.pem", "hello\n"), "is not a private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path portable = linked_portable_folder(dir, "1.0.0");
    const ScriptRun made = run_make_release(dir, portable, {}, /*as_normal_user=*/false, c.key);
    EXPECT_EQ(made.result.outcome, ProcessResult::Outcome::Exited);
    EXPECT_NE(made.result.exit_code, 0) << describe(made.result);
    EXPECT_NE(made.result.err.find("make_release: "), std::string::npos) << describe(made.result);
    EXPECT_NE(made.result.err.find(c.named_in_error), std::string::npos) << describe(made.result);
    EXPECT_FALSE(fs::exists(made.out)) << files_under(made.out).size() << " files written";
  }
}

}  // namespace
}  // namespace qev
