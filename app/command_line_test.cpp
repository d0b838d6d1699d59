#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tvn {
namespace app {
namespace {

struct Case {
  const char* line;
  bool import;
  const char* path;
};

TEST(CommandLineTest, ModeAndPathOfEveryShape) {
  const Case cases[] = {
      // No argument at all.
      {"", false, ""},
      {"   \t ", false, ""},
      {"TVNImport.exe", false, ""},
      // The quoted program path alone: its opening quote is at index 0.
      {"\"C:\\KVD\\TVNImport.exe\"", false, ""},
      {"\"C:\\KVD\\TVNImport.exe\"   ", false, ""},
      // An unquoted argument after the quoted program path: the last quote
      // is the program's, the backward scan reaches index 0.
      {"\"C:\\KVD\\TVNImport.exe\" D:\\in\\form.zlv", false, ""},
      // No double quote anywhere.
      {"C:\\KVD\\TVNImport.exe D:\\in\\form.zlv", false, ""},
      // The usual association: quoted program, quoted export file,
      // upper-cased.
      {"\"C:\\KVD\\TVNImport.exe\" \"D:\\In\\form 1.zlv\"", true,
       "D:\\IN\\FORM 1.ZLV"},
      // The registered command with a blank in the program's folder.
      {"\"C:\\Program Files\\KVD\\TVNImport.exe\" \"C:\\Users\\a b\\x.zlv\"",
       true, "C:\\USERS\\A B\\X.ZLV"},
      // Trailing and leading white space is stripped first.
      {"  \"C:\\KVD\\TVNImport.exe\" \"d:\\x.zlv\"  \t\r\n", true, "D:\\X.ZLV"},
      // Unquoted program path, quoted argument.
      {"TVNImport.exe \"c:\\a b\\x.zlv\"", true, "C:\\A B\\X.ZLV"},
      // Several quoted arguments: the last one wins.
      {"\"p.exe\" \"a.zlv\" \"b.zlv\"", true, "B.ZLV"},
      // Text after the closing quote stays, quotes removed.
      {"\"p.exe\" \"a\"b", true, "AB"},
      // Quote at index 1 only: the scan starts at 0 and never runs.
      {"x\"", false, ""},
      {"\"\"", false, ""},
      // A lone quote after the program: the program's closing quote is the
      // opening one, the blank between them is the argument.
      {"\"p.exe\" \"", true, " "},
      // An empty quoted argument is import mode with an empty path.
      {"\"p.exe\" \"\"", true, ""},
      // Only ASCII letters change case.
      {"p \"\xe9t\xe9.zlv\"", true, "\xe9T\xe9.ZLV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLineMode mode = parseCommandLine(c.line);
    EXPECT_EQ(mode.import, c.import);
    EXPECT_EQ(mode.importPath, c.path);
    // The given spelling is the same argument before upper-casing.
    std::string given = mode.givenPath;
    for (char& ch : given) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    EXPECT_EQ(given, mode.importPath);
  }
}

TEST(CommandLineTest, GivenSpellingIsKeptBesideTheUpperCasedPath) {
  const struct {
    const char* line;
    const char* upper;
    const char* given;
  } cases[] = {
      {"\"/usr/bin/tvnimport\" \"/home/a/inbox/batch.zlv\"", "/HOME/A/INBOX/BATCH.ZLV",
       "/home/a/inbox/batch.zlv"},
      {"  \"p\" \"/in/Batch.zlv\"  ", "/IN/BATCH.ZLV", "/in/Batch.zlv"},
      {"\"p\" \"D:\\In\\Form 1.zlv\"", "D:\\IN\\FORM 1.ZLV", "D:\\In\\Form 1.zlv"},
      {"p \"\xe9t\xe9 a.zlv\"", "\xe9T\xe9 A.ZLV", "\xe9t\xe9 a.zlv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLineMode mode = parseCommandLine(c.line);
    EXPECT_TRUE(mode.import);
    EXPECT_EQ(mode.importPath, c.upper);
    EXPECT_EQ(mode.givenPath, c.given);
  }
}

}  // namespace
}  // namespace app
}  // namespace tvn
