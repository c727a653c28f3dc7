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
  // The full form of a path in the folder C:\work, formed as the system forms
  // it before it looks at any file: "/" and "\" separate names, "." and ".."
  // are resolved. Dots and blanks at the end stay, for the rule to see.
  FullPath fullPath() {
    return [](const std::string& path) {
      std::vector<std::string> names{"C:", "work"};
      std::string name;
      auto take = [&] {
        if (name == "..") {
          if (names.size() > 1) names.pop_back();
        } else if (!name.empty() && name != ".") {
          names.push_back(name);
        }
        name.clear();
      };
      for (char c : path) {
        if (c == '/' || c == '\\') take();
        else name += c;
      }
      bool separatorLast = name.empty() && !path.empty();
      take();
      std::string full;
      for (const std::string& each : names) full += (full.empty() ? "" : "\\") + each;
      return separatorLast ? full + "\\" : full;
    };
  }
};

TEST(ResolveToolPath, ListedExtensionNeedsNoFileSystem) {
  for (std::string_view pathext : {"", ".EXE", ".exe", ".Com;.eXe", "EXE"}) {
    FakeFiles files;  // empty: the tool is missing, which only the start finds out
    ToolPathChoice choice = resolveToolPath(toolPath, pathext, files.test(), files.fullPath());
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
    ToolPathChoice choice = resolveToolPath(toolPath, c.pathext, files.test(), files.fullPath());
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
  EXPECT_EQ(resolveToolPath(toolPath, ";", directory.test(), directory.fullPath()).reason,
            "exec: \"./crane.exe\": permission denied");
  FakeFiles nothing;
  EXPECT_EQ(resolveToolPath(toolPath, ";;", nothing.test(), nothing.fullPath()).reason,
            "exec: \"./crane.exe\": CreateFile ./crane.exe: The system cannot find the file "
            "specified.");
}

// PATHEXT entries whose chosen path is a batch file: by its name as written,
// or only once the system has formed its full path ("crane.exe.bat/.").
TEST(ResolveToolPath, RefusesBatchFilesAsTheSystemWouldOpenThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".BAT", "./crane.exe.bat"},
      {".cmd", "./crane.exe.cmd"},
      {".COM;.CMD", "./crane.exe.cmd"},
      {"bat. ", "./crane.exe.bat. "},
      {".BAT/.", "./crane.exe.bat/."},
      {".BAT\\.", "./crane.exe.bat\\."},
      {".cmd/.", "./crane.exe.cmd/."},
      {".Bat/./", "./crane.exe.bat/./"},
      {".bat/x/..", "./crane.exe.bat/x/.."},
      {".bat. /. ", "./crane.exe.bat. /. "},
      {".bat::$DATA", "./crane.exe.bat::$data"},
  };
  for (auto [pathext, chosen] : cases) {
    // Each entry names a file, as the system's file test would say.
    FakeFiles files{{{std::string(chosen), FileKind::file}}, {}};
    ToolPathChoice choice = resolveToolPath(toolPath, pathext, files.test(), files.fullPath());
    EXPECT_FALSE(choice.ok) << pathext;
    EXPECT_EQ(choice.reason, "exec: \"" + std::string(chosen) +
                                 "\": batch files are not started, since the command interpreter "
                                 "would read their arguments by its own rules")
        << pathext;
  }
}

TEST(ResolveToolPath, StartsWhatOnlyPassesThroughABatchFilesName) {
  // A program in a folder whose name ends in ".bat" is no batch file.
  for (std::string_view pathext : {".bat/x.exe", ".bat\\x", ".com/../crane.exe"}) {
    std::string chosen = "./crane.exe" + pathExtensions(pathext).front();
    FakeFiles files{{{chosen, FileKind::file}}, {}};
    ToolPathChoice choice = resolveToolPath(toolPath, pathext, files.test(), files.fullPath());
    EXPECT_TRUE(choice.ok) << pathext << ": " << choice.reason;
    EXPECT_EQ(choice.path, chosen);
  }
}

TEST(IsBatchFile, GoesByTheLastNameOfTheFullPath) {
  for (std::string_view path :
       {"C:\\w\\x.bat", "C:\\w\\x.BAT", "C:\\w\\crane.exe.Cmd", "C:\\w\\x.bat.", "C:\\w\\x.bat . .",
        "C:\\w\\x.cmd ", "C:\\w\\.bat", "C:\\w\\x.bat\\", "C:\\w\\x.bat\\.", "x.bat/.", "x.cmd/ ",
        "C:\\w\\x.bat::$DATA", "C:\\w\\x.bat. :$DATA", "C:\\w\\x.exe:y.bat ", "C:x.bat"}) {
    EXPECT_TRUE(isBatchFile(path)) << path;
  }
  for (std::string_view path :
       {"C:\\w\\x.exe", "C:\\w\\bat", "C:\\w\\x.batch", "C:\\w\\x.bat.exe", "C:\\w\\xbat", "",
        "C:\\w\\x.cm", "C:\\x.bat\\crane.exe", "C:\\x.cmd\\y", "x.bat/y", "C:\\"}) {
    EXPECT_FALSE(isBatchFile(path)) << path;
  }
}

// ---------------------------------------------------------------------------
// The handles the tool inherits

TEST(InInheritedHandleList, LeavesOutConsoleHandlesBeforeWindows8) {
  constexpr SystemVersion vista{6, 0}, windows7{6, 1}, windows8{6, 2}, windows81{6, 3}, windows10{10, 0};
  struct Case {
    std::uint64_t value;
    HandleKind kind;
    SystemVersion version;
    bool listed;
  };
  const Case cases[] = {
      // a console handle of Windows 7 or Vista: two low bits set
      {0x3, HandleKind::character, windows7, false},
      {0x7, HandleKind::character, windows7, false},
      {0x1f, HandleKind::character, vista, false},
      // from Windows 8 on, console handles are kernel handles like any other
      {0x7, HandleKind::character, windows8, true},
      {0x7, HandleKind::character, windows81, true},
      {0x54, HandleKind::character, windows10, true},
      // a kernel handle to a character device on Windows 7: the null device
      {0x8, HandleKind::character, windows7, true},
      {0x6, HandleKind::character, windows7, true},
      // files and pipes always go in
      {0x8, HandleKind::disk, windows7, true},
      {0x7, HandleKind::pipe, windows7, true},
      {0xc, HandleKind::pipe, windows10, true},
      {0x10, HandleKind::unknown, windows7, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inInheritedHandleList(c.value, c.kind, c.version), c.listed)
        << std::hex << c.value << " on " << std::dec << c.version.major << "." << c.version.minor;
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
