// Template sets parsed from a folder of files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "tmpl/template.h"

namespace qor::tmpl {
namespace {

using qor::testing::TempDir;
using qor::testing::WriteFile;

// a.html sorts before b.html, and Index in b.html calls Title from a.html. A template in one file
// can therefore use a define from another file. Each file is a template named after its file, and
// each define is a template under its own name.
TEST(TemplateSet, FolderInSortedOrderWithDefines) {
  TempDir dir;
  WriteFile(dir.Join("b.html"), "{{define \"Index\"}}<{{template \"Title\" .}}>{{end}}");
  WriteFile(dir.Join("a.html"), "{{define \"Title\"}}{{.}}{{end}}\n");
  WriteFile(dir.Join("Help"), "help {{.}}");
  TemplateSet set("main", {});
  ASSERT_TRUE(set.ParseFolder(dir.path()).ok());
  for (const char* name : {"a.html", "b.html", "Help", "Index", "Title"}) EXPECT_TRUE(set.Has(name)) << name;
  EXPECT_EQ(*set.ExecuteToString("Index", Value::String("x")), "<x>");
  EXPECT_EQ(*set.ExecuteToString("Help", Value::String("y")), "help y");
  // Outside its define, a.html holds only the trailing newline, so running the file itself prints
  // "\n".
  EXPECT_EQ(*set.ExecuteToString("a.html", Value()), "\n");
}

TEST(TemplateSet, ErrorsNameTheFileAndLine) {
  TempDir dir;
  WriteFile(dir.Join("a.html"), "ok");
  WriteFile(dir.Join("b.html"), "line one\n{{if .X}}\n");
  TemplateSet set("main", {});
  EXPECT_EQ(set.ParseFolder(dir.path()).message(), "template: b.html:3: unexpected EOF");
  // A refused folder adds nothing.
  EXPECT_FALSE(set.Has("a.html"));
}

TEST(TemplateSet, RedefinitionAcrossFiles) {
  TempDir dir;
  WriteFile(dir.Join("a.html"), "{{define \"Page\"}}A{{end}}");
  // A define in a later file whose body is only blanks leaves the earlier body "A" in place.
  WriteFile(dir.Join("b.html"), "{{define \"Page\"}}\n  \n{{end}}");  // blank: keeps A
  TemplateSet set("main", {});
  ASSERT_TRUE(set.ParseFolder(dir.path()).ok());
  EXPECT_EQ(*set.ExecuteToString("Page", Value()), "A");

  // A non-blank redefinition in a third file makes a fresh set refuse the whole folder.
  WriteFile(dir.Join("c.html"), "{{define \"Page\"}}C{{end}}");
  TemplateSet again("main", {});
  EXPECT_EQ(again.ParseFolder(dir.path()).message(),
            "template: c.html:1: multiple definition of template \"Page\"");
}

TEST(TemplateSet, SubFolderOrEmptyFolderFailsTheSet) {
  TempDir dir;
  TemplateSet set("main", {});
  // An empty folder fails with a message that names the folder path.
  EXPECT_EQ(set.ParseFolder(dir.path()).message(), "template: no files in folder " + dir.path());
  EXPECT_FALSE(set.ParseFolder(dir.Join("missing")).ok());

  WriteFile(dir.Join("a.html"), "a");
  // The subdirectory makes the folder invalid even though a.html is fine, and the refused parse
  // adds nothing to the set.
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0755), 0);
  EXPECT_EQ(set.ParseFolder(dir.path()).message(), "template: read " + dir.Join("sub") + ": is a directory");
  EXPECT_FALSE(set.Has("a.html"));
}

TEST(TemplateSet, UnknownFunctionFailsTheParse) {
  TempDir dir;
  WriteFile(dir.Join("a.html"), "{{Known}}\n{{Unknown}}");
  TemplateSet set("main", {{"Known", [](const std::vector<Value>&) -> Result<Value> { return Value(); }}});
  EXPECT_EQ(set.ParseFolder(dir.path()).message(), "template: a.html:2: function \"Unknown\" not defined");
}

}  // namespace
}  // namespace qor::tmpl
