// This build installed with `cmake --install` and `make install` into a
// scratch directory, and packaged with CPack: what lands where, stripped or
// not, the installed programs at work, the man pages as man renders them, and
// the systemd unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kRelayPort = 1958;
constexpr uint32_t kRunMs = 60000;
constexpr uint32_t kStartMs = 10000;
constexpr uint32_t kEndMs = 10000;
const std::string kVersion = VANTREL_PROJECT_VERSION;

struct Ran {
  bool ended = false;
  int status = -1;
  std::string output;
};

// Standard output and error together; a program still running after
// `milliseconds` is killed.
Ran RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               uint32_t milliseconds = kRunMs) {
  testsupport::ChildProcess child;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  Ran ran;
  if (platform::Status started = child.Start(program, arguments, options); !started) {
    ran.output = started.text();
    return ran;
  }
  ran.ended = child.Wait(milliseconds, &ran.status);
  ran.output = child.Output();
  return ran;
}

Ran Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}); }

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Succeeded(const Ran& ran) { return ran.ended && ran.status == 0; }

std::string Describe(const Ran& ran) {
  if (!ran.ended) return "still running, killed; output:\n" + ran.output;
  return "status " + std::to_string(ran.status) + ", output:\n" + ran.output;
}

bool HaveProgram(const std::string& name) {
  return Succeeded(Shell("command -v " + Quote(name) + " >/dev/null"));
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every regular file under `root`, as a path relative to it.
std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

bool Executable(const fs::path& file) {
  return fs::is_regular_file(file) &&
         (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The values of `key` in a unit file, in order.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& line : LinesOf(unit)) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot read " << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  EXPECT_TRUE(out.good()) << "cannot write " << file;
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && scratch_.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("vantrel-install-" + std::to_string(random()));
      if (fs::create_directory(candidate)) scratch_ = candidate;
    }
    ASSERT_FALSE(scratch_.empty()) << "no scratch directory in " << fs::temp_directory_path();
  }

  void TearDown() override {
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  // `cmake --install` of one component, to `prefix` under `destdir` (none
  // when empty).
  void Install(const std::string& component, const fs::path& destdir, const std::string& prefix) {
    std::string command = destdir.empty() ? "" : "DESTDIR=" + Quote(destdir.string()) + " ";
    command += Quote(VANTREL_CMAKE) + " --install " + Quote(VANTREL_BINARY_DIR) + " --prefix " +
               Quote(prefix) + " --component " + component;
    Ran ran = Shell(command);
    ASSERT_TRUE(Succeeded(ran)) << command << ": " << Describe(ran);
  }

  // Every component, as a package would stage them.
  fs::path StageUnderUsr() {
    fs::path root = scratch_ / "root";
    for (const char* component : {"server", "client", "dev"}) Install(component, root, "/usr");
    return root;
  }

  fs::path scratch_;
};

// The licence comes once, with the server.
const std::set<std::string> kServerFiles = {
    "usr/bin/vantrel-server",
    "usr/share/man/man1/vantrel-server.1.gz",
    "usr/lib/systemd/system/vantrel.service",
    "usr/share/doc/vantrel/copyright",
    "etc/vantrel/vantrel.conf",
};
const std::set<std::string> kClientFiles = {
    "usr/bin/vantrel-client",
    "usr/share/man/man1/vantrel-client.1.gz",
};
// Besides the CMake package's file for the build type, whose name has it.
const std::set<std::string> kDevFiles = {
    "usr/include/vantrel/client.h",
    "usr/include/vantrel/version.h",
    "usr/lib/libvantrel.a",
    "usr/lib/cmake/Vantrel/VantrelConfig.cmake",
    "usr/lib/cmake/Vantrel/VantrelConfigVersion.cmake",
    "usr/lib/cmake/Vantrel/VantrelTargets.cmake",
    "usr/lib/pkgconfig/vantrel.pc",
};
// Installed on its own, as its package is, the library brings a licence of its own.
const std::string kDevCopyright = "usr/share/doc/vantrel-dev/copyright";

std::set<std::string> Union(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> all;
  for (const auto& set : sets) all.insert(set.begin(), set.end());
  return all;
}
const std::string kTargetsForTheBuildType = "usr/lib/cmake/Vantrel/VantrelTargets-";

// The files, with the one for the build type taken out once it is there.
std::set<std::string> WithoutBuildTypeFile(std::set<std::string> files) {
  size_t found = 0;
  for (auto at = files.begin(); at != files.end();) {
    if (at->rfind(kTargetsForTheBuildType, 0) == 0 && at->ends_with(".cmake")) {
      at = files.erase(at);
      ++found;
    } else {
      ++at;
    }
  }
  EXPECT_EQ(found, 1u) << "the CMake package's file for the build type";
  return files;
}

TEST_F(InstallTest, EachComponentInstallsItsFilesAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(Install("server", scratch_ / "server", "/usr"));
  ASSERT_NO_FATAL_FAILURE(Install("client", scratch_ / "client", "/usr"));
  ASSERT_NO_FATAL_FAILURE(Install("dev", scratch_ / "dev", "/usr"));
  EXPECT_EQ(FilesUnder(scratch_ / "server"), kServerFiles);
  EXPECT_EQ(FilesUnder(scratch_ / "client"), kClientFiles);
  EXPECT_EQ(WithoutBuildTypeFile(FilesUnder(scratch_ / "dev")),
            Union({kDevFiles, {kDevCopyright}}));
  EXPECT_TRUE(Executable(scratch_ / "server/usr/bin/vantrel-server"));
  EXPECT_TRUE(Executable(scratch_ / "client/usr/bin/vantrel-client"));
  const std::string licence = ReadFile(fs::path(VANTREL_SOURCE_DIR) / "LICENSE");
  ASSERT_FALSE(licence.empty());
  EXPECT_EQ(ReadFile(scratch_ / "server/usr/share/doc/vantrel/copyright"), licence);
  EXPECT_EQ(ReadFile(scratch_ / "dev" / kDevCopyright), licence);
}

// The headers a program includes are plain C++: how the library itself is
// compiled is none of its compiler's business.
TEST_F(InstallTest, InstalledHeadersCarryNoCompilerAttributes) {
  ASSERT_NO_FATAL_FAILURE(Install("dev", scratch_ / "dev", "/usr"));
  const fs::path headers = scratch_ / "dev/usr/include/vantrel";
  size_t read = 0;
  for (const auto& entry : fs::directory_iterator(headers)) {
    const std::string text = ReadFile(entry.path());
    ++read;
    for (const char* attribute : {"[[gnu::", "[[clang::", "__attribute__", "__declspec"}) {
      EXPECT_EQ(text.find(attribute), std::string::npos) << entry.path() << " has " << attribute;
    }
  }
  EXPECT_EQ(read, 2u) << "client.h and version.h";
}

// The names of an ELF file's sections, those of every member for an archive.
std::set<std::string> Sections(const fs::path& file) {
  Ran ran = Shell("LC_ALL=C readelf -S --wide " + Quote(file.string()) + " 2>&1");
  EXPECT_TRUE(Succeeded(ran)) << Describe(ran);
  std::set<std::string> names;
  for (const auto& line : LinesOf(ran.output)) {
    const size_t open = line.find('[');
    const size_t close = line.find("] ", open);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string name;
    if (rest >> name && name != "Name") names.insert(name);
  }
  EXPECT_TRUE(names.count(".text") != 0) << file << " has no code: " << ran.output;
  return names;
}

bool HasDebugInformation(const std::set<std::string>& sections) {
  return std::any_of(sections.begin(), sections.end(),
                     [](const std::string& name) { return name.rfind(".debug", 0) == 0; });
}

// Installed programs carry neither debugging information nor a symbol table;
// the archive keeps the symbols a link needs and nothing more.
void ExpectStripped(const fs::path& root) {
  for (const char* program : {"usr/bin/vantrel-server", "usr/bin/vantrel-client"}) {
    const std::set<std::string> sections = Sections(root / program);
    EXPECT_FALSE(HasDebugInformation(sections)) << program << " is not stripped";
    EXPECT_EQ(sections.count(".symtab"), 0u) << program << " is not stripped";
  }
  const std::set<std::string> archive = Sections(root / "usr/lib/libvantrel.a");
  EXPECT_FALSE(HasDebugInformation(archive)) << "libvantrel.a keeps its debugging information";
  EXPECT_EQ(archive.count(".symtab"), 1u) << "libvantrel.a lost the symbols a link needs";
}

// What `make install` does with this build, less the build it does first.
TEST_F(InstallTest, MakeInstallInstallsEverythingOnceAndStripped) {
  ASSERT_TRUE(HaveProgram("make")) << "make is missing";
  ASSERT_TRUE(HaveProgram("readelf")) << "readelf is missing";
  const fs::path root = scratch_ / "made";
  // Without what a make that runs the tests would hand down to this one.
  Ran made = Shell("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C " + Quote(VANTREL_SOURCE_DIR) +
                   " -o installed-targets install BUILD=" + Quote(VANTREL_BINARY_DIR) +
                   " PREFIX=/usr DESTDIR=" + Quote(root.string()) + " 2>&1");
  ASSERT_TRUE(Succeeded(made)) << Describe(made);
  EXPECT_EQ(WithoutBuildTypeFile(FilesUnder(root)), Union({kServerFiles, kClientFiles, kDevFiles}));
  size_t copyrightLines = 0;
  for (const auto& line : LinesOf(made.output)) {
    if (line.ends_with("/copyright")) ++copyrightLines;
  }
  EXPECT_EQ(copyrightLines, 1u) << "the licence installed more than once:\n" << made.output;
  ExpectStripped(root);
}

TEST_F(InstallTest, InstalledProgramsTellTheProjectsVersion) {
  fs::path root = StageUnderUsr();
  Ran server = RunProgram((root / "usr/bin/vantrel-server").string(), {"--version"});
  ASSERT_TRUE(Succeeded(server)) << Describe(server);
  EXPECT_EQ(server.output, "vantrel-server " + kVersion + "\n");
  Ran client = RunProgram((root / "usr/bin/vantrel-client").string(), {"--version"});
  ASSERT_TRUE(Succeeded(client)) << Describe(client);
  EXPECT_EQ(LinesOf(client.output).size(), 1u) << client.output;
  EXPECT_EQ(client.output.rfind("vantrel-client ", 0), 0u) << client.output;
  EXPECT_NE(client.output.find(" " + kVersion), std::string::npos) << client.output;
}

// The installed server, started as its unit starts it, relays a frame that
// the installed client sends, rewritten, to a client on a plain socket.
TEST_F(InstallTest, InstalledServerRelaysTheInstalledClientsFrame) {
  REQUIRE_PRIVATE_NETWORK();
  platform::IgnoreBrokenPipes();
  fs::path root = StageUnderUsr();
  const std::string unit = ReadFile(root / "usr/lib/systemd/system/vantrel.service");
  const std::vector<std::string> exec = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u) << unit;
  std::istringstream words(exec.front());
  std::string program;
  words >> program;
  ASSERT_EQ(program, "/usr/bin/vantrel-server");
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) {
    // The settings it names, as staged.
    if (!arguments.empty() && arguments.back() == "--config")
      word = (root / word.substr(1)).string();
    arguments.push_back(word);
  }
  ASSERT_EQ(arguments.size(), 3u) << exec.front();
  // The command line overrides the file: each client's lines too.
  arguments.insert(arguments.end(), {"--log-level", "debug"});

  testsupport::ChildProcess server;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  ASSERT_TRUE(testsupport::Succeeded(
      server.Start((root / program.substr(1)).string(), arguments, options)));
  ASSERT_TRUE(server.ReadOutputUntil("listening on 0.0.0.0:1958\n", kStartMs)) << server.Output();
  platform::Socket reader = Connect(kRelayPort);
  ASSERT_NE(reader, platform::kInvalidSocket);
  // Frames go only to clients taken in; the log says when it is.
  ASSERT_TRUE(server.ReadOutputUntil(") taken in\n", kStartMs)) << server.Output();

  Ran send = RunProgram((root / "usr/bin/vantrel-client").string(),
                        {"send", "--kind", "7", "--user", "0x2A", "--timeout", "10", "hello"});
  EXPECT_TRUE(Succeeded(send)) << Describe(send);
  const Bytes inbound = InboundFrame(7, 0x2A, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(ReceiveBytes(reader, inbound.size()), Outbound(inbound));

  server.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.Wait(kEndMs, &status)) << "still running: " << server.Output();
  EXPECT_EQ(status, 0) << server.Output();
  EXPECT_TRUE(ReceiveSeesEnd(reader));
  EXPECT_NE(server.Output().find("stopping, as asked by SIGTERM\n"), std::string::npos)
      << server.Output();
  platform::CloseSocket(reader);
}

// A program built on the installed library sees, in its header's macros, the
// version the installed server tells; the CMake package takes that version
// exactly and refuses the next major one, and the pkg-config file says it too.
TEST_F(InstallTest, InstalledLibraryTellsTheServersVersion) {
  const fs::path prefix = scratch_ / "prefix";
  ASSERT_NO_FATAL_FAILURE(Install("dev", "", prefix.string()));
  ASSERT_NO_FATAL_FAILURE(Install("server", "", prefix.string()));
  Ran server = RunProgram((prefix / "bin/vantrel-server").string(), {"--version"});
  ASSERT_TRUE(Succeeded(server)) << Describe(server);
  const std::string name = "vantrel-server ";
  ASSERT_EQ(server.output.rfind(name, 0), 0u) << server.output;
  const std::string version = LinesOf(server.output.substr(name.size())).front();
  EXPECT_EQ(version, kVersion);
  int major = -1;
  ASSERT_EQ(std::sscanf(version.c_str(), "%d.", &major), 1) << version;

  const fs::path source = scratch_ / "version-source";
  fs::create_directories(source);
  WriteFile(source / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.20)\n"
            "project(version_check LANGUAGES CXX)\n"
            "find_package(Vantrel ${WANTED} EXACT REQUIRED)\n"
            "file(WRITE ${CMAKE_BINARY_DIR}/package-version \"${Vantrel_VERSION}\")\n"
            "add_executable(version version.cc)\n"
            "target_link_libraries(version PRIVATE Vantrel::client)\n");
  WriteFile(
      source / "version.cc",
      "#include <vantrel/client.h>\n"
      "#include <cstdio>\n"
      // Numbers that #if can test, as well as print.
      "#if VANTREL_VERSION_MAJOR < 0 || VANTREL_VERSION_MINOR < 0 || VANTREL_VERSION_PATCH < 0\n"
      "#error negative version numbers\n"
      "#endif\n"
      "int main() {\n"
      "  std::printf(\"%s %d.%d.%d\\n\", VANTREL_VERSION, VANTREL_VERSION_MAJOR,\n"
      "              VANTREL_VERSION_MINOR, VANTREL_VERSION_PATCH);\n"
      "}\n");
  auto configure = [&](const fs::path& build, const std::string& wanted) {
    return Shell(Quote(VANTREL_CMAKE) + " -S " + Quote(source.string()) + " -B " +
                 Quote(build.string()) + " -DCMAKE_PREFIX_PATH=" + Quote(prefix.string()) +
                 " -DWANTED=" + Quote(wanted) + " 2>&1");
  };
  const fs::path build = scratch_ / "version-build";
  Ran configured = configure(build, version);
  ASSERT_TRUE(Succeeded(configured)) << Describe(configured);
  EXPECT_EQ(ReadFile(build / "package-version"), version);
  Ran built = Shell(Quote(VANTREL_CMAKE) + " --build " + Quote(build.string()) + " 2>&1");
  ASSERT_TRUE(Succeeded(built)) << Describe(built);
  Ran ran = RunProgram((build / "version").string(), {}, kEndMs);
  ASSERT_TRUE(Succeeded(ran)) << Describe(ran);
  EXPECT_EQ(ran.output, version + " " + version + "\n");

  const std::string next = std::to_string(major + 1) + ".0.0";
  Ran refused = configure(scratch_ / "version-refused", next);
  EXPECT_TRUE(refused.ended && !Succeeded(refused))
      << "Vantrel " << next << ": " << Describe(refused);
  EXPECT_NE(refused.output.find(version), std::string::npos) << refused.output;

  Ran pkgConfig = Shell("PKG_CONFIG_PATH=" + Quote((prefix / "lib/pkgconfig").string()) +
                        " pkg-config --modversion vantrel");
  ASSERT_TRUE(Succeeded(pkgConfig)) << Describe(pkgConfig);
  EXPECT_EQ(pkgConfig.output, version + "\n");
}

// A program of one's own builds on the installed library both ways its
// README tells, and talks to a relay.
TEST_F(InstallTest, InstalledLibraryBuildsTheExampleWithCMakeAndPkgConfig) {
  const fs::path prefix = scratch_ / "prefix";
  ASSERT_NO_FATAL_FAILURE(Install("dev", "", prefix.string()));
  const fs::path examples = fs::path(VANTREL_SOURCE_DIR) / "examples";
  const fs::path build = scratch_ / "examples";
  Ran configure = Shell(Quote(VANTREL_CMAKE) + " -S " + Quote(examples.string()) + " -B " +
                        Quote(build.string()) + " -DCMAKE_PREFIX_PATH=" + Quote(prefix.string()));
  ASSERT_TRUE(Succeeded(configure)) << Describe(configure);
  Ran built = Shell(Quote(VANTREL_CMAKE) + " --build " + Quote(build.string()));
  ASSERT_TRUE(Succeeded(built)) << Describe(built);
  const fs::path viaPkgConfig = scratch_ / "hello-pkg-config";
  Ran compiled = Shell("c++ " + Quote((examples / "hello.cc").string()) + " -o " +
                       Quote(viaPkgConfig.string()) +
                       " $(PKG_CONFIG_PATH=" + Quote((prefix / "lib/pkgconfig").string()) +
                       " pkg-config --static --cflags --libs vantrel)");
  ASSERT_TRUE(Succeeded(compiled)) << Describe(compiled);

  RunningGateway relay;
  const std::string port = std::to_string(relay.port());
  for (const fs::path& hello : {build / "hello", viaPkgConfig}) {
    Ran ran = RunProgram(hello.string(), {"127.0.0.1", port}, kEndMs);
    EXPECT_TRUE(Succeeded(ran)) << hello << ": " << Describe(ran);
    EXPECT_EQ(ran.output,
              "relayed by 127.0.0.1:" + port + ": kind=1 user=42 \"hello from libvantrel\"\n");
  }
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsWordChar(char c) {
  return c == '-' || IsLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The option name "--name" starting at `at` (a lower-case letter first and
// last, hyphens between), or "" when there is none there.
std::string LongOptionAt(const std::string& text, size_t at) {
  if (text.compare(at, 2, "--") != 0 || at + 2 >= text.size() || !IsLower(text[at + 2])) {
    return "";
  }
  size_t end = at + 2;
  while (end < text.size() && (IsLower(text[end]) || text[end] == '-')) ++end;
  while (text[end - 1] == '-') --end;
  return text.substr(at, end - at);
}

// Long options (--name) in a text, without what follows a '='.
std::set<std::string> LongOptions(const std::string& text) {
  std::set<std::string> found;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
    if (at > 0 && IsWordChar(text[at - 1])) continue;
    std::string name = LongOptionAt(text, at);
    if (!name.empty()) found.insert(name);
  }
  return found;
}

// "-p, --port" pairs, as help texts and man pages both write them.
std::set<std::string> ShortAndLong(const std::string& text) {
  std::set<std::string> found;
  for (size_t at = text.find(", --"); at != std::string::npos; at = text.find(", --", at + 1)) {
    if (at < 2 || text[at - 2] != '-') continue;
    char letter = text[at - 1];
    if (!IsLower(letter) && !(letter >= 'A' && letter <= 'Z')) continue;
    std::string name = LongOptionAt(text, at + 2);
    if (!name.empty()) found.insert(text.substr(at - 2, 4) + name);
  }
  return found;
}

// The commands a help text lists, one a line, under "Commands:".
std::vector<std::string> Commands(const std::string& help) {
  std::vector<std::string> commands;
  bool listing = false;
  for (const auto& line : LinesOf(help)) {
    if (line == "Commands:") {
      listing = true;
    } else if (listing && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (listing) {
      break;
    }
  }
  return commands;
}

// True when a line of a rendered page starts with `tag`, then '=', a blank or
// its end: the tag of an item, such as "-p, --port=N".
bool HasEntry(const std::string& page, const std::string& tag) {
  for (const auto& line : LinesOf(page)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, tag.size(), tag) != 0) continue;
    const size_t after = start + tag.size();
    if (after == line.size() || line[after] == '=' || line[after] == ' ') return true;
  }
  return false;
}

// A rendered page less one of its sections (headings start their line).
std::string WithoutSection(const std::string& page, const std::string& heading) {
  std::string kept;
  bool skipping = false;
  for (const auto& line : LinesOf(page)) {
    if (!line.empty() && line[0] != ' ') skipping = line == heading;
    if (!skipping) kept += line + "\n";
  }
  return kept;
}

class ManPageTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* tool : {"man", "groff", "lexgrog", "gzip"}) {
      ASSERT_TRUE(HaveProgram(tool)) << tool << " is missing: scripts/setup installs it";
    }
    root_ = StageUnderUsr();
  }

  fs::path Page(const std::string& program) {
    return root_ / "usr/share/man/man1" / (program + ".1.gz");
  }

  // As man shows it on an 80-column terminal, in plain ASCII.
  std::string Rendered(const std::string& program) {
    Ran ran =
        Shell("LC_ALL=C MANWIDTH=80 man -l " + Quote(Page(program).string()) + " 2>/dev/null");
    EXPECT_TRUE(Succeeded(ran)) << Describe(ran);
    return ran.output;
  }

  std::string Help(const std::string& program, const std::vector<std::string>& arguments) {
    Ran ran = RunProgram((root_ / "usr/bin" / program).string(), arguments);
    EXPECT_TRUE(Succeeded(ran)) << program << ": " << Describe(ran);
    return ran.output;
  }

  // Every option the help texts name has an entry of its own in the page,
  // with its short form where it has one; and every option the page names is
  // one of theirs, or an abbreviation of one (its SYSTEMD section quotes
  // systemctl's).
  void ExpectPageCovers(const std::string& program, const std::vector<std::string>& helps) {
    const std::string page = Rendered(program);
    std::set<std::string> options;
    std::set<std::string> pairs;
    for (const auto& help : helps) {
      for (const auto& option : LongOptions(help)) options.insert(option);
      for (const auto& pair : ShortAndLong(help)) pairs.insert(pair);
    }
    ASSERT_FALSE(options.empty()) << "no option found in the help of " << program;
    for (const auto& option : options) {
      bool paired = false;
      for (const auto& pair : pairs) {
        if (pair.substr(4) != option) continue;
        paired = true;
        EXPECT_TRUE(HasEntry(page, pair)) << program << "(1) has no entry for " << pair;
      }
      if (!paired) {
        EXPECT_TRUE(HasEntry(page, option)) << program << "(1) has no entry for " << option;
      }
    }
    for (const auto& named : LongOptions(WithoutSection(page, "SYSTEMD"))) {
      bool known = false;
      for (const auto& option : options) known = known || option.rfind(named, 0) == 0;
      EXPECT_TRUE(known) << program << "(1) names " << named << ", which the program lacks";
    }
  }

  fs::path root_;
};

TEST_F(ManPageTest, PagesRenderWithoutWarnings) {
  for (const std::string program : {"vantrel-server", "vantrel-client"}) {
    const std::string page = Quote(Page(program).string());
    Ran groff = Shell("gzip -dc " + page + " | groff -man -Tutf8 -ww -z 2>&1");
    EXPECT_TRUE(Succeeded(groff)) << Describe(groff);
    EXPECT_EQ(groff.output, "") << program << "(1) under groff -ww";
    Ran man = Shell("LC_ALL=C MANWIDTH=80 man --warnings=w -l " + page + " 2>&1 >/dev/null");
    EXPECT_TRUE(Succeeded(man)) << Describe(man);
    EXPECT_EQ(man.output, "") << program << "(1) under man --warnings";
  }
}

TEST_F(ManPageTest, PagesFitEightyColumnsAndTellTheVersion) {
  for (const std::string program : {"vantrel-server", "vantrel-client"}) {
    const std::string page = Rendered(program);
    const std::vector<std::string> lines = LinesOf(page);
    ASSERT_GT(lines.size(), 20u) << page;
    for (const auto& line : lines) EXPECT_LE(line.size(), 80u) << program << "(1): " << line;
    EXPECT_NE(lines.back().find("Vantrel " + kVersion), std::string::npos) << lines.back();
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"}) {
      EXPECT_NE(page.find("\n" + std::string(section) + "\n"), std::string::npos)
          << program << "(1) has no " << section;
    }
    // What whatis and apropos index.
    Ran lexgrog = Shell("lexgrog " + Quote(Page(program).string()));
    EXPECT_TRUE(Succeeded(lexgrog)) << Describe(lexgrog);
    EXPECT_NE(lexgrog.output.find(": \"" + program + " - "), std::string::npos) << lexgrog.output;
  }
}

TEST_F(ManPageTest, ServerPageCoversItsOptions) {
  ExpectPageCovers("vantrel-server", {Help("vantrel-server", {"--help"})});
}

// The settings the package installs name every option the server takes,
// each on a line of its own, commented out but for the log.
TEST_F(ManPageTest, InstalledSettingsListEveryOption) {
  const std::string settings = ReadFile(root_ / "etc/vantrel/vantrel.conf");
  std::set<std::string> named;
  for (const auto& line : LinesOf(settings)) {
    std::string word = line.substr(line.rfind('#', 0) == 0 ? 1 : 0);
    word = word.substr(0, word.find(' '));
    if (!word.empty() && line.find("# ") != 0) named.insert("--" + word);
  }
  std::set<std::string> options = LongOptions(Help("vantrel-server", {"--help"}));
  for (const char* own : {"--help", "--version", "--config"}) options.erase(own);
  EXPECT_EQ(named, options) << settings;
  std::set<std::string> active;
  for (const auto& line : LinesOf(settings)) {
    if (!line.empty() && line[0] != '#') active.insert(line);
  }
  EXPECT_EQ(active, std::set<std::string>{"log"}) << settings;
}

TEST_F(ManPageTest, ClientPageCoversEveryCommandAndOption) {
  const std::string help = Help("vantrel-client", {"--help"});
  const std::vector<std::string> commands = Commands(help);
  ASSERT_FALSE(commands.empty()) << help;
  const std::string page = Rendered("vantrel-client");
  std::vector<std::string> helps = {help};
  for (const auto& command : commands) {
    // A subsection of its own under COMMANDS.
    EXPECT_NE(page.find("\n   " + command + " "), std::string::npos)
        << "vantrel-client(1) has no section on " << command;
    helps.push_back(Help("vantrel-client", {command, "--help"}));
  }
  ExpectPageCovers("vantrel-client", helps);
}

TEST_F(InstallTest, UnitStartsTheServerUnderTheInstallPrefix) {
  // Neither prefix is the configured one: the unit must follow the install.
  fs::path root = StageUnderUsr();
  const std::string staged = ReadFile(root / "usr/lib/systemd/system/vantrel.service");
  EXPECT_EQ(UnitValues(staged, "ExecStart"),
            std::vector<std::string>{
                "/usr/bin/vantrel-server --service --config /etc/vantrel/vantrel.conf"});

  const fs::path prefix = scratch_ / "opt";
  ASSERT_NO_FATAL_FAILURE(Install("server", "", prefix.string()));
  const std::string unit = ReadFile(prefix / "lib/systemd/system/vantrel.service");
  const std::vector<std::string> exec = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec, std::vector<std::string>{(prefix / "bin/vantrel-server").string() +
                                           " --service --config " +
                                           (prefix / "etc/vantrel/vantrel.conf").string()});
  EXPECT_TRUE(Executable(prefix / "bin/vantrel-server"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "etc/vantrel/vantrel.conf"));
}

TEST_F(InstallTest, UnitIsHardenedAndSizedForTenThousandClients) {
  fs::path root = StageUnderUsr();
  const std::string unit = ReadFile(root / "usr/lib/systemd/system/vantrel.service");
  const std::pair<const char*, const char*> settings[] = {
      {"DynamicUser", "yes"},
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"RestrictAddressFamilies", "AF_INET AF_INET6"},
      {"CapabilityBoundingSet", ""},
      {"Restart", "on-failure"},
      {"WantedBy", "multi-user.target"},
  };
  for (const auto& [key, value] : settings) {
    EXPECT_EQ(UnitValues(unit, key), std::vector<std::string>{value}) << key;
  }
  // One descriptor and one thread per client, and some for the server itself.
  for (const char* limit : {"LimitNOFILE", "TasksMax"}) {
    const std::vector<std::string> values = UnitValues(unit, limit);
    ASSERT_EQ(values.size(), 1u) << limit;
    EXPECT_GE(std::strtoull(values.front().c_str(), nullptr, 10), 10100u) << limit;
  }
}

TEST_F(InstallTest, UnitPassesSystemdAnalyzeVerify) {
  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // Under a real prefix, so that verify finds the program ExecStart names;
  // MANPATH lets it find the page Documentation= names.
  const fs::path prefix = scratch_ / "usr";
  ASSERT_NO_FATAL_FAILURE(Install("server", "", prefix.string()));
  Ran verify =
      Shell("MANPATH=" + Quote((prefix / "share/man").string()) + " systemd-analyze verify " +
            Quote((prefix / "lib/systemd/system/vantrel.service").string()) + " 2>&1");
  EXPECT_TRUE(Succeeded(verify)) << Describe(verify);
  // Unknown keys and bad values are only warned about.
  EXPECT_EQ(verify.output, "");
}

// A package's control field, without its line end; "" when it has none.
std::string Field(const fs::path& deb, const std::string& name) {
  Ran ran = Shell("dpkg-deb -f " + Quote(deb.string()) + " " + name);
  EXPECT_TRUE(Succeeded(ran)) << Describe(ran);
  return ran.output.empty() ? ran.output : ran.output.substr(0, ran.output.size() - 1);
}

// The regular files a package lists, as paths under its root, each as often as listed.
std::multiset<std::string> Listed(const fs::path& deb) {
  Ran ran = Shell("dpkg-deb -c " + Quote(deb.string()));
  EXPECT_TRUE(Succeeded(ran)) << Describe(ran);
  std::multiset<std::string> files;
  for (const auto& line : LinesOf(ran.output)) {
    const size_t at = line.find(" ./");
    if (line.empty() || line[0] != '-' || at == std::string::npos) continue;
    files.insert(line.substr(at + 3));
  }
  return files;
}

// `make package`'s CPack run, into the scratch directory: the server's package
// and the library's apart, each with its licence once, the programs stripped.
TEST_F(InstallTest, DebianPackagesHoldTheServerAndTheLibraryApart) {
  ASSERT_TRUE(HaveProgram("dpkg-deb")) << "dpkg-deb is missing";
  ASSERT_TRUE(HaveProgram("readelf")) << "readelf is missing";
  const fs::path out = scratch_ / "package";
  Ran cpack = RunProgram(
      VANTREL_CPACK, {"-G", "DEB", "--config",
                      std::string(VANTREL_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.string()});
  ASSERT_TRUE(Succeeded(cpack)) << Describe(cpack);
  std::set<std::string> debs;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") debs.insert(entry.path().filename().string());
  }
  Ran arch = Shell("dpkg --print-architecture");
  ASSERT_TRUE(Succeeded(arch)) << Describe(arch);
  const std::string tail = "_" + kVersion + "_" + LinesOf(arch.output).front() + ".deb";
  const fs::path server = out / ("vantrel" + tail);
  const fs::path dev = out / ("vantrel-dev" + tail);
  ASSERT_EQ(debs, (std::set<std::string>{server.filename().string(), dev.filename().string()}))
      << cpack.output;

  EXPECT_EQ(Field(server, "Package"), "vantrel");
  EXPECT_EQ(Field(dev, "Package"), "vantrel-dev");
  EXPECT_EQ(Field(server, "Section"), "net");
  EXPECT_EQ(Field(dev, "Section"), "libdevel");
  for (const fs::path& deb : {server, dev}) {
    EXPECT_EQ(Field(deb, "Version"), kVersion) << deb;
    EXPECT_NE(Field(deb, "Maintainer").find('@'), std::string::npos) << deb;
    EXPECT_GT(LinesOf(Field(deb, "Description")).size(), 1u) << deb << ": summary and text";
  }
  EXPECT_NE(Field(server, "Description"), Field(dev, "Description"));
  const std::string depends = Field(server, "Depends");
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libstdc++6"), std::string::npos) << depends;
  // The archive's TLS needs OpenSSL's headers and libraries beside it, and
  // nothing else: the server least of all.
  EXPECT_EQ(Field(dev, "Depends"), "libssl-dev (>= 1.1.1)");
  EXPECT_EQ(Field(dev, "Pre-Depends"), "");

  // Each file once, the licence once in each package, and no file in both.
  const std::multiset<std::string> serverListed = Listed(server);
  const std::multiset<std::string> devListed = Listed(dev);
  EXPECT_EQ(serverListed.count("usr/share/doc/vantrel/copyright"), 1u);
  EXPECT_EQ(devListed.count(kDevCopyright), 1u);
  for (const auto* listed : {&serverListed, &devListed}) {
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()).size(), listed->size());
  }
  for (const auto& file : serverListed) EXPECT_EQ(devListed.count(file), 0u) << file;

  // The same files as an install of their components under /usr, and programs that run.
  const fs::path unpacked = scratch_ / "unpacked";
  for (const fs::path& deb : {server, dev}) {
    const fs::path into = unpacked / deb.stem();
    fs::create_directories(into);
    Ran extract = Shell("dpkg-deb -x " + Quote(deb.string()) + " " + Quote(into.string()));
    ASSERT_TRUE(Succeeded(extract)) << Describe(extract);
  }
  const fs::path serverRoot = unpacked / server.stem();
  const fs::path devRoot = unpacked / dev.stem();
  EXPECT_EQ(FilesUnder(serverRoot), Union({kServerFiles, kClientFiles}));
  EXPECT_EQ(WithoutBuildTypeFile(FilesUnder(devRoot)), Union({kDevFiles, {kDevCopyright}}));
  const std::string licence = ReadFile(fs::path(VANTREL_SOURCE_DIR) / "LICENSE");
  EXPECT_EQ(ReadFile(serverRoot / "usr/share/doc/vantrel/copyright"), licence);
  EXPECT_EQ(ReadFile(devRoot / kDevCopyright), licence);
  for (const char* program : {"usr/bin/vantrel-server", "usr/bin/vantrel-client"}) {
    const std::set<std::string> sections = Sections(serverRoot / program);
    EXPECT_FALSE(HasDebugInformation(sections)) << program << " is not stripped";
    EXPECT_EQ(sections.count(".symtab"), 0u) << program << " is not stripped";
  }
  const std::set<std::string> archive = Sections(devRoot / "usr/lib/libvantrel.a");
  EXPECT_FALSE(HasDebugInformation(archive)) << "libvantrel.a keeps its debugging information";
  Ran version = RunProgram((serverRoot / "usr/bin/vantrel-server").string(), {"--version"});
  EXPECT_TRUE(Succeeded(version)) << Describe(version);
  EXPECT_EQ(version.output, "vantrel-server " + kVersion + "\n");
  Ran client = RunProgram((serverRoot / "usr/bin/vantrel-client").string(), {"--version"});
  EXPECT_TRUE(Succeeded(client)) << Describe(client);
  const std::string unit = ReadFile(serverRoot / "usr/lib/systemd/system/vantrel.service");
  EXPECT_EQ(UnitValues(unit, "ExecStart"),
            std::vector<std::string>{
                "/usr/bin/vantrel-server --service --config /etc/vantrel/vantrel.conf"});
  // An upgrade keeps the settings an administrator changed.
  const fs::path control = scratch_ / "control";
  Ran controlFiles = Shell("dpkg-deb -e " + Quote(server.string()) + " " + Quote(control.string()));
  ASSERT_TRUE(Succeeded(controlFiles)) << Describe(controlFiles);
  EXPECT_EQ(ReadFile(control / "conffiles"), "/etc/vantrel/vantrel.conf\n");
  EXPECT_EQ(ReadFile(serverRoot / "etc/vantrel/vantrel.conf"),
            ReadFile(fs::path(VANTREL_SOURCE_DIR) / "deploy/vantrel.conf"));

  // The library's package, stripped archive and all, builds a program with
  // what it depends on: OpenSSL's, from the system.
  const fs::path hello = scratch_ / "hello-from-package";
  const std::string pkgConfig =
      "PKG_CONFIG_SYSROOT_DIR=" + Quote(devRoot.string()) +
      " PKG_CONFIG_LIBDIR=" + Quote((devRoot / "usr/lib/pkgconfig").string()) +
      ":$(pkg-config --variable pc_path pkg-config) pkg-config --static --cflags --libs vantrel";
  Ran compiled =
      Shell("c++ " + Quote((fs::path(VANTREL_SOURCE_DIR) / "examples/hello.cc").string()) + " -o " +
            Quote(hello.string()) + " $(" + pkgConfig + ") 2>&1");
  EXPECT_TRUE(Succeeded(compiled)) << Describe(compiled);
  EXPECT_TRUE(Executable(hello));
}

}  // namespace
