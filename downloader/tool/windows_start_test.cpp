#include "tool/windows_start.h"

#include <gtest/gtest.h>

#include <map>

#include "tool/copy_tool.h"

namespace downloader {
namespace {

TEST(PathExtensions, FollowPathext) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {".com", ".exe", ".bat", ".cmd"}},
      {".COM;.EXE;.BAT", {".com", ".exe", ".bat"}},
      {"COM;;.Bat;", {".com", ".bat"}},
      {".EXE", {".exe"}},
      {";;", {}},
      {".A.B;c", {".a.b", ".c"}},
  };
  for (const auto& [pathext, expected] : cases) EXPECT_EQ(pathExtensions(pathext), expected) << pathext;
}

// A file system of a few paths; every path asked for is noted.
struct FakeFiles {
  std::map<std::string, FileKind> kinds;
  std::vector<std::string> asked;
  FileTest test() {
    return [this](const std::string& path) {
      asked.push_back(path);
      auto found = kinds.find(path);
      if (found == kinds.end()) return FileProbe{FileKind::missing, "The system cannot find the file specified."};
      return FileProbe{found->second, {}};
    };
  }
};

TEST(ResolveToolPath, ListedExtensionNeedsNoFileSystem) {
  for (std::string_view pathext : {"", ".EXE", ".exe", ".Com;.eXe", "EXE"}) {
    FakeFiles files;  // empty: the tool is missing, which only the start finds out
    ToolPathChoice choice = resolveToolPath(toolPath, pathext, files.test());
    EXPECT_TRUE(choice.ok) << pathext;
    EXPECT_EQ(choice.path, "./crane.exe") << pathext;
    EXPECT_TRUE(files.asked.empty()) << pathext;
  }
}

TEST(ResolveToolPath, UnlistedExtensionAsksThePathThenEachExtensionInOrder) {
  struct Case {
    std::string_view pathext;
    std::map<std::string, FileKind> present;
    std::string_view path;  // empty: not startable
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {".COM;.BAT", {}, "", {"./crane.exe", "./crane.exe.com", "./crane.exe.bat"}},
      {".COM;.BAT", {{"./crane.exe", FileKind::file}}, "./crane.exe", {"./crane.exe"}},
      {".COM;.BAT",
       {{"./crane.exe.com", FileKind::file}, {"./crane.exe.bat", FileKind::file}},
       "./crane.exe.com",
       {"./crane.exe", "./crane.exe.com"}},
      {"COM",
       {{"./crane.exe", FileKind::directory}, {"./crane.exe.com", FileKind::file}},
       "./crane.exe.com",
       {"./crane.exe", "./crane.exe.com"}},
      {".COM", {{"./crane.exe.com", FileKind::directory}}, "", {"./crane.exe", "./crane.exe.com"}},
      {";", {{"./crane.exe", FileKind::file}}, "./crane.exe", {"./crane.exe"}},
  };
  for (const Case& c : cases) {
    FakeFiles files{c.present, {}};
    ToolPathChoice choice = resolveToolPath(toolPath, c.pathext, files.test());
    EXPECT_EQ(choice.ok, !c.path.empty()) << c.pathext;
    EXPECT_EQ(choice.path, c.path) << c.pathext;
    if (!choice.ok) {
      EXPECT_EQ(choice.reason, "exec: \"./crane.exe\": file does not exist");
    }
    EXPECT_EQ(files.asked, c.asked) << c.pathext;
  }
}

TEST(ResolveToolPath, EmptyExtensionListNamesWhatIsAtThePath) {
  FakeFiles directory{{{"./crane.exe", FileKind::directory}}, {}};
  EXPECT_EQ(resolveToolPath(toolPath, ";", directory.test()).reason,
            "exec: \"./crane.exe\": permission denied");
  FakeFiles nothing;
  EXPECT_EQ(resolveToolPath(toolPath, ";;", nothing.test()).reason,
            "exec: \"./crane.exe\": CreateFile ./crane.exe: The system cannot find the file "
            "specified.");
}

TEST(ResolveToolPath, RefusesBatchFiles) {
  for (std::string_view pathext : {".BAT", ".cmd", ".COM;.CMD", "bat. "}) {
    FakeFiles files{{{"./crane.exe.bat", FileKind::file}, {"./crane.exe.cmd", FileKind::file},
                     {"./crane.exe.bat. ", FileKind::file}},
                    {}};
    ToolPathChoice choice = resolveToolPath(toolPath, pathext, files.test());
    EXPECT_FALSE(choice.ok) << pathext;
    EXPECT_TRUE(choice.reason.starts_with("exec: \"./crane.exe.")) << choice.reason;
    EXPECT_NE(choice.reason.find("batch files are not started"), std::string::npos) << choice.reason;
  }
}

TEST(IsBatchFile, GoesByTheExtensionTheSystemSees) {
  for (std::string_view path : {"x.bat", "x.BAT", "./crane.exe.Cmd", "x.bat.", "x.bat . .", "x.cmd ", ".bat"}) {
    EXPECT_TRUE(isBatchFile(path)) << path;
  }
  for (std::string_view path : {"x.exe", "bat", "x.batch", "x.bat.exe", "xbat", "", "x.cm"}) {
    EXPECT_FALSE(isBatchFile(path)) << path;
  }
}

// ---------------------------------------------------------------------------
// The command line

TEST(BuildCommandLine, QuotesEachEntryByTheRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"team/app:1.2", "team/app:1.2"},
      {"team/my app:1.2", R"("team/my app:1.2")"},
      {" ", R"(" ")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "a\nb"},  // only blank and tab separate arguments
      {R"(x\"y)", R"(x\\\"y)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\b)", R"(a\b)"},
      {R"(end\)", R"(end\)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(")", R"(\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\ b)", R"("a\ b")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (auto [entry, written] : cases) {
    EXPECT_EQ(buildCommandLine({std::string(entry)}), written) << entry;
  }
}

TEST(BuildCommandLine, WorkedExamples) {
  EXPECT_EQ(buildCommandLine(copyArguments("team/app:1.2", "192.168.10.10:32362/korel/app:1.2")),
            "./crane.exe copy team/app:1.2 192.168.10.10:32362/korel/app:1.2 --insecure");
  EXPECT_EQ(buildCommandLine({"./crane.exe", "copy", "team/my app:1.2", "", "--insecure"}),
            R"(./crane.exe copy "team/my app:1.2" "" --insecure)");
}

// The standard parsing of a command line (all arguments after argument 0),
// as the system's CommandLineToArgvW does it for lines without "" inside
// quotes, which buildCommandLine never writes.
std::vector<std::string> parseCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) arg += '"';
        else quoted = !quoted;
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && backslashes == 0) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

TEST(BuildCommandLine, GivesBackEveryEntryOfTheTrickyCharacters) {
  // Every entry of up to five characters from the ones the rules treat apart.
  const std::string alphabet = "a \t\"\\";
  std::vector<std::string> entries{""};
  for (std::size_t start = 0, length = 0; length < 5; ++length) {
    std::size_t end = entries.size();
    for (std::size_t i = start; i < end; ++i) {
      for (char c : alphabet) entries.push_back(entries[i] + c);
    }
    start = end;
  }
  for (const std::string& entry : entries) {
    std::vector<std::string> args{"x", entry, "y"};
    ASSERT_EQ(parseCommandLine(buildCommandLine(args)), args) << buildCommandLine(args);
  }
}

// ---------------------------------------------------------------------------
// The tool's environment

using Entries = std::vector<std::u16string>;

TEST(ChildEnvironment, KeepsTheLastOfEachNameAtItsOwnPlace) {
  struct Case {
    Entries entries;
    Entries expected;
  };
  const Case cases[] = {
      {{u"A=1", u"SystemRoot=C:\\Windows", u"B=2"}, {u"A=1", u"SystemRoot=C:\\Windows", u"B=2"}},
      {{u"A=1", u"B=2", u"a=3", u"SYSTEMROOT=x"}, {u"B=2", u"a=3", u"SYSTEMROOT=x"}},
      {{u"Path=1", u"PATH=2", u"path=3", u"systemroot="}, {u"path=3", u"systemroot="}},
      // the per-drive directories: a "=" first does not count
      {{u"=C:=C:\\work", u"=D:=D:\\", u"=c:=C:\\other", u"SystemRoot=s"},
       {u"=D:=D:\\", u"=c:=C:\\other", u"SystemRoot=s"}},
      // no name at all: kept as it is, every time
      {{u"weird", u"=", u"weird", u"SystemRoot=s"}, {u"weird", u"=", u"weird", u"SystemRoot=s"}},
      {{u"A=1", u"", u"SystemRoot=s"}, {u"A=1", u"SystemRoot=s"}},
      {{u"A==1", u"A=2=", u"SystemRoot=s"}, {u"A=2=", u"SystemRoot=s"}},
  };
  for (const Case& c : cases) EXPECT_EQ(childEnvironment(c.entries, u"unused"), c.expected);
}

TEST(ChildEnvironment, AddsSystemRootAtTheEndWhenMissing) {
  EXPECT_EQ(childEnvironment({u"A=1", u"B=2"}, u"C:\\Windows"),
            (Entries{u"A=1", u"B=2", u"SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(childEnvironment({u"A=1"}, u""), (Entries{u"A=1", u"SYSTEMROOT="}));
  EXPECT_EQ(childEnvironment({}, u""), (Entries{u"SYSTEMROOT="}));
  // Neither a name that only begins like it nor one without "=" counts.
  EXPECT_EQ(childEnvironment({u"SYSTEMROOT", u"SystemRootX=1", u"=SystemRoot=1"}, u"r"),
            (Entries{u"SYSTEMROOT", u"SystemRootX=1", u"=SystemRoot=1", u"SYSTEMROOT=r"}));
}

std::u16string lowerWithUmlaut(std::u16string_view text) {
  std::u16string lower = asciiLowerCase(text);
  for (char16_t& c : lower) {
    if (c == u'\u00C4') c = u'\u00E4';
  }
  return lower;
}

TEST(ChildEnvironment, ComparesNamesWithTheGivenLowerCase) {
  Entries entries{u"\u00C4=1", u"\u00E4=2", u"SystemRoot=s"};
  EXPECT_EQ(childEnvironment(entries, u""), entries);
  EXPECT_EQ(childEnvironment(entries, u"", lowerWithUmlaut), (Entries{u"\u00E4=2", u"SystemRoot=s"}));
}

TEST(EnvironmentBlock, EndsEachEntryAndTheBlockWithAZeroUnit) {
  EXPECT_EQ(environmentBlock({u"A=1", u"=C:=C:\\"}), std::u16string(u"A=1\0=C:=C:\\\0\0", 13));
  EXPECT_EQ(environmentBlock({}), std::u16string(2, u'\0'));
}

}  // namespace
}  // namespace downloader
